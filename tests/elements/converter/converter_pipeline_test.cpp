/* Gst-QvConverter in whole pipelines with the muxer: up, converted, down. */
#include <cuda_runtime.h>
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gsttestclock.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "converter_fixture.h"
#include "pipeline_fixture.h"
#include "surface_fixture.h"

namespace {

/* GLib and GStreamer warnings (sticky event misordering, criticals) count
 * as failures of the pipeline. */
int g_warnings = 0;
void count_warning(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  ++g_warnings;
  g_log_default_handler(domain, level, message, nullptr);
}

struct PipelineRun {
  std::vector<GstSample *> samples;
  bool eos = false;
  std::string error, debug;
  ~PipelineRun()
  {
    for (GstSample *s : samples)
      gst_sample_unref(s);
  }
};

/* Plays description, whose sink is an appsink named "out", to its end. */
void run_pipeline(const std::string &description, PipelineRun *run)
{
  const GLogLevelFlags levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
  const size_t live = qvcuda_live_device_allocations();
  const guint gst_handler = g_log_set_handler("GStreamer", levels, count_warning, nullptr);
  const guint glib_handler = g_log_set_handler("GLib-GObject", levels, count_warning, nullptr);
  g_warnings = 0;
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
  ASSERT_EQ(err, nullptr) << err->message;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))
    run->samples.push_back(sample);
  const auto end =
      qvtest::wait_message(pipeline, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), GST_CLOCK_TIME_NONE);
  ASSERT_TRUE(end.has_value());
  run->eos = end->type == GST_MESSAGE_EOS;
  if (!run->eos) {
    run->error = end->text;
    run->debug = end->debug;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  ASSERT_TRUE(qvtest::unref_until_gone(pipeline));
  g_log_remove_handler("GStreamer", gst_handler);
  g_log_remove_handler("GLib-GObject", glib_handler);
  EXPECT_EQ(g_warnings, 0);
  EXPECT_EQ(qvcuda_live_device_allocations(), live) << "device memory left behind";
}

std::string source(const std::string &pattern, guint w, guint h, int frames)
{
  return "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" + pattern +
         " ! video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         ",framerate=25/1";
}

/* Source -> upload -> muxer (one pad) -> download in out_caps. */
std::string through_muxer(const std::string &src, guint w, guint h, const std::string &middle,
                          const std::string &out_caps)
{
  return src + " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 Gst-QvStreamMux name=m width=" +
         std::to_string(w) + " height=" + std::to_string(h) + " live-source=false" + middle +
         " ! Gst-QvConverter ! " + out_caps + " ! appsink name=out sync=false";
}

struct DemoCase {
  const char *pattern;
  guint8 value; /* of B, G and R */
};

TEST(ConverterPipeline, DemoPipelineGivesTheSourceColourInBGRx)
{
  const guint w = 1280, h = 720;
  const int frames = 10;
  const DemoCase cases[] = {{"white", 254}, {"black", 0}};
  for (const DemoCase &c : cases) {
    SCOPED_TRACE(c.pattern);
    PipelineRun run;
    run_pipeline(through_muxer(source(c.pattern, w, h, frames), w, h,
                               " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB", "video/x-raw,format=BGRx"),
                 &run);
    EXPECT_TRUE(run.eos) << run.error;
    ASSERT_EQ(run.samples.size(), static_cast<size_t>(frames));
    for (GstSample *sample : run.samples) {
      GstBuffer *buf = gst_sample_get_buffer(sample);
      ASSERT_EQ(gst_buffer_get_size(buf), static_cast<gsize>(w) * h * 4);
      GstMapInfo map;
      gst_buffer_map(buf, &map, GST_MAP_READ);
      bool all = true;
      for (gsize p = 0; p < map.size / 4 && all; ++p)
        all = map.data[4 * p] == c.value && map.data[4 * p + 1] == c.value && map.data[4 * p + 2] == c.value &&
              map.data[4 * p + 3] == 0;
      gst_buffer_unmap(buf, &map);
      ASSERT_TRUE(all);
    }
  }
}

/* Planes of each frame, read through GstVideoFrame with the sample's caps. */
std::vector<std::vector<guint8>> frame_rows(GstSample *sample)
{
  GstVideoInfo info;
  EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
  GstVideoFrame frame;
  std::vector<std::vector<guint8>> rows;
  EXPECT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ));
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
    const auto *data = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const guint width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, p);
    for (gint r = 0; r < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); ++r) {
      const guint8 *row = data + r * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
      rows.emplace_back(row, row + width);
    }
  }
  gst_video_frame_unmap(&frame);
  return rows;
}

