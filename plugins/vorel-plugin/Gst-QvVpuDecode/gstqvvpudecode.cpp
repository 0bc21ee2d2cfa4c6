/* Gst-QvVpuDecode: decodes an elementary H.264 or H.265 stream, cut into
 * chunks anywhere (no parser needed), into single I420 device surfaces of
 * frame-width x frame-height for the stream muxer. Submission only queues the
 * chunk; the feeding thread hands chunks to the decoder (H.264 from the first
 * IDR picture on) and the picture thread keeps every drop-frame-interval-th
 * picture, copies it into a surface and pushes it with a running PTS.
 *
 *   gst-launch-1.0 filesrc location=clip.h264 ! Gst-QvVpuDecode frame-width=1280 frame-height=720 ! m.sink_0
 *       Gst-QvStreamMux name=m batch-size=1 width=1280 height=720 live-source=false ! fakesink sync=false
 */
#include "gstqvvpudecode.h"

#include <cuda_runtime.h>

#include "gpu_select.h"
#include "lock_gmutex.h"
#include "surface_pool.h"
#include "vpudecode_allocator.h"
#include "vpudecode_threads.h"

GST_DEBUG_CATEGORY(gst_qv_vpu_decode_debug);
#define GST_CAT_DEFAULT gst_qv_vpu_decode_debug

#define DEFAULT_GPU_ID 0
#define DEFAULT_FRAME_WIDTH 1920
#define DEFAULT_FRAME_HEIGHT 1080
#define DEFAULT_VIDEO_FORMAT STD_AVC
#define DEFAULT_DROP_FRAME_INTERVAL 1
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8

enum { PROP_0, PROP_GPU_ID, PROP_FRAME_WIDTH, PROP_FRAME_HEIGHT, PROP_VIDEO_FORMAT, PROP_DROP_FRAME_INTERVAL };

static GstStaticPadTemplate gst_qv_vpu_decode_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate gst_qv_vpu_decode_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void gst_qv_vpu_decode_class_init(gpointer klass, gpointer);
static void gst_qv_vpu_decode_init(GTypeInstance *instance, gpointer);
static gboolean gst_qvvpu_decode_stop(GstBaseTransform *trans);
static GstElementClass *parent_class = nullptr;

GType gst_qv_vpu_decode_get_type(void)
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType t = g_type_register_static_simple(GST_TYPE_BASE_TRANSFORM, g_intern_static_string("GstQvVpuDecode"),
                                            sizeof(GstQvVpuDecodeClass), gst_qv_vpu_decode_class_init,
                                            sizeof(GstQvVpuDecode), gst_qv_vpu_decode_init,
                                            static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}

GType gst_vpudecode_video_format_get_type(void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {{STD_AVC, "H264 Format", "h264"},
                                      {STD_HEVC, "H265 Format", "h265"},
                                      {STD_AVS2, "AVS2 Format", "avs2"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("Gst-QvVpuDecodeVideoFormat", values));
  return type;
}

/* Poll intervals: start's wait for a closed decoder, the feeding thread's
 * look at an empty queue, the drain of the queue, the wait for the picture
 * thread's end. */
#define CLOSED_POLL_US 1000
#define FEED_POLL_US 1
#define DRAIN_POLL_US 2
#define END_POLL_US 2000

static void drop_buffer(gpointer buf)
{
  gst_buffer_unref(static_cast<GstBuffer *>(buf));
}

/* Once the feeding thread has ended, tells the picture thread to finish
 * when the decoder has drained, and waits for it. */
static void gst_qv_vpu_decode_wait_pictures(GstQvVpuDecode *self)
{
  g_atomic_int_set(&self->stop, TRUE);
  if (!self->map_thread)
    return;
  while (!g_atomic_int_get(&self->bEosStop))
    g_usleep(END_POLL_US);
}

static GstFlowReturn gst_qvvpu_decode_submit_input_buffer(GstBaseTransform *trans, gboolean, GstBuffer *buf)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  GstFlowReturn ret = static_cast<GstFlowReturn>(g_atomic_int_get(&self->fatal_flow));
  if (ret == GST_FLOW_OK && g_atomic_int_get(&self->stop))
    ret = GST_FLOW_EOS; /* nothing is decoded after the end of stream */
  if (ret == GST_FLOW_OK && !self->bs_thread->push(buf))
    ret = GST_FLOW_FLUSHING;
  if (ret != GST_FLOW_OK)
    gst_buffer_unref(buf);
  return ret;
}

