/* Gst-QvStreamDemux: splits each batch back into one single-surface buffer
 * per source. The slot of every frame record whose pad_index has a request
 * pad "video_<pad_index>" is copied into a buffer of the element's pool and
 * pushed there, without batch metadata, timestamps or caps; frames of other
 * sources are dropped. One worker thread copies and pushes; end-of-stream
 * goes out on every request pad once the queued batches are split.
 *
 * gst-launch-1.0 videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=1280,height=720 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0 Gst-QvStreamMux name=m width=1280
 *   height=720 live-source=false ! Gst-QvStreamDemux name=d d.video_0 ! Gst-QvConverter !
 *   'video/x-raw,format=I420' ! fakesink sync=false
 */
#include "gstqvstreamdemux.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "gpu_select.h"
#include "gst_vorel_meta.h"
#include "lock_gmutex.h"
#include "request_pad.h"
#include "streamdemux_allocator.h"
#include "streamdemux_frames.h"
#include "surface_check.h"
#include "surface_pool.h"

GST_DEBUG_CATEGORY_STATIC(gst_qvstream_demux_debug);
#define GST_CAT_DEFAULT gst_qvstream_demux_debug

enum {
  PROP_0,
  PROP_GPU_DEVICE_ID = 3
};

#define DEFAULT_GPU_ID 0
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 256

static const char kWrongGpuMessage[] =
    "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvStreamDemux!";

#define QVSTREAMDEMUX_CAPS                                                                                           \
  "video/x-raw(memory:QVMM), format = (string) { I420, RGB, NV12}, width = (int) [ 1, max ], height = (int) [ 1, " \
  "max ], framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate video_template =
    GST_STATIC_PAD_TEMPLATE("video_%u", GST_PAD_SRC, GST_PAD_REQUEST, GST_STATIC_CAPS(QVSTREAMDEMUX_CAPS));
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QVSTREAMDEMUX_CAPS));

G_DEFINE_TYPE_WITH_CODE(GstQvStreamDemux, gst_qvstream_demux, GST_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_TAG_SETTER, NULL))

static void gst_qvstream_demux_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qvstream_demux_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static void gst_qvstream_demux_finalize(GObject *object);
static GstPad *gst_qvstream_demux_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                                                  const GstCaps *caps);
static void gst_qvstream_demux_release_pad(GstElement *element, GstPad *pad);
static GstStateChangeReturn gst_qvstream_demux_change_state(GstElement *element, GstStateChange transition);
static GstFlowReturn gst_qvstream_demux_chain(GstPad *pad, GstObject *parent, GstBuffer *buf);
static gboolean gst_qvstream_demux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event);
static GstFlowReturn gst_qvstream_demux_input_queue_loop(gpointer element, gpointer item);
static void gst_qvstream_demux_reset(GstQvStreamDemux *demux);

static void release_batch(gpointer batch)
{
  gst_buffer_unref(GST_BUFFER(batch));
}

static void gst_qvstream_demux_class_init(GstQvStreamDemuxClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);

  GST_DEBUG_CATEGORY_INIT(gst_qvstream_demux_debug, "qvstreamdemux", 0, "Demuxer for batchframe streams");

  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qvstream_demux_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qvstream_demux_get_property);
  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qvstream_demux_finalize);

  g_object_class_install_property(
      gobject_class, PROP_GPU_DEVICE_ID,
      g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT, DEFAULT_GPU_ID,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));

  element_class->request_new_pad = GST_DEBUG_FUNCPTR(gst_qvstream_demux_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR(gst_qvstream_demux_release_pad);
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_qvstream_demux_change_state);

  gst_element_class_add_static_pad_template(element_class, &video_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Gst-QvStreamDemux plugin", "Gst-QvStreamDemux functionality",
                                        "gstreamer stream demux element", "Tarvenn Mirelo");
}

