/* The engine's life: configure, start, stop; the stages are in
 * infer_input_stage.cpp, infer_model_stage.cpp and infer_post_process.cpp. */
#include "infer_engine.h"

#include <dlfcn.h>
#include <tvm/runtime/module.h>

#include <exception>
#include <memory>
#include <string>

#include "infer_allocator.h"
#include "infer_debug.h"
#include "infer_hollin_model.h"
#include "infer_output_pool.h"
#include "infer_parsers.h"
#include "infer_tvm_model.h"
#include "json_file.h"
#include "lock_gmutex.h"
#include "regular_file.h"
#include "surface_pool.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

/* Statically allocated: ready without g_mutex_init. */
GMutex KESAEngineWarmup_Lock;

QvInferEngine::QvInferEngine(const QvInferCallbacks &callbacks) : cb_(callbacks)
{
  // The engine logs through GST_CAT_DEFAULT, which is this category, so it must exist before
  // configure or start writes a debug line.
  qv_infer_debug_init();
  // The mutex lives as long as the engine, not one run: stop only locks it, so stop can run any
  // number of times and configure can follow it.
  g_mutex_init(&st_.history_lock);
}

QvInferEngine::~QvInferEngine()
{
  // stop takes history_lock, so it has to run before the mutex is cleared.
  stop();
  g_mutex_clear(&st_.history_lock);
}

QvInferStatus QvInferEngine::configure(const QvInferSettings &settings)
{
  // Reconfiguring first releases the previous run (model, pools, parser library, labels, params),
  // so each configure starts from empty state.
  stop();
  st_.gpu_id = settings.gpu_id;
  st_.process_mode = settings.process_mode;
  st_.min_buffers = settings.min_buffers;
  st_.max_buffers = settings.max_buffers;
  // Fresh parameters each time, because stop freed the last ones; read_config fills them.
  st_.infer_params = gst_qvinfer_params_alloc();
  QvInferStatus status = read_config(settings.config_file_path);
  if (!status.ok()) {
    // On failure, stop frees the parameters again and leaves infer_params NULL, as the header
    // promises.
    stop();
    return status;
  }

  const Property &p = st_.infer_params->property;
  // The configuration overrides the property only with 1 or 2; any other value, such as 0, keeps
  // settings.process_mode.
  if (p.process_mode == PROCESS_MODEL_FULL_FRAME || p.process_mode == PROCESS_MODEL_OBJECTS)
    st_.process_mode = p.process_mode;
  std::string labels_printed, labels_reason;
  // A labels file that can't be read is never fatal: labelled only chooses the warning below, and
  // clsLabels stays empty.
  const gboolean labelled = parseLabelsFile(p.labelfile_path, st_.clsLabels, &labels_printed, &labels_reason);
  // Must come before the warnings below, which ask whether a custom classifier parser was found.
  status = load_parsers();
  if (!status.ok()) {
    stop();
    return status;
  }
  /* The built-in classifier attaches only results that have a label. */
  const bool unlabelled_classifier =
      p.network_type == 1 && !st_.inferClassiferParseCustomFunc && st_.clsLabels.empty();
  /* Without a labels file named, classes as numbers is what was asked. */
  if (!labelled && p.labelfile_path && *p.labelfile_path)
    QVINFER_WARNING(RESOURCE, OPEN_READ, labels_printed.c_str(),
                    labels_reason + (unlabelled_classifier ? "; without labels the classifier attaches no results"
                                     : p.network_type == 0 ? "; objects are labelled by class number"
                                                           : ""));
  else if (unlabelled_classifier)
    QVINFER_WARNING(LIBRARY, SETTINGS, "The classifier has no labels: no results are attached",
                    p.labelfile_path && *p.labelfile_path ? std::string("no labels in ") + p.labelfile_path
                                                          : std::string("labelfile-path is not set"));
  // Copied out of the parameters so the stages read them from the state.
  st_.output_tensor_meta = p.output_tensor_meta;
  st_.input_tensor_from_meta = p.input_tensor_from_meta;
  {
    // An entry for source 0 exists from the start; stop emptied the map, so emplace always inserts
    // here.
    LockGMutex lock(st_.history_lock);
    st_.source_info.emplace(0, std::make_unique<GstQvInferSourceInfo>());
  }
  // Stores the network input size in the state, where input_allocator reads it.
  gst_qvinfer_params_input_size(st_.infer_params, &st_.kesa_input_width, &st_.kesa_input_height);
  return status;
}

/* The configuration file into infer_params, and what start requires of it.
 * Keys the reader does not know are warned about at once (a misspelt key
 * leaves its default in force without a word otherwise) and named again in
 * the reason of a failure, which may be theirs. */
