/* The model stage ("qvinfer-thread"): runs the network on each work item's
 * input tensor and hands the item on with its outputs; terminal items pass
 * unchanged, in order. */
#include <cuda_runtime.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "infer_debug.h"
#include "infer_engine.h"
#include "infer_hollin_model.h"
#include "infer_output_pool.h"
#include "infer_tvm_model.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

GstFlowReturn QvInferEngine::run(GstQvInferBatch *batch)
{
  cudaSetDevice(static_cast<int>(st_.gpu_id));
  if (!st_.backend && !st_.backend_failed)
    set_up_model();
  if (!batch->push_buffer) {
    if (st_.backend)
      model_run(batch);
    if (batch->conv_buf)
      gst_buffer_unref(batch->conv_buf);
    batch->conv_buf = nullptr;
  }
  return hand_on(QVINFER_STAGE_POST_PROCESS, batch);
}

namespace {

/* The runtime of the chosen back-end, not yet loaded. */
std::unique_ptr<QvInferBackend> backend_new(QvInferBackendKind kind, const Property &p, guint gpu_id)
{
  if (kind == QVINFER_BACKEND_TVM) {
    QvInferTvmSettings s;
    s.engine_file = p.model_engine_file;
    s.gpu_id = gpu_id;
    s.batch_size = static_cast<gint>(p.batch_size);
    s.dims[0] = p.infer_dims.x;
    s.dims[1] = p.infer_dims.y;
    s.dims[2] = p.infer_dims.z;
    s.network_input_order = p.network_input_order;
    s.input_blob_name = p.input_blob_name ? p.input_blob_name : "";
    return std::make_unique<QvInferTvmModel>(std::move(s), &KESAEngineWarmup_Lock);
  }
  return std::make_unique<QvInferHollinModel>(gst_qvinfer_hollin_settings(p));
}

} // namespace

/* Loads the model, describes its outputs and makes the output pool; on any
 * failure the error is reported and the stage serves on without results. */
void QvInferEngine::set_up_model()
{
  st_.backend_failed = TRUE;
  const Property &p = st_.infer_params->property;
  std::unique_ptr<QvInferBackend> backend;
  try {
    backend = backend_new(st_.backend_kind, p, st_.gpu_id);
    backend->load();
  } catch (const std::exception &e) {
    QVINFER_ERROR(RESOURCE, FAILED, "Failed to load model engine file", e.what());
    return;
  }
  const std::vector<QvInferLayerInfo> &layers = backend->output_layers();
  const std::vector<guint> &unit_bytes = backend->output_unit_bytes();
  const guint n = static_cast<guint>(layers.size());
  const gboolean on_device = backend->outputs_on_device();
  const char *failure = nullptr;
  GstBufferPool *pool = gst_qvinfer_output_pool_new(st_.min_buffers, st_.max_buffers,
                                                    on_device ? st_.gpu_id : QVINFER_OUTPUT_HOST, p.batch_size,
                                                    unit_bytes.data(), n, &failure);
  if (!pool) {
    QVINFER_ERROR(RESOURCE, FAILED, failure, "");
    return;
  }
  st_.output_unit_bytes = unit_bytes;
  g_atomic_pointer_set(&st_.pOutputBufferPool, pool);
  st_.outputLayersInfo = layers;
  st_.num_output_layers = n;
  st_.ouput_buffer_is_device = on_device;
  // Host outputs are parsed in place; device outputs are copied into these.
  st_.output_buffer_array = g_new0(void *, n ? n : 1);
  if (on_device)
    for (guint l = 0; l < n; ++l)
      st_.output_buffer_array[l] = g_malloc0(static_cast<gsize>(unit_bytes[l]) * p.batch_size);
  st_.backend = backend.release();
  st_.backend_failed = FALSE;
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
  auto *pool = static_cast<GstBufferPool *>(g_atomic_pointer_get(&st_.pOutputBufferPool));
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
