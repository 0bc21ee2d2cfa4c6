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

#include "gpu_select.h"
#include "infer_debug.h"
#include "lock_gmutex.h"
#include "surface_check.h"
#include "surface_pool.h"
#include "worker_transform.h"

// Points the GST_* logging macros in this file at the gst_qv_infer_debug category.
#define GST_CAT_DEFAULT gst_qv_infer_debug

// Property ids for g_object_class_install_property; PROP_0 takes the value 0, which GObject does
// not accept as an id, so real ids start at 1.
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
// Bounds handed to qv_surface_pool_new for the input pool in start; no property sets them, so
// every instance uses 4 and 8.
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8

// Message handed to qv_surface_map_input by check_input, for a buffer whose surface is not on
// gpu_id.
static const char kWrongGpu[] = "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvInfer!";

// Shared by both pad templates: only surfaces in QVMM device memory, in RGB, NV12 or I420, of any
// positive size and any framerate.
#define QVINFER_CAPS                                                                                             \
  "video/x-raw(memory:QVMM), format = (string) { RGB, NV12, I420}, width = (int) [ 1, max ], height = (int) [ 1, " \
  "max ], framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QVINFER_CAPS));
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QVINFER_CAPS));

// Generates gst_qv_infer_get_type and gst_qv_infer_parent_class, which finalize uses to chain up.
G_DEFINE_TYPE(GstQvInfer, gst_qv_infer, GST_TYPE_BASE_TRANSFORM)

static void gst_qv_infer_finalize(GObject *object);
static void gst_qv_infer_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qv_infer_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static gboolean gst_qv_infer_start(GstBaseTransform *btrans);
static void gst_qv_infer_unblock(GstBaseTransform *btrans);
static gboolean gst_qv_infer_stop(GstBaseTransform *btrans);
static GstFlowReturn gst_qv_infer_check_input(GstBaseTransform *btrans, GstBuffer *buf);
static gboolean gst_qv_infer_sink_event(GstBaseTransform *btrans, GstEvent *event);
static GstFlowReturn gst_qv_infer_input_stage(gpointer element, gpointer item);
static GstFlowReturn gst_qv_infer_model_stage(gpointer element, gpointer item);
static GstFlowReturn gst_qv_infer_post_process_stage(gpointer element, gpointer item);

// Registers the process-mode enum exactly once, even if several threads race here, through
// g_once_init_enter and g_once_init_leave. The nicknames "primary" and "secondary" are what
// gst-launch accepts. The all-zero row ends the value table.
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

  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qv_infer_finalize);
  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_infer_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_infer_get_property);

  // Stages are registered in the order items pass through them. The input stage receives the
  // element's GstBuffers, so it has no release function. The model and post-process stages receive
  // GstQvInferBatch items, and gst_qvinfer_batch_free releases any item that no stage handles.
  QvWorkerTransformClass *w =
      qv_worker_transform_class_init(btrans_class, "qvinfer-input", gst_qv_infer_input_stage);
  qv_worker_transform_class_add_stage(w, "qvinfer-thread", gst_qv_infer_model_stage, gst_qvinfer_batch_free);
  qv_worker_transform_class_add_stage(w, "qvinfer-post", gst_qv_infer_post_process_stage,
                                      gst_qvinfer_batch_free);
  // These four are hooks of the worker transform, not base-transform vfuncs. sink_event, by
  // contrast, is set on the base class and forwards to the worker transform itself.
  w->check_input = gst_qv_infer_check_input;
  w->start = gst_qv_infer_start;
  w->unblock = gst_qv_infer_unblock;
  w->stop = gst_qv_infer_stop;
  btrans_class->sink_event = GST_DEBUG_FUNCPTR(gst_qv_infer_sink_event);

  // Properties with these flags can change only in the NULL or READY state. config-file-path uses
  // GST_PARAM_MUTABLE_PLAYING instead, so it can change at any time. That is why it is guarded by
  // infer_lock.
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