QvInferStatus QvInferEngine::read_config(const gchar *path)
{
  // An empty text means success, so status starts out ok.
  QvInferStatus status;
  std::vector<std::string> unknown;
  // With no path there is nothing to parse, and unknown stays empty.
  if (!path) {
    status.text = "Failed to read config file";
    status.reason = "config-file-path is not set";
  } else if (!gst_qv_infer_parse_config_file(st_.infer_params, path, &status.reason, &unknown)) {
    status.text = "Failed to read config file";
    if (!*path)
      status.reason = "config-file-path is empty";
  }
  // Built once and used twice: as a warning now and, if anything fails, in the failure reason.
  const std::string unknown_text = unknown.empty() ? "" : qv_json_unknown_keys_message(path, unknown);
  if (!unknown.empty())
    QVINFER_WARNING(LIBRARY, SETTINGS, unknown_text.c_str(), "");
  const Property &p = st_.infer_params->property;
  // Checked only after a successful parse; path is then non-NULL, so building the string from it
  // is sound.
  if (status.ok() && (!p.model_engine_file || !*p.model_engine_file)) {
    status.text = "Please Input KESA engine file!";
    status.reason = std::string(path) + ": \"property\".\"model-engine-file\" is not set";
  }
  // The parameters are checked only when the file parsed and named an engine file; the reason is
  // prefixed with the path.
  if (status.ok() && !gst_qvinfer_params_check(st_.infer_params, &status.reason)) {
    status.text = "Failed to read config file";
    status.reason = std::string(path) + ": " + status.reason;
  }
  // Unknown keys are named again in the failure, since a misspelt key may be its cause.
  if (!status.ok() && !unknown.empty())
    status.reason += "\n" + unknown_text;
  return status;
}

GstAllocator *QvInferEngine::input_allocator() const
{
  const Property &p = st_.infer_params->property;
  // Colour format 2 gets a single gray float plane; every other value gets three float planes, R,
  // G and B.
  const QvBufSurfaceColorFormat format =
      p.model_color_format == 2 ? QVBUF_COLOR_FORMAT_GRAY32F : QVBUF_COLOR_FORMAT_R32F_G32F_B32F;
  // Needs a configured engine: it reads infer_params and the input size that configure stored.
  return gst_qvinfer_allocator_new(st_.gpu_id, p.batch_size, st_.kesa_input_width, st_.kesa_input_height, format);
}

QvInferStatus QvInferEngine::start(GstBufferPool *input_pool)
{
  // The pool is taken over before anything can fail, so the stop on failure releases it too.
  st_.pInferBufferPool = input_pool;
  st_.backend_kind = choose_backend(st_.infer_params->property.model_engine_file);
  // Needs the back-end kind chosen just above.
  QvInferStatus status = load_model();
  if (!status.ok()) {
    stop();
    return status;
  }
  // Runs only after a successful load, because it reads the layers that load_model stored.
  check_layers();
  return status;
}

/* The custom parser library and the parsers it offers. Without a parser
 * name the built-in parser is used; a name the library does not offer
 * fails. */
QvInferStatus QvInferEngine::load_parsers()
{
  const Property &p = st_.infer_params->property;
  // Returns an empty string when dlerror has no pending error.
  auto last_error = [] {
    const char *e = dlerror();
    return std::string(e ? e : "");
  };
  /* Without a path this is the program's own global scope. */
  std::string why;
  // A library that fails to open is only logged, since it matters only when a parser name is set.
  st_.lib_handle = qv_dlopen_regular_file(p.custom_lib_path, RTLD_NOW, &why);
  if (!st_.lib_handle)
    GST_DEBUG_OBJECT(cb_.log_object, "no custom parser library: %s", why.c_str());
  // Type 1 looks up the classifier name and type 0 the bounding-box name; other types look up none
  // and use the built-in parser.
  const gchar *name = p.network_type == 1 ? p.parse_classifier_func_name
                      : p.network_type == 0 ? p.parse_bbox_func_name
                                            : nullptr;
  QvInferStatus status;
  // With no name this succeeds even without a library.
  if (!name || !*name)
    return status;
  // Looked up only when a library is open.
  void *symbol = st_.lib_handle ? dlsym(st_.lib_handle, name) : nullptr;
  if (!symbol) {
    // With a handle, the dlsym error is the reason; without one, why still holds the reason the
    // library did not open.
    if (st_.lib_handle)
      why = last_error();
    status.text = std::string("Custom parser function \"") + name + "\" not found " +
                  (p.custom_lib_path && *p.custom_lib_path ? std::string("in \"") + p.custom_lib_path + "\""
                                                           : std::string("(custom-lib-path is not set)"));
    status.reason = why;
    return status;
  }
  // Cast by the same network type that chose the name, so each symbol lands in the matching slot.
  if (p.network_type == 1)
    st_.inferClassiferParseCustomFunc = reinterpret_cast<QvInferClassiferParseCustomFunc>(symbol);
  else
    st_.inferParseCustomFunc = reinterpret_cast<QvInferParseCustomFunc>(symbol);
  return status;
}

