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

#include "decoder_transform.h"
#include "gpu_select.h"
#include "lock_gmutex.h"
#include "pts_counter.h"
#include "surface_pool.h"
#include "vorel_bufsurface.h"
#include "vpudecode_allocator.h"
#include "vpudecode_copy.h"

// Debug category for this element's log lines; it is set up in qvvpudecode_init before the element
// is registered.
GST_DEBUG_CATEGORY_STATIC(gst_qv_vpu_decode_debug);
#define GST_CAT_DEFAULT gst_qv_vpu_decode_debug

#define DEFAULT_GPU_ID 0
#define DEFAULT_FRAME_WIDTH 1920
#define DEFAULT_FRAME_HEIGHT 1080
#define DEFAULT_VIDEO_FORMAT STD_AVC
#define DEFAULT_DROP_FRAME_INTERVAL 1
// The pool's lower and upper buffer counts. They are set only in gst_qv_vpu_decode_init, are not
// properties, and are passed to qv_surface_pool_new in start.
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8

// GObject reserves property id 0, so PROP_0 only shifts the real ids to start at 1.
enum { PROP_0, PROP_GPU_ID, PROP_FRAME_WIDTH, PROP_FRAME_HEIGHT, PROP_VIDEO_FORMAT, PROP_DROP_FRAME_INTERVAL };

// Both pads take any caps. The sink caps are checked in gst_qv_vpu_decode_sink_event through
// gst_qv_vpu_decode_set_input_caps, not by negotiation.
static GstStaticPadTemplate gst_qv_vpu_decode_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate gst_qv_vpu_decode_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void gst_qv_vpu_decode_class_init(gpointer klass, gpointer);
static void gst_qv_vpu_decode_init(GTypeInstance *instance, gpointer);
// Set in class_init from the parent type. Finalize uses it to chain up.
static GstElementClass *parent_class = nullptr;

/* Timestamps of every decoder of the process. */
static QvPtsCounter qv_vpudecode_pts;

// g_once_init_enter/leave register the type exactly once, even when several threads ask at the
// same time. The type derives from GstBaseTransform.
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

// The enum behind the video-format property. The zero entry ends the table, as
// g_enum_register_static requires. Caps are mapped only to the H.264 and H.265 values in
// gst_qv_vpu_decode_set_input_caps.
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

/* Copies one decoded picture (picture_width x picture_height of the
 * decoder's block) into a pool buffer of frame_width x frame_height and
 * pushes it; frame_index is not used. A picture that gets no buffer (the
 * pool is being shut down, or no device memory is left) is lost. */
static void update_queue(CUdeviceptr cuDevPtr, guint, guint frame_width, guint frame_height, guint Dev_frame_height,
                         guint Dev_frame_width, GstQvVpuDecode *self, guint picture_width, guint picture_height)
{
  GstBuffer *buf = nullptr;
  // Acquiring can block while all buffers are downstream. gst_qv_vpu_decode_unblock and shut-down
  // set the pool flushing, which ends the wait with GST_FLOW_FLUSHING.
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(self->pVpuDecPool, &buf, nullptr);
  if (acquired != GST_FLOW_OK || !buf) {
    /* Our pool refuses nothing but at shut-down or for want of a surface. */
    if (acquired != GST_FLOW_FLUSHING)
      qv_memory_drops_note(GST_ELEMENT(self), &self->memory_drops, 1);
    return;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return;
  }
  // The mapped bytes are a QvBufSurface descriptor, not pixels. Entry 0 is the single surface, and
  // its dataPtr is the device memory the picture is copied into.
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  QvBufSurfaceParams &slot = surf->surfaceList[0];
  slot.width = frame_width;
  slot.height = frame_height;
  // Dev_frame_width is the decoder's pitch and Dev_frame_height its block height (p.pitch and
  // p.height at the call site). The visible picture_width x picture_height is placed into the
  // frame_width x frame_height surface.
  const cudaError_t err =
      qv_vpudecode_copy_picture(static_cast<guint8 *>(slot.dataPtr), frame_width, frame_height,
                                reinterpret_cast<const guint8 *>(cuDevPtr), Dev_frame_width, Dev_frame_height,
                                picture_width, picture_height);
  // Waits for the current context's device work, so the copy has finished before the buffer is
  // unmapped and pushed.
  cuCtxSynchronize();
  gst_buffer_unmap(buf, &map);
  if (err != cudaSuccess) {
    GST_WARNING_OBJECT(self, "copying a %ux%u picture (pitch %u) failed: %s; it is dropped", frame_width,
                       frame_height, Dev_frame_width, cudaGetErrorString(err));
    gst_buffer_unref(buf);
    return;
  }
  // The PTS is taken only after a successful copy, so dropped pictures use no counter value. The
  // counter is shared, so timestamps keep rising across all decoders in the process.
  GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(qv_vpudecode_pts.next());
  // This runs on the picture thread and returns nothing, so the push's flow result is handed to
  // the decoder transform instead of being returned to a caller.
  qv_decoder_transform_keep_flow(GST_BASE_TRANSFORM(self), gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buf));
}

