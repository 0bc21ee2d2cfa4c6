/* Gst-QvInfer: runs a neural network on batched GPU frames (whole frames,
 * detected objects, or tensors prepared upstream), configured by a JSON file,
 * and attaches detections, classifications, class maps or raw output tensors
 * to the batch metadata; the very same buffer then goes downstream. Three
 * worker threads form a pipeline: input and pre-processing, model execution
 * (TVM runtime or TensorRT interface), and post-processing.
 *
 * gst-launch-1.0 videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=1280,height=720 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0 Gst-QvStreamMux name=m width=1280
 *   height=720 ! Gst-QvInfer config-file-path=config_infer.json ! fakesink sync=false
 */
#include "gstqvinfer.h"

#include <dlfcn.h>

#include <new>
#include <string>

#include "gpu_select.h"
#include "infer_allocator.h"
#include "infer_debug.h"
#include "infer_output_pool.h"
#include "lock_gmutex.h"
#include "regular_file.h"
#include "surface_check.h"
#include "surface_pool.h"
#include "worker_transform.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

enum {
  PROP_0,
  PROP_GPU_ID,
  PROP_CONFIG_FILE_PATH,
  PROP_PROCESS_MODE,
  PROP_INPUT_TENSOR_FROM_META,
  PROP_OUTPUT_TENSOR_META
};

#define DEFAULT_CONFIG_FILE_PATH ""
#define DEFAULT_PROCESS_MODE PROCESS_MODEL_FULL_FRAME
#define DEFAULT_GPU_ID 0
#define DEFAULT_OUTPUT_TENSOR_META FALSE
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8

static const char kWrongGpu[] = "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvInfer!";

#define QVINFER_CAPS                                                                                             \
  "video/x-raw(memory:QVMM), format = (string) { RGB, NV12, I420}, width = (int) [ 1, max ], height = (int) [ 1, " \
  "max ], framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QVINFER_CAPS));
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QVINFER_CAPS));

GMutex KESAEngineWarmup_Lock;

G_DEFINE_TYPE(GstQvInfer, gst_qv_infer, GST_TYPE_BASE_TRANSFORM)

static void gst_qv_infer_finalize(GObject *object);
static void gst_qv_infer_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qv_infer_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static gboolean gst_qv_infer_start(GstBaseTransform *btrans);
static void gst_qv_infer_unblock(GstBaseTransform *btrans);
static gboolean gst_qv_infer_stop(GstBaseTransform *btrans);
static GstFlowReturn gst_qv_infer_check_input(GstBaseTransform *btrans, GstBuffer *buf);
static gboolean gst_qv_infer_sink_event(GstBaseTransform *btrans, GstEvent *event);

GType gst_qvinfer_process_mode_get_type(void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
      {PROCESS_MODEL_FULL_FRAME, "Primary(Full Frame)", "primary"},
      {PROCESS_MODEL_OBJECTS, "Secondary(Objects)", "secondary"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("Gst-QvInferProcessModeType", values));
  return type;
}

