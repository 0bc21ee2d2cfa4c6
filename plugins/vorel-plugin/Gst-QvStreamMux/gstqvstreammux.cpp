/* Gst-QvStreamMux: gathers GPU frames of many sources, one request pad
 * "sink_%u" each, into batched surfaces of one size, scaling frames of
 * another size bilinearly, with one frame record per slot in the batch
 * metadata. A batch leaves when every source still running has given a frame
 * or when the push time-out expires.
 *
 *   gst-launch-1.0 videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=1280,height=720 !
 *       Gst-QvConverter ! "video/x-raw(memory:QVMM)" ! m.sink_0
 *       Gst-QvStreamMux name=m width=1920 height=1080 batched-push-timeout=40 ! fakesink sync=false
 */
#include "gstqvstreammux.h"

#include <string>

#include "gpu_select.h"
#include "lock_gmutex.h"
#include "request_pad.h"
#include "streammux_allocator.h"
#include "surface_check.h"
#include "surface_pool.h"

#define GST_CAT_DEFAULT gst_qvstream_mux_debug

#define DEFAULT_WIDTH 1920
#define DEFAULT_HEIGHT 1080
#define DEFAULT_BATCHED_PUSH_TIMEOUT G_MAXUINT
#define DEFAULT_LIVE_SOURCE TRUE
#define DEFAULT_GPU_ID 0
#define DEFAULT_ENABLE_PADDING FALSE

enum {
  PROP_0,
  PROP_HEIGHT,
  PROP_WIDTH,
  PROP_BATCHED_PUSH_TIMEOUT,
  PROP_LIVE_SOURCE,
  PROP_GPU_ID,
  PROP_ENABLE_PADDING
};

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-raw(memory:QVMM), format = (string) { I420, NV12}, "
                                            "width = (int) [ 1, max ], height = (int) [ 1, max ], "
                                            "framerate = (fraction) [ 0, max ]"));

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

static const char GPU_MISMATCH_MESSAGE[] =
    "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvStreamMux!";

/* Software decoders (avdec_h264) and raw sources link to the muxer's ANY
 * pads directly, so this is the usual cause of a foreign buffer. */
static const char SYSTEM_MEMORY_HINT[] =
    "system-memory video must be uploaded with Gst-QvConverter first "
    "(... ! Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! the muxer's sink pad)";

#define gst_qvstream_mux_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstQvStreamMux, gst_qvstream_mux, GST_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_TAG_SETTER, NULL));

static void gst_qvstream_mux_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qvstream_mux_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static void gst_qvstream_mux_dispose(GObject *object);
static void gst_qvstream_mux_finalize(GObject *object);
static GstPad *gst_qvstream_mux_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                                                const GstCaps *caps);
static void gst_qvstream_mux_release_pad(GstElement *element, GstPad *pad);
static GstStateChangeReturn gst_qvstream_mux_change_state(GstElement *element, GstStateChange transition);
static GstFlowReturn gst_qvstream_mux_pads_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer);
static gboolean gst_qvstream_mux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event);
static gboolean gst_qvstream_mux_start_pool_and_threads(GstQvStreamMux *mux);
static void gst_qvstream_mux_reset(GstQvStreamMux *mux);
static GstFlowReturn gst_qvstream_mux_push_batch(gpointer element, GstBuffer *batch);
static void gst_qvstream_mux_finish(GstQvStreamMux *mux);
static void gst_qvstream_mux_batch_failed(gpointer element, const char *what, const char *why);
static void gst_qvstream_mux_live_dropped(gpointer element);
static void gst_qvstream_mux_report_run(GstQvStreamMux *mux, const QvMuxBatcher::RunTotals &run);

