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

#include <new>

#include "lock_gmutex.h"
#include "request_pad.h"
#include "streammux_allocator.h"
#include "surface_check.h"
#include "gpu_select.h"
#include "surface_pool.h"

GST_DEBUG_CATEGORY(gst_qvstream_mux_debug);
#define GST_CAT_DEFAULT gst_qvstream_mux_debug

#define DEFAULT_WIDTH 1920
#define DEFAULT_HEIGHT 1080
#define DEFAULT_BATCHED_PUSH_TIMEOUT G_MAXUINT
#define DEFAULT_LIVE_SOURCE TRUE
#define DEFAULT_GPU_ID 0
#define DEFAULT_ENABLE_PADDING FALSE

/* The reset lowers the time-out to this so open batches leave soon. */
#define RESET_PUSH_TIMEOUT_MS 40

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
static gboolean gst_qvstream_mux_property_init(GstQvStreamMux *mux);
static void gst_qvstream_mux_reset(GstQvStreamMux *mux);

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

static void pad_data_free(gpointer data)
{
  auto *pd = static_cast<GstQvStreamMuxPadData *>(data);
  g_queue_clear_full(&pd->queue, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
  g_free(pd);
}

static void gst_qvstream_mux_init(GstQvStreamMux *mux)
{
  mux->state = GST_QVSTREAM_MUX_STATE_NONE;
  mux->stream_number = 0;
  mux->is_drop_input = FALSE;
  mux->min_buffers = 4;
  mux->max_buffers = 8;
  g_mutex_init(&mux->process_lock);
  g_mutex_init(&mux->reset_lock);
  g_cond_init(&mux->process_cond);
  g_cond_init(&mux->eos_cond);
  /* Ready batches hold output pool buffers, so the pool bounds this queue;
   * the batch thread hands over under the process lock and must never wait
   * for room there. */
  mux->pushout_stage = new QvWorkerStage(G_MAXUINT);
  mux->pads_hashtable = g_hash_table_new_full(g_direct_hash, g_direct_equal, gst_object_unref, pad_data_free);
  mux->eosPadNum = 0;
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
  LockGMutex guard(mux->process_lock);
  switch (prop_id) {
  case PROP_HEIGHT:
    mux->height = g_value_get_uint(value);
    break;
  case PROP_WIDTH:
    mux->width = g_value_get_uint(value);
    break;
  case PROP_BATCHED_PUSH_TIMEOUT:
    mux->batched_push_timeout = g_value_get_uint(value);
    /* The batch-forming thread may be sleeping until the old deadline. */
    g_cond_broadcast(&mux->process_cond);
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
}

static void gst_qvstream_mux_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(object);
  LockGMutex guard(mux->process_lock);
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
}

/* Caller holds the process lock. */
static gboolean pad_number_in_use(gpointer element, guint number)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, mux->pads_hashtable);
  while (g_hash_table_iter_next(&it, NULL, &value))
    if (static_cast<GstQvStreamMuxPadData *>(value)->pad_index == number)
      return TRUE;
  return FALSE;
}