namespace {

/* The runtime of the chosen back-end, not yet loaded. */
std::unique_ptr<QvInferBackend> backend_new(QvInferBackendKind kind, const Property &p, guint gpu_id)
{
  // TVM takes its settings field by field from the property and shares the process-wide warm-up
  // lock; any other kind gets the Hollin runtime.
  if (kind == QVINFER_BACKEND_TVM) {
    QvInferTvmSettings s;
    s.engine_file = p.model_engine_file;
    s.gpu_id = gpu_id;
    s.batch_size = static_cast<gint>(p.batch_size);
    s.dims[0] = p.infer_dims.x;
    s.dims[1] = p.infer_dims.y;
    s.dims[2] = p.infer_dims.z;
    s.network_input_order = p.network_input_order;
    // A NULL blob name becomes an empty string.
    s.input_blob_name = p.input_blob_name ? p.input_blob_name : "";
    return std::make_unique<QvInferTvmModel>(std::move(s), &KESAEngineWarmup_Lock);
  }
  return std::make_unique<QvInferHollinModel>(gst_qvinfer_hollin_settings(p));
}

} // namespace

/* Loads and warms up the model, describes its outputs and makes the output
 * pool. */
QvInferStatus QvInferEngine::load_model()
{
  const Property &p = st_.infer_params->property;
  QvInferStatus status;
  std::unique_ptr<QvInferBackend> backend;
  // Construction and loading may both throw; the exception's text becomes the reason, and the
  // unique_ptr frees any partly built runtime.
  try {
    backend = backend_new(st_.backend_kind, p, st_.gpu_id);
    backend->load();
  } catch (const std::exception &e) {
    status.text = "Failed to load model engine file";
    status.reason = e.what();
    return status;
  }
  // These refer into the back-end; they are copied into the state before the back-end is handed
  // over.
  const std::vector<QvInferLayerInfo> &layers = backend->output_layers();
  const std::vector<guint> &unit_bytes = backend->output_unit_bytes();
  const guint n = static_cast<guint>(layers.size());
  const gboolean on_device = backend->outputs_on_device();
  const char *failure = nullptr;
  // Device outputs use the GPU id; host outputs use QVINFER_OUTPUT_HOST. Each pool buffer holds
  // batch_size units of every layer.
  st_.pOutputBufferPool = gst_qvinfer_output_pool_new(st_.min_buffers, st_.max_buffers,
                                                      on_device ? st_.gpu_id : QVINFER_OUTPUT_HOST, p.batch_size,
                                                      unit_bytes.data(), n, &failure);
  // Returning here frees the back-end through the unique_ptr; the state keeps nothing from this
  // call.
  if (!st_.pOutputBufferPool) {
    status.text = failure;
    return status;
  }
  st_.output_unit_bytes = unit_bytes;
  st_.outputLayersInfo = layers;
  st_.num_output_layers = n;
  st_.ouput_buffer_is_device = on_device;
  // Host outputs are parsed in place; device outputs are copied into these.
  st_.output_buffer_array = g_new0(void *, n ? n : 1);
  if (on_device)
    for (guint l = 0; l < n; ++l)
      st_.output_buffer_array[l] = g_malloc0(static_cast<gsize>(unit_bytes[l]) * p.batch_size);
  // The state owns the runtime from here; stop deletes it.
  st_.backend = backend.release();
  return status;
}

/* Which layers the built-in parsers read; one warning when the parser of
 * this network leaves some out. */