static void gst_qvstream_mux_class_init(GstQvStreamMuxClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);

  gobject_class->set_property = gst_qvstream_mux_set_property;
  gobject_class->get_property = gst_qvstream_mux_get_property;
  gobject_class->dispose = gst_qvstream_mux_dispose;
  gobject_class->finalize = gst_qvstream_mux_finalize;

  const GParamFlags flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      gobject_class, PROP_HEIGHT,
      g_param_spec_uint("height", "Output Height",
                        "Height of each frame in output batched buffer. This property MUST be set.", 0, G_MAXUINT,
                        DEFAULT_HEIGHT, flags));
  g_object_class_install_property(
      gobject_class, PROP_WIDTH,
      g_param_spec_uint("width", "Output Width",
                        "Width of each frame in output batched buffer. This property MUST be set.", 0, G_MAXUINT,
                        DEFAULT_WIDTH, flags));
  g_object_class_install_property(
      gobject_class, PROP_BATCHED_PUSH_TIMEOUT,
      g_param_spec_uint("batched-push-timeout", "Batched Push Timeout",
                        "Timeout in microseconds to wait after the first buffer is available to\n"
                        "                        push the batch even if the complete batch is not formed.",
                        0, G_MAXUINT, DEFAULT_BATCHED_PUSH_TIMEOUT, flags));
  g_object_class_install_property(
      gobject_class, PROP_LIVE_SOURCE,
      g_param_spec_boolean("live-source", "Live Souce", "Boolean property to inform muxer that sources are live.",
                           DEFAULT_LIVE_SOURCE, flags));
  g_object_class_install_property(gobject_class, PROP_GPU_ID,
                                  g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0,
                                                    G_MAXUINT, DEFAULT_GPU_ID, flags));
  g_object_class_install_property(
      gobject_class, PROP_ENABLE_PADDING,
      g_param_spec_boolean("enable-padding", "Enable Padding",
                           "Maintain input aspect ratio when scaling by padding with black bands.",
                           DEFAULT_ENABLE_PADDING, flags));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Gst-QvStreamMux plugin", "Gst-QvStreamMux functionality",
                                        "gstreamer stream mux element", "Tarvenn Mirelo");

  element_class->request_new_pad = GST_DEBUG_FUNCPTR(gst_qvstream_mux_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR(gst_qvstream_mux_release_pad);
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_qvstream_mux_change_state);
}

static void gst_qvstream_mux_init(GstQvStreamMux *mux)
{
  mux->state = GST_QVSTREAM_MUX_STATE_NONE;
  g_mutex_init(&mux->reset_lock);
  mux->min_buffers = 4;
  mux->max_buffers = 8;
  mux->batcher =
      new QvMuxBatcher(gst_qvstream_mux_push_batch, gst_qvstream_mux_batch_failed, gst_qvstream_mux_live_dropped, mux);
  mux->width = DEFAULT_WIDTH;
  mux->height = DEFAULT_HEIGHT;
  mux->live_source = DEFAULT_LIVE_SOURCE;
  mux->batched_push_timeout = DEFAULT_BATCHED_PUSH_TIMEOUT;
  mux->gpu_id = DEFAULT_GPU_ID;
  mux->enable_padding = DEFAULT_ENABLE_PADDING;
  mux->color_format = QVBUF_COLOR_FORMAT_YUV420;

  mux->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_use_fixed_caps(mux->srcpad);
  gst_element_add_pad(GST_ELEMENT(mux), mux->srcpad);
}

static void gst_qvstream_mux_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(object);
  GST_OBJECT_LOCK(mux);
  switch (prop_id) {
  case PROP_HEIGHT:
    mux->height = g_value_get_uint(value);
    break;
  case PROP_WIDTH:
    mux->width = g_value_get_uint(value);
    break;
  case PROP_BATCHED_PUSH_TIMEOUT:
    mux->batched_push_timeout = g_value_get_uint(value);
    mux->batcher->set_timeout(mux->batched_push_timeout);
    break;
  case PROP_LIVE_SOURCE:
    mux->live_source = g_value_get_boolean(value);
    break;
  case PROP_GPU_ID:
    mux->gpu_id = g_value_get_uint(value);
    break;
  case PROP_ENABLE_PADDING:
    mux->enable_padding = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(mux);
}

static void gst_qvstream_mux_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(object);
  GST_OBJECT_LOCK(mux);
  switch (prop_id) {
  case PROP_HEIGHT:
    g_value_set_uint(value, mux->height);
    break;
  case PROP_WIDTH:
    g_value_set_uint(value, mux->width);
    break;
  case PROP_BATCHED_PUSH_TIMEOUT:
    g_value_set_uint(value, mux->batched_push_timeout);
    break;
  case PROP_LIVE_SOURCE:
    g_value_set_boolean(value, mux->live_source);
    break;
  case PROP_GPU_ID:
    g_value_set_uint(value, mux->gpu_id);
    break;
  case PROP_ENABLE_PADDING:
    g_value_set_boolean(value, mux->enable_padding);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(mux);
}