static GstPad *gst_qvstream_mux_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                                                const GstCaps *)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  GST_DEBUG_OBJECT(mux, "Requested pad: %s", name ? name : "(NULL)");

  guint number = 0;
  {
    LockGMutex guard(mux->process_lock);
    if (mux->state != GST_QVSTREAM_MUX_STATE_NONE) {
      GST_WARNING_OBJECT(mux, "Not providing request pad after element is at paused/playing state.");
      return NULL;
    }
    if (templ != gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "sink_%u")) {
      GST_WARNING_OBJECT(mux, "This is not our template!");
      return NULL;
    }
    if (g_hash_table_size(mux->pads_hashtable) >= GST_QVSTREAM_MUX_MAX_PADS) {
      GST_WARNING_OBJECT(mux, "Not providing more than %u request pads", GST_QVSTREAM_MUX_MAX_PADS);
      return NULL;
    }
    if (!qv_request_pad_number(name, "sink_", mux->stream_number, pad_number_in_use, mux, &number)) {
      GST_WARNING_OBJECT(mux, "Pad sink_%u already exists", number);
      return NULL;
    }
  }

  gchar *pad_name = g_strdup_printf("sink_%u", number);
  GstPad *pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  auto *pd = g_new0(GstQvStreamMuxPadData, 1);
  pd->pad_index = number;
  pd->frame_num = 0;
  g_queue_init(&pd->queue);
  gst_pad_set_element_private(pad, pd);
  gst_pad_set_chain_function(pad, GST_DEBUG_FUNCPTR(gst_qvstream_mux_pads_chain));
  gst_pad_set_event_function(pad, GST_DEBUG_FUNCPTR(gst_qvstream_mux_sink_event));
  gst_pad_set_active(pad, TRUE);
  GST_DEBUG_OBJECT(mux, "Adding new pad %s", GST_PAD_NAME(pad));
  /* Only a pad the element accepted is tabled and counted. */
  if (!gst_element_add_pad(element, pad)) {
    pad_data_free(pd);
    return NULL;
  }
  LockGMutex guard(mux->process_lock);
  g_hash_table_insert(mux->pads_hashtable, gst_object_ref(pad), pd);
  mux->stream_number = static_cast<guint8>(g_hash_table_size(mux->pads_hashtable));
  return pad;
}

static void gst_qvstream_mux_release_pad(GstElement *element, GstPad *pad)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  {
    LockGMutex guard(mux->process_lock);
    if (mux->state != GST_QVSTREAM_MUX_STATE_NONE) {
      GST_WARNING_OBJECT(mux, "Not releasing pad %s while the element is running", GST_PAD_NAME(pad));
      return;
    }
    auto *pd = static_cast<GstQvStreamMuxPadData *>(g_hash_table_lookup(mux->pads_hashtable, pad));
    if (!pd)
      return;
    mux->numInBuf -= MIN(mux->numInBuf, pd->queue.length);
    /* Our reference keeps the pad alive until it has left the element. */
    g_hash_table_steal(mux->pads_hashtable, pad);
    pad_data_free(pd);
    mux->stream_number = static_cast<guint8>(g_hash_table_size(mux->pads_hashtable));
  }
  gst_pad_set_element_private(pad, NULL);
  gst_element_remove_pad(element, pad);
  gst_object_unref(pad);
}