static void gst_qvstream_demux_init(GstQvStreamDemux *demux)
{
  demux->state = GST_QVSTREAM_DEMUX_STATE_NONE;
  g_mutex_init(&demux->pad_lock);
  demux->padHashTable = g_hash_table_new(g_direct_hash, g_direct_equal);
  demux->stream_number = 0;
  demux->newpad = NULL;
  demux->stage = new QvWorkerStage();
  g_mutex_init(&demux->process_lock);
  demux->pStreamDemuxPool = NULL;
  demux->bInitBufferPool = FALSE;
  demux->min_buffers = DEFAULT_MIN_BUFFERS;
  demux->max_buffers = DEFAULT_MAX_BUFFERS;
  demux->warned_unfit = FALSE;
  demux->gpu_id = DEFAULT_GPU_ID;

  demux->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_event_function(demux->sinkpad, GST_DEBUG_FUNCPTR(gst_qvstream_demux_sink_event));
  gst_pad_set_chain_function(demux->sinkpad, GST_DEBUG_FUNCPTR(gst_qvstream_demux_chain));
  gst_element_add_pad(GST_ELEMENT(demux), demux->sinkpad);
}

/* GStreamer's dispose has released the request pads through release_pad
 * already, so the table is empty here unless a pad never left. */
static void gst_qvstream_demux_finalize(GObject *object)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(object);
  gst_qvstream_demux_reset(demux);
  delete demux->stage;
  GHashTableIter it;
  gpointer pad;
  g_hash_table_iter_init(&it, demux->padHashTable);
  while (g_hash_table_iter_next(&it, NULL, &pad))
    gst_object_unref(pad);
  g_hash_table_destroy(demux->padHashTable);
  g_mutex_clear(&demux->pad_lock);
  g_mutex_clear(&demux->process_lock);
  G_OBJECT_CLASS(gst_qvstream_demux_parent_class)->finalize(object);
}

static void gst_qvstream_demux_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(object);
  switch (prop_id) {
  case PROP_GPU_DEVICE_ID:
    demux->gpu_id = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qvstream_demux_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(object);
  switch (prop_id) {
  case PROP_GPU_DEVICE_ID:
    g_value_set_uint(value, demux->gpu_id);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

/* ---- request pads ---- */

/* Caller holds pad_lock. */
static gboolean pad_number_in_use(gpointer table, guint number)
{
  return g_hash_table_contains(static_cast<GHashTable *>(table), GUINT_TO_POINTER(number));
}

/* A pad requested while data flows gets the stream-start and segment the
 * others got (caps are never passed on). */
static gboolean copy_sticky_event(GstPad *, GstEvent **event, gpointer pad)
{
  const GstEventType type = GST_EVENT_TYPE(*event);
  if (type != GST_EVENT_CAPS && type != GST_EVENT_EOS)
    gst_pad_store_sticky_event(GST_PAD(pad), *event);
  return TRUE;
}

static GstPad *gst_qvstream_demux_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                                                  const GstCaps *)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(element);
  GST_DEBUG_OBJECT(demux, "Requested pad: %s", name ? name : "(NULL)");
  if (templ != gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "video_%u")) {
    GST_WARNING_OBJECT(demux, "This is not our template!");
    return NULL;
  }

  guint number = 0;
  {
    LockGMutex guard(demux->pad_lock);
    if (g_hash_table_size(demux->padHashTable) >= QV_MAX_REQUEST_PADS) {
      GST_WARNING_OBJECT(demux, "Not providing more than %u request pads", QV_MAX_REQUEST_PADS);
      return NULL;
    }
    if (!qv_request_pad_number(name, "video_", demux->stream_number, pad_number_in_use, demux->padHashTable,
                               &number)) {
      GST_WARNING_OBJECT(demux, "Pad video_%u already exists", number);
      return NULL;
    }
  }

  gchar *pad_name = g_strdup_printf("video_%u", number);
  GST_DEBUG_OBJECT(demux, "Adding new pad %s", pad_name);
  GstPad *pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  gst_pad_set_active(pad, TRUE);
  gst_pad_sticky_events_foreach(demux->sinkpad, copy_sticky_event, pad);
  /* Only a pad the element accepted is tabled (a refused one is freed). */
  if (!gst_element_add_pad(element, pad))
    return NULL;
  LockGMutex guard(demux->pad_lock);
  g_hash_table_insert(demux->padHashTable, GUINT_TO_POINTER(number), gst_object_ref(pad));
  demux->newpad = pad;
  demux->stream_number = static_cast<guint8>(g_hash_table_size(demux->padHashTable));
  return pad;
}

/* The table entry goes first, so the worker and end-of-stream stop using
 * the pad; a push already under way holds its own reference. */