// Engine callback: forwards a batch item to the worker-transform stage numbered stage.
static GstFlowReturn gst_qv_infer_hand_on(gpointer owner, guint stage, GstQvInferBatch *item)
{
  return qv_worker_transform_pass_on(GST_BASE_TRANSFORM(owner), stage, item);
}

// Engine callback: pushes a finished buffer on the src pad and returns the downstream flow result.
static GstFlowReturn gst_qv_infer_push(gpointer owner, GstBuffer *buf)
{
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(owner), buf);
}

// gst_element_message_full takes ownership of the text and debug strings, so both are g_strdup
// copies. An empty debug text is passed as NULL.
static void gst_qv_infer_report(gpointer owner, const QvInferReport &r)
{
  gst_element_message_full(GST_ELEMENT(owner), r.type, r.domain, r.code, g_strdup(r.text.c_str()),
                           r.debug.empty() ? nullptr : g_strdup(r.debug.c_str()), r.file, r.function, r.line);
}

// The engine is built here with callbacks that lead back to this element through owner. It lives
// until finalize, across any number of start and stop cycles.
static void gst_qv_infer_init(GstQvInfer *self)
{
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  g_mutex_init(&self->infer_lock);
  self->silent = FALSE;
  self->process_mode = DEFAULT_PROCESS_MODE;
  self->gpu_id = DEFAULT_GPU_ID;
  self->output_tensor_meta = DEFAULT_OUTPUT_TENSOR_META;
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
  QvInferCallbacks callbacks;
  callbacks.owner = self;
  callbacks.hand_on = gst_qv_infer_hand_on;
  callbacks.push = gst_qv_infer_push;
  callbacks.report = gst_qv_infer_report;
  callbacks.log_object = G_OBJECT(self);
  self->engine = new QvInferEngine(callbacks);
}

// Deletes the engine first, while the mutex and path still exist. Chaining up comes last.
static void gst_qv_infer_finalize(GObject *object)
{
  GstQvInfer *self = GST_QV_INFER(object);
  delete self->engine;
  g_mutex_clear(&self->infer_lock);
  g_free(self->config_file_path);
  G_OBJECT_CLASS(gst_qv_infer_parent_class)->finalize(object);
}

static void gst_qv_infer_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvInfer *self = GST_QV_INFER(object);
  switch (prop_id) {
  // Swapped under infer_lock so that start never copies a freed or half-replaced path.
  case PROP_CONFIG_FILE_PATH: {
    LockGMutex lock(self->infer_lock);
    g_free(self->config_file_path);
    self->config_file_path = g_value_dup_string(value);
    break;
  }
  // Narrowed to guint8, which holds both enum values.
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
  // g_value_set_string copies the string, so the lock only needs to cover the read.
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

/* A start failure: the element error, then nothing left behind. */
static gboolean gst_qv_infer_fail_start(GstQvInfer *self, const QvInferStatus &status)
{
  // With an empty reason the error carries no debug text.
  if (status.reason.empty())
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("%s", status.text.c_str()), (NULL));
  else
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("%s", status.text.c_str()), ("%s", status.reason.c_str()));
  // Always returns FALSE, so each failing step of start can return its result directly.
  self->engine->stop();
  return FALSE;
}

