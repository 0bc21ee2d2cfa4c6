/* Gst-QvAnalytics: rule-based analytics on the detected objects of each
 * stream of a batch (regions of interest, overcrowding, direction of travel,
 * line crossing), configured by a JSON file; the results are attached to the
 * batch metadata as user records, labels and one display record per frame.
 * The buffers themselves pass unchanged, pushed from a worker thread.
 *
 * gst-launch-1.0 videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=1920,height=1080 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0 Gst-QvStreamMux name=m width=1920
 *   height=1080 ! Gst-QvAnalytics config-file-path=config_qvanalytics.json ! fakesink sync=false
 */
#include "gstqvanalytics.h"

#include "gst_vorel_meta.h"
#include "json_file.h"
#include "surface_check.h"
#include "worker_transform.h"

// The GST_DEBUG_OBJECT call in the worker's handler logs to this category, which
// qv_analytics_debug_init prepares first thing in class_init.
#define GST_CAT_DEFAULT gst_qv_analytics_debug

// PROP_0 holds the value 0, which GObject does not accept as a property id, so the real ids start
// at 1.
enum {
  PROP_0,
  PROP_SILENT,
  PROP_UNIQUE_ID,
  PROP_ENABLE,
  PROP_CONFIG_FILE_PATH
};

#define DEFAULT_SILENT FALSE
#define DEFAULT_UNIQUE_ID 15
#define DEFAULT_ENABLE TRUE
// These five have no property: font size, OSD mode and the object-count flag start here and only
// the file read by start can change them, while the config size only seeds the parameters.
#define DEFAULT_FONT_SIZE 12
#define DEFAULT_OSD_MODE 2
#define DEFAULT_DISPLAY_OBJ_CNT FALSE
#define DEFAULT_CONFIG_WIDTH 1920
#define DEFAULT_CONFIG_HEIGHT 1080

// Both pads accept any caps; each buffer is checked by check_input instead of at negotiation.
static GstStaticPadTemplate sink_template =
  GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
  GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(GstQvAnalytics, gst_qv_analytics, GST_TYPE_BASE_TRANSFORM)

static void gst_qv_analytics_finalize(GObject *object);
static void gst_qv_analytics_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qv_analytics_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static gboolean gst_qv_analytics_start(GstBaseTransform *btrans);
static gboolean gst_qv_analytics_stop(GstBaseTransform *btrans);
static GstFlowReturn gst_qv_analytics_check_input(GstBaseTransform *btrans, GstBuffer *inbuf);
static GstFlowReturn gst_qv_analytics_process_buffer(gpointer element, gpointer item);

static void gst_qv_analytics_class_init(GstQvAnalyticsClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *btrans_class = GST_BASE_TRANSFORM_CLASS(klass);

  qv_analytics_debug_init();

  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qv_analytics_finalize);
  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_analytics_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_analytics_get_property);

  // Buffers pass check_input on the streaming thread and are then queued for process_buffer on the
  // worker thread; stop runs after the worker has drained its queue.
  QvWorkerTransformClass *worker_class =
    qv_worker_transform_class_init(btrans_class, "qvanalytics", gst_qv_analytics_process_buffer);
  worker_class->check_input = gst_qv_analytics_check_input;
  worker_class->start = gst_qv_analytics_start;
  worker_class->stop = gst_qv_analytics_stop;

  g_object_class_install_property(
    gobject_class, PROP_SILENT,
    g_param_spec_boolean("silent", "Silent", "Produce verbose output ?", DEFAULT_SILENT, G_PARAM_READWRITE));
  // The worker reads it under the object lock for every analysed buffer, so a change reaches the
  // next buffer; the flag limits changes to READY or below.
  g_object_class_install_property(
    gobject_class, PROP_UNIQUE_ID,
    g_param_spec_uint("unique-id", "Unique ID",
                      "Unique ID for the element. Can be used to identify output of the element", 0, G_MAXUINT,
                      DEFAULT_UNIQUE_ID,
                      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  // No mutability flag, so it can flip while playing; check_input and process_buffer each read it
  // atomically for every buffer.
  g_object_class_install_property(gobject_class, PROP_ENABLE,
                                  g_param_spec_boolean("enable", "Enable",
                                                       "Enable QvAnalytics plugin, or set in passthrough mode",
                                                       DEFAULT_ENABLE, G_PARAM_READWRITE));
  // Though writable while playing, the path is read only in start, so a new file takes effect at
  // the next start.
  g_object_class_install_property(
    gobject_class, PROP_CONFIG_FILE_PATH,
    g_param_spec_string("config-file-path", "QvAnalytics Config File Path",
                        "Path to the config file for this instance of qvanalyticss", NULL,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_PLAYING)));

  gst_element_class_set_details_simple(element_class, "Gst-QvAnalytics plugin", "Gst-QvAnalytics functionality",
                                       "gstreamer analytics element", "Tarvenn Mirelo");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
}