/* What the session reports, as the element's messages. */
static void gst_qv_vpu_decode_session_event(GstQvVpuDecode *self, QvVpuDecodeSession::Event event,
                                            const std::string &detail)
{
  // Maps each session event to a bus message or log line. kClosed and kCreateFailed are element
  // errors; kRecreated, kFormatDropped and kTooLong are element warnings; kNoMemory goes to the
  // same drop counter as update_queue.
  switch (event) {
  case QvVpuDecodeSession::Event::kRecreated:
    GST_ELEMENT_WARNING(self, RESOURCE, FAILED, ("VPU has been abnormality closed! We will reset the vpu later!"),
                        (NULL));
    break;
  case QvVpuDecodeSession::Event::kClosed:
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("VPU has been abnormality closed! Please reset the driver!"), (NULL));
    break;
  case QvVpuDecodeSession::Event::kCreateFailed:
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to create the video decoder"), ("%s", detail.c_str()));
    break;
  case QvVpuDecodeSession::Event::kHeaderCut:
    GST_WARNING_OBJECT(self, "%s", detail.c_str());
    break;
  case QvVpuDecodeSession::Event::kNoMemory:
    qv_memory_drops_note(GST_ELEMENT(self), &self->memory_drops, 1);
    break;
  case QvVpuDecodeSession::Event::kFormatDropped:
    GST_ELEMENT_WARNING(self, STREAM, DECODE,
                        ("Pictures in %s are dropped: only 8-bit 4:2:0 pictures are decoded", detail.c_str()),
                        (NULL));
    break;
  case QvVpuDecodeSession::Event::kTooLong:
    GST_ELEMENT_WARNING(self, STREAM, DECODE,
                        ("An access unit longer than %u MiB was dropped: decoding goes on at the next start code",
                         QVCUVID_MAX_UNIT_BYTES >> 20),
                        ("%s", detail.c_str()));
    break;
  }
}

// The nicks live in the static values table, so the returned pointer stays valid after the class
// reference is dropped. An unregistered value gives "?".
static const char *gst_qv_vpu_decode_format_nick(guint format)
{
  GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(gst_vpudecode_video_format_get_type()));
  const GEnumValue *value = g_enum_get_value(klass, static_cast<gint>(format));
  g_type_class_unref(klass);
  return value ? value->value_nick : "?";
}

/* The codec the caps name and whether video-format reads it; packetized
 * input gets the converter its codec data configures; a size other than
 * the surfaces' is warned about once. FALSE (after the element error) for
 * input the element cannot read. */
