/* The input stage ("qvinfer-input-queue-thread"): cuts each input buffer
 * into network batches and pre-processes them into input-pool buffers, then
 * hands the buffer's terminal item on. */
#include "gstqvinfer.h"

GstFlowReturn gst_qvinfer_input_stage(gpointer element, gpointer item)
{
  GstQvInfer *self = GST_QV_INFER(element);
  auto *buf = static_cast<GstBuffer *>(item);
  GstQvInferBatch *terminal = gst_qvinfer_batch_new(buf, TRUE);
  gst_buffer_unref(buf);
  return gst_qvinfer_hand_on(self, QVINFER_STAGE_MODEL, terminal);
}
