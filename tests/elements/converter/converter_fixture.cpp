/*
 * Harness wraps a GstHarness around the converter element with a bus of its own, so tests can push
 * buffers and events, pull outputs and read the errors and warnings the element posts. EventLatch
 * blocks a test thread until a chosen event has passed a probe on one of the element's pads, so a
 * test can act while the streaming thread is inside that event. system_i420 and packed_i420 lay
 * out the same pattern in GStreamer's strided I420 and as a tightly packed frame, so an upload can
 * be compared byte for byte.
 */
#include "converter_fixture.h"

#include <gtest/gtest.h>

#include "bus_fixture.h"

namespace convtest {

// The private bus keeps the element's messages queued for pop and error_text.
Harness::Harness(const char *sink_caps, const char *src_caps)
{
  h = gst_harness_new("Gst-QvConverter");
  bus = gst_bus_new();
  gst_element_set_bus(h->element, bus);
  gst_harness_set_sink_caps_str(h, sink_caps);
  if (src_caps) {
    gst_harness_set_src_caps_str(h, src_caps);
  } else {
    // Stream-start must precede the segment, the order GStreamer requires for sticky events.
    gst_harness_push_event(h, gst_event_new_stream_start("converter-test"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
  }
}

Harness::~Harness()
{
  // Teardown stops the element before the bus it posts to is released.
  gst_harness_teardown(h);
  gst_object_unref(bus);
}

GstMessage *Harness::pop(GstMessageType type)
{
  return gst_bus_pop_filtered(bus, type);
}

std::string Harness::error_text()
{
  // Popping consumes the message, so each error is reported once; a later call sees the next error
  // or "".
  const auto msg = qvtest::pop_message(bus, GST_MESSAGE_ERROR);
  return msg ? msg->text : "";
}

GstCaps *Harness::sink_caps()
{
  GstCaps *caps = nullptr;
  // Consumes every event queued at the harness sink, not only CAPS. gst_caps_replace takes a ref
  // on the latest caps, which the caller must unref.
  while (GstEvent *event = gst_harness_try_pull_event(h)) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps *c;
      gst_event_parse_caps(event, &c);
      gst_caps_replace(&caps, c);
    }
    gst_event_unref(event);
  }
  return caps;
}

EventLatch::EventLatch(GstElement *element, const char *pad, GstEventType type)
    : pad_(gst_element_get_static_pad(element, pad)), type_(type)
{
  g_mutex_init(&lock_);
  g_cond_init(&cond_);
  probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, seen, this, nullptr);
}

EventLatch::~EventLatch()
{
  // The probe is removed before the mutex and condition are cleared, so seen cannot touch them
  // afterwards.
  gst_pad_remove_probe(pad_, probe_);
  gst_object_unref(pad_);
  g_cond_clear(&cond_);
  g_mutex_clear(&lock_);
}

GstPadProbeReturn EventLatch::seen(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *self = static_cast<EventLatch *>(data);
  // Runs on the streaming thread; since the probe always returns OK, every event passes on
  // unchanged.
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == self->type_) {
    g_mutex_lock(&self->lock_);
    self->reached_ = true;
    g_cond_broadcast(&self->cond_);
    g_mutex_unlock(&self->lock_);
  }
  return GST_PAD_PROBE_OK;
}

void EventLatch::wait()
{
  g_mutex_lock(&lock_);
  // The loop guards against spurious wakeups and returns at once if the event has already passed.
  while (!reached_)
    g_cond_wait(&cond_, &lock_);
  g_mutex_unlock(&lock_);
}

guint8 pattern(guint plane, guint row, guint column)
{
  // Truncated to 8 bits; for example plane 1, row 2, column 3 gives 80 + 14 + 9 = 103.
  return static_cast<guint8>(plane * 80 + row * 7 + column * 3);
}

GstBuffer *system_i420(guint w, guint h)
{
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
  GstBuffer *buf = gst_buffer_new_allocate(nullptr, info.size, nullptr);
  GstVideoFrame frame;
  EXPECT_TRUE(gst_video_frame_map(&frame, &info, buf, GST_MAP_WRITE));
  // Writes only the visible columns of each plane through the frame's strides, so padding bytes
  // keep whatever the allocation held.
  for (guint p = 0; p < 3; ++p) {
    auto *data = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    for (guint r = 0; r < static_cast<guint>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p)); ++r)
      for (guint c = 0; c < static_cast<guint>(GST_VIDEO_FRAME_COMP_WIDTH(&frame, p)); ++c)
        data[r * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) + c] = pattern(p, r, c);
  }
  gst_video_frame_unmap(&frame);
  return buf;
}

std::vector<guint8> packed_i420(guint w, guint h)
{
  std::vector<guint8> f(static_cast<size_t>(w) * h * 3 / 2);
  const size_t luma = static_cast<size_t>(w) * h;
  for (guint r = 0; r < h; ++r)
    for (guint c = 0; c < w; ++c)
      f[r * w + c] = pattern(0, r, c);
  // U and V follow the w*h luma bytes, each (w/2)*(h/2); for 64x48, U starts at 3072 and V at
  // 3840.
  for (guint p = 1; p < 3; ++p)
    for (guint r = 0; r < h / 2; ++r)
      for (guint c = 0; c < w / 2; ++c)
        f[luma + (p - 1) * (luma / 4) + r * (w / 2) + c] = pattern(p, r, c);
  return f;
}

} // namespace convtest