static gboolean gst_qv_vpu_decode_set_input_caps(GstQvVpuDecode *self, GstCaps *caps)
{
  // Cleared on every caps event, so a conversion configured for earlier caps never applies to new
  // caps. Byte-stream caps leave it inactive, and gst_qv_vpu_decode_input then passes buffers
  // through.
  self->annexb->reset();
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  // Caps without a structure, or with a media type other than H.264/H.265, are accepted unchecked.
  // The decoder then reads the bytes as video-format says.
  if (!s)
    return TRUE;
  const gchar *name = gst_structure_get_name(s);
  const bool h264 = g_str_equal(name, "video/x-h264"), h265 = g_str_equal(name, "video/x-h265");
  if (!h264 && !h265)
    return TRUE;
  const guint format = h264 ? STD_AVC : STD_HEVC;
  const char *codec = h264 ? "H.264" : "H.265", *nick = h264 ? "h264" : "h265";
  // For example, video/x-h264 caps with video-format=h265 are refused with a message naming h265
  // and suggesting video-format=h264.
  if (self->video_format != format) {
    gchar *text = gst_caps_to_string(caps);
    GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE,
                      ("The input is %s but video-format is %s: set video-format=%s", codec,
                       gst_qv_vpu_decode_format_nick(self->video_format), nick),
                      ("input caps %s", text));
    g_free(text);
    return FALSE;
  }
  gint width = 0, height = 0;
  // Warns once per distinct mismatched size. With frame size 1280x720, caps of 1920x1080 warn
  // once, repeated 1920x1080 caps stay silent, and later 640x480 caps warn again. start clears
  // warned_width/height for each run.
  if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
      (static_cast<guint>(width) != self->frame_width || static_cast<guint>(height) != self->frame_height) &&
      (width != self->warned_width || height != self->warned_height)) {
    self->warned_width = width;
    self->warned_height = height;
    GST_ELEMENT_WARNING(self, STREAM, FORMAT,
                        ("The input pictures are %dx%d but frame-width x frame-height is %ux%u: they are cropped "
                         "or bordered with black",
                         width, height, self->frame_width, self->frame_height),
                        (NULL));
  }
  // Without a stream-format field the input is taken as a byte stream, so the chunks go to the
  // decoder as they arrive.
  const gchar *stream_format = gst_structure_get_string(s, "stream-format");
  if (!stream_format || g_str_equal(stream_format, "byte-stream"))
    return TRUE;
  std::string why;
  // Only avc/avc3 for H.264 and hvc1/hev1 for H.265 count as packetized. Any other name is refused
  // as unknown below.
  const bool packetized = h264 ? (g_str_equal(stream_format, "avc") || g_str_equal(stream_format, "avc3"))
                               : (g_str_equal(stream_format, "hvc1") || g_str_equal(stream_format, "hev1"));
  const GValue *codec_data = gst_structure_get_value(s, "codec_data");
  // codec_data is used only when it holds a GstBuffer. Any other value type counts as missing.
  GstBuffer *data = codec_data && G_VALUE_HOLDS(codec_data, GST_TYPE_BUFFER) ? gst_value_get_buffer(codec_data)
                                                                            : nullptr;
  // Each branch leaves a reason in why. Only a successful configure returns TRUE; every other path
  // reaches the element error below.
  if (!packetized) {
    why = std::string("stream-format ") + stream_format + " is unknown";
  } else if (!data) {
    why = "the caps carry no codec_data";
  } else {
    GstMapInfo map;
    if (gst_buffer_map(data, &map, GST_MAP_READ)) {
      const bool ok = self->annexb->configure(h264 ? QvAnnexB::Codec::kH264 : QvAnnexB::Codec::kH265, map.data,
                                              map.size, &why);
      gst_buffer_unmap(data, &map);
      if (ok)
        return TRUE;
    } else {
      why = "codec_data cannot be read";
    }
  }
  GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                    ("Cannot read stream-format=%s input: put %sparse ! video/x-%s,stream-format=byte-stream in "
                     "front of the decoder",
                     stream_format, nick, nick),
                    ("%s", why.c_str()));
  return FALSE;
}

// Only caps events are inspected here. All other events, and accepted caps, go on to
// qv_decoder_transform_sink_event.
static gboolean gst_qv_vpu_decode_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    /* Refused caps come again with every buffer: one error is enough. */
    const bool refused_before = self->refused_caps && gst_caps_is_equal(caps, self->refused_caps);
    if (refused_before || !gst_qv_vpu_decode_set_input_caps(self, caps)) {
      // Remembers the refused caps, and returns FALSE after unreffing the event, because the event
      // is consumed either way.
      gst_caps_replace(&self->refused_caps, caps);
      gst_event_unref(event);
      return FALSE;
    }
  }
  return qv_decoder_transform_sink_event(trans, event);
}

