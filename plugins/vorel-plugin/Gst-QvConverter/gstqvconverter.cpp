/* Gst-QvConverter: converts the colour format of batched device surfaces
 * (I420, NV12 or RGB into I420, NV12, RGB or BGRx) and moves video between
 * system memory and device surfaces: system-memory I420 goes up into
 * one-slot surfaces, device batches come down as one system-memory buffer.
 * The path is chosen on the first buffer from the input memory and the first
 * structure of the output caps.
 *
 *   gst-launch-1.0 videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 !
 *       Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0
 *       Gst-QvStreamMux name=m width=1280 height=720 live-source=false !
 *       Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=RGB' !
 *       Gst-QvConverter ! 'video/x-raw,format=BGRx' ! fakesink sync=false
 */
#include "gstqvconverter.h"

#include <cuda_runtime.h>

#include "converter_allocator.h"
#include "converter_process.h"
#include "converter_transfer.h"
#include "surface_check.h"
#include "gpu_select.h"
#include "surface_pool.h"
#include "worker_transform.h"

GST_DEBUG_CATEGORY(gst_qv_converter_debug);
#define GST_CAT_DEFAULT gst_qv_converter_debug

#define QVMM_FEATURE "memory:QVMM"
#define DEFAULT_GPU_ID 0
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8
/* A worker waiting this long for a free output buffer says so. */
#define OUTPUT_WAIT_PATIENCE (10 * GST_SECOND)

enum { PROP_0, PROP_GPU_ID };

static const char *const kWrongGpuMessage = "Input buffer doesnot come from the          same GPU as which is "
                                            "disignated by Gst-QvConverter!";

static GstStaticPadTemplate gst_qv_converter_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw(memory:QVMM), format = (string) { I420, RGB, NV12, BGRx}, width = (int) [ 1, max ], "
                    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ];"
                    "video/x-raw, format = (string) { I420,BGRx }, width = (int) [ 1, max ], height = (int) [ 1, max "
                    "], framerate = (fraction) [ 0, max ];"
                    "video/x-raw, framerate = (fraction) [ 0, MAX ], width = (int) [ 1, MAX ], height = (int) [ 1, "
                    "MAX ]"));

static GstStaticPadTemplate gst_qv_converter_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw(memory:QVMM), format = (string) { I420, RGB, NV12 }, width = (int) [ 1, max ], "
                    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ];"
                    "video/x-raw, format = (string) { I420 }, width = (int) [ 1, max ], height = (int) [ 1, max ], "
                    "framerate = (fraction) [ 0, max ]"));

static void gst_qv_converter_class_init(gpointer klass, gpointer);
static void gst_qv_converter_init(GTypeInstance *instance, gpointer);
static GstElementClass *parent_class = nullptr;

GType gst_qv_converter_get_type(void)
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType t = g_type_register_static_simple(
        GST_TYPE_BASE_TRANSFORM, g_intern_static_string("GstQvConverter"), sizeof(GstQvConverterClass),
        gst_qv_converter_class_init, sizeof(GstQvConverter), gst_qv_converter_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}

static gboolean first_feature_is(GstCaps *caps, const char *feature)
{
  GstCapsFeatures *features = gst_caps_get_features(caps, 0);
  const gchar *first = features ? gst_caps_features_get_nth(features, 0) : nullptr;
  return first && g_strcmp0(first, feature) == 0;
}

/* Colour formats and memory features are what the element changes: drop
 * the format fields of system-memory and device structures. */
