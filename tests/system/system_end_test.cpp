/* Pipelines of the whole system that must end, by end-of-stream or with a
 * clear error, and never hang: sources that end at different times (one
 * without a single picture), a live source that stalls, and a downstream
 * that refuses the caps it is offered. */
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "demo_pipeline.h"
#include "gst_vorel_meta.h"
#include "system_fixture.h"
#include "video_fixture.h"

namespace {

using qvtest::BufferCounter;
using qvtest::Pipeline;
using qvtest::Watchdog;

constexpr int kEndSeconds = 60;

const std::string kInferConfig = VOREL_SHARE_DIR "/vorel-demo/config_infer_detector.json";
const std::string kRules = VOREL_SHARE_DIR "/vorel/config_qvanalytics.json";

DemoInput fixture(const char *name, guint width, guint height)
{
  const bool h265 = g_str_has_suffix(name, ".h265");
  return {qvtest::video_fixture_path(name), h265 ? DemoCodec::H265 : DemoCodec::H264, "", width, height};
}

/* Decoder branch i of an H.264 fixture stream of 320x240. */
std::string decoder_branch(const std::string &source, guint i)
{
  return source + " ! h264parse ! video/x-h264,stream-format=byte-stream ! Gst-QvVpuDecode frame-width=320 "
                  "frame-height=240 ! m.sink_" + std::to_string(i) + "\n";
}

/* Decoder branch i of the 10 pictures of a fixture file; paced, a picture
 * every 50 ms, as a live camera sends them. */
std::string file_branch(guint i, bool paced = false)
{
  return decoder_branch("filesrc location=" + demo_quote(qvtest::video_fixture_path("idr4_320x240.h264")) +
                            (paced ? " ! h264parse ! identity sleep-time=50000" : ""),
                        i);
}

/* Muxer at 320x240, inference and analytics as in the main job. */
std::string analysis(bool live)
{
  return std::string("Gst-QvStreamMux name=m width=320 height=240 ") +
         (live ? "live-source=true batched-push-timeout=40" : "live-source=false") +
         " ! Gst-QvInfer config-file-path=" + demo_quote(kInferConfig) +
         " ! Gst-QvAnalytics name=analytics config-file-path=" + demo_quote(kRules);
}

/* Demuxer branch i down to system memory. */
std::string demux_branch(guint i, const char *system_caps = "video/x-raw,format=I420")
{
  const std::string n = std::to_string(i);
  return "d.video_" + n + " ! video/x-raw(memory:QVMM),format=I420,width=320,height=240,framerate=0/1 " +
         "! Gst-QvConverter ! " + system_caps + " ! fakesink name=out_" + n + " sync=false async=false\n";
}

TEST(SystemEnd, SourcesEndingAtDifferentTimesAllGetThrough)
{
  qvtest::TempDir out;
  DemoPipelineConfig c;
  /* 10, 10, 6 and no pictures (the decode library hands out no 4:4:4
   * pictures); the 200x120 stream is scaled by the muxer. */
  c.inputs = {fixture("idr4_320x240.h264", 320, 240), fixture("idr4_320x240.h265", 320, 240),
              fixture("idr3_200x120.h264", 200, 120), fixture("y444_64x64.h264", 64, 64)};
  c.sources = 4;
  c.width = 320;
  c.height = 240;
  c.mosaic_width = 320;
  c.mosaic_height = 240;
  c.infer_config = kInferConfig;
  c.analytics_config = kRules;
  c.out_dir = out.path();
  Pipeline p(demo_pipeline_text(c));
  ASSERT_NE(p.get(), nullptr);
  std::vector<std::unique_ptr<BufferCounter>> demuxed;
  for (guint i = 0; i < c.sources; ++i)
    demuxed.push_back(std::make_unique<BufferCounter>(p.get(), ("out_" + std::to_string(i)).c_str(), "sink"));
  BufferCounter batches(p.get(), "analytics", "src"), mosaics(p.get(), "encoder", "sink");

  Watchdog watchdog("sources ending at different times", kEndSeconds + 30);
  ASSERT_TRUE(p.set_state(GST_STATE_PLAYING));
  const qvtest::Ending end = qvtest::wait_for_end(p.get(), kEndSeconds);
  EXPECT_TRUE(end.eos) << end.source << ": " << end.message << " (" << end.debug << ")";
  const guint64 want[] = {10, 10, 6, 0};
  for (guint i = 0; i < c.sources; ++i)
    EXPECT_EQ(demuxed[i]->count(), want[i]) << "source " << i;
  EXPECT_GE(batches.count(), 10u);
  EXPECT_EQ(mosaics.count(), batches.count()) << "one mosaic a batch";
}

/* Counts the frames of one source in the batches leaving the analytics
 * element. */
class SourceFrames {
public:
  SourceFrames(GstElement *pipeline, guint source) : source_(source)
  {
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), "analytics");
    pad_ = gst_element_get_static_pad(e, "src");
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, count, this, nullptr);
    gst_object_unref(e);
  }
  ~SourceFrames()
  {
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  guint64 count() const { return count_.load(); }

private:
  static GstPadProbeReturn count(GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<SourceFrames *>(data);
    QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(GST_PAD_PROBE_INFO_BUFFER(info));
    for (QvFrameMetaList *f = batch ? batch->frame_meta_list : nullptr; f; f = f->next)
      if (static_cast<QvFrameMeta *>(f->data)->pad_index == self->source_)
        ++self->count_;
    return GST_PAD_PROBE_OK;
  }
  guint source_;
  GstPad *pad_;
  gulong probe_;
  std::atomic<guint64> count_{0};
};