/* Streaming thread: counts the bytes and turns packetized input into the
 * byte stream. */
static GstFlowReturn gst_qv_vpu_decode_input(GstBaseTransform *trans, GstBuffer **buf)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  // With no conversion configured the buffer passes unchanged, and only its size is counted.
  if (!self->annexb->active()) {
    self->bytes_in += gst_buffer_get_size(*buf);
    return GST_FLOW_OK;
  }
  GstMapInfo map;
  if (!gst_buffer_map(*buf, &map, GST_MAP_READ)) {
    GST_WARNING_OBJECT(self, "cannot read an input buffer; it is dropped");
    return GST_BASE_TRANSFORM_FLOW_DROPPED;
  }
  // Allocated on the heap so the wrapped buffer can own it. The lambda deletes it when the
  // buffer's memory is freed, so the converted bytes are never copied.
  auto *bytes = new std::vector<guint8>();
  std::string why;
  const bool ok = self->annexb->convert(map.data, map.size, bytes, &why);
  gst_buffer_unmap(*buf, &map);
  if (!ok) {
    delete bytes;
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Cannot read the packetized input"), ("%s", why.c_str()));
    return GST_FLOW_ERROR;
  }
  GstBuffer *converted = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
      [](gpointer data) { delete static_cast<std::vector<guint8> *>(data); });
  // The packetized original is released and replaced in place, so the base class carries on with
  // the byte-stream buffer.
  gst_buffer_unref(*buf);
  *buf = converted;
  // Counts the converted size, so for packetized input bytes_in measures the byte stream handed
  // on, start codes included.
  self->bytes_in += gst_buffer_get_size(converted);
  return GST_FLOW_OK;
}

/* The feeding thread "read_file": selects the device, then hands each
 * queued chunk to the session. */
static void read_file_begin(gpointer element)
{
  // The CUDA device is chosen per thread, so the feeding thread must select gpu_id itself before
  // its first chunk.
  cudaSetDevice(static_cast<int>(GST_QV_VPU_DECODE(element)->gpu_id));
}

// Owns the chunk reference it is given and always unrefs it. It returns GST_FLOW_OK even when a
// chunk cannot be mapped, so the worker keeps feeding the chunks that follow.
static GstFlowReturn read_file(gpointer element, gpointer chunk)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(element);
  auto *buf = static_cast<GstBuffer *>(chunk);
  GstMapInfo map;
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    self->session->feed_chunk(map.data, map.size);
    gst_buffer_unmap(buf, &map);
  } else {
    GST_WARNING_OBJECT(self, "cannot read an input chunk; it is dropped");
  }
  gst_buffer_unref(buf);
  return GST_FLOW_OK;
}

/* End of stream, once every chunk went in: every picture is pushed before
 * the event goes on. */
static void gst_qv_vpu_decode_drained(GstBaseTransform *trans)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  // finish tells the session no more chunks come. wait_finished then blocks until the last
  // pictures are pushed, so end of stream follows them downstream.
  self->session->finish();
  self->session->wait_finished();
  /* Bytes without a single picture: the wrong codec, no stream at all, or
   * one the decoder refused. A warning, as the other sources of a pipeline
   * go on; with the decoder's reason where it gave one. */
  if (self->bytes_in > 0 && self->session->decoded() == 0 && self->session->format_dropped() == 0) {
    // When format-dropped pictures exist, the decoder did read the stream, so the warnings below
    // are skipped.
    if (self->session->waiting_for_idr()) {
      /* Slices came, so the codec is likely right; none was an IDR
       * picture, where decoding starts. */
      GST_ELEMENT_WARNING(self, STREAM, DECODE,
                          ("No picture could be decoded from the input: it has H.264 slices but no IDR picture to "
                           "start decoding at"),
                          ("%" G_GUINT64_FORMAT " bytes in; every slice came before an IDR picture and was dropped",
                           self->bytes_in));
      return;
    }
    // May be empty. The ": " separator is added only when there is a reason, giving for example
    // "5000 bytes in, no picture out" or "5000 bytes in, no picture out: <reason>".
    const std::string why = self->session->decode_error();
    GST_ELEMENT_WARNING(self, STREAM, DECODE,
                        ("No picture could be decoded from the input: check that video-format (%s) is its codec",
                         gst_qv_vpu_decode_format_nick(self->video_format)),
                        ("%" G_GUINT64_FORMAT " bytes in, no picture out%s%s", self->bytes_in,
                         why.empty() ? "" : ": ", why.c_str()));
  }
}