static GstCaps *gst_qv_converter_transform_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps,
                                                GstCaps *filter)
{
  GstCaps *built = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure *s = gst_caps_get_structure(caps, i);
    GstCapsFeatures *f = gst_caps_get_features(caps, i);
    if (i > 0 && gst_caps_is_subset_structure_full(built, s, f))
      continue;
    s = gst_structure_copy(s);
    const gchar *first = gst_caps_features_is_any(f) ? nullptr : gst_caps_features_get_nth(f, 0);
    if (g_strcmp0(first, QVMM_FEATURE) == 0 || g_strcmp0(first, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY) == 0)
      gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", NULL);
    gst_caps_append_structure_full(built, s, gst_caps_features_copy(f));
  }
  GstCaps *result;
  if (filter) {
    result = gst_caps_intersect_full(filter, built, GST_CAPS_INTERSECT_FIRST);
    if (gst_caps_is_empty(result)) {
      /* Claim what the other side offered: lets system memory in meet a
       * downstream that wants device memory, and the reverse. */
      gst_caps_unref(result);
      result = gst_caps_ref(filter);
    }
  } else {
    GstPad *other = direction == GST_PAD_SRC ? GST_BASE_TRANSFORM_SINK_PAD(trans) : GST_BASE_TRANSFORM_SRC_PAD(trans);
    result = gst_pad_get_pad_template_caps(other);
  }
  gst_caps_unref(built);
  GST_DEBUG_OBJECT(trans, "transformed %" GST_PTR_FORMAT " into %" GST_PTR_FORMAT, caps, result);
  return result;
}

static GstCaps *gst_qv_converter_fixate_caps(GstBaseTransform *, GstPadDirection direction, GstCaps *caps,
                                             GstCaps *othercaps)
{
  GstCaps *result = gst_caps_intersect(othercaps, caps);
  if (gst_caps_is_empty(result)) {
    gst_caps_unref(result);
    result = othercaps;
  } else {
    gst_caps_unref(othercaps);
  }
  result = gst_caps_fixate(gst_caps_make_writable(result));
  if (direction == GST_PAD_SINK && gst_caps_is_subset(caps, result)) {
    gst_caps_replace(&result, caps);
  }
  return result;
}

static gboolean gst_qv_converter_set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps *)
{
  GstQvConverter *self = GST_QV_CONVERTER(trans);
  if (!incaps || gst_caps_is_empty(incaps))
    return TRUE;
  GstCapsFeatures *features = gst_caps_get_features(incaps, 0);
  const gchar *first = features ? gst_caps_features_get_nth(features, 0) : nullptr;
  if (!first || g_strcmp0(first, QVMM_FEATURE) == 0)
    return TRUE;
  self->conv.input_is_host_buf = TRUE;
  self->conv.batch_size = 1;
  self->conv.colorFormat = QVBUF_COLOR_FORMAT_YUV420;
  GstStructure *s = gst_caps_get_structure(incaps, 0);
  gst_structure_get_int(s, "width", &self->conv.input_width);
  gst_structure_get_int(s, "height", &self->conv.input_height);
  if (self->conv.input_width == 0 || self->conv.input_height == 0 || !gst_video_info_from_caps(&self->conv.in_info, incaps)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Filter caps do not completely specify the output format"),
                      ("Output caps are unfixed"));
    return FALSE;
  }
  return TRUE;
}

/* The caps' name of each colour format the element produces. */
static const struct {
  const char *name;
  QvBufSurfaceColorFormat format;
} kFormatNames[] = {{"I420", QVBUF_COLOR_FORMAT_YUV420},
                    {"RGB", QVBUF_COLOR_FORMAT_RGB},
                    {"BGRx", QVBUF_COLOR_FORMAT_BGRx},
                    {"NV12", QVBUF_COLOR_FORMAT_NV12}};

/* FALSE for a format the element cannot produce. */
static gboolean format_from_string(const gchar *format, QvBufSurfaceColorFormat *out)
{
  for (const auto &f : kFormatNames) {
    if (g_strcmp0(format, f.name) == 0) {
      *out = f.format;
      return TRUE;
    }
  }
  return FALSE;
}

static const char *format_name(QvBufSurfaceColorFormat format)
{
  for (const auto &f : kFormatNames)
    if (f.format == format)
      return f.name;
  return nullptr;
}

/* The output side: format from the src caps' first structure; system memory
 * there means a download, whose caps get the frame size and 25/1. The caps
 * set describe what comes out (the element never scales), so a downstream
 * that wants another format or size refuses them: FALSE, with the
 * negotiation error posted. */