static void gst_qv_analytics_init(GstQvAnalytics *self)
{
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  self->silent = DEFAULT_SILENT;
  self->enable = DEFAULT_ENABLE;
  self->font_size = DEFAULT_FONT_SIZE;
  self->osd_mode = DEFAULT_OSD_MODE;
  self->display_obj_cnt = DEFAULT_DISPLAY_OBJ_CNT;
  self->unique_id = DEFAULT_UNIQUE_ID;
  // Left NULL, start fails with the reason that no config-file-path is set; params and analytics
  // stay NULL in the zeroed GObject instance until start and the first analysed buffer set them.
  self->config_file_path = NULL;
  self->config_width = DEFAULT_CONFIG_WIDTH;
  self->config_height = DEFAULT_CONFIG_HEIGHT;
}

static void gst_qv_analytics_finalize(GObject *object)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(object);
  // Params and the engine are released by stop, so only the path outlives a stop.
  g_free(self->config_file_path);
  G_OBJECT_CLASS(gst_qv_analytics_parent_class)->finalize(object);
}

static void gst_qv_analytics_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(object);
  switch (prop_id) {
  case PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case PROP_UNIQUE_ID:
    // Locked because the worker reads unique_id while playing.
    GST_OBJECT_LOCK(self);
    self->unique_id = g_value_get_uint(value);
    GST_OBJECT_UNLOCK(self);
    break;
  case PROP_ENABLE:
    g_atomic_int_set(&self->enable, g_value_get_boolean(value));
    break;
  case PROP_CONFIG_FILE_PATH:
    GST_OBJECT_LOCK(self);
    g_free(self->config_file_path);
    self->config_file_path = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(self);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_analytics_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(object);
  switch (prop_id) {
  case PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case PROP_UNIQUE_ID:
    GST_OBJECT_LOCK(self);
    g_value_set_uint(value, self->unique_id);
    GST_OBJECT_UNLOCK(self);
    break;
  case PROP_ENABLE:
    g_value_set_boolean(value, g_atomic_int_get(&self->enable));
    break;
  case PROP_CONFIG_FILE_PATH:
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, self->config_file_path);
    GST_OBJECT_UNLOCK(self);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

// Accepts NULL, so stop can call it after a failed start left params NULL; the stream map belongs
// to params and is deleted with it.
static void gst_qv_analytics_free_params(GstQvAnalyticsParams *params)
{
  if (!params)
    return;
  delete params->stream_analytics_info;
  delete params;
}

/* The worker's handler: analyses the buffer's batch when enabled, then
 * pushes the same buffer, whatever the analysis did. */
static GstFlowReturn gst_qv_analytics_process_buffer(gpointer element, gpointer item)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(element);
  GstBuffer *buf = GST_BUFFER(item);

  // enable is read again here, so a buffer queued while enabled but reached after a switch to
  // passthrough is pushed unanalysed.
  if (g_atomic_int_get(&self->enable)) {
    QvMeta *meta = gst_buffer_get_qv_meta(buf);
    auto *batch_meta = meta ? static_cast<QvBatchMeta *>(meta->meta_data) : NULL;
    if (batch_meta) {
      // The engine is built lazily on the worker thread after start has copied the file's OSD
      // mode, font size and count flag into the element, so it gets the configured values.
      if (!self->analytics)
        self->analytics = new Analytics(self->osd_mode, self->font_size, self->display_obj_cnt);
      GST_OBJECT_LOCK(self);
      const int unique_id = static_cast<int>(self->unique_id);
      GST_OBJECT_UNLOCK(self);
      // Dereferences self->params, so it relies on start having succeeded before buffers arrive.
      self->analytics->process_object(batch_meta, self->params->stream_analytics_info, unique_id);
    } else {
      GST_DEBUG_OBJECT(self, "buffer without batch metadata passes unanalysed");
    }
  }
  // The buffer goes on as it came, with its metadata extended in place; its reference passes to
  // the pad, and the push's result becomes the worker's.
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buf);
}