/* A picture waiting for a pool buffer that downstream keeps is dropped, so
 * an end-of-stream drain in progress completes. */
static void gst_qv_vpu_decode_unblock(GstBaseTransform *trans)
{
  // Before start, or after stop released it, there is no pool and nothing to unblock.
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  if (self->pVpuDecPool)
    gst_buffer_pool_set_flushing(self->pVpuDecPool, TRUE);
}

static gboolean gst_qvvpu_decode_start(GstBaseTransform *trans)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  // Makes gpu_id's device current on this thread. The context read below and the allocator both
  // depend on it.
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;
  // Surfaces are frame_width x frame_height in I420, whatever the stream's own size. This
  // element's allocator reference is dropped right after the pool is made, whether or not that
  // succeeded.
  GstAllocator *allocator =
      gst_qvvpudecode_allocator_new(self->gpu_id, self->frame_width, self->frame_height, QVBUF_COLOR_FORMAT_YUV420);
  self->pVpuDecPool = qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  gst_object_unref(allocator);
  if (!self->pVpuDecPool)
    return FALSE;
  // The context of the selected device is handed to the session, whose decoder works in it.
  cuCtxGetCurrent(&self->cuContext);
  // Per-run counters and warning state start afresh each time, so a restarted element reports its
  // new run only.
  self->bytes_in = 0;
  g_atomic_int_set(&self->memory_drops.count, 0);
  self->warned_width = self->warned_height = 0;
  gst_caps_replace(&self->refused_caps, nullptr);
  {
    // Taken under the same lock as set_property, so a concurrent drop-frame-interval change is not
    // lost between the two copies.
    LockGMutex lock(self->decode_lock);
    self->session->set_drop_frame_interval(self->drop_frame_interval);
  }
  std::string why;
  // Three outcomes. With kNone, the decoder transform is started too, and if that fails the
  // session is stopped again. The decoder and thread failures raise an element error. Every
  // failure path releases the pool and returns FALSE.
  switch (self->session->start(self->video_format, self->gpu_id, self->cuContext, &why)) {
  case QvVpuDecodeSession::StartError::kNone:
    if (qv_decoder_transform_start(trans))
      return TRUE;
    self->session->stop();
    break;
  case QvVpuDecodeSession::StartError::kDecoder:
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to create the video decoder"), ("%s", why.c_str()));
    break;
  case QvVpuDecodeSession::StartError::kThread:
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to start the worker thread"), ("%s", why.c_str()));
    break;
  }
  qv_surface_pool_release(&self->pVpuDecPool);
  return FALSE;
}

// The order matters. The feeding worker is stopped first, then the session, and the pool is
// released last, so pictures still coming out while the decoder drains can get buffers.
static gboolean gst_qvvpu_decode_stop(GstBaseTransform *trans)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(trans);
  /* The queued chunks go in, then the decoder drains. */
  qv_decoder_transform_stop(trans);
  self->session->stop();
  qv_surface_pool_release(&self->pVpuDecPool);
  return TRUE;
}