static gboolean gst_qv_converter_choose_output(GstQvConverter *self)
{
  GstPad *src = GST_BASE_TRANSFORM_SRC_PAD(self);
  GstCaps *caps = gst_pad_get_current_caps(src);
  if (!caps)
    caps = gst_pad_get_allowed_caps(src);
  if (!caps)
    return TRUE;
  gboolean ok = TRUE;
  if (gst_caps_get_size(caps) > 0) {
    GstStructure *s = gst_caps_get_structure(caps, 0);
    const GValue *format = gst_structure_get_value(s, "format");
    if (format && G_VALUE_HOLDS_STRING(format) &&
        !format_from_string(g_value_get_string(format), &self->conv.colorFormat)) {
      GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (NULL),
                        ("downstream wants format %s, which the converter does not produce",
                         g_value_get_string(format)));
      gst_caps_unref(caps);
      return FALSE;
    }
    /* A choice of formats without the default one: the first it names. */
    if (format && GST_VALUE_HOLDS_LIST(format)) {
      gboolean listed = FALSE;
      QvBufSurfaceColorFormat first = self->conv.colorFormat, each;
      for (guint i = gst_value_list_get_size(format); i-- > 0;) {
        const GValue *v = gst_value_list_get_value(format, i);
        if (G_VALUE_HOLDS_STRING(v) && format_from_string(g_value_get_string(v), &each)) {
          listed |= each == self->conv.colorFormat;
          first = each;
        }
      }
      self->conv.colorFormat = listed ? self->conv.colorFormat : first;
    }
    if (!first_feature_is(caps, QVMM_FEATURE)) {
      self->conv.is_output_host_buf = TRUE;
      caps = gst_caps_make_writable(caps);
      gst_caps_set_simple(caps, "width", G_TYPE_INT, self->conv.input_width, "height", G_TYPE_INT, self->conv.input_height,
                          "framerate", GST_TYPE_FRACTION, 25, 1, NULL);
      if (gst_caps_is_fixed(caps)) {
        ok = gst_pad_set_caps(src, caps);
        /* Written in GStreamer's layout when the caps describe our bytes. */
        GstVideoInfo info;
        self->conv.out_info_is_layout = gst_video_info_from_caps(&info, caps) &&
                                   GST_VIDEO_INFO_FORMAT(&info) == converter_video_format(self->conv.colorFormat);
        if (self->conv.out_info_is_layout)
          self->conv.out_info = info;
      }
    } else if (!gst_pad_has_current_caps(src)) {
      /* Device input without a CAPS event (after the muxer): a caps filter
       * downstream refuses buffers that come without caps, so announce the
       * device caps of the frames that come out. */
      GstCaps *fixed = gst_caps_copy_nth(caps, 0);
      gst_caps_set_simple(fixed, "width", G_TYPE_INT, self->conv.input_width, "height", G_TYPE_INT,
                          self->conv.input_height, NULL);
      if (const char *name = format_name(self->conv.colorFormat))
        gst_caps_set_simple(fixed, "format", G_TYPE_STRING, name, NULL);
      fixed = gst_caps_fixate(fixed);
      ok = gst_pad_set_caps(src, fixed);
      gst_caps_unref(fixed);
    }
  }
  if (!ok) {
    GstCaps *wanted = gst_pad_peer_query_caps(src, nullptr);
    gchar *text = gst_caps_to_string(wanted);
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (NULL),
                      ("downstream refuses frames of %dx%d in the converter's format; it takes %s",
                       self->conv.input_width, self->conv.input_height, text));
    g_free(text);
    gst_caps_unref(wanted);
  }
  gst_caps_unref(caps);
  return ok;
}

/* Downstream has kept every output buffer for long: a sink that gathers
 * small buffers never gives them back. A slow consumer is legal, so the
 * worker waits on. */
static void gst_qv_converter_warn_long_wait(gpointer data)
{
  GstQvConverter *self = GST_QV_CONVERTER(data);
  if (!g_atomic_int_compare_and_exchange(&self->warned_long_wait, FALSE, TRUE))
    return;
  /* An upload's frames are often held by an element that waits itself. */
  const char *held = self->conv.input_is_host_buf
                         ? "the uploaded frames are held by an element downstream, which may be waiting itself (then "
                           "a warning of an element after it names the cause)"
                         : "an element that keeps buffers until it has enough bytes, such as filesink, never returns "
                           "them: to download, put a caps filter such as video/x-raw,format=I420 after the converter";
  GST_ELEMENT_WARNING(self, RESOURCE, BUSY,
                      ("No output buffer came back for 10 s: every output buffer is held downstream; a converter "
                       "that downloads needs a caps filter naming system memory after it"),
                      ("all %u buffers of the output pool (device memory, memory:QVMM) are out; %s. The converter "
                       "keeps waiting.",
                       self->max_buffers, held));
}

