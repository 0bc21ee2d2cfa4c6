/* The engine's life: configure, start, stop; the stages are in
 * infer_input_stage.cpp, infer_model_stage.cpp and infer_post_process.cpp. */
#include "infer_engine.h"

#include <dlfcn.h>
#include <tvm/runtime/module.h>

#include <exception>

#include "infer_allocator.h"
#include "infer_debug.h"
#include "lock_gmutex.h"
#include "surface_pool.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

/* Statically allocated: ready without g_mutex_init. */
GMutex KESAEngineWarmup_Lock;

QvInferEngine::QvInferEngine(const QvInferCallbacks &callbacks) : cb_(callbacks)
{
  qv_infer_debug_init();
  g_mutex_init(&st_.history_lock);
}

QvInferEngine::~QvInferEngine()
{
  stop();
  g_mutex_clear(&st_.history_lock);
}

QvInferStatus QvInferEngine::configure(const QvInferSettings &settings)
{
  stop();
  st_.gpu_id = settings.gpu_id;
  st_.process_mode = settings.process_mode;
  st_.min_buffers = settings.min_buffers;
  st_.max_buffers = settings.max_buffers;
  st_.infer_params = gst_qvinfer_params_alloc();
  QvInferStatus status;
  if (!settings.config_file_path || !gst_qv_infer_parse_config_file(st_.infer_params, settings.config_file_path))
    status.text = "Failed to read config file";
  const Property &p = st_.infer_params->property;
  if (status.ok() && (!p.model_engine_file || !*p.model_engine_file))
    status.text = "Please Input KESA engine file!";
  if (status.ok() && !gst_qvinfer_params_check(st_.infer_params, &status.reason))
    status.text = "Failed to read config file";
  if (!status.ok()) {
    stop();
    return status;
  }

  if (p.process_mode == PROCESS_MODEL_FULL_FRAME || p.process_mode == PROCESS_MODEL_OBJECTS)
    st_.process_mode = p.process_mode;
  parseLabelsFile(p.labelfile_path, st_.clsLabels);
  load_parsers();
  st_.output_tensor_meta = p.output_tensor_meta;
  st_.input_tensor_from_meta = p.input_tensor_from_meta;
  {
    LockGMutex lock(st_.history_lock);
    st_.source_info.emplace(0, std::make_unique<GstQvInferSourceInfo>());
  }
  gst_qvinfer_params_input_size(st_.infer_params, &st_.kesa_input_width, &st_.kesa_input_height);
  return status;
}

GstAllocator *QvInferEngine::input_allocator() const
{
  const Property &p = st_.infer_params->property;
  const QvBufSurfaceColorFormat format =
      p.model_color_format == 2 ? QVBUF_COLOR_FORMAT_GRAY32F : QVBUF_COLOR_FORMAT_R32F_G32F_B32F;
  return gst_qvinfer_allocator_new(st_.gpu_id, p.batch_size, st_.kesa_input_width, st_.kesa_input_height, format);
}

QvInferStatus QvInferEngine::start(GstBufferPool *input_pool)
{
  st_.pInferBufferPool = input_pool;
  st_.backend_kind = choose_backend(st_.infer_params->property.model_engine_file);
  return QvInferStatus();
}

/* The custom parser library and the parsers it offers; a missing library
 * or symbol leaves the built-in parser. */
void QvInferEngine::load_parsers()
{
  const Property &p = st_.infer_params->property;
  /* Without a path this is the program's own global scope. */
  st_.lib_handle = dlopen(p.custom_lib_path, RTLD_NOW);
  if (!st_.lib_handle)
    GST_DEBUG_OBJECT(cb_.log_object, "no custom parser library: %s", dlerror());
  auto lookup = [this](const gchar *name) -> void * {
    if (!name || !*name || !st_.lib_handle)
      return nullptr;
    void *symbol = dlsym(st_.lib_handle, name);
    if (!symbol)
      GST_DEBUG_OBJECT(cb_.log_object, "no parser %s: %s", name, dlerror());
    return symbol;
  };
  if (p.network_type == 1)
    st_.inferClassiferParseCustomFunc =
        reinterpret_cast<QvInferClassiferParseCustomFunc>(lookup(p.parse_classifier_func_name));
  else if (p.network_type == 0)
    st_.inferParseCustomFunc = reinterpret_cast<QvInferParseCustomFunc>(lookup(p.parse_bbox_func_name));
}