TEST(ConverterPipeline, I420DownloadReturnsTheSourceFramesAtAnyWidth)
{
  /* 1366 and 322 are not multiples of 8: GStreamer pads their I420 rows. */
  const guint sizes[][2] = {{1366, 768}, {322, 240}, {320, 240}};
  for (const auto &size : sizes) {
    const guint w = size[0], h = size[1];
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::string src = source("smpte", w, h, 3);
    PipelineRun reference, converted;
    run_pipeline(src + " ! appsink name=out sync=false", &reference);
    run_pipeline(through_muxer(src, w, h, "", "video/x-raw,format=I420"), &converted);
    EXPECT_TRUE(converted.eos) << converted.error;
    ASSERT_EQ(converted.samples.size(), reference.samples.size());
    for (size_t i = 0; i < reference.samples.size(); ++i)
      ASSERT_TRUE(frame_rows(converted.samples[i]) == frame_rows(reference.samples[i])) << "frame " << i;
  }
}

TEST(ConverterPipeline, ADownstreamWantingAnotherSizeOrFormatEndsWithANegotiationError)
{
  /* The converter never scales: a caps filter asking for another size must
   * stop the pipeline, not receive 64x48 frames under its own caps. */
  const char *cases[] = {"video/x-raw,format=I420,width=32", "video/x-raw(memory:QVMM),format=NV12,height=24",
                         "video/x-raw,format=GRAY8"};
  for (const char *caps : cases) {
    SCOPED_TRACE(caps);
    PipelineRun run;
    run_pipeline(through_muxer(source("smpte", 64, 48, 3), 64, 48, "", caps), &run);
    EXPECT_FALSE(run.eos);
    EXPECT_NE((run.error + run.debug).find("negotiat"), std::string::npos) << run.error << " (" << run.debug << ")";
    EXPECT_TRUE(run.samples.empty());
  }
}

} // namespace

namespace {

/* What a user types: the error stops the pipeline and gst-launch fails. */
TEST(ConverterPipeline, HostToHostStopsGstLaunchWithAnError)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "gst-launch-1.0 cannot load sanitizer-built plug-ins";
#endif
  /* A live source: its first buffer, and so the element's error, comes only
   * once gst-launch-1.0 is in its main loop. gst-launch-1.0 (1.22) ends
   * that loop from the thread that posts an error, and one posted before
   * the loop runs is lost: it would wait for ever. */
  gchar *argv[] = {const_cast<gchar *>("gst-launch-1.0"), const_cast<gchar *>("-q"),
                   const_cast<gchar *>("videotestsrc"), const_cast<gchar *>("is-live=true"),
                   const_cast<gchar *>("num-buffers=5"), const_cast<gchar *>("!"),
                   const_cast<gchar *>("Gst-QvConverter"), const_cast<gchar *>("!"),
                   const_cast<gchar *>("video/x-raw,format=BGRx"), const_cast<gchar *>("!"),
                   const_cast<gchar *>("fakesink"), nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                           &error))
      << error->message;
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr)) << out;
  EXPECT_NE(std::string(err).find("cannot convert host-buffer to host-buffer"), std::string::npos) << err;
  g_free(out);
  g_free(err);
}

/* Frames the source has pushed that the sink has not yet taken (one frame
 * a batch), and the most there ever were. */
struct InFlight {
  std::atomic<int> pushed{0}, taken{0}, most{0};
};

GstPadProbeReturn count_pushed(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *f = static_cast<InFlight *>(data);
  const int n = ++f->pushed - f->taken;
  for (int most = f->most.load(); n > most && !f->most.compare_exchange_weak(most, n);) {
  }
  return GST_PAD_PROBE_OK;
}

void slow_sink(GstElement *, GstBuffer *, GstPad *, gpointer data)
{
  g_usleep(2000);
  ++static_cast<InFlight *>(data)->taken;
}

/* A fast non-live source and a slow sink: every queue between them is
 * bounded, so the frames alive at once and the device memory in use stay
 * under a fixed bound however long the stream is. */