/* The worker's acquire, timed on the pipeline's clock. */
static GstFlowReturn gst_qv_converter_acquire(gpointer data, GstBufferPool *pool, GstBuffer **out)
{
  GstQvConverter *self = GST_QV_CONVERTER(data);
  if (g_atomic_int_get(&self->warned_long_wait))
    return self->output_wait->acquire(pool, out, nullptr, GST_CLOCK_TIME_NONE, nullptr, nullptr);
  GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
  if (!clock)
    clock = gst_system_clock_obtain();
  const GstFlowReturn ret =
      self->output_wait->acquire(pool, out, clock, OUTPUT_WAIT_PATIENCE, gst_qv_converter_warn_long_wait, self);
  gst_object_unref(clock);
  return ret;
}

static gboolean gst_qv_converter_init_buffer_pool(GstQvConverter *self, guint width, guint height)
{
  GstAllocator *allocator =
      gst_qvconverter_allocator_new(self->conv.colorFormat, self->conv.batch_size, width, height, self->gpu_id);
  GstBufferPool *pool = qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  gst_object_unref(allocator);
  if (!pool)
    return FALSE;
  self->output_wait->watch(pool);
  self->conv.acquire = gst_qv_converter_acquire;
  self->conv.acquire_data = self;
  /* A stop may be setting the pool flushing from its own thread. */
  qv_worker_transform_set_pool(GST_BASE_TRANSFORM(self), &self->conv.pConverterPool, pool);
  return TRUE;
}

/* The first buffer's set-up: input size and batch, output path, format,
 * frame size and pool. surf is the mapped device input, NULL for system
 * memory. */
static gboolean gst_qv_converter_set_up(GstQvConverter *self, const QvBufSurface *surf)
{
  if (surf) {
    const QvBufSurfaceParams &s0 = surf->surfaceList[0];
    self->conv.batch_size = surf->batchSize;
    self->conv.input_width = static_cast<gint>(s0.width);
    self->conv.input_height = static_cast<gint>(s0.height);
    if (s0.colorFormat == QVBUF_COLOR_FORMAT_RGB)
      self->conv.colorFormat = QVBUF_COLOR_FORMAT_YUV420;
    else if (s0.colorFormat == QVBUF_COLOR_FORMAT_YUV420)
      self->conv.colorFormat = QVBUF_COLOR_FORMAT_RGB;
  }
  if (!gst_qv_converter_choose_output(self))
    return FALSE;
  /* A device output too large for 32-bit slots is refused by the allocator,
   * so the pool set-up reports it. */
  const gboolean fits = gst_qvconverter_calc_size_per_frame(self->conv.colorFormat, self->conv.input_width,
                                                            self->conv.input_height, &self->conv.output_size_per_frame);
  if (self->conv.is_output_host_buf && (!fits || self->conv.output_size_per_frame == 0)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Frames of %dx%d are too large to convert", self->conv.input_width,
                                             self->conv.input_height),
                      (NULL));
    return FALSE;
  }
  if (!self->conv.is_output_host_buf && !gst_qv_converter_init_buffer_pool(self, self->conv.input_width, self->conv.input_height)) {
    GST_ERROR_OBJECT(self, "Cannot create bufferpool for Gst-QvConverter\n");
    return FALSE;
  }
  self->bufferpool_is_init = TRUE;
  return TRUE;
}

static void gst_qvconverter_warn_mismatch(GstQvConverter *self, const char *why)
{
  /* Both the streaming thread and the worker may warn. */
  if (!g_atomic_int_compare_and_exchange(&self->warned_mismatch, FALSE, TRUE))
    return;
  GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Input surface does not match the converter's set-up; dropped"),
                      ("%s", why));
}

/* The worker: one call into the converter, its reports posted here, the
 * output pushed. */
