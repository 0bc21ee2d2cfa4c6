/* Running the muxer in real pipelines: test source pads (pushes whose flow
 * result and end-of-stream result the test sees at once) or appsrc elements
 * feeding Gst-QvStreamMux, an appsink behind it, and readers for the batches
 * that come out. */
#ifndef VOREL_TEST_STREAMMUX_FIXTURE_H
#define VOREL_TEST_STREAMMUX_FIXTURE_H

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "gst_vorel_meta.h"
#include "vorel_bufsurface.h"
#include "wait_factor.h"

namespace muxtest {

/* A single-surface frame on the given GPU with flat Y, U and V. */
GstBuffer *frame(guint w, guint h, guint8 y, guint8 u = 128, guint8 v = 128,
                 QvBufSurfaceColorFormat format = QVBUF_COLOR_FORMAT_YUV420, guint gpu = 0);

/* A batch as the appsink hands it out, with its surface and frame records. */
struct Batch {
  explicit Batch(GstSample *s);
  ~Batch();
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;

  GstSample *sample;
  GstBuffer *buffer;
  QvBufSurface *surface;
  QvBatchMeta *meta;
  std::vector<QvFrameMeta *> frames; /* frame_meta_list in list order */
  std::vector<guint8> slot(guint i) const;
};

/* muxer (properties set before pads are requested) -> appsink, with n sink
 * pads requested before anything starts. Sources are test pads
 * (use_appsrc false) or appsrc elements named src<i>. */
class MuxPipeline {
public:
  MuxPipeline(guint n_sources, const std::string &mux_properties, bool use_appsrc = false);
  ~MuxPipeline();
  MuxPipeline(const MuxPipeline &) = delete;
  MuxPipeline &operator=(const MuxPipeline &) = delete;

  GstStateChangeReturn play();
  void stop();

  /* Test pads: stream-start and segment are sent by play(). */
  GstFlowReturn push(guint source, GstBuffer *buf);
  gboolean eos(guint source);
  /* The next batch, or nullptr after timeout_ms (or at end-of-stream). */
  GstSample *pull(guint timeout_ms = 10000 * qvtest::kWaitFactor);
  /* Event types the appsink received, in order (buffers as "buffer"). */
  std::vector<std::string> seen();
  void clear_seen();

  GstElement *pipeline = nullptr;
  GstElement *mux = nullptr;
  GstElement *sink = nullptr;
  std::vector<GstPad *> sources;     /* test pads */
  std::vector<GstElement *> appsrcs; /* appsrc elements */

private:
  static GstPadProbeReturn record(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  GMutex lock_;
  std::vector<std::string> seen_;
};

} // namespace muxtest

#endif