static gboolean pad_number_in_use(gpointer element, guint number)
{
  return GST_QVSTREAM_MUX(element)->batcher->has_pad_index(number);
}

static GstPad *gst_qvstream_mux_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                                                const GstCaps *)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  GST_DEBUG_OBJECT(mux, "Requested pad: %s", name ? name : "(NULL)");

  GST_OBJECT_LOCK(mux);
  const gboolean started = mux->state != GST_QVSTREAM_MUX_STATE_NONE;
  GST_OBJECT_UNLOCK(mux);
  if (started) {
    GST_WARNING_OBJECT(mux, "Not providing request pad after element is at paused/playing state.");
    return NULL;
  }
  if (templ != gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "sink_%u")) {
    GST_WARNING_OBJECT(mux, "This is not our template!");
    return NULL;
  }
  const guint present = mux->batcher->n_sources();
  if (present >= GST_QVSTREAM_MUX_MAX_PADS) {
    GST_WARNING_OBJECT(mux, "Not providing more than %u request pads", GST_QVSTREAM_MUX_MAX_PADS);
    return NULL;
  }
  guint number = 0;
  if (!qv_request_pad_number(name, "sink_", present, pad_number_in_use, mux, &number)) {
    GST_WARNING_OBJECT(mux, "Pad sink_%u already exists", number);
    return NULL;
  }

  gchar *pad_name = g_strdup_printf("sink_%u", number);
  GstPad *pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  gst_pad_set_chain_function(pad, GST_DEBUG_FUNCPTR(gst_qvstream_mux_pads_chain));
  gst_pad_set_event_function(pad, GST_DEBUG_FUNCPTR(gst_qvstream_mux_sink_event));
  gst_pad_set_active(pad, TRUE);
  GST_DEBUG_OBJECT(mux, "Adding new pad %s", GST_PAD_NAME(pad));
  /* Only a pad the element accepted is tabled and counted. */
  if (!gst_element_add_pad(element, pad))
    return NULL;
  mux->batcher->add_source(pad, number);
  return pad;
}

/* Works in any state: a source dropped while running leaves the table, its
 * queued frames are released, and the batches and the end-of-stream count
 * use the pads present from then on. When every pad left has already
 * ended, the stream ends here. */
static void gst_qvstream_mux_release_pad(GstElement *element, GstPad *pad)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  const gboolean over = mux->batcher->remove_source(pad);
  gst_element_remove_pad(element, pad);
  if (over)
    gst_qvstream_mux_finish(mux);
}

static GstStateChangeReturn gst_qvstream_mux_change_state(GstElement *element, GstStateChange transition)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  switch (transition) {
  case GST_STATE_CHANGE_READY_TO_PAUSED:
    if (!gst_qvstream_mux_start_pool_and_threads(mux))
      return GST_STATE_CHANGE_FAILURE;
    break;
  case GST_STATE_CHANGE_PAUSED_TO_READY:
    gst_qvstream_mux_reset(mux);
    break;
  default:
    break;
  }
  const GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
  /* The element stays in READY, where no reset would stop the threads. */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && ret == GST_STATE_CHANGE_FAILURE)
    gst_qvstream_mux_reset(mux);
  return ret;
}

/* Batches of many large frames cost their bytes in first-touch page faults
 * and resident memory while the pipeline gains nothing from more than a few
 * of them in flight: beyond min_buffers the pool grows only while its
 * batches fit this budget. */
static constexpr guint64 kMuxPoolBudgetBytes = 256ull << 20;

static guint gst_qvstream_mux_pool_depth(guint min_buffers, guint max_buffers, guint batch_size, guint width,
                                         guint height)
{
  const guint64 batch_bytes = MAX(1ull, static_cast<guint64>(batch_size) * width * height * 3 / 2);
  const guint64 fit = kMuxPoolBudgetBytes / batch_bytes;
  return static_cast<guint>(MAX(MIN(fit, static_cast<guint64>(max_buffers)), static_cast<guint64>(min_buffers)));
}

/* The start: fixes the batch size, makes the output pool and starts the
 * batcher's threads. */