/* TVM when the engine file is an ELF file or the TVM runtime loads it, else
 * the TensorRT interface. */
QvInferBackendKind QvInferEngine::choose_backend(const gchar *engine_file) const
{
  QvInferBackendKind kind = QVINFER_BACKEND_TVM;
  if (!isElFFile(engine_file)) {
    try {
      /* Loaded only to learn whether the TVM runtime takes it. */
      tvm::runtime::Module::LoadFromFile(engine_file, "");
    } catch (const std::exception &e) {
      GST_DEBUG_OBJECT(cb_.log_object, "not a TVM module: %s", e.what());
      kind = QVINFER_BACKEND_TENSORRT;
    } catch (...) {
      kind = QVINFER_BACKEND_TENSORRT;
    }
  }
  GST_INFO_OBJECT(cb_.log_object, "model back-end: %s",
                  kind == QVINFER_BACKEND_TVM ? "TVM runtime" : "TensorRT-interface runtime");
  return kind;
}

void QvInferEngine::unblock()
{
  if (st_.pInferBufferPool)
    gst_buffer_pool_set_flushing(st_.pInferBufferPool, TRUE);
  auto *output_pool = static_cast<GstBufferPool *>(g_atomic_pointer_get(&st_.pOutputBufferPool));
  if (output_pool)
    gst_buffer_pool_set_flushing(output_pool, TRUE);
}

void QvInferEngine::stop()
{
  delete st_.qv_preprocess;
  st_.qv_preprocess = nullptr;
  delete st_.backend;
  st_.backend = nullptr;
  st_.backend_failed = FALSE;
  st_.run_error_posted = FALSE;
  qv_surface_pool_release(&st_.pInferBufferPool);
  GstBufferPool *output_pool =
      static_cast<GstBufferPool *>(g_atomic_pointer_exchange(&st_.pOutputBufferPool, nullptr));
  qv_surface_pool_release(&output_pool);
  if (st_.output_buffer_array && st_.ouput_buffer_is_device)
    for (guint l = 0; l < st_.num_output_layers; ++l)
      g_free(st_.output_buffer_array[l]);
  g_free(st_.output_buffer_array);
  st_.output_buffer_array = nullptr;
  st_.outputLayersInfo.clear();
  st_.output_unit_bytes.clear();
  st_.num_output_layers = 0;
  st_.ouput_buffer_is_device = FALSE;
  st_.clsLabels.clear();
  if (st_.lib_handle)
    dlclose(st_.lib_handle);
  st_.lib_handle = nullptr;
  st_.inferParseCustomFunc = nullptr;
  st_.inferClassiferParseCustomFunc = nullptr;
  st_.inferSemSegParseCustomFunc = nullptr;
  {
    LockGMutex lock(st_.history_lock);
    st_.source_info.clear();
  }
  st_.current_batch_num = 0;
  st_.last_map_cleanup_frame_num = 0;
  gst_qvinfer_params_free(st_.infer_params);
  st_.infer_params = nullptr;
}

QvInferMetaSettings QvInferEngine::meta_settings() const
{
  QvInferMetaSettings s;
  s.labels = &st_.clsLabels;
  s.tensor_input = st_.input_tensor_from_meta;
  s.process_mode = st_.process_mode;
  s.gpu_id = static_cast<gint>(st_.gpu_id);
  s.maintain_aspect_ratio = st_.infer_params->property.maintain_aspect_ratio;
  return s;
}

void QvInferEngine::report(GstMessageType type, GQuark domain, gint code, const char *text, const std::string &debug,
                           const char *file, const char *function, gint line) const
{
  if (!cb_.report)
    return;
  cb_.report(cb_.owner, {type, domain, code, text, debug, file, function, line});
}
