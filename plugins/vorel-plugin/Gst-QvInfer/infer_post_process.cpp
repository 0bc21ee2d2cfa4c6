/* The post-process stage ("post-process-thread"): turns each work item's
 * outputs into metadata on its units' records, and pushes an input buffer
 * downstream when its terminal item arrives (after all its work items). */
#include "gstqvinfer.h"

GstFlowReturn gst_qvinfer_post_process_stage(gpointer element, gpointer item)
{
  GstQvInfer *self = GST_QV_INFER(element);
  auto *batch = static_cast<GstQvInferBatch *>(item);
  if (!batch->push_buffer) {
    gst_qvinfer_batch_free(batch);
    return GST_FLOW_OK;
  }
  GstBuffer *buf = batch->in_buf;
  batch->in_buf = nullptr;
  gst_qvinfer_batch_free(batch);
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buf);
}