static void gst_qv_infer_class_init(GstQvInferClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *btrans_class = GST_BASE_TRANSFORM_CLASS(klass);

  qv_infer_debug_init();
  g_mutex_init(&KESAEngineWarmup_Lock);

  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qv_infer_finalize);
  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_infer_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_infer_get_property);

  QvWorkerTransformClass *w =
      qv_worker_transform_class_init(btrans_class, "qvinfer-input-queue-thread", gst_qvinfer_input_stage);
  qv_worker_transform_class_add_stage(w, "qvinfer-thread", gst_qvinfer_model_stage, gst_qvinfer_batch_free);
  qv_worker_transform_class_add_stage(w, "post-process-thread", gst_qvinfer_post_process_stage,
                                      gst_qvinfer_batch_free);
  w->check_input = gst_qv_infer_check_input;
  w->start = gst_qv_infer_start;
  w->unblock = gst_qv_infer_unblock;
  w->stop = gst_qv_infer_stop;
  btrans_class->sink_event = GST_DEBUG_FUNCPTR(gst_qv_infer_sink_event);

  const GParamFlags ready =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      gobject_class, PROP_CONFIG_FILE_PATH,
      g_param_spec_string("config-file-path", "Config File Path",
                          "Path to the configuration file for this instance of qvinfer", DEFAULT_CONFIG_FILE_PATH,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property(gobject_class, PROP_PROCESS_MODE,
                                  g_param_spec_enum("process-mode", "process mode",
                                                    "Infer processing mode for input data",
                                                    gst_qvinfer_process_mode_get_type(), DEFAULT_PROCESS_MODE,
                                                    ready));
  g_object_class_install_property(gobject_class, PROP_GPU_ID,
                                  g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0,
                                                    G_MAXUINT, DEFAULT_GPU_ID, ready));
  g_object_class_install_property(gobject_class, PROP_OUTPUT_TENSOR_META,
                                  g_param_spec_boolean("output-tensor-meta", "Output Tensor Meta",
                                                       "Attach inference tensor outputs as buffer metadata",
                                                       DEFAULT_OUTPUT_TENSOR_META, ready));

  gst_element_class_set_details_simple(element_class, "Gst-QvInfer plugin", "Gst-QvInfer functionality",
                                       "gstreamer infer element", "Tarvenn Mirelo");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
}

static void gst_qv_infer_init(GstQvInfer *self)
{
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  new (&self->clsLabels) QvInferLabels();
  new (&self->current_batch_num) std::atomic<gulong>(0);
  new (&self->source_info) GstQvInferSourceMap();
  new (&self->outputLayersInfo) std::vector<QvInferLayerInfo>();
  new (&self->output_unit_bytes) std::vector<guint>();
  g_mutex_init(&self->infer_lock);
  g_mutex_init(&self->history_lock);
  self->silent = FALSE;
  self->process_mode = DEFAULT_PROCESS_MODE;
  self->gpu_id = DEFAULT_GPU_ID;
  self->output_tensor_meta = DEFAULT_OUTPUT_TENSOR_META;
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
}

static void gst_qv_infer_finalize(GObject *object)
{
  GstQvInfer *self = GST_QV_INFER(object);
  g_mutex_clear(&self->infer_lock);
  g_mutex_clear(&self->history_lock);
  g_free(self->config_file_path);
  using Labels = QvInferLabels;
  using Layers = std::vector<QvInferLayerInfo>;
  using Sizes = std::vector<guint>;
  using Counter = std::atomic<gulong>;
  self->clsLabels.~Labels();
  self->current_batch_num.~Counter();
  self->source_info.~GstQvInferSourceMap();
  self->outputLayersInfo.~Layers();
  self->output_unit_bytes.~Sizes();
  G_OBJECT_CLASS(gst_qv_infer_parent_class)->finalize(object);
}