static void gst_qvstream_demux_release_pad(GstElement *element, GstPad *pad)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(element);
  gboolean tabled = FALSE;
  {
    LockGMutex guard(demux->pad_lock);
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, demux->padHashTable);
    while (!tabled && g_hash_table_iter_next(&it, NULL, &value))
      if (value == pad) {
        g_hash_table_iter_remove(&it);
        tabled = TRUE;
      }
    if (demux->newpad == pad)
      demux->newpad = NULL;
    demux->stream_number = static_cast<guint8>(g_hash_table_size(demux->padHashTable));
  }
  GST_DEBUG_OBJECT(demux, "Releasing pad %s", GST_PAD_NAME(pad));
  gst_element_remove_pad(element, pad);
  if (tabled)
    gst_object_unref(pad);
}

/* The pad numbered number, referenced, or NULL. */
static GstPad *gst_qvstream_demux_pad_of(GstQvStreamDemux *demux, guint number)
{
  LockGMutex guard(demux->pad_lock);
  gpointer pad = g_hash_table_lookup(demux->padHashTable, GUINT_TO_POINTER(number));
  return pad ? GST_PAD(gst_object_ref(pad)) : NULL;
}

/* Every request pad, referenced, in number order. */
static std::vector<GstPad *> gst_qvstream_demux_pads(GstQvStreamDemux *demux)
{
  std::vector<std::pair<guint, GstPad *>> numbered;
  {
    LockGMutex guard(demux->pad_lock);
    GHashTableIter it;
    gpointer key, pad;
    g_hash_table_iter_init(&it, demux->padHashTable);
    while (g_hash_table_iter_next(&it, &key, &pad))
      numbered.emplace_back(GPOINTER_TO_UINT(key), GST_PAD(gst_object_ref(pad)));
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<GstPad *> pads;
  for (const auto &n : numbered)
    pads.push_back(n.second);
  return pads;
}

/* ---- start, state changes, reset ---- */

/* Forgets the output pool and what the first batch fixed; the next first
 * batch makes them again. A worker still splitting a batch keeps its own
 * reference to the pool. */
static void gst_qvstream_demux_release_pool(GstQvStreamDemux *demux)
{
  GstBufferPool *pool;
  {
    LockGMutex guard(demux->process_lock);
    pool = demux->pStreamDemuxPool;
    demux->pStreamDemuxPool = NULL;
    demux->bInitBufferPool = FALSE;
    demux->warned_unfit = FALSE;
  }
  g_atomic_int_set(&demux->memory_drops.count, 0);
  qv_surface_pool_release(&pool);
}

gboolean gst_qvstream_demux_property_init(GstQvStreamDemux *demux)
{
  if (!qv_select_gpu(GST_ELEMENT(demux), demux->gpu_id))
    return FALSE;
  /* The frames of this run may have another size than the last run's: the
   * next first batch makes the pool again. */
  gst_qvstream_demux_release_pool(demux);
  /* Started again without a reset (PAUSED to READY to PAUSED): the worker
   * of the run goes on. */
  if (demux->stage->running()) {
    demux->stage->set_flushing(FALSE, NULL);
    return TRUE;
  }
  if (!demux->stage->start("qvdemux-split", gst_qvstream_demux_input_queue_loop, demux)) {
    GST_ELEMENT_ERROR(demux, RESOURCE, FAILED, ("Failed to start the worker thread"), (NULL));
    return FALSE;
  }
  return TRUE;
}

static GstStateChangeReturn gst_qvstream_demux_change_state(GstElement *element, GstStateChange transition)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(element);
  switch (transition) {
  case GST_STATE_CHANGE_READY_TO_PAUSED:
    if (!gst_qvstream_demux_property_init(demux))
      return GST_STATE_CHANGE_FAILURE;
    break;
  case GST_STATE_CHANGE_PAUSED_TO_READY:
    /* A chain function waiting for room in the queue returns, so the sink
     * pad can be deactivated; the worker keeps what is queued. */
    demux->stage->set_flushing(TRUE, NULL);
    break;
  case GST_STATE_CHANGE_READY_TO_NULL:
    gst_qvstream_demux_reset(demux);
    break;
  default:
    break;
  }
  return GST_ELEMENT_CLASS(gst_qvstream_demux_parent_class)->change_state(element, transition);
}

