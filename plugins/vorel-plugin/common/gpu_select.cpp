/*
 * Makes the given GPU the calling thread's CUDA device and registers this file's debug category on
 * first use; a failed or out-of-range choice posts an element error and returns FALSE.
 */
#include "gpu_select.h"

#include <cuda_runtime.h>

GST_DEBUG_CATEGORY_STATIC(qv_gpu_select_debug);
#define GST_CAT_DEFAULT qv_gpu_select_debug

gboolean qv_select_gpu(GstElement *element, guint gpu_id)
{
  // g_once_init_enter lets only one caller register the category, even when several elements start
  // at once.
  static gsize debug_once = 0;
  if (g_once_init_enter(&debug_once)) {
    GST_DEBUG_CATEGORY_INIT(qv_gpu_select_debug, "qvgpuselect", 0, "GPU device selection");
    g_once_init_leave(&debug_once, 1);
  }
  /* A guint beyond G_MAXINT would turn into a negative device number. */
  if (gpu_id > G_MAXINT || cudaSetDevice(static_cast<int>(gpu_id)) != cudaSuccess) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Failed to set GPU device"), ("gpu-id %u", gpu_id));
    return FALSE;
  }
  return TRUE;
}
