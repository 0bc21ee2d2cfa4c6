/* The model stage ("qvinfer-thread"): runs the network on each work item's
 * input tensor and hands the item on with its outputs; terminal items pass
 * unchanged, in order. */
#include <cuda_runtime.h>
#include <tvm/runtime/module.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "gstqvinfer.h"
#include "infer_debug.h"
#include "infer_hollin_model.h"
#include "infer_output_pool.h"
#include "infer_tvm_model.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

QvInferBackendKind gst_qvinfer_choose_backend(GstQvInfer *self, const gchar *engine_file)
{
  QvInferBackendKind kind = QVINFER_BACKEND_TVM;
  if (!isElFFile(engine_file)) {
    try {
      /* Loaded only to learn whether the TVM runtime takes it. */
      tvm::runtime::Module::LoadFromFile(engine_file, "");
    } catch (const std::exception &e) {
      GST_DEBUG_OBJECT(self, "not a TVM module: %s", e.what());
      kind = QVINFER_BACKEND_TENSORRT;
    } catch (...) {
      kind = QVINFER_BACKEND_TENSORRT;
    }
  }
  GST_INFO_OBJECT(self, "model back-end: %s",
                  kind == QVINFER_BACKEND_TVM ? "TVM runtime" : "TensorRT-interface runtime");
  return kind;
}

/* The runtime of the chosen back-end, not yet loaded. */
static std::unique_ptr<QvInferBackend> gst_qvinfer_backend_new(GstQvInfer *self)
{
  const Property &p = self->infer_params->property;
  if (self->backend_kind == QVINFER_BACKEND_TVM) {
    QvInferTvmSettings s;
    s.engine_file = p.model_engine_file;
    s.gpu_id = self->gpu_id;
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

/* Loads the model, describes its outputs to the element and makes the
 * output pool; on any failure the element error is posted and the stage
 * serves on without results. */
static void gst_qvinfer_model_set_up(GstQvInfer *self)
{
  self->backend_failed = TRUE;
  std::unique_ptr<QvInferBackend> backend;
  try {
    backend = gst_qvinfer_backend_new(self);
    backend->load();
  } catch (const std::exception &e) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to load model engine file"), ("%s", e.what()));
    return;
  }
  const std::vector<QvInferLayerInfo> &layers = backend->output_layers();
  const std::vector<guint> &unit_bytes = backend->output_unit_bytes();
  const guint n = static_cast<guint>(layers.size());
  const guint batch_size = self->infer_params->property.batch_size;
  const gboolean on_device = backend->outputs_on_device();
  // The pool posts its own error (more than 16 outputs, sizes beyond 32 bits).
  if (!gst_qvinfer_init_output_buffer_pool(self, on_device ? self->gpu_id : QVINFER_OUTPUT_HOST, batch_size,
                                           unit_bytes.data(), n))
    return;

  self->outputLayersInfo = layers;
  self->num_output_layers = n;
  self->ouput_buffer_is_device = on_device;
  // Host outputs are parsed in place; device outputs are copied into these.
  self->output_buffer_array = g_new0(void *, n ? n : 1);
  if (on_device)
    for (guint l = 0; l < n; ++l)
      self->output_buffer_array[l] = g_malloc0(static_cast<gsize>(unit_bytes[l]) * batch_size);
  self->backend = backend.release();
  self->backend_failed = FALSE;
}

/* The first failing batch of a run is reported; later ones only logged. */
static void gst_qvinfer_model_failed(GstQvInfer *self, const char *why)
{
  if (!self->run_error_posted) {
    self->run_error_posted = TRUE;
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to run the model"), ("%s", why));
  } else {
    GST_WARNING_OBJECT(self, "batch without results: %s", why);
  }
}

/* Runs the network on the batch's tensor into an output-pool buffer, which
 * becomes the batch's inferOutputBuf; it stays NULL when anything fails. */
static void gst_qvinfer_model_run(GstQvInfer *self, GstQvInferBatch *batch)
{
  auto *pool = static_cast<GstBufferPool *>(g_atomic_pointer_get(&self->pOutputBufferPool));
  GstMapInfo in_map;
  if (!batch->conv_buf || !gst_buffer_map(batch->conv_buf, &in_map, GST_MAP_READ)) {
    gst_qvinfer_model_failed(self, "the input tensor cannot be mapped");
    return;
  }
  const auto *surface = reinterpret_cast<const QvBufSurface *>(in_map.data);
  void *input = surface && surface->surfaceList ? surface->surfaceList[0].dataPtr : nullptr;

  GstBuffer *out = nullptr;
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(pool, &out, nullptr);
  if (acquired != GST_FLOW_OK) {
    // Flushing means the element is stopping: no results, nothing to report.
    if (acquired != GST_FLOW_FLUSHING)
      gst_qvinfer_model_failed(self, "no output buffer");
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
      if (memory->numLayer != self->num_output_layers)
        throw std::runtime_error("the output buffer does not fit the model");
      self->backend->infer(input, memory->dataPtrArr);
      ok = true;
    } catch (const std::exception &e) {
      gst_qvinfer_model_failed(self, e.what());
    }
    gst_buffer_unmap(out, &out_map);
  } else {
    gst_qvinfer_model_failed(self, "the output buffer cannot be mapped");
  }
  gst_buffer_unmap(batch->conv_buf, &in_map);
  if (ok)
    batch->inferOutputBuf = out;
  else
    gst_buffer_unref(out);
}

GstFlowReturn gst_qvinfer_model_stage(gpointer element, gpointer item)
{
  GstQvInfer *self = GST_QV_INFER(element);
  auto *batch = static_cast<GstQvInferBatch *>(item);
  // The stage's thread works on the element's GPU.
  cudaSetDevice(static_cast<int>(self->gpu_id));
  if (!self->backend && !self->backend_failed)
    gst_qvinfer_model_set_up(self);
  if (!batch->push_buffer) {
    if (self->backend)
      gst_qvinfer_model_run(self, batch);
    if (batch->conv_buf)
      gst_buffer_unref(batch->conv_buf);
    batch->conv_buf = nullptr;
  }
  return gst_qvinfer_hand_on(self, QVINFER_STAGE_POST_PROCESS, batch);
}