// The properties are GST_PARAM_MUTABLE_READY, so GStreamer accepts changes only while the element
// is in READY or lower. Only drop-frame-interval is also handed to the live session, under
// decode_lock.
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
    // The GParamSpec limits the value to the enum's registered values, so the cast keeps one of
    // them.
    self->video_format = static_cast<guint>(g_value_get_enum(value));
    break;
  case PROP_DROP_FRAME_INTERVAL: {
    LockGMutex lock(self->decode_lock);
    self->drop_frame_interval = g_value_get_uint(value);
    self->session->set_drop_frame_interval(self->drop_frame_interval);
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

// Returns the element's own fields. drop-frame-interval is read under decode_lock because
// set_property writes it under that lock.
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
  case PROP_DROP_FRAME_INTERVAL: {
    LockGMutex lock(self->decode_lock);
    g_value_set_uint(value, self->drop_frame_interval);
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_vpu_decode_finalize(GObject *object)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(object);
  // The session and the converter were made in instance init and are deleted here. Refused caps
  // are dropped, the mutex is cleared, and the parent finalizes last.
  delete self->session;
  delete self->annexb;
  gst_caps_replace(&self->refused_caps, nullptr);
  g_mutex_clear(&self->decode_lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_qv_vpu_decode_class_init(gpointer klass, gpointer)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  // Saved for finalize's chain-up.
  parent_class = static_cast<GstElementClass *>(g_type_class_peek_parent(klass));

  gobject_class->set_property = gst_qv_vpu_decode_set_property;
  gobject_class->get_property = gst_qv_vpu_decode_get_property;
  gobject_class->finalize = gst_qv_vpu_decode_finalize;

  // GST_PARAM_MUTABLE_READY marks these properties as changeable only in the READY state or lower.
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
  // The range is 1 to 30, so the interval is never 0. A value of 1 keeps each picture.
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

  trans_class->start = GST_DEBUG_FUNCPTR(gst_qvvpu_decode_start);
  trans_class->stop = GST_DEBUG_FUNCPTR(gst_qvvpu_decode_stop);
  // Registers the feeding worker under the name "read_file" with read_file as its per-chunk
  // function. The hooks set below run around it: device selection, input conversion, end-of-stream
  // drain and unblocking.
  QvDecoderTransformClass *d = qv_decoder_transform_class_init(trans_class, "read_file", read_file);
  d->thread_begin = read_file_begin;
  d->input = gst_qv_vpu_decode_input;
  d->drained = gst_qv_vpu_decode_drained;
  d->unblock = gst_qv_vpu_decode_unblock;
  /* Nothing is decoded after the end of stream until a restart. */
  d->refuse_after_eos = TRUE;
  // Assigned after the decoder transform's class setup, so nothing that setup installs replaces
  // it. It forwards to qv_decoder_transform_sink_event itself.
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
  // The mutex is ready before the session exists, because property calls lock it to reach the
  // session.
  g_mutex_init(&self->decode_lock);
  qv_decoder_transform_init(GST_BASE_TRANSFORM(self));
  self->annexb = new QvAnnexB();
  // The callbacks capture self and read frame_width/frame_height each time they run. The picture
  // callback maps p.pitch to Dev_frame_width and p.height to Dev_frame_height, and its p.number
  // fills the unused frame index.
  self->session = new QvVpuDecodeSession(
      [self](const QvVpuDecodeSession::Picture &p) {
        update_queue(p.data, p.number, self->frame_width, self->frame_height, p.height, p.pitch, self,
                     p.picture_width, p.picture_height);
      },
      [self](QvVpuDecodeSession::Event event, const std::string &detail) {
        gst_qv_vpu_decode_session_event(self, event, detail);
      });
}

static gboolean qvvpudecode_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gst_qv_vpu_decode_debug, "qvvpudecode", 0, "Template qvvpudecode");
  // GST_RANK_NONE means autoplugging never picks this element; it must be named in a pipeline
  // explicitly.
  return gst_element_register(plugin, "Gst-QvVpuDecode", GST_RANK_NONE, GST_TYPE_QV_VPU_DECODE);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
// Redefined here so GST_PLUGIN_DEFINE takes "vorel" as the descriptor's package.
#define PACKAGE "vorel"
// GStreamer uses the plugin name vorel_vpudecode and qvvpudecode_init as its entry point.
GST_PLUGIN_DEFINE(1, 10, vorel_vpudecode, "Template qvvpudecode", qvvpudecode_init, "1.1.4", "LGPL", "Vorel",
                  "vorel")