// Runs in this order: select the GPU, configure the engine from a copy of the settings, read back
// the configured mode, build the input pool from the engine's allocator, then start the engine
// with that pool. Once configure has run, every failure path calls engine->stop.
static gboolean gst_qv_infer_start(GstBaseTransform *btrans)
{
  GstQvInfer *self = GST_QV_INFER(btrans);

  // Nothing is configured yet, so a failure here returns without stopping the engine.
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;

  QvInferSettings settings;
  settings.gpu_id = self->gpu_id;
  settings.process_mode = self->process_mode;
  settings.min_buffers = self->min_buffers;
  settings.max_buffers = self->max_buffers;
  // The path is copied under the lock, and the lock is released before configure. A concurrent
  // set_property then never waits on the config read, and configure sees a string that cannot
  // change. The copy is freed as soon as configure returns.
  gchar *path;
  {
    LockGMutex lock(self->infer_lock);
    path = g_strdup(self->config_file_path);
  }
  settings.config_file_path = path;
  QvInferStatus status = self->engine->configure(settings);
  g_free(path);
  if (!status.ok())
    return gst_qv_infer_fail_start(self, status);
  /* The configuration decides these over the properties. */
  self->process_mode = self->engine->state().process_mode;
  self->output_tensor_meta = self->engine->state().output_tensor_meta;

  // start drops its own reference to the allocator right after pool creation, whether or not
  // creation succeeded.
  GstAllocator *allocator = self->engine->input_allocator();
  GstBufferPool *input_pool =
      qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  gst_object_unref(allocator);
  // No element error is raised here, unlike the configure and start failures. engine->stop still
  // undoes configure.
  if (!input_pool) {
    self->engine->stop();
    return FALSE;
  }
  status = self->engine->start(input_pool);
  if (!status.ok())
    return gst_qv_infer_fail_start(self, status);
  return TRUE;
}

/* Before the stages drain: a stage waiting for a pool buffer returns, and
 * what is still queued is forwarded without inference. */
static void gst_qv_infer_unblock(GstBaseTransform *btrans)
{
  // Prints to stdout each time the element unblocks.
  g_print("qvinfer stop\n");
  GST_QV_INFER(btrans)->engine->unblock();
}

static gboolean gst_qv_infer_stop(GstBaseTransform *btrans)
{
  GST_QV_INFER(btrans)->engine->stop();
  return TRUE;
}

// Maps the buffer only to check that it carries a device surface on gpu_id, and unmaps it at once
// because nothing is read. A buffer that fails the check returns GST_FLOW_ERROR and is not
// counted.
static GstFlowReturn gst_qv_infer_check_input(GstBaseTransform *btrans, GstBuffer *buf)
{
  GstQvInfer *self = GST_QV_INFER(btrans);
  GstMapInfo map;
  if (!qv_surface_map_input(GST_ELEMENT(self), buf, &map, self->gpu_id, kWrongGpu))
    return GST_FLOW_ERROR;
  gst_buffer_unmap(buf, &map);
  self->engine->count_input();
  return GST_FLOW_OK;
}

static gboolean gst_qv_infer_sink_event(GstBaseTransform *btrans, GstEvent *event)
{
  /* End-of-stream then waits until every queued buffer has been pushed. */
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    g_print("infer EOS\n");
  // Every event, EOS included, goes on to the worker transform.
  return qv_worker_transform_sink_event(btrans, event);
}

/* The stage threads, each running its stage of the engine. */
static GstFlowReturn gst_qv_infer_input_stage(gpointer element, gpointer item)
{
  // Input-stage items are the element's own GstBuffers; engine->input cuts each one into batch
  // items.
  return GST_QV_INFER(element)->engine->input(static_cast<GstBuffer *>(item));
}

static GstFlowReturn gst_qv_infer_model_stage(gpointer element, gpointer item)
{
  // From this stage on, items are the GstQvInferBatch objects that engine->input made.
  return GST_QV_INFER(element)->engine->run(static_cast<GstQvInferBatch *>(item));
}

static GstFlowReturn gst_qv_infer_post_process_stage(gpointer element, gpointer item)
{
  return GST_QV_INFER(element)->engine->post(static_cast<GstQvInferBatch *>(item));
}

static gboolean qvinfer_init(GstPlugin *plugin)
{
  // GST_RANK_NONE keeps autoplugging from ever picking the element; it must be named explicitly.
  return gst_element_register(plugin, "Gst-QvInfer", GST_RANK_NONE, GST_TYPE_QV_INFER);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
#define PACKAGE "vorel"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vorel_infer, "Template qvinfer", qvinfer_init, "1.1.4",
                  "LGPL", "Vorel", "https://vorel.invalid/")