static GstStateChangeReturn gst_qvstream_mux_change_state(GstElement *element, GstStateChange transition)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(element);
  switch (transition) {
  case GST_STATE_CHANGE_READY_TO_PAUSED:
    if (!gst_qvstream_mux_property_init(mux))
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

/* Releases what start obtained. */
static void release_resources(GstQvStreamMux *mux)
{
  qv_surface_pool_release(&mux->streammux_buf_pool);
  if (mux->sys_clock) {
    gst_object_unref(mux->sys_clock);
    mux->sys_clock = NULL;
  }
}

static gboolean gst_qvstream_mux_property_init(GstQvStreamMux *mux)
{
  guint gpu_id, width, height;
  {
    LockGMutex guard(mux->process_lock);
    mux->is_drop_input = FALSE;
    /* Buffers that came while stopped would hold up their pad's
     * end-of-stream. */
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, mux->pads_hashtable);
    while (g_hash_table_iter_next(&it, NULL, &value))
      g_queue_clear_full(&static_cast<GstQvStreamMuxPadData *>(value)->queue,
                         reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
    mux->numInBuf = 0;
    mux->stop = FALSE;
    mux->totalFrame = 0;
    mux->totalOutput = 0;
    mux->eosPadNum = 0;
    mux->stream_started = FALSE;
    mux->batch_size = g_hash_table_size(mux->pads_hashtable);
    mux->color_format = QVBUF_COLOR_FORMAT_YUV420;
    mux->bufferPoolAcquireParas.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    gpu_id = mux->gpu_id;
    width = mux->width;
    height = mux->height;
  }

  if (!qv_select_gpu(GST_ELEMENT(mux), gpu_id))
    return FALSE;
  mux->sys_clock = gst_system_clock_obtain();
  GstAllocator *allocator = gst_qvstreammux_allocator_new(gpu_id, mux->batch_size, width, height,
                                                          QVBUF_COLOR_FORMAT_YUV420);
  mux->streammux_buf_pool = qv_surface_pool_new(GST_ELEMENT(mux), allocator, mux->min_buffers, mux->max_buffers);
  gst_object_unref(allocator);
  if (!mux->streammux_buf_pool) {
    release_resources(mux);
    return FALSE;
  }

  /* The pool exists before the threads: a failed start leaves none running. */
  mux->buffer_process_thread =
      g_thread_try_new("qvstreammux-buffer-process-thread", gst_qvstreammux_buffer_process_loop, mux, NULL);
  if (!mux->buffer_process_thread ||
      !mux->pushout_stage->start("qvstreammux-buffer-pushout-thread", gst_qvstreammux_buffer_pushout, mux)) {
    GST_ELEMENT_ERROR(mux, RESOURCE, FAILED, ("Failed to start the muxer threads"), (NULL));
    if (mux->buffer_process_thread) {
      {
        LockGMutex guard(mux->process_lock);
        mux->stop = TRUE;
        g_cond_broadcast(&mux->process_cond);
      }
      g_thread_join(mux->buffer_process_thread);
      mux->buffer_process_thread = NULL;
    }
    release_resources(mux);
    return FALSE;
  }
  LockGMutex guard(mux->process_lock);
  mux->state = GST_QVSTREAM_MUX_STATE_DATA;
  return TRUE;
}

static void gst_qvstream_mux_reset(GstQvStreamMux *mux)
{
  LockGMutex reset_guard(mux->reset_lock);
  GThread *process_thread;
  {
    LockGMutex guard(mux->process_lock);
    mux->state = GST_QVSTREAM_MUX_STATE_NONE;
    /* A source that keeps pushing must not hold up the drain. */
    mux->is_drop_input = TRUE;
    process_thread = mux->buffer_process_thread;
    mux->buffer_process_thread = NULL;
    g_cond_broadcast(&mux->eos_cond);
    if (process_thread) {
      const guint timeout = mux->batched_push_timeout;
      mux->batched_push_timeout = RESET_PUSH_TIMEOUT_MS;
      g_cond_broadcast(&mux->process_cond);
      while (mux->numInBuf != 0 || mux->collect_buf_list)
        guard.wait(mux->process_cond);
      mux->stop = TRUE;
      mux->batched_push_timeout = timeout;
      g_cond_broadcast(&mux->process_cond);
    }
  }
  if (process_thread)
    g_thread_join(process_thread);
  /* Pushes what is ready, then ends the push-out thread. */
  mux->pushout_stage->stop(gst_qvstreammux_collect_data_free);
  {
    LockGMutex guard(mux->process_lock);
    mux->stop = FALSE;
    mux->eosPadNum = 0;
    mux->totalFrame = 0;
    mux->totalOutput = 0;
    g_cond_broadcast(&mux->eos_cond);
  }
  release_resources(mux);
}

void gst_qvstreammux_push_stream_start(GstQvStreamMux *mux)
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

/* Checks an input buffer; posts the error and returns FALSE when it cannot
 * be batched. */
static gboolean check_input(GstQvStreamMux *mux, GstBuffer *buffer, guint gpu_id)
{
  GstMapInfo map;
  QvBufSurface *surf = qv_surface_map_input(GST_ELEMENT(mux), buffer, &map, 0, NULL);
  if (!surf)
    return FALSE;
  const QvBufSurfaceParams &in = surf->surfaceList[0];
  const guint64 frame_bytes = static_cast<guint64>(in.width) * in.height * 3 / 2;
  gboolean ok = TRUE;
  if (in.colorFormat != QVBUF_COLOR_FORMAT_YUV420 && in.colorFormat != QVBUF_COLOR_FORMAT_NV12) {
    GST_ELEMENT_ERROR(mux, STREAM, FORMAT, ("Input frame is neither I420 nor NV12"),
                      ("colour format %d", static_cast<int>(in.colorFormat)));
    ok = FALSE;
  } else if (in.dataSize < frame_bytes) {
    GST_ELEMENT_ERROR(mux, STREAM, FAILED, ("Input frame is smaller than its size says"),
                      ("%u bytes for %ux%u", in.dataSize, in.width, in.height));
    ok = FALSE;
  } else if (surf->gpuId != gpu_id) {
    GST_ELEMENT_ERROR(mux, RESOURCE, FAILED, ("%s", GPU_MISMATCH_MESSAGE), (NULL));
    ok = FALSE;
  }
  gst_buffer_unmap(buffer, &map);
  return ok;
}

static GstFlowReturn gst_qvstream_mux_pads_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(parent);
  /* A push that failed downstream is reported to upstream here. */
  const GstFlowReturn fatal = mux->pushout_stage->fatal_flow();
  if (fatal != GST_FLOW_OK) {
    gst_buffer_unref(buffer);
    return fatal;
  }
  guint gpu_id;
  {
    LockGMutex guard(mux->process_lock);
    gpu_id = mux->gpu_id;
  }
  if (!check_input(mux, buffer, gpu_id)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }

  LockGMutex guard(mux->process_lock);
  auto *pd = static_cast<GstQvStreamMuxPadData *>(gst_pad_get_element_private(pad));
  if (mux->is_drop_input || !pd) {
    guard.unlock();
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  g_queue_push_tail(&pd->queue, buffer);
  ++mux->numInBuf;
  ++mux->totalFrame;
  g_cond_broadcast(&mux->process_cond);
  return GST_FLOW_OK;
}

static gboolean handle_eos(GstQvStreamMux *mux, GstPad *pad, GstObject *parent, GstEvent *event)
{
  LockGMutex guard(mux->process_lock);
  auto *pd = static_cast<GstQvStreamMuxPadData *>(gst_pad_get_element_private(pad));
  /* The pad's end counts only once its frames are in batches. */
  while (pd && !g_queue_is_empty(&pd->queue) && mux->state == GST_QVSTREAM_MUX_STATE_DATA)
    guard.wait(mux->process_cond);
  ++mux->eosPadNum;
  g_cond_broadcast(&mux->process_cond);
  if (mux->eosPadNum != static_cast<guint8>(g_hash_table_size(mux->pads_hashtable))) {
    guard.unlock();
    gst_event_unref(event);
    return FALSE;
  }
  while (mux->totalFrame != mux->totalOutput && mux->state == GST_QVSTREAM_MUX_STATE_DATA)
    guard.wait(mux->eos_cond);
  guard.unlock();
  gst_qvstream_mux_reset(mux);
  /* No batch left: downstream still gets its stream before the end. */
  gst_qvstreammux_push_stream_start(mux);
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
  /* An element disposed while running must not leave threads behind, and
   * release_pad refuses to work while they run. */
  gst_qvstream_mux_reset(GST_QVSTREAM_MUX(object));
  G_OBJECT_CLASS(parent_class)->dispose(object);
}

static void gst_qvstream_mux_finalize(GObject *object)
{
  GstQvStreamMux *mux = GST_QVSTREAM_MUX(object);
  g_hash_table_destroy(mux->pads_hashtable);
  delete mux->pushout_stage;
  g_mutex_clear(&mux->process_lock);
  g_mutex_clear(&mux->reset_lock);
  g_cond_clear(&mux->process_cond);
  g_cond_clear(&mux->eos_cond);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static gboolean qvstreammux_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gst_qvstream_mux_debug, "qvstreammux", 0, "Muxer for vpudecode frame streams");
  return gst_element_register(plugin, "Gst-QvStreamMux", GST_RANK_NONE, GST_TYPE_QVSTREAM_MUX);
}

/* The descriptor's source field comes from PACKAGE, which names the project's
 * package ("Vorel"); this plug-in's source is "vorel". */
#undef PACKAGE
#define PACKAGE "vorel"
GST_PLUGIN_DEFINE(1, 10, vorel_streammux, "Template qvstreammux", qvstreammux_init, "1.1.4", "LGPL", "Vorel", "vorel")