void QvInferEngine::check_layers()
{
  const Property &p = st_.infer_params->property;
  std::string skipped;
  for (guint l = 0; l < st_.num_output_layers; ++l) {
    const QvInferLayerInfo &layer = st_.outputLayersInfo[l];
    // Exactly one entry per layer, in layer order, so float_layers[l] matches layer l.
    st_.float_layers.push_back(gst_qvinfer_layer_holds_floats(layer, st_.output_unit_bytes[l]));
    if (st_.float_layers.back())
      continue;
    // Descriptions are joined by "; ", and only the first has no separator.
    gchar *text = g_strdup_printf("%slayer %u \"%s\" (type %d, %u bytes a unit)", skipped.empty() ? "" : "; ", l,
                                  layer.layerName ? layer.layerName : "", static_cast<int>(layer.dataType),
                                  st_.output_unit_bytes[l]);
    skipped += text;
    g_free(text);
  }
  // Type 2 always uses the built-in parser; types 0 and 1 use it only when no custom parser was
  // found; any other type never warns.
  const bool built_in = (p.network_type == 0 && !st_.inferParseCustomFunc) ||
                        (p.network_type == 1 && !st_.inferClassiferParseCustomFunc) || p.network_type == 2;
  if (built_in && !skipped.empty())
    QVINFER_WARNING(LIBRARY, SETTINGS, "The built-in parser reads 32-bit float outputs only: others are skipped",
                    skipped);
}

/* TVM when the engine file is an ELF file or the TVM runtime loads it, else
 * the TensorRT interface. */
QvInferBackendKind QvInferEngine::choose_backend(const gchar *engine_file) const
{
  QvInferBackendKind kind = QVINFER_BACKEND_TVM;
  // An ELF file is taken as TVM without trying to load it.
  if (!isElFFile(engine_file)) {
    try {
      /* Loaded only to learn whether the TVM runtime takes it. */
      tvm::runtime::Module::LoadFromFile(engine_file, "");
    } catch (const std::exception &e) {
      // Any failure to load means the TVM runtime refuses the file, so the TensorRT interface is
      // used.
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
  // Flushing makes a stage blocked acquiring from either pool return.
  if (st_.pInferBufferPool)
    gst_buffer_pool_set_flushing(st_.pInferBufferPool, TRUE);
  if (st_.pOutputBufferPool)
    gst_buffer_pool_set_flushing(st_.pOutputBufferPool, TRUE);
}

void QvInferEngine::stop()
{
  // Every pointer is reset after release, so a second stop, or one on a partly built state, finds
  // nothing to free.
  delete st_.qv_preprocess;
  st_.qv_preprocess = nullptr;
  delete st_.backend;
  st_.backend = nullptr;
  st_.run_error_posted = FALSE;
  qv_surface_pool_release(&st_.pInferBufferPool);
  qv_surface_pool_release(&st_.pOutputBufferPool);
  // Only device outputs own their copies; host entries point into mapped buffers. This needs the
  // layer count and device flag, so it runs before they are reset below.
  if (st_.output_buffer_array && st_.ouput_buffer_is_device)
    for (guint l = 0; l < st_.num_output_layers; ++l)
      g_free(st_.output_buffer_array[l]);
  g_free(st_.output_buffer_array);
  st_.output_buffer_array = nullptr;
  st_.outputLayersInfo.clear();
  st_.output_unit_bytes.clear();
  st_.float_layers.clear();
  st_.num_output_layers = 0;
  st_.ouput_buffer_is_device = FALSE;
  st_.clsLabels.clear();
  // The parser pointers come from this library, so they are cleared along with the handle.
  if (st_.lib_handle)
    dlclose(st_.lib_handle);
  st_.lib_handle = nullptr;
  st_.inferParseCustomFunc = nullptr;
  st_.inferClassiferParseCustomFunc = nullptr;
  st_.inferSemSegParseCustomFunc = nullptr;
  {
    // The post-process stage uses histories under this lock, so the map is cleared under it too.
    LockGMutex lock(st_.history_lock);
    st_.source_info.clear();
  }
  st_.current_batch_num = 0;
  st_.last_map_cleanup_frame_num = 0;
  st_.format_reported = FALSE;
  // After this, infer_params is NULL until the next configure.
  gst_qvinfer_params_free(st_.infer_params);
  st_.infer_params = nullptr;
}

QvInferMetaSettings QvInferEngine::meta_settings() const
{
  QvInferMetaSettings s;
  // Points at the state's labels, which stay valid only until stop clears them.
  s.labels = &st_.clsLabels;
  s.tensor_input = st_.input_tensor_from_meta;
  s.process_mode = st_.process_mode;
  s.gpu_id = static_cast<gint>(st_.gpu_id);
  // Needs a configured engine: it reads infer_params.
  s.maintain_aspect_ratio = st_.infer_params->property.maintain_aspect_ratio;
  return s;
}

void QvInferEngine::report(GstMessageType type, GQuark domain, gint code, const char *text, const std::string &debug,
                           const char *file, const char *function, gint line) const
{
  // Without a report callback, errors and warnings are dropped.
  if (!cb_.report)
    return;
  cb_.report(cb_.owner, {type, domain, code, text, debug, file, function, line});
}
