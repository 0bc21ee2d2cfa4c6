/*
 * Registers the "qvinfer" debug category once, whichever thread calls first; later calls do
 * nothing.
 */
#include "infer_debug.h"

GST_DEBUG_CATEGORY(gst_qv_infer_debug);

void qv_infer_debug_init(void)
{
  static gsize done = 0;
  if (g_once_init_enter(&done)) {
    GST_DEBUG_CATEGORY_INIT(gst_qv_infer_debug, "qvinfer", 0, "Template qvinfer");
    g_once_init_leave(&done, 1);
  }
}