static void gst_qv_infer_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvInfer *self = GST_QV_INFER(object);
  switch (prop_id) {
  case PROP_CONFIG_FILE_PATH: {
    LockGMutex lock(self->infer_lock);
    g_free(self->config_file_path);
    self->config_file_path = g_value_dup_string(value);
    break;
  }
  case PROP_PROCESS_MODE:
    self->process_mode = static_cast<guint8>(g_value_get_enum(value));
    break;
  case PROP_GPU_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  case PROP_OUTPUT_TENSOR_META:
    self->output_tensor_meta = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_infer_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvInfer *self = GST_QV_INFER(object);
  switch (prop_id) {
  case PROP_CONFIG_FILE_PATH: {
    LockGMutex lock(self->infer_lock);
    g_value_set_string(value, self->config_file_path);
    break;
  }
  case PROP_PROCESS_MODE:
    g_value_set_enum(value, self->process_mode);
    break;
  case PROP_GPU_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  case PROP_OUTPUT_TENSOR_META:
    g_value_set_boolean(value, self->output_tensor_meta);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

/* Releases everything start and the stages made; safe on partly built
 * state. The stage threads have ended. */
static void gst_qv_infer_teardown(GstQvInfer *self)
{
  delete self->qv_preprocess;
  self->qv_preprocess = nullptr;
  delete self->backend;
  self->backend = nullptr;
  self->backend_failed = FALSE;
  self->run_error_posted = FALSE;
  qv_surface_pool_release(&self->pInferBufferPool);
  GstBufferPool *output_pool =
      static_cast<GstBufferPool *>(g_atomic_pointer_exchange(&self->pOutputBufferPool, nullptr));
  qv_surface_pool_release(&output_pool);
  if (self->output_buffer_array && self->ouput_buffer_is_device)
    for (guint l = 0; l < self->num_output_layers; ++l)
      g_free(self->output_buffer_array[l]);
  g_free(self->output_buffer_array);
  self->output_buffer_array = nullptr;
  self->outputLayersInfo.clear();
  self->output_unit_bytes.clear();
  self->num_output_layers = 0;
  self->ouput_buffer_is_device = FALSE;
  self->clsLabels.clear();
  if (self->lib_handle)
    dlclose(self->lib_handle);
  self->lib_handle = nullptr;
  self->inferParseCustomFunc = nullptr;
  self->inferClassiferParseCustomFunc = nullptr;
  self->inferSemSegParseCustomFunc = nullptr;
  {
    LockGMutex lock(self->history_lock);
    self->source_info.clear();
  }
  self->current_batch_num = 0;
  self->last_map_cleanup_frame_num = 0;
  gst_qvinfer_params_free(self->infer_params);
  self->infer_params = nullptr;
}

/* A start failure: the element error, then nothing left behind. */
static gboolean gst_qv_infer_fail_start(GstQvInfer *self, const char *text, const std::string &why = "")
{
  if (why.empty())
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("%s", text), (NULL));
  else
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("%s", text), ("%s", why.c_str()));
  gst_qv_infer_teardown(self);
  return FALSE;
}

/* The custom parser library and the parsers it offers; a missing library
 * or symbol leaves the built-in parser. */
static void gst_qv_infer_load_parsers(GstQvInfer *self)
{
  const Property &p = self->infer_params->property;
  /* Without a path this is the program's own global scope. */
  std::string why;
  self->lib_handle = qv_dlopen_regular_file(p.custom_lib_path, RTLD_NOW, &why);
  if (!self->lib_handle)
    GST_DEBUG_OBJECT(self, "no custom parser library: %s", why.c_str());
  auto lookup = [self](const gchar *name) -> void * {
    if (!name || !*name || !self->lib_handle)
      return nullptr;
    void *symbol = dlsym(self->lib_handle, name);
    if (!symbol)
      GST_DEBUG_OBJECT(self, "no parser %s: %s", name, dlerror());
    return symbol;
  };
  if (p.network_type == 1)
    self->inferClassiferParseCustomFunc =
        reinterpret_cast<QvInferClassiferParseCustomFunc>(lookup(p.parse_classifier_func_name));
  else if (p.network_type == 0)
    self->inferParseCustomFunc = reinterpret_cast<QvInferParseCustomFunc>(lookup(p.parse_bbox_func_name));
}