/* Stops the worker (after it has gone through what is queued: with the pool
 * flushing, a worker waiting for an output buffer returns) and releases the
 * pool. The pads and their table stay. */
static void gst_qvstream_demux_reset(GstQvStreamDemux *demux)
{
  demux->state = GST_QVSTREAM_DEMUX_STATE_NONE;
  {
    LockGMutex guard(demux->process_lock);
    if (demux->pStreamDemuxPool)
      gst_buffer_pool_set_flushing(demux->pStreamDemuxPool, TRUE);
  }
  demux->stage->stop(release_batch);
  gst_qvstream_demux_release_pool(demux);
}

/* ---- streaming thread ---- */

/* The output pool, made from slot 0 of the first batch before that batch is
 * queued, so the worker never meets a batch without it. */
static gboolean gst_qvstream_demux_init_pool(GstQvStreamDemux *demux, const QvBufSurfaceParams &slot)
{
  {
    LockGMutex guard(demux->process_lock);
    if (demux->bInitBufferPool)
      return TRUE;
  }
  GstAllocator *allocator =
      gst_qvstreamdemux_allocator_new(demux->gpu_id, slot.width, slot.height, slot.colorFormat);
  GstBufferPool *pool =
      qv_surface_pool_new(GST_ELEMENT(demux), allocator, demux->min_buffers, demux->max_buffers);
  gst_object_unref(allocator);
  if (!pool)
    return FALSE;
  LockGMutex guard(demux->process_lock);
  demux->pStreamDemuxPool = pool;
  demux->bInitBufferPool = TRUE;
  return TRUE;
}

static GstFlowReturn gst_qvstream_demux_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(parent);
  if (!demux->stage->running()) {
    GST_DEBUG_OBJECT(demux, "Batch after the end of the stream released");
    gst_buffer_unref(buf);
    return GST_FLOW_EOS;
  }
  const GstFlowReturn fatal = demux->stage->fatal_flow();
  if (fatal != GST_FLOW_OK) {
    gst_buffer_unref(buf);
    return fatal;
  }
  GstMapInfo map;
  const QvBufSurface *surface = qv_surface_map_input(GST_ELEMENT(demux), buf, &map, demux->gpu_id, kWrongGpuMessage);
  if (!surface) {
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  const QvBufSurfaceParams first = surface->surfaceList[0];
  gst_buffer_unmap(buf, &map);
  if (!gst_qvstream_demux_init_pool(demux, first)) {
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  if (!demux->stage->push(buf)) {
    gst_buffer_unref(buf);
    return GST_FLOW_FLUSHING;
  }
  return GST_FLOW_OK;
}

static gboolean gst_qvstream_demux_set_caps(GstQvStreamDemux *demux, GstEvent *event)
{
  GstCaps *caps = NULL;
  gst_event_parse_caps(event, &caps);
  GST_DEBUG_OBJECT(demux, "Input caps %" GST_PTR_FORMAT " (not passed on)", caps);
  gst_event_unref(event);
  return TRUE;
}

static gboolean gst_qvstream_demux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(parent);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_EOS: {
    demux->stage->wait_drained();
    gst_event_unref(event);
    for (GstPad *video : gst_qvstream_demux_pads(demux)) {
      gst_pad_push_event(video, gst_event_new_eos());
      gst_object_unref(video);
    }
    gst_qvstream_demux_reset(demux);
    return TRUE;
  }
  case GST_EVENT_CAPS:
    return gst_qvstream_demux_set_caps(demux, event);
  case GST_EVENT_FLUSH_START:
    demux->stage->set_flushing(TRUE, release_batch);
    break;
  case GST_EVENT_FLUSH_STOP:
    demux->stage->set_flushing(FALSE, NULL);
    break;
  default:
    if (GST_EVENT_IS_SERIALIZED(event))
      demux->stage->wait_taken();
    break;
  }
  return gst_pad_event_default(pad, parent, event);
}

/* ---- worker ---- */