static GstFlowReturn gst_qvvpu_decode_transform_ip(GstBaseTransform *trans, GstBuffer *buf)
{
  if (GST_BUFFER_PTS_IS_VALID(buf))
    gst_object_sync_values(GST_OBJECT(trans), GST_BUFFER_PTS(buf));
  return GST_FLOW_OK;
}

static gboolean gst_qv_vpu_decode_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START:
    self->bs_thread->set_flushing(TRUE, drop_buffer);
    break;
  case GST_EVENT_FLUSH_STOP:
    self->bs_thread->set_flushing(FALSE, nullptr);
    break;
  case GST_EVENT_EOS:
    /* Every picture is pushed before the EOS goes on. */
    self->bs_thread->finish(DRAIN_POLL_US);
    gst_qv_vpu_decode_wait_pictures(self);
    break;
  default:
    break;
  }
  return GST_BASE_TRANSFORM_CLASS(parent_class)->sink_event(trans, event);
}

/* Releases what start made, in any state start left it. */
static void gst_qv_vpu_decode_release(GstQvVpuDecode *self)
{
  self->gate->stop();
  if (self->vhandle) {
    cuvidDestroyDecoder(self->vhandle);
    self->vhandle = nullptr;
  }
  qv_surface_pool_release(&self->pVpuDecPool);
}

static gboolean gst_qvvpu_decode_start(GstBaseTransform *trans)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  while (!g_atomic_int_get(&self->vpu_is_closed))
    g_usleep(CLOSED_POLL_US);
  g_atomic_int_set(&self->is_vpu_buffer_in, FALSE);
  g_atomic_int_set(&self->stop, FALSE);
  g_atomic_int_set(&self->bEosStop, FALSE);
  g_atomic_int_set(&self->fatal_flow, GST_FLOW_OK);
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;
  GstAllocator *allocator =
      gst_qvvpudecode_allocator_new(self->gpu_id, self->frame_width, self->frame_height, QVBUF_COLOR_FORMAT_YUV420);
  self->pVpuDecPool = qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  gst_object_unref(allocator);
  if (!self->pVpuDecPool)
    return FALSE;
  self->gate->start();
  cuCtxGetCurrent(&self->cuContext);
  if (!gst_qv_vpu_decode_create_decoder(self)) {
    gst_qv_vpu_decode_release(self);
    return FALSE;
  }
  self->map_thread = g_thread_try_new("get_video_frame", get_video_frame, self, nullptr);
  if (!self->map_thread ||
      !self->bs_thread->start("read_file", FEED_POLL_US, read_file, read_file_begin, read_file_end, self)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to start the worker thread"), (NULL));
    gst_qvvpu_decode_stop(trans);
    return FALSE;
  }
  g_atomic_int_set(&self->vpu_is_closed, FALSE);
  return TRUE;
}

static gboolean gst_qvvpu_decode_stop(GstBaseTransform *trans)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  /* Drains the queue while the feeding thread runs, then joins it (it sends
   * the end-of-stream record); what is left is released. */
  self->bs_thread->stop(DRAIN_POLL_US, drop_buffer);
  gst_qv_vpu_decode_wait_pictures(self);
  if (self->map_thread)
    g_thread_join(self->map_thread);
  self->map_thread = nullptr;
  gst_qv_vpu_decode_release(self);
  g_atomic_int_set(&self->vpu_is_closed, TRUE);
  return TRUE;
}