static gboolean gst_qvstream_mux_start_pool_and_threads(GstQvStreamMux *mux)
{
  LockGMutex reset_guard(mux->reset_lock);
  QvMuxBatcherConfig config;
  guint width, height;
  GST_OBJECT_LOCK(mux);
  mux->stream_started = FALSE;
  g_atomic_int_set(&mux->drained, FALSE);
  g_atomic_int_set(&mux->late_told, FALSE);
  mux->batch_size = mux->batcher->n_sources();
  mux->color_format = QVBUF_COLOR_FORMAT_YUV420;
  config.batch_size = mux->batch_size;
  config.gpu_id = mux->gpu_id;
  config.live_source = mux->live_source;
  config.enable_padding = mux->enable_padding;
  config.batched_push_timeout = mux->batched_push_timeout;
  width = mux->width;
  height = mux->height;
  GST_OBJECT_UNLOCK(mux);

  if (!qv_select_gpu(GST_ELEMENT(mux), config.gpu_id))
    return FALSE;
  GstAllocator *allocator =
      gst_qvstreammux_allocator_new(config.gpu_id, config.batch_size, width, height, QVBUF_COLOR_FORMAT_YUV420);
  const guint depth = gst_qvstream_mux_pool_depth(mux->min_buffers, mux->max_buffers, config.batch_size, width, height);
  mux->streammux_buf_pool = qv_surface_pool_new(GST_ELEMENT(mux), allocator, mux->min_buffers, depth);
  gst_object_unref(allocator);
  if (!mux->streammux_buf_pool)
    return FALSE;
  config.pool = mux->streammux_buf_pool;
  /* The pool exists before the threads: a failed start leaves none running. */
  if (!mux->batcher->start(config)) {
    GST_ELEMENT_ERROR(mux, RESOURCE, FAILED, ("Failed to start the muxer threads"), (NULL));
    qv_surface_pool_release(&mux->streammux_buf_pool);
    return FALSE;
  }
  GST_OBJECT_LOCK(mux);
  mux->state = GST_QVSTREAM_MUX_STATE_DATA;
  GST_OBJECT_UNLOCK(mux);
  return TRUE;
}

/* Whichever reset comes second finds nothing left to stop or release. */
static void gst_qvstream_mux_reset(GstQvStreamMux *mux)
{
  LockGMutex reset_guard(mux->reset_lock);
  GST_OBJECT_LOCK(mux);
  mux->state = GST_QVSTREAM_MUX_STATE_NONE;
  GST_OBJECT_UNLOCK(mux);
  QvMuxBatcher::RunTotals run;
  if (mux->batcher->reset(&run))
    gst_qvstream_mux_report_run(mux, run);
  g_atomic_int_set(&mux->fatal_told, FALSE);
  qv_surface_pool_release(&mux->streammux_buf_pool);
}

/* Stream-start and a TIME segment once per start, before the first batch
 * (or the end-of-stream when no batch left). */
static void gst_qvstream_mux_push_stream_start(GstQvStreamMux *mux)
{
  if (mux->stream_started)
    return;
  mux->stream_started = TRUE;
  /* A muxed stream has no upstream id to derive one from. */
  gchar *stream_id = g_strdup_printf("%08x%08x%08x%08x", g_random_int(), g_random_int(), g_random_int(),
                                     g_random_int());
  gst_pad_push_event(mux->srcpad, gst_event_new_stream_start(stream_id));
  g_free(stream_id);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(mux->srcpad, gst_event_new_segment(&segment));
}

/* The batcher's push-out thread. */
static GstFlowReturn gst_qvstream_mux_push_batch(gpointer element, GstBuffer *batch)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  gst_qvstream_mux_push_stream_start(mux);
  return gst_pad_push(mux->srcpad, batch);
}

static void gst_qvstream_mux_batch_failed(gpointer element, const char *what, const char *why)
{
  if (why)
    GST_ELEMENT_ERROR(GST_QVSTREAM_MUX(element), STREAM, FAILED, ("%s", what), ("%s", why));
  else
    GST_ELEMENT_ERROR(GST_QVSTREAM_MUX(element), STREAM, FAILED, ("%s", what), (NULL));
}

/* Both causes of live drops, with their remedies: file sources read faster
 * than the pipeline takes batches; a live source slower than the others
 * holds every batch open while batched-push-timeout waits for it (for ever
 * by default), and the faster sources' frames pile up meanwhile. */
