/* The inference element's debug category, shared by its pieces. */
#ifndef GST_QVINFER_DEBUG_H
#define GST_QVINFER_DEBUG_H

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(gst_qv_infer_debug);

/* Creates the "qvinfer" category (once). */
void qv_infer_debug_init(void);

#endif /* GST_QVINFER_DEBUG_H */
