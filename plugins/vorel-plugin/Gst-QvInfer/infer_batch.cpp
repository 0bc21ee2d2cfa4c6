/*
 * Creates and releases the stage work items, and frees the labels an object history caches.
 */
#include "infer_batch.h"

#include <cstdlib>

GstQvInferObjectHistory::~GstQvInferObjectHistory()
{
  // The labels are malloc'ed, so free is used rather than g_free.
  for (QvInferAttribute &a : cached_info.attributes)
    free(a.attributeLabel);
}

GstQvInferBatch *gst_qvinfer_batch_new(GstBuffer *in_buf, gboolean push_buffer)
{
  auto *batch = new GstQvInferBatch();
  batch->in_buf = in_buf ? gst_buffer_ref(in_buf) : nullptr;
  batch->push_buffer = push_buffer;
  return batch;
}

void gst_qvinfer_batch_free(gpointer item)
{
  auto *batch = static_cast<GstQvInferBatch *>(item);
  if (!batch)
    return;
  // Each buffer is unreffed only if still held, so one call suits an item at any stage.
  if (batch->conv_buf)
    gst_buffer_unref(batch->conv_buf);
  if (batch->inferOutputBuf)
    gst_buffer_unref(batch->inferOutputBuf);
  if (batch->in_buf)
    gst_buffer_unref(batch->in_buf);
  g_list_free(batch->meta_list);
  delete batch;
}