TEST(ConverterPipeline, ASlowSinkHoldsBackASourceInsteadOfFillingMemory)
{
  const size_t base = qvcuda_live_device_allocations();
  const std::string p = "Gst-QvStreamMux name=m width=320 height=240 live-source=false ! Gst-QvConverter ! "
                        "video/x-raw(memory:QVMM),format=RGB ! Gst-QvConverter ! video/x-raw,format=BGRx ! "
                        "fakesink name=out sync=false signal-handoffs=true "
                        "videotestsrc name=src num-buffers=300 pattern=ball ! "
                        "video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! Gst-QvConverter ! "
                        "video/x-raw(memory:QVMM),format=I420 ! m.sink_0";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(p.c_str(), &err);
  ASSERT_EQ(err, nullptr) << err->message;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  InFlight frames;
  g_signal_connect(sink, "handoff", G_CALLBACK(slow_sink), &frames);
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstPad *src_pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BUFFER, count_pushed, &frames, nullptr);
  std::atomic<size_t> most_allocations{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      most_allocations = std::max<size_t>(most_allocations, qvcuda_live_device_allocations() - base);
      g_usleep(2000);
    }
  });
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const auto end =
      qvtest::wait_message(pipeline, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), GST_CLOCK_TIME_NONE);
  EXPECT_EQ(end->type, GST_MESSAGE_EOS) << *end;
  done = true;
  sampler.join();
  /* Upload pool (8), muxer pool (8), RGB pool (8), scratch: device blocks.
   * Frames between source and sink: two queued and one in hand at each
   * converter, the muxer's pool, what the sink holds: a few dozen at most,
   * not the 300 of the stream. */
  EXPECT_LE(most_allocations.load(), 26u);
  EXPECT_LE(frames.most.load(), 40);
  EXPECT_EQ(frames.taken.load(), 300);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src_pad);
  gst_object_unref(src);
  gst_object_unref(sink);
  ASSERT_TRUE(qvtest::unref_until_gone(pipeline));
  EXPECT_EQ(qvcuda_live_device_allocations(), base);
}

/* A download without its caps filter, as a user may write it: the
 * converter negotiates device memory and filesink gathers the small device
 * buffers until it has 64 KiB, so no output buffer ever comes back. After
 * 10 s on the pipeline's clock the converter says why; stopping the
 * pipeline returns, also when the stream has ended and end-of-stream waits
 * in the converter for a worker that waits for a buffer. The muxer is fed
 * decoded surfaces from an appsrc, as a decoder would, so that the only
 * waits on the clock are the converter's. */
TEST(ConverterPipeline, OutputKeptByAFilesinkIsReportedAndStopReturns)
{
  struct {
    const char *what;
    int frames; /* more than the pool holds; with room left for EOS in the queue */
    bool eos;
  } cases[] = {{"source still running", 200, false}, {"end-of-stream held", 10, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t live = qvcuda_live_device_allocations();
    gchar *dir = g_dir_make_tmp("converter-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string file = std::string(dir) + "/dl.bin";
    const std::string p = "appsrc name=src format=time caps=video/x-raw(memory:QVMM),format=I420,width=64,height=48,"
                          "framerate=25/1 ! m.sink_0 Gst-QvStreamMux name=m width=64 height=48 live-source=false "
                          "! Gst-QvConverter name=conv ! filesink location=" +
                          file;
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(p.c_str(), &err);
    ASSERT_EQ(err, nullptr) << err->message;
    GstClock *clock = gst_test_clock_new();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *conv = gst_bin_get_by_name(GST_BIN(pipeline), "conv");
    convtest::EventLatch eos(conv, "sink", GST_EVENT_EOS);
    for (int i = 0; i < c.frames; ++i) {
      GstBuffer *frame = qvtest::make_surface_buffer(&qv_surface_spec_vpudecode, 0, 1, 64, 48,
                                                     QVBUF_COLOR_FORMAT_YUV420);
      GST_BUFFER_PTS(frame) = i * GST_MSECOND * 40;
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), frame), GST_FLOW_OK);
    }
    if (c.eos)
      gst_app_src_end_of_stream(GST_APP_SRC(src));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    gst_test_clock_wait_for_next_pending_id(GST_TEST_CLOCK(clock), nullptr);
    EXPECT_TRUE(gst_test_clock_crank(GST_TEST_CLOCK(clock)));
    const auto warning = qvtest::wait_message(pipeline, GST_MESSAGE_WARNING, 10 * GST_SECOND);
    EXPECT_TRUE(warning.has_value());
    if (warning) {
      EXPECT_EQ(warning->source, "conv");
      EXPECT_EQ(warning->text, "No output buffer came back for 10 s: every output buffer is held downstream; a "
                               "converter that downloads needs a caps filter naming system memory after it");
      EXPECT_NE(warning->debug.find("such as filesink"), std::string::npos) << *warning;
    }
    if (c.eos)
      eos.wait();

    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_FALSE(qvtest::pop_message(pipeline, GST_MESSAGE_ERROR).has_value());
    gst_object_unref(conv);
    gst_object_unref(src);
    ASSERT_TRUE(qvtest::unref_until_gone(pipeline));
    gst_object_unref(clock);
    EXPECT_EQ(qvcuda_live_device_allocations(), live);
    g_unlink(file.c_str());
    g_rmdir(dir);
    g_free(dir);
  }
}

} // namespace