static GstFlowReturn gst_qvconverter_process_buffer(gpointer element, gpointer buffer)
{
  GstQvConverter *self = GST_QV_CONVERTER(element);
  auto *in = static_cast<GstBuffer *>(buffer);
  QvConverterResult r = qv_converter_process(&self->conv, in);
  gst_buffer_unref(in);
  if (r.unsupported && g_atomic_int_compare_and_exchange(&self->warned_unsupported, FALSE, TRUE))
    GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Cannot convert colour format %d to %d; the output is black",
                                               r.unsupported_from, self->conv.colorFormat),
                        (NULL));
  if (r.mismatch)
    gst_qvconverter_warn_mismatch(self, r.mismatch);
  if (r.error)
    gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, r.error_domain, r.error_code, g_strdup(r.error),
                             r.reason.empty() ? nullptr : g_strdup(r.reason.c_str()), __FILE__, GST_FUNCTION,
                             __LINE__);
  return r.out ? gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), r.out) : r.flow;
}

/* A SEGMENT held while the first device buffer had not yet set the caps. */
static void gst_qv_converter_forward_segment(GstQvConverter *self)
{
  GstEvent *segment = self->pending_segment;
  self->pending_segment = nullptr;
  if (segment)
    GST_BASE_TRANSFORM_CLASS(parent_class)->sink_event(GST_BASE_TRANSFORM(self), segment);
}

/* The streaming thread's part: the first buffer sets the element up; a
 * device surface is checked (its GPU on the first buffer only), and one that
 * does not fit the set-up is dropped with a warning. */
static GstFlowReturn gst_qv_converter_check_input(GstBaseTransform *trans, GstBuffer *buf)
{
  GstQvConverter *self = GST_QV_CONVERTER(trans);
  cudaSetDevice(static_cast<int>(self->gpu_id));
  GstMapInfo map;
  QvBufSurface *surf = nullptr;
  if (!self->conv.input_is_host_buf) {
    surf = qv_surface_map_input(GST_ELEMENT(self), buf, &map, self->gpu_id,
                                self->bufferpool_is_init ? nullptr : kWrongGpuMessage);
    if (!surf)
      return GST_FLOW_ERROR;
  }
  if (!self->bufferpool_is_init) {
    if (!gst_qv_converter_set_up(self, surf)) {
      if (surf)
        gst_buffer_unmap(buf, &map);
      return GST_FLOW_ERROR;
    }
    gst_qv_converter_forward_segment(self);
  }
  if (self->conv.input_is_host_buf && self->conv.is_output_host_buf) {
    /* Nothing would ever come out: say so once, and stop the stream. */
    g_print("cannot convert host-buffer to host-buffer\n");
    if (g_atomic_int_compare_and_exchange(&self->warned_host_to_host, FALSE, TRUE))
      GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("cannot convert host-buffer to host-buffer"),
                        ("both sides negotiated system memory; a caps filter with memory:QVMM after an upload, "
                         "or before a download, chooses a path"));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  const char *why = surf ? qv_converter_surface_mismatch(&self->conv, surf) : nullptr;
  if (surf)
    gst_buffer_unmap(buf, &map);
  if (why) {
    gst_qvconverter_warn_mismatch(self, why);
    return GST_BASE_TRANSFORM_FLOW_DROPPED;
  }
  return GST_FLOW_OK;
}

static gboolean gst_qv_converter_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  GstQvConverter *self = GST_QV_CONVERTER(trans);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_SEGMENT:
    /* The download sets its CAPS on the first buffer: a SEGMENT sent before
     * would reach downstream ahead of them. */
    if (!self->bufferpool_is_init && !self->conv.input_is_host_buf) {
      gst_event_replace(&self->pending_segment, event);
      gst_event_unref(event);
      return TRUE;
    }
    break;
  case GST_EVENT_EOS:
    gst_qv_converter_forward_segment(self);
    break;
  default:
    break;
  }
  return qv_worker_transform_sink_event(trans, event);
}

static gboolean gst_qv_converter_start(GstBaseTransform *trans)
{
  GstQvConverter *self = GST_QV_CONVERTER(trans);
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;
  self->pixel_size = 6;
  self->conv.gpu_id = self->gpu_id;
  self->conv.colorFormat = QVBUF_COLOR_FORMAT_RGB;
  g_atomic_int_set(&self->warned_mismatch, FALSE);
  g_atomic_int_set(&self->warned_unsupported, FALSE);
  g_atomic_int_set(&self->warned_host_to_host, FALSE);
  g_atomic_int_set(&self->warned_long_wait, FALSE);
  return TRUE;
}