static gboolean gst_qv_infer_start(GstBaseTransform *btrans)
{
  GstQvInfer *self = GST_QV_INFER(btrans);

  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;

  self->infer_params = gst_qvinfer_params_alloc();
  gchar *path;
  {
    LockGMutex lock(self->infer_lock);
    path = g_strdup(self->config_file_path);
  }
  std::string why;
  const gboolean read = path && gst_qv_infer_parse_config_file(self->infer_params, path, &why);
  g_free(path);
  if (!read)
    return gst_qv_infer_fail_start(self, "Failed to read config file", why);
  Property &p = self->infer_params->property;
  if (!p.model_engine_file || !*p.model_engine_file)
    return gst_qv_infer_fail_start(self, "Please Input KESA engine file!");
  if (!gst_qvinfer_params_check(self->infer_params, &why))
    return gst_qv_infer_fail_start(self, "Failed to read config file", why);

  if (p.process_mode == PROCESS_MODEL_FULL_FRAME || p.process_mode == PROCESS_MODEL_OBJECTS)
    self->process_mode = p.process_mode;
  self->clsLabels.clear();
  parseLabelsFile(p.labelfile_path, self->clsLabels);
  gst_qv_infer_load_parsers(self);
  self->output_tensor_meta = p.output_tensor_meta;
  self->input_tensor_from_meta = p.input_tensor_from_meta;

  {
    LockGMutex lock(self->history_lock);
    self->source_info.clear();
    self->source_info.emplace(0, std::make_unique<GstQvInferSourceInfo>());
  }
  self->last_map_cleanup_frame_num = 0;
  self->current_batch_num = 0;
  gst_qvinfer_params_input_size(self->infer_params, &self->kesa_input_width, &self->kesa_input_height);

  const QvBufSurfaceColorFormat format =
      p.model_color_format == 2 ? QVBUF_COLOR_FORMAT_GRAY32F : QVBUF_COLOR_FORMAT_R32F_G32F_B32F;
  GstAllocator *allocator = gst_qvinfer_allocator_new(self->gpu_id, p.batch_size, self->kesa_input_width,
                                                      self->kesa_input_height, format);
  self->pInferBufferPool =
      qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  gst_object_unref(allocator);
  if (!self->pInferBufferPool) {
    gst_qv_infer_teardown(self);
    return FALSE;
  }

  self->backend_kind = gst_qvinfer_choose_backend(self, p.model_engine_file);
  return TRUE;
}

/* Before the stages drain: a stage waiting for a pool buffer returns, and
 * what is still queued is forwarded without inference. */
static void gst_qv_infer_unblock(GstBaseTransform *btrans)
{
  GstQvInfer *self = GST_QV_INFER(btrans);
  g_print("qvinfer stop\n");
  if (self->pInferBufferPool)
    gst_buffer_pool_set_flushing(self->pInferBufferPool, TRUE);
  auto *output_pool = static_cast<GstBufferPool *>(g_atomic_pointer_get(&self->pOutputBufferPool));
  if (output_pool)
    gst_buffer_pool_set_flushing(output_pool, TRUE);
}

static gboolean gst_qv_infer_stop(GstBaseTransform *btrans)
{
  gst_qv_infer_teardown(GST_QV_INFER(btrans));
  return TRUE;
}

static GstFlowReturn gst_qv_infer_check_input(GstBaseTransform *btrans, GstBuffer *buf)
{
  GstQvInfer *self = GST_QV_INFER(btrans);
  GstMapInfo map;
  if (!qv_surface_map_input(GST_ELEMENT(self), buf, &map, self->gpu_id, kWrongGpu))
    return GST_FLOW_ERROR;
  gst_buffer_unmap(buf, &map);
  ++self->current_batch_num;
  return GST_FLOW_OK;
}

static gboolean gst_qv_infer_sink_event(GstBaseTransform *btrans, GstEvent *event)
{
  /* End-of-stream then waits until every queued buffer has been pushed. */
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    g_print("infer EOS\n");
  return qv_worker_transform_sink_event(btrans, event);
}

GstFlowReturn gst_qvinfer_hand_on(GstQvInfer *self, guint stage, GstQvInferBatch *item)
{
  return qv_worker_transform_pass_on(GST_BASE_TRANSFORM(self), stage, item);
}

gboolean gst_qvinfer_init_output_buffer_pool(GstQvInfer *self, guint gpuId, guint batchSize,
                                             const guint *layerBufSizeArr, guint numLayer)
{
  GstBufferPool *pool = gst_qvinfer_output_pool_new(GST_ELEMENT(self), self->min_buffers, self->max_buffers, gpuId,
                                                    batchSize, layerBufSizeArr, numLayer);
  if (!pool)
    return FALSE;
  self->output_unit_bytes.assign(layerBufSizeArr, layerBufSizeArr + numLayer);
  g_atomic_pointer_set(&self->pOutputBufferPool, pool);
  return TRUE;
}

static gboolean qvinfer_init(GstPlugin *plugin)
{
  return gst_element_register(plugin, "Gst-QvInfer", GST_RANK_NONE, GST_TYPE_QV_INFER);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
#define PACKAGE "vorel"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vorel_infer, "Template qvinfer", qvinfer_init, "1.1.4",
                  "LGPL", "Vorel", "https://vorel.invalid/")
