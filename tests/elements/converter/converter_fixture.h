/* Running Gst-QvConverter in a GstHarness: device or system-memory buffers
 * in, outputs and bus messages out. */
#ifndef VOREL_TEST_CONVERTER_FIXTURE_H
#define VOREL_TEST_CONVERTER_FIXTURE_H

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <string>
#include <vector>

#include "surface_fixture.h"

namespace convtest {

/* The element in a harness whose sink accepts sink_caps (the caps filter a
 * user would write after the converter). With src_caps the harness sends
 * stream-start, CAPS and a segment; without, only stream-start and a segment,
 * as the muxer does. */
class Harness {
public:
  explicit Harness(const char *sink_caps, const char *src_caps = nullptr);
  ~Harness();
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  GstFlowReturn push(GstBuffer *buf) { return gst_harness_push(h, buf); }
  /* EOS from upstream: returns once the converter let it pass. */
  gboolean eos() { return gst_harness_push_event(h, gst_event_new_eos()); }
  GstBuffer *pull() { return gst_harness_pull(h); }
  GstBuffer *try_pull() { return gst_harness_try_pull(h); }
  /* The first ERROR (or WARNING) message posted so far, NULL when none; the
   * caller unrefs it. */
  GstMessage *pop(GstMessageType type);
  /* Text of the first error posted so far, "" when none. */
  std::string error_text();
  /* The last CAPS event that reached the sink, NULL when none. */
  GstCaps *sink_caps();

  GstHarness *h;
  GstBus *bus;
};

/* Waits until an event of one type has reached a pad of an element (its
 * probe runs just before the pad's event function). */
class EventLatch {
public:
  EventLatch(GstElement *element, const char *pad, GstEventType type);
  ~EventLatch();
  EventLatch(const EventLatch &) = delete;
  EventLatch &operator=(const EventLatch &) = delete;
  void wait();

private:
  static GstPadProbeReturn seen(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  GstPad *pad_;
  gulong probe_;
  GstEventType type_;
  GMutex lock_;
  GCond cond_;
  bool reached_ = false;
};

/* A system-memory I420 frame in GStreamer's layout for w x h, every byte of
 * plane p row r set to pattern(p, r, column). */
GstBuffer *system_i420(guint w, guint h);
guint8 pattern(guint plane, guint row, guint column);

/* The packed I420 frame the surfaces hold for the system frame above. */
std::vector<guint8> packed_i420(guint w, guint h);

} // namespace convtest

#endif