static gboolean gst_qv_analytics_start(GstBaseTransform *btrans)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(btrans);

  /* Settings the file does not name keep the element's values. */
  auto *params = new GstQvAnalyticsParams();
  params->stream_analytics_info = new QvAnalyticsStreamMap();
  params->enable = g_atomic_int_get(&self->enable);
  params->font_size = self->font_size;
  params->osd_mode = self->osd_mode;
  params->display_obj_cnt = self->display_obj_cnt;
  params->config_width = self->config_width;
  params->config_height = self->config_height;

  GST_OBJECT_LOCK(self);
  // The path is copied under the lock and used outside it, so a concurrent set_property that frees
  // the old string does not affect this read.
  gchar *path = g_strdup(self->config_file_path);
  GST_OBJECT_UNLOCK(self);
  // This text stays as the reason when the path is NULL or empty, since the parser is then never
  // called.
  std::string reason = "no config-file-path is set";
  std::vector<std::string> unknown;
  // For example, config-file-path set to "" makes read FALSE without parsing, so start posts the
  // error with the default reason and returns FALSE.
  const gboolean read = path && *path && gst_qv_analytics_parse_json_config_file(params, path, &reason, &unknown);
  /* A misspelt key leaves its default in force without a word otherwise;
   * a failure may be theirs too, so its reason names them again. */
  if (!unknown.empty()) {
    const std::string text = qv_json_unknown_keys_message(path, unknown);
    GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", text.c_str()), (NULL));
    // The reason is shown only when the read failed, so on success the unknown keys appear in the
    // warning alone.
    reason += "\n" + text;
  }
  g_free(path);
  if (!read) {
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Failed to read config file !"), ("%s", reason.c_str()));
    // self->params is not set on this path, so a later stop frees nothing.
    gst_qv_analytics_free_params(params);
    return FALSE;
  }

  // Only now do the file's values replace the element's; config_width and config_height are not
  // copied back and live only in params.
  g_atomic_int_set(&self->enable, params->enable);
  self->font_size = params->font_size;
  self->osd_mode = params->osd_mode;
  self->display_obj_cnt = params->display_obj_cnt;
  self->params = params;
  return TRUE;
}

/* Runs once the worker has handled everything queued and has ended. */
static gboolean gst_qv_analytics_stop(GstBaseTransform *btrans)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(btrans);
  // Deleting the engine drops its tracks and crossing records; after a restart the first analysed
  // buffer builds a fresh one.
  delete self->analytics;
  self->analytics = NULL;
  gst_qv_analytics_free_params(self->params);
  self->params = NULL;
  return TRUE;
}

/* The streaming thread's part: a disabled element passes the buffer on at
 * once, ahead of anything still queued; otherwise it is checked, then
 * queued for the worker. */
static GstFlowReturn gst_qv_analytics_check_input(GstBaseTransform *btrans, GstBuffer *inbuf)
{
  GstQvAnalytics *self = GST_QV_ANALYTICS(btrans);
  // A disabled element skips the surface check as well.
  if (!g_atomic_int_get(&self->enable))
    return QV_WORKER_FLOW_PUSH_NOW;
  GstMapInfo map;
  // The map only proves the buffer holds an input surface: it is released at once, and a failure
  // stops the stream with an error.
  if (!qv_surface_map_input(GST_ELEMENT(self), inbuf, &map, 0, NULL))
    return GST_FLOW_ERROR;
  gst_buffer_unmap(inbuf, &map);
  return GST_FLOW_OK;
}

static gboolean qvanalytics_init(GstPlugin *plugin)
{
  // GST_RANK_NONE keeps autoplugging from choosing it, so pipelines must name Gst-QvAnalytics
  // explicitly.
  return gst_element_register(plugin, "Gst-QvAnalytics", GST_RANK_NONE, GST_TYPE_QV_ANALYTICS);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
#define PACKAGE "vorel"

GST_PLUGIN_DEFINE(1, 10, vorel_analytics, "Template qvanalytics", qvanalytics_init, "1.1.4", "LGPL", "Vorel",
                  "https://vorel.invalid/")
