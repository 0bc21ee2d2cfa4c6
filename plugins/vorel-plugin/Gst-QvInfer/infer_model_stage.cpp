/* The model stage ("qvinfer-thread"): runs the network on each work item's
 * input tensor and hands the item on with its outputs; terminal items pass
 * unchanged, in order. */
#include <cuda_runtime.h>

#include <exception>
#include <stdexcept>

#include "infer_debug.h"
#include "infer_engine.h"
#include "infer_output_pool.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

GstFlowReturn QvInferEngine::run(GstQvInferBatch *batch)
{
  cudaSetDevice(static_cast<int>(st_.gpu_id));
  if (!batch->push_buffer) {
    model_run(batch);
    if (batch->conv_buf)
      gst_buffer_unref(batch->conv_buf);
    batch->conv_buf = nullptr;
  }
  return hand_on(QVINFER_STAGE_POST_PROCESS, batch);
}

/* The first failing batch of a run is reported; later ones only logged. */
void QvInferEngine::model_failed(const char *why)
{
  if (!st_.run_error_posted) {
    st_.run_error_posted = TRUE;
    QVINFER_ERROR(RESOURCE, FAILED, "Failed to run the model", why);
  } else {
    GST_WARNING_OBJECT(cb_.log_object, "batch without results: %s", why);
  }
}

/* Runs the network on the batch's tensor into an output-pool buffer, which
 * becomes the batch's inferOutputBuf; it stays NULL when anything fails. */
void QvInferEngine::model_run(GstQvInferBatch *batch)
{
  GstBufferPool *pool = st_.pOutputBufferPool;
  GstMapInfo in_map;
  if (!batch->conv_buf || !gst_buffer_map(batch->conv_buf, &in_map, GST_MAP_READ)) {
    model_failed("the input tensor cannot be mapped");
    return;
  }
  const auto *surface = reinterpret_cast<const QvBufSurface *>(in_map.data);
  void *input = surface && surface->surfaceList ? surface->surfaceList[0].dataPtr : nullptr;

  GstBuffer *out = nullptr;
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(pool, &out, nullptr);
  if (acquired != GST_FLOW_OK) {
    // Flushing means the element is stopping: no results, nothing to report.
    if (acquired != GST_FLOW_FLUSHING)
      model_failed("no output buffer");
    gst_buffer_unmap(batch->conv_buf, &in_map);
    return;
  }
  GstMapInfo out_map;
  bool ok = false;
  if (gst_buffer_map(out, &out_map, GST_MAP_WRITE)) {
    const auto *memory = reinterpret_cast<const GstQvInferOutputMemory *>(out_map.data);
    try {
      if (!input)
        throw std::runtime_error("the input tensor has no data");
      if (memory->numLayer != st_.num_output_layers)
        throw std::runtime_error("the output buffer does not fit the model");
      st_.backend->infer(input, memory->dataPtrArr);
      ok = true;
    } catch (const std::exception &e) {
      model_failed(e.what());
    }
    gst_buffer_unmap(out, &out_map);
  } else {
    model_failed("the output buffer cannot be mapped");
  }
  gst_buffer_unmap(batch->conv_buf, &in_map);
  if (ok)
    batch->inferOutputBuf = out;
  else
    gst_buffer_unref(out);
}