/* Copies slot batch_id of in into out. FALSE when the frame is skipped. */
static gboolean gst_qvstream_demux_fill(GstQvStreamDemux *demux, const QvBufSurface *in, guint batch_id,
                                        GstBuffer *out)
{
  GstMapInfo map;
  if (!gst_buffer_map(out, &map, GST_MAP_WRITE))
    return FALSE;
  QvBufSurface *surface = reinterpret_cast<QvBufSurface *>(map.data);
  const char *unfit = qv_streamdemux_unfit(in, batch_id, surface);
  const cudaError_t err = unfit ? cudaSuccess : qv_streamdemux_copy(in, batch_id, surface);
  gst_buffer_unmap(out, &map);
  if (unfit) {
    gboolean first;
    {
      LockGMutex guard(demux->process_lock);
      first = !demux->warned_unfit;
      demux->warned_unfit = TRUE;
    }
    if (first)
      GST_ELEMENT_WARNING(demux, STREAM, FORMAT, ("Frames that do not fit the output buffers are skipped"),
                          ("slot %u: %s (reported once a run)", batch_id, unfit));
    GST_DEBUG_OBJECT(demux, "Skipping the frame of slot %u: %s", batch_id, unfit);
    return FALSE;
  }
  if (err != cudaSuccess) {
    GST_ELEMENT_ERROR(demux, RESOURCE, FAILED, ("Failed to copy a frame"),
                      ("slot %u: %s", batch_id, cudaGetErrorString(err)));
    return FALSE;
  }
  return TRUE;
}

/* One batch: each frame record with a pad becomes a buffer on it. Returns
 * the first fatal push result, which the next chain call returns. */
static GstFlowReturn gst_qvstream_demux_input_queue_loop(gpointer element, gpointer item)
{
  GstQvStreamDemux *demux = GST_QVSTREAM_DEMUX(element);
  GstBuffer *batch = GST_BUFFER(item);
  cudaSetDevice(static_cast<int>(demux->gpu_id));

  QvBatchMeta *meta = gst_buffer_get_qv_batch_meta(batch);
  GstBufferPool *pool = NULL;
  {
    LockGMutex guard(demux->process_lock);
    if (demux->pStreamDemuxPool)
      pool = GST_BUFFER_POOL(gst_object_ref(demux->pStreamDemuxPool));
  }
  GstMapInfo map;
  if (!meta || !pool || !gst_buffer_map(batch, &map, GST_MAP_READ)) {
    if (!meta)
      GST_WARNING_OBJECT(demux, "Dropping a batch without batch metadata");
    if (pool)
      gst_object_unref(pool);
    gst_buffer_unref(batch);
    return GST_FLOW_OK;
  }
  const QvBufSurface *in = reinterpret_cast<const QvBufSurface *>(map.data);

  GstFlowReturn result = GST_FLOW_OK;
  for (const QvDemuxFrame &frame : qv_streamdemux_frames(meta)) {
    GstPad *pad = gst_qvstream_demux_pad_of(demux, frame.pad_index);
    if (!pad)
      continue;
    GstBuffer *out = NULL;
    const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(pool, &out, NULL);
    if (acquired != GST_FLOW_OK) {
      gst_object_unref(pad);
      /* A flushing pool (reset) gives nothing more to this batch. */
      if (acquired == GST_FLOW_FLUSHING)
        break;
      /* Our pool refuses nothing else but a surface it cannot make. */
      qv_memory_drops_note(GST_ELEMENT(demux), &demux->memory_drops, 1);
      continue;
    }
    if (!gst_qvstream_demux_fill(demux, in, frame.batch_id, out)) {
      gst_buffer_unref(out);
      gst_object_unref(pad);
      continue;
    }
    const GstFlowReturn pushed = gst_pad_push(pad, out);
    gst_object_unref(pad);
    if (pushed <= GST_FLOW_NOT_NEGOTIATED && result == GST_FLOW_OK)
      result = pushed;
  }

  gst_buffer_unmap(batch, &map);
  gst_buffer_unref(batch);
  gst_object_unref(pool);
  return result;
}

static gboolean qvstreamdemux_init(GstPlugin *plugin)
{
  return gst_element_register(plugin, "Gst-QvStreamDemux", GST_RANK_NONE, GST_TYPE_QVSTREAM_DEMUX);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE (the
 * build defines it as the package, "Vorel"). */
#undef PACKAGE
#define PACKAGE "vorel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vorel_streamdemux, "Template qvstreamdemux", qvstreamdemux_init,
                  "1.1.4", "LGPL", "Vorel", "vorel")