#define LIVE_DROP_ADVICE                                                                                              \
  "sources are treated as live; set live-source=false for files, batched-push-timeout (in milliseconds) for live "    \
  "sources"

/* Why no output buffer was free, for the debug text. */
static std::string gst_qvstream_mux_drop_detail(GstQvStreamMux *mux)
{
  GST_OBJECT_LOCK(mux);
  const guint timeout = mux->batched_push_timeout;
  GST_OBJECT_UNLOCK(mux);
  return timeout == G_MAXUINT ? std::string("batched-push-timeout is not set, so a batch waits for every source")
                              : "a batch waits up to " + std::to_string(timeout) + " ms for its sources";
}

/* Say so at the first drop of a run; how many it drops is known only when
 * the run ends. */
static void gst_qvstream_mux_live_dropped(gpointer element)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  const std::string detail = gst_qvstream_mux_drop_detail(mux);
  GST_ELEMENT_WARNING(mux, RESOURCE, BUSY, ("Frames are being dropped: " LIVE_DROP_ADVICE),
                      ("no output buffer is free, so each source keeps only its oldest waiting frame (%s); the "
                       "run's total follows when it ends",
                       detail.c_str()));
}

/* The end of a run (end-of-stream or stop): its live drops in all. */
static void gst_qvstream_mux_report_run(GstQvStreamMux *mux, const QvMuxBatcher::RunTotals &run)
{
  GST_INFO_OBJECT(mux, "run ended: %u frames received, %u dropped for want of a free output buffer", run.accepted,
                  run.dropped_live);
  if (run.dropped_live != 0) {
    const std::string detail = gst_qvstream_mux_drop_detail(mux);
    GST_ELEMENT_WARNING(mux, RESOURCE, BUSY, ("%u of %u frames were dropped: " LIVE_DROP_ADVICE, run.dropped_live,
                                              run.accepted),
                        ("no output buffer was free, so each source kept only its oldest waiting frame (%s)",
                         detail.c_str()));
  }
}

/* Checks an input buffer; posts the error and returns FALSE when it cannot
 * be batched. */
static gboolean check_input(GstQvStreamMux *mux, GstBuffer *buffer, guint gpu_id)
{
  GstMapInfo map;
  QvBufSurface *surf = qv_surface_map_input_hinted(GST_ELEMENT(mux), buffer, &map, 0, NULL, SYSTEM_MEMORY_HINT);
  if (!surf)
    return FALSE;
  const QvBufSurfaceParams &in = surf->surfaceList[0];
  const guint64 frame_bytes = static_cast<guint64>(in.width) * in.height * 3 / 2;
  gboolean ok = TRUE;
  if (surf->batchSize > 1) {
    /* Only slot 0 would be batched: the other frames would be lost. */
    GST_ELEMENT_ERROR(mux, STREAM, FORMAT, ("Input buffer holds more than one frame"),
                      ("a surface of %u slots, %u filled; the muxer takes one frame a buffer", surf->batchSize,
                       surf->numFilled));
    ok = FALSE;
  } else if (in.colorFormat != QVBUF_COLOR_FORMAT_YUV420 && in.colorFormat != QVBUF_COLOR_FORMAT_NV12) {
    GST_ELEMENT_ERROR(mux, STREAM, FORMAT, ("Input frame is neither I420 nor NV12"),
                      ("colour format %d", static_cast<int>(in.colorFormat)));
    ok = FALSE;
  } else if (in.dataSize < frame_bytes) {
    GST_ELEMENT_ERROR(mux, STREAM, FAILED, ("Input frame is smaller than its size says"),
                      ("%u bytes for %ux%u", in.dataSize, in.width, in.height));
    ok = FALSE;
  } else if (surf->gpuId != gpu_id) {
    GST_ELEMENT_ERROR(mux, RESOURCE, FAILED, ("%s", GPU_MISMATCH_MESSAGE),
                      ("the surface is on GPU %u, the element works on GPU %u", surf->gpuId, gpu_id));
    ok = FALSE;
  }
  gst_buffer_unmap(buffer, &map);
  return ok;
}

