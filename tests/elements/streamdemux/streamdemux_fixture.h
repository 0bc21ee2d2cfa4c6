/* Running the demuxer in real pipelines: a test source pad (whose push and
 * event results the test sees at once) feeding Gst-QvStreamDemux, one appsink
 * per requested video pad, and batches built as the muxer makes them. */
#ifndef VOREL_TEST_STREAMDEMUX_FIXTURE_H
#define VOREL_TEST_STREAMDEMUX_FIXTURE_H

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "gst_vorel_meta.h"
#include "vorel_bufsurface.h"

namespace demuxtest {

/* One frame record: the source it came from and the slot it is in. */
struct Frame {
  guint pad_index;
  guint batch_id;
};

/* Slot i of a batch made by batch(): every byte is slot_byte(i). */
guint8 slot_byte(guint slot);

/* A batch of slots slots of w x h in format, numFilled filled, on gpu, with
 * a frame record per entry of frames (none at all without meta). */
GstBuffer *batch(guint slots, guint filled, guint w, guint h, const std::vector<Frame> &frames,
                 QvBufSurfaceColorFormat format = QVBUF_COLOR_FORMAT_YUV420, bool with_meta = true, guint gpu = 0);

/* Gst-QvStreamDemux fed by a test pad, with an appsink on each pad named in
 * pads (requested before anything starts). */
class DemuxPipeline {
public:
  explicit DemuxPipeline(const std::vector<std::string> &pads, guint gpu_id = 0);
  ~DemuxPipeline();
  DemuxPipeline(const DemuxPipeline &) = delete;
  DemuxPipeline &operator=(const DemuxPipeline &) = delete;

  /* PLAYING, then stream-start and a segment from the test pad. */
  GstStateChangeReturn play();
  void set_state(GstState state);
  GstFlowReturn push(GstBuffer *buf);
  gboolean event(GstEvent *event);
  /* Stream-start and segment again (after an end-of-stream). */
  void restart_stream();

  /* The next buffer on pad number n, or nullptr after timeout_ms. */
  GstSample *pull(guint n, guint timeout_ms = 5000);
  /* What the appsink of pad n received, in order: "buffer" or event names. */
  std::vector<std::string> seen(guint n);
  /* The first error message on the bus, if any. */
  std::optional<qvtest::BusMessage> pop_error();
  /* The texts of the errors and warnings on the bus, taken off it. */
  struct BusTexts {
    std::vector<std::string> errors, warnings;
  };
  BusTexts pop_texts();
  /* Waits for end-of-stream on the bus. */
  bool wait_eos(guint timeout_ms = 5000);

  /* Unlinks and removes pad n's appsink, then releases the pad. */
  void release(guint n);

  GstElement *pipeline = nullptr;
  GstElement *demux = nullptr;
  GstPad *src = nullptr;
  std::map<guint, GstElement *> sinks;

private:
  static GstPadProbeReturn record(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  GMutex lock_;
  std::map<guint, std::vector<std::string>> seen_;
};

} // namespace demuxtest

#endif