static GstStateChangeReturn gst_qv_vpu_decode_change_state(GstElement *element, GstStateChange transition)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(element);
  /* Pads are deactivated before stop, and that waits for the streaming
   * thread: a submitter waiting for room in the input queue leaves, and a
   * picture waiting for a pool buffer that downstream keeps is dropped, so
   * an end-of-stream drain in progress completes. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    self->bs_thread->set_flushing(TRUE, nullptr);
    if (self->pVpuDecPool)
      gst_buffer_pool_set_flushing(self->pVpuDecPool, TRUE);
  }
  return parent_class->change_state(element, transition);
}

static void gst_qv_vpu_decode_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(object);
  switch (prop_id) {
  case PROP_GPU_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  case PROP_FRAME_WIDTH:
    self->frame_width = g_value_get_uint(value);
    break;
  case PROP_FRAME_HEIGHT:
    self->frame_height = g_value_get_uint(value);
    break;
  case PROP_VIDEO_FORMAT:
    self->video_format = static_cast<guint>(g_value_get_enum(value));
    break;
  case PROP_DROP_FRAME_INTERVAL: {
    LockGMutex lock(self->decode_lock);
    g_atomic_int_set(&self->drop_frame_interval, g_value_get_uint(value));
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_vpu_decode_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(object);
  switch (prop_id) {
  case PROP_GPU_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  case PROP_FRAME_WIDTH:
    g_value_set_uint(value, self->frame_width);
    break;
  case PROP_FRAME_HEIGHT:
    g_value_set_uint(value, self->frame_height);
    break;
  case PROP_VIDEO_FORMAT:
    g_value_set_enum(value, static_cast<gint>(self->video_format));
    break;
  case PROP_DROP_FRAME_INTERVAL:
    g_value_set_uint(value, g_atomic_int_get(&self->drop_frame_interval));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_vpu_decode_finalize(GObject *object)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(object);
  delete self->gate;
  delete self->bs_thread;
  g_mutex_clear(&self->decode_lock);
  g_mutex_clear(&self->vpu_reconfige_lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_qv_vpu_decode_class_init(gpointer klass, gpointer)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  parent_class = static_cast<GstElementClass *>(g_type_class_peek_parent(klass));

  gobject_class->set_property = gst_qv_vpu_decode_set_property;
  gobject_class->get_property = gst_qv_vpu_decode_get_property;
  gobject_class->finalize = gst_qv_vpu_decode_finalize;

  const auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      gobject_class, PROP_FRAME_HEIGHT,
      g_param_spec_uint("frame-height", "Frame Height", "Height of each frame. This must be same as the input size.",
                        0, G_MAXUINT, DEFAULT_FRAME_HEIGHT, flags));
  g_object_class_install_property(
      gobject_class, PROP_FRAME_WIDTH,
      g_param_spec_uint("frame-width", "Frame Width", "Width of each frame. This must be same as the input size.", 0,
                        G_MAXUINT, DEFAULT_FRAME_WIDTH, flags));
  g_object_class_install_property(gobject_class, PROP_VIDEO_FORMAT,
                                  g_param_spec_enum("video-format", "Video Format", "video format of each frame.",
                                                    gst_vpudecode_video_format_get_type(), DEFAULT_VIDEO_FORMAT,
                                                    flags));
  g_object_class_install_property(gobject_class, PROP_DROP_FRAME_INTERVAL,
                                  g_param_spec_uint("drop-frame-interval", "Drop frame", "Drop frame", 1, 30,
                                                    DEFAULT_DROP_FRAME_INTERVAL, flags));
  g_object_class_install_property(gobject_class, PROP_GPU_ID,
                                  g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT,
                                                    DEFAULT_GPU_ID, flags));

  gst_element_class_set_static_metadata(element_class, "Gst-QvVpuDecode plugin", "Gst-QvVpuDecode functionality",
                                        "gstreamer vpu decode element", "Tarvenn Mirelo");
  gst_element_class_add_static_pad_template(element_class, &gst_qv_vpu_decode_src_template);
  gst_element_class_add_static_pad_template(element_class, &gst_qv_vpu_decode_sink_template);
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_qv_vpu_decode_change_state);

  trans_class->submit_input_buffer = GST_DEBUG_FUNCPTR(gst_qvvpu_decode_submit_input_buffer);
  trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_qvvpu_decode_transform_ip);
  trans_class->start = GST_DEBUG_FUNCPTR(gst_qvvpu_decode_start);
  trans_class->stop = GST_DEBUG_FUNCPTR(gst_qvvpu_decode_stop);
  trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_qv_vpu_decode_sink_event);
}

static void gst_qv_vpu_decode_init(GTypeInstance *instance, gpointer)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(instance);
  self->gpu_id = DEFAULT_GPU_ID;
  self->frame_width = DEFAULT_FRAME_WIDTH;
  self->frame_height = DEFAULT_FRAME_HEIGHT;
  self->video_format = DEFAULT_VIDEO_FORMAT;
  self->drop_frame_interval = DEFAULT_DROP_FRAME_INTERVAL;
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
  self->vpu_is_closed = TRUE;
  g_mutex_init(&self->decode_lock);
  self->bs_thread = new QvPollingWorker();
  g_mutex_init(&self->vpu_reconfige_lock);
  self->gate =
      new QvH264IdrGate([self](const guint8 *data, size_t size) { gst_qv_vpu_decode_feed(self, data, size); });
}

static gboolean qvvpudecode_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gst_qv_vpu_decode_debug, "qvvpudecode", 0, "Template qvvpudecode");
  return gst_element_register(plugin, "Gst-QvVpuDecode", GST_RANK_NONE, GST_TYPE_QV_VPU_DECODE);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
#define PACKAGE "vorel"
GST_PLUGIN_DEFINE(1, 10, vorel_vpudecode, "Template qvvpudecode", qvvpudecode_init, "1.1.4", "LGPL", "Vorel",
                  "vorel")
