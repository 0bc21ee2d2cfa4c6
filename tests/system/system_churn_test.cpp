/* The main job's whole pipeline started and stopped over and over with
 * buffers in every stage, and muxer and demuxer pads requested and released
 * while it is paused: every cycle must end, and nothing may pile up (device
 * memory, threads, file descriptors; leaks under the sanitizer build). */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>

#include "demo_pipeline.h"
#include "system_fixture.h"
#include "video_fixture.h"

namespace {

using qvtest::BufferCounter;
using qvtest::Watchdog;

constexpr int kCycles = 50;
constexpr int kStepSeconds = 60;

/* The demo's pipeline on two looping fixture clips of 320x240. */
DemoPipelineConfig churn_config(const std::string &out_dir)
{
  DemoPipelineConfig c;
  c.inputs = {{qvtest::video_fixture_path("idr4_320x240.h264"), DemoCodec::H264, "", 320, 240},
              {qvtest::video_fixture_path("idr4_320x240.h265"), DemoCodec::H265, "", 320, 240}};
  c.sources = 2;
  c.loop = true;
  c.width = 320;
  c.height = 240;
  c.mosaic_width = 320;
  c.mosaic_height = 240;
  c.infer_config = VOREL_SHARE_DIR "/vorel-demo/config_infer_detector.json";
  c.analytics_config = VOREL_SHARE_DIR "/vorel/config_qvanalytics.json";
  c.out_dir = out_dir;
  return c;
}

/* Requests a pad of the element named element and releases it again;
 * false when the element gives none. */
bool request_and_release(GstElement *pipeline, const char *element, const char *templ)
{
  GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), element);
  GstPad *pad = gst_element_request_pad_simple(e, templ);
  if (pad) {
    gst_element_release_request_pad(e, pad);
    gst_object_unref(pad);
  }
  gst_object_unref(e);
  return pad != nullptr;
}

TEST(SystemChurn, FullPipelineStartsAndStopsWithBuffersInEveryStage)
{
  qvtest::TempDir out;
  qvtest::Pipeline p(demo_pipeline_text(churn_config(out.path())));
  GstElement *pipeline = p.get();
  ASSERT_NE(pipeline, nullptr);
  const size_t device_blocks = qvcuda_live_device_allocations();
  BufferCounter batches(pipeline, "analytics", "src");
  BufferCounter mosaics(pipeline, "encoder", "sink");
  BufferCounter source0(pipeline, "out_0", "sink"), source1(pipeline, "out_1", "sink");
  guint threads_after_first = 0, fds_after_first = 0;

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Watchdog watchdog("churn cycle " + std::to_string(cycle), kStepSeconds);
    /* Both branches have seen buffers, so every stage holds some. */
    auto flowing = [&](guint64 m, guint64 a, guint64 b) {
      return [&, m, a, b] { return mosaics.count() >= m && source0.count() >= a && source1.count() >= b; };
    };
    ASSERT_TRUE(p.set_state(GST_STATE_PLAYING));
    ASSERT_TRUE(qvtest::wait_until(pipeline, kStepSeconds,
                                   flowing(mosaics.count() + 1, source0.count() + 1, source1.count() + 1)));

    /* The muxer takes new pads only before it starts; the demuxer at any
     * time. */
    ASSERT_TRUE(p.set_state(GST_STATE_PAUSED));
    EXPECT_FALSE(request_and_release(pipeline, "m", "sink_%u"));
    EXPECT_TRUE(request_and_release(pipeline, "d", "video_%u"));
    ASSERT_TRUE(p.set_state(GST_STATE_PLAYING));
    ASSERT_TRUE(qvtest::wait_until(pipeline, kStepSeconds,
                                   flowing(mosaics.count() + 1, source0.count() + 1, source1.count() + 1)));

    ASSERT_TRUE(p.set_state(GST_STATE_NULL));
    EXPECT_EQ(qvcuda_live_device_allocations(), device_blocks) << "device memory left after stop";
    EXPECT_TRUE(request_and_release(pipeline, "m", "sink_%u"));
    if (cycle == 0) {
      threads_after_first = qvtest::proc_entries("task");
      fds_after_first = qvtest::proc_entries("fd");
    }
  }
  EXPECT_GE(batches.count(), guint64{2 * kCycles});
  /* Thread pools made on first use stay; nothing else may grow. */
  EXPECT_LE(qvtest::proc_entries("task"), threads_after_first);
  EXPECT_LE(qvtest::proc_entries("fd"), fds_after_first);
}

} // namespace