static GstFlowReturn gst_qvstream_mux_pads_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(parent);
  /* A push that failed downstream is reported to upstream here. */
  const GstFlowReturn fatal = mux->batcher->fatal_flow();
  if (fatal != GST_FLOW_OK) {
    g_atomic_int_set(&mux->fatal_told, TRUE);
    gst_buffer_unref(buffer);
    return fatal;
  }
  GST_OBJECT_LOCK(mux);
  const guint gpu_id = mux->gpu_id;
  GST_OBJECT_UNLOCK(mux);
  if (!check_input(mux, buffer, gpu_id)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  if (!mux->batcher->queue(pad, buffer) && g_atomic_int_get(&mux->drained)) {
    /* A flushing seek back after end-of-stream (looping a file) brings
     * frames that no thread is left to batch. */
    GST_LOG_OBJECT(pad, "buffer after end of stream dropped");
    if (g_atomic_int_compare_and_exchange(&mux->late_told, FALSE, TRUE))
      GST_ELEMENT_WARNING(mux, STREAM, FAILED,
                          ("Buffers after end of stream are dropped: the muxer must be stopped and started again"),
                          ("%s: the muxer's threads end with the stream; set the pipeline to READY and back to "
                           "PLAYING to batch again",
                           GST_PAD_NAME(pad)));
  }
  return GST_FLOW_OK;
}

/* After the last end-of-stream: every accepted frame out, the threads
 * stopped, and downstream has its stream before the end. */
static void gst_qvstream_mux_drain(GstQvStreamMux *mux)
{
  g_atomic_int_set(&mux->drained, TRUE);
  mux->batcher->wait_output();
  /* A push that failed after the last input: no chain call can return it
   * any more, and without the error the stream would end as if it had all
   * been delivered. */
  const GstFlowReturn fatal = mux->batcher->fatal_flow();
  if (fatal != GST_FLOW_OK && g_atomic_int_compare_and_exchange(&mux->fatal_told, FALSE, TRUE))
    GST_ELEMENT_FLOW_ERROR(mux, fatal);
  gst_qvstream_mux_reset(mux);
  gst_qvstream_mux_push_stream_start(mux);
}

/* The stream ended without an end-of-stream event to forward (the last
 * pads that had not ended were released). */
static void gst_qvstream_mux_finish(GstQvStreamMux *mux)
{
  gst_qvstream_mux_drain(mux);
  gst_pad_push_event(mux->srcpad, gst_event_new_eos());
}

static gboolean handle_eos(GstQvStreamMux *mux, GstPad *pad, GstObject *parent, GstEvent *event)
{
  if (!mux->batcher->end_of_stream(pad)) {
    gst_event_unref(event);
    return FALSE;
  }
  gst_qvstream_mux_drain(mux);
  return gst_pad_event_default(pad, parent, event);
}

static gboolean gst_qvstream_mux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(parent);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_STREAM_START:
    /* The muxer starts one stream of its own; a forwarded source's
     * stream-start would restart it downstream. */
  case GST_EVENT_SEGMENT:
  case GST_EVENT_TAG:
    gst_event_unref(event);
    return TRUE;
  case GST_EVENT_EOS:
    return handle_eos(mux, pad, parent, event);
  default:
    return gst_pad_event_default(pad, parent, event);
  }
}

static void gst_qvstream_mux_dispose(GObject *object)
{
  /* An element disposed of while running must not leave threads behind,
   * and its pads are released here. */
  gst_qvstream_mux_reset(GST_QVSTREAM_MUX(object));
  G_OBJECT_CLASS(parent_class)->dispose(object);
}

static void gst_qvstream_mux_finalize(GObject *object)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(object);
  delete mux->batcher;
  g_mutex_clear(&mux->reset_lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static gboolean qvstreammux_init(GstPlugin *plugin)
{
  qv_streammux_debug_init();
  return gst_element_register(plugin, "Gst-QvStreamMux", GST_RANK_NONE, GST_TYPE_QVSTREAM_MUX);
}

/* The descriptor's source field comes from PACKAGE, which names the project's
 * package ("Vorel"); this plug-in's source is "vorel". */
#undef PACKAGE
#define PACKAGE "vorel"
GST_PLUGIN_DEFINE(1, 10, vorel_streammux, "Template qvstreammux", qvstreammux_init, "1.1.4", "LGPL", "Vorel", "vorel")