/* Before the worker drains: one waiting for a pool buffer held downstream
 * returns at once. */
static void gst_qv_converter_unblock(GstBaseTransform *trans)
{
  GstQvConverter *self = GST_QV_CONVERTER(trans);
  if (self->conv.pConverterPool) {
    gst_buffer_pool_set_flushing(self->conv.pConverterPool, TRUE);
    self->output_wait->wake();
  }
}

/* Runs once the worker has drained and ended. */
static gboolean gst_qv_converter_stop(GstBaseTransform *trans)
{
  GstQvConverter *self = GST_QV_CONVERTER(trans);
  g_print("qv_converter stop \n");
  /* Buffers still held downstream come back after the element may be
   * gone. */
  if (self->conv.pConverterPool)
    self->output_wait->unwatch(self->conv.pConverterPool);
  self->bufferpool_is_init = FALSE;
  qv_converter_state_clear(&self->conv);
  gst_event_replace(&self->pending_segment, nullptr);
  return TRUE;
}

static void gst_qv_converter_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvConverter *self = GST_QV_CONVERTER(object);
  switch (prop_id) {
  case PROP_GPU_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_converter_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvConverter *self = GST_QV_CONVERTER(object);
  switch (prop_id) {
  case PROP_GPU_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_converter_finalize(GObject *object)
{
  GstQvConverter *self = GST_QV_CONVERTER(object);
  g_free(self->config_file_path);
  delete self->output_wait;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_qv_converter_class_init(gpointer klass, gpointer)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  parent_class = static_cast<GstElementClass *>(g_type_class_peek_parent(klass));

  gobject_class->finalize = gst_qv_converter_finalize;
  gobject_class->set_property = gst_qv_converter_set_property;
  gobject_class->get_property = gst_qv_converter_get_property;

  g_object_class_install_property(
      gobject_class, PROP_GPU_ID,
      g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT, DEFAULT_GPU_ID,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));

  gst_element_class_add_static_pad_template(element_class, &gst_qv_converter_src_template);
  gst_element_class_add_static_pad_template(element_class, &gst_qv_converter_sink_template);
  gst_element_class_set_static_metadata(element_class, "Gst-QvConverter plugin", "Gst-QvConverter functionality",
                                        "gstreamer converter element", "Tarvenn Mirelo");

  QvWorkerTransformClass *worker_class =
      qv_worker_transform_class_init(trans_class, "qvconv-convert", gst_qvconverter_process_buffer);
  worker_class->check_input = gst_qv_converter_check_input;
  worker_class->start = gst_qv_converter_start;
  worker_class->unblock = gst_qv_converter_unblock;
  worker_class->stop = gst_qv_converter_stop;
  trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_qv_converter_sink_event);
  trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_qv_converter_transform_caps);
  trans_class->fixate_caps = GST_DEBUG_FUNCPTR(gst_qv_converter_fixate_caps);
  trans_class->set_caps = GST_DEBUG_FUNCPTR(gst_qv_converter_set_caps);
}

static void gst_qv_converter_init(GTypeInstance *instance, gpointer)
{
  GstQvConverter *self = GST_QV_CONVERTER(instance);
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
  self->gpu_id = DEFAULT_GPU_ID;
  qv_converter_state_init(&self->conv, DEFAULT_GPU_ID);
  self->output_wait = new ConverterOutputWait();
}

static gboolean qvconverter_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gst_qv_converter_debug, "qvconverter", 0, "Template qvconverter");
  return gst_element_register(plugin, "Gst-QvConverter", GST_RANK_NONE, GST_TYPE_QV_CONVERTER);
}

/* The descriptor's source field comes from PACKAGE, which names the project's
 * package ("Vorel"); this plug-in's source is "vorel". */
#undef PACKAGE
#define PACKAGE "vorel"
GST_PLUGIN_DEFINE(1, 10, vorel_converter, "Template qvconverter", qvconverter_init, "1.1.4", "LGPL", "Vorel", "vorel")