/* Pushes the first bytes of an H.264 stream, then nothing: a live camera
 * that stopped sending. */
void push_then_stall(GstElement *pipeline, size_t bytes)
{
  if (bytes == 0)
    return;
  const std::vector<uint8_t> stream = qvtest::read_video_fixture("idr4_320x240.h264");
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "stalled");
  GstBuffer *buf = gst_buffer_new_memdup(stream.data(), std::min(bytes, stream.size()));
  EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buf), GST_FLOW_OK);
  gst_object_unref(src);
}

TEST(SystemEnd, StalledLiveSourceHoldsUpNeitherTheOthersNorTheEnd)
{
  const struct {
    const char *name;
    size_t bytes;
  } cases[] = {{"stalls from the start", 0}, {"stalls after a few pictures", 2500}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p(file_branch(0, true) +
               decoder_branch("appsrc name=stalled is-live=true caps=video/x-h264,stream-format=byte-stream", 1) +
               analysis(true) + " ! Gst-QvStreamDemux name=d\n" + demux_branch(0) + demux_branch(1));
    ASSERT_NE(p.get(), nullptr);
    BufferCounter source0(p.get(), "out_0", "sink"), decoded0(p.get(), "m", "sink_0");
    SourceFrames batched0(p.get(), 0);
    Watchdog watchdog(std::string("stalled live source, ") + c.name, 2 * kEndSeconds + 30);
    ASSERT_TRUE(p.set_state(GST_STATE_PLAYING));
    push_then_stall(p.get(), c.bytes);
    /* Batches leave on the push time-out (whole milliseconds) without the
     * stalled source, so source 0's pictures all reach the muxer and its
     * batches all reach the demuxer. */
    EXPECT_TRUE(qvtest::wait_until(p.get(), kEndSeconds, [&] {
      return decoded0.count() == 10 && source0.count() > 0 && source0.count() == batched0.count();
    })) << decoded0.count() << " of the 10 pictures of source 0 decoded, " << source0.count() << " of "
        << batched0.count() << " batched demuxed";
    /* The application ends the stalled stream. */
    gst_element_send_event(p.get(), gst_event_new_eos());
    const qvtest::Ending end = qvtest::wait_for_end(p.get(), kEndSeconds);
    EXPECT_TRUE(end.eos) << end.source << ": " << end.message << " (" << end.debug << ")";
    /* The live muxer keeps only the oldest picture while all its buffers
     * are out (the first inference is slow), so a picture may be missing;
     * most must not be. */
    EXPECT_GE(source0.count(), 5u);
    EXPECT_EQ(source0.count(), batched0.count());
  }
}

TEST(SystemEnd, RefusedCapsEndWithAnError)
{
  /* The caps filter named "refuse" gets its caps once the pipeline is
   * built: linking would already refuse them, and the point is a pipeline
   * that runs into them. */
  const std::string mosaic = "t. ! queue ! Gst-QvMultiStreamTiler width=320 height=240 ! Gst-QvConverter ! ";
  const struct {
    const char *name;
    std::string pipeline;
    const char *refused; /* caps of "refuse", or NULL */
  } cases[] = {
      {"after a decoder",
       "filesrc location=" + demo_quote(qvtest::video_fixture_path("idr4_320x240.h264")) +
           " ! h264parse ! video/x-h264,stream-format=byte-stream ! Gst-QvVpuDecode frame-width=320 "
           "frame-height=240 ! capsfilter name=refuse ! m.sink_0\n" +
           file_branch(1) + analysis(false) + " ! fakesink",
       "video/x-raw(memory:QVMM),width=640"},
      {"after the analytics",
       file_branch(0) + file_branch(1) + analysis(false) + " ! Gst-QvConverter ! video/x-raw,format=GRAY8 ! fakesink",
       nullptr},
      {"in the mosaic branch",
       file_branch(0) + file_branch(1) + analysis(false) + " ! tee name=t\n" + mosaic +
           "video/x-raw(memory:QVMM),format=NV12,width=640 ! Gst-QvJpuEncode save-file-path=/nonexistent/never ! "
           "fakesink async=false\nt. ! queue ! Gst-QvStreamDemux name=d\n" +
           demux_branch(0) + demux_branch(1),
       nullptr},
      {"in one demuxer branch",
       file_branch(0) + file_branch(1) + analysis(false) + " ! Gst-QvStreamDemux name=d\n" +
           demux_branch(0, "video/x-raw,format=YUY2") + demux_branch(1),
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p(c.pipeline);
    ASSERT_NE(p.get(), nullptr);
    if (c.refused) {
      GstElement *filter = gst_bin_get_by_name(GST_BIN(p.get()), "refuse");
      GstCaps *caps = gst_caps_from_string(c.refused);
      g_object_set(filter, "caps", caps, nullptr);
      gst_caps_unref(caps);
      gst_object_unref(filter);
    }
    Watchdog watchdog(std::string("refused caps ") + c.name, kEndSeconds + 30);
    gst_element_set_state(p.get(), GST_STATE_PLAYING);
    const qvtest::Ending end = qvtest::wait_for_end(p.get(), kEndSeconds);
    EXPECT_TRUE(end.error) << (end.eos ? "end-of-stream" : "no end");
    EXPECT_NE((end.message + end.debug).find("negotiat"), std::string::npos)
        << end.source << ": " << end.message << " (" << end.debug << ")";
  }
}

} // namespace
