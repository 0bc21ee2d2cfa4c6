/* Gst-QvStreamDemux in pipelines: where frames go, the events, the inputs it
 * refuses or skips, and its lifecycle. Runs with two stand-in devices so
 * that a surface can live on GPU 1. */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "streamdemux_fixture.h"
#include "surface_fixture.h"
#include "pipeline_fixture.h"

namespace {

using demuxtest::batch;
using demuxtest::DemuxPipeline;
using demuxtest::Frame;
using demuxtest::slot_byte;

// Compared whole against the posted error text, so it must match that text exactly.
const char GPU_MISMATCH[] = "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvStreamDemux!";
const QvBufSurfaceColorFormat I420 = QVBUF_COLOR_FORMAT_YUV420;
const QvBufSurfaceColorFormat NV12 = QVBUF_COLOR_FORMAT_NV12;
const QvBufSurfaceColorFormat RGB = QVBUF_COLOR_FORMAT_RGB;

/* What an output buffer holds. */
struct Output {
  guint batch_size = 0, num_filled = 0, width = 0, height = 0;
  QvBufSurfaceColorFormat format = QVBUF_COLOR_FORMAT_INVALID;
  QvBufSurfaceMemType mem_type = QVBUF_MEM_DEFAULT;
  std::vector<guint8> bytes;
  bool has_meta = false;
  GstClockTime pts = 0;
};

// Takes ownership of sample and unrefs it. Every field is copied out first, including slot 0's
// bytes; only slot 0 and the batch header are read.
Output read_output(GstSample *sample)
{
  Output o;
  GstBuffer *buf = gst_sample_get_buffer(sample);
  const QvBufSurface *s = qvtest::surface_of(buf);
  o.batch_size = s->batchSize;
  o.num_filled = s->numFilled;
  o.width = s->surfaceList[0].width;
  o.height = s->surfaceList[0].height;
  o.format = s->surfaceList[0].colorFormat;
  o.mem_type = s->memType;
  o.bytes = qvtest::read_slot(buf, 0);
  o.has_meta = gst_buffer_get_qv_meta(buf) != nullptr;
  o.pts = GST_BUFFER_PTS(buf);
  gst_sample_unref(sample);
  return o;
}

/* The next output of pad n, which must come. */
Output next(DemuxPipeline &p, guint n)
{
  GstSample *s = p.pull(n);
  EXPECT_NE(s, nullptr) << "no buffer on video_" << n;
  // A missing buffer gives a default Output with empty bytes and zero sizes.
  return s ? read_output(s) : Output();
}

bool nothing_more(DemuxPipeline &p, guint n)
{
  // Waits only 50 ms; any buffer found is dropped.
  GstSample *s = p.pull(n, 50);
  if (s)
    gst_sample_unref(s);
  return s == nullptr;
}

size_t frame_bytes(QvBufSurfaceColorFormat f, guint w, guint h)
{
  // RGB takes 3 bytes per pixel and the 4:2:0 formats take 1.5, so 64 x 48 gives 9216 or 4608
  // bytes.
  return f == RGB ? 3u * w * h : 3u * w * h / 2;
}

bool wait_for(const std::function<bool()> &done, guint timeout_ms = 5000)
{
  // Counts 1 ms sleeps rather than clock time, so a slow done() stretches the wait past
  // timeout_ms.
  for (guint waited = 0; !done(); waited += 1) {
    if (waited >= timeout_ms)
      return false;
    g_usleep(1000);
  }
  return true;
}

TEST(StreamDemuxRouting, EachFrameGoesToThePadOfItsSourceAsItsOwnSurface)
{
  for (QvBufSurfaceColorFormat format : {I420, NV12, RGB}) {
    SCOPED_TRACE(format);
    DemuxPipeline p({"video_0", "video_2"});
    ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
    /* Listed out of slot order: the slot comes from batch_id. */
    ASSERT_EQ(p.push(batch(3, 3, 64, 48, {{2, 0}, {1, 1}, {0, 2}}, format)), GST_FLOW_OK);
    // Pad 0's frame sits in slot 2 and pad 2's frame in slot 0; source 1 has no requested pad, so
    // its frame has nowhere to go.
    for (guint pad : {0u, 2u}) {
      const Output o = next(p, pad);
      const guint8 byte = slot_byte(pad == 0 ? 2 : 0);
      EXPECT_EQ(o.bytes, std::vector<guint8>(frame_bytes(format, 64, 48), byte)) << "video_" << pad;
      EXPECT_EQ(o.batch_size, 1u);
      EXPECT_EQ(o.num_filled, 1u);
      EXPECT_EQ(o.width, 64u);
      EXPECT_EQ(o.height, 48u);
      EXPECT_EQ(o.format, format);
      EXPECT_EQ(o.mem_type, QVBUF_MEM_CUDA_DEVICE);
      // Each output is one bare surface, with no batch record and no timestamp.
      EXPECT_FALSE(o.has_meta);
      EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(o.pts));
    }
    // Only one output per pad: the frame is not sent twice.
    EXPECT_TRUE(nothing_more(p, 0));
    EXPECT_TRUE(p.event(gst_event_new_eos()));
    EXPECT_TRUE(p.wait_eos());
  }
}

TEST(StreamDemuxEvents, CapsStopSegmentsReachEveryPadEndOfStreamFollowsTheQueue)
{
  DemuxPipeline p({"video_0", "video_2"});
  ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
  GstCaps *caps = gst_caps_from_string("video/x-raw(memory:QVMM), format=I420, width=64, height=48, framerate=25/1");
  EXPECT_TRUE(p.event(gst_event_new_caps(caps)));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  EXPECT_TRUE(p.event(gst_event_new_segment(&segment)));
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(p.push(batch(2, 2, 32, 24, {{0, 0}, {2, 1}})), GST_FLOW_OK);
  /* Returns once every queued batch has been split and pushed. */
  EXPECT_TRUE(p.event(gst_event_new_eos()));
  // Two segments arrive, one from play() and the one pushed above. Each of the six batches gives
  // one buffer on each pad, and eos comes last.
  const std::vector<std::string> expected = {"stream-start", "segment", "segment", "buffer", "buffer", "buffer",
                                             "buffer",       "buffer",  "buffer",  "eos"};
  EXPECT_EQ(p.seen(0), expected);
  EXPECT_EQ(p.seen(2), expected);
  EXPECT_TRUE(p.wait_eos());
}

struct InputCase {
  const char *name;
  std::function<GstBuffer *()> make;
  GstFlowReturn flow;
  GQuark error_domain; /* 0: no error */
  const char *message; /* nullptr: any */
};

/* Refused inputs post their error and queue nothing; a batch without records
 * is dropped. The element goes on with the next batch either way. */
TEST(StreamDemuxErrors, RefusedInputsQueueNothing)
{
  // Each case runs in its own pipeline, so one refusal cannot leak into the next case.
  const std::vector<InputCase> cases = {
      {"a surface on GPU 1", [] { return batch(2, 2, 32, 24, {{0, 0}}, I420, true, 1); }, GST_FLOW_ERROR,
       GST_RESOURCE_ERROR, GPU_MISMATCH},
      {"memory of another allocator", [] { return gst_buffer_new_allocate(nullptr, 64, nullptr); }, GST_FLOW_ERROR,
       GST_STREAM_ERROR, nullptr},
      {"no batch metadata", [] { return batch(2, 2, 32, 24, {}, I420, false); }, GST_FLOW_OK, 0, nullptr},
  };
  for (const InputCase &c : cases) {
    SCOPED_TRACE(c.name);
    DemuxPipeline p({"video_0"});
    ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(p.push(c.make()), c.flow);
    const auto error = p.pop_error();
    // An error must be on the bus exactly when error_domain is set.
    EXPECT_EQ(error.has_value(), c.error_domain != 0);
    if (error) {
      EXPECT_EQ(error->domain, c.error_domain);
      if (c.message) {
        EXPECT_EQ(error->text, c.message);
      }
    }
    // The follow-up frame lives in slot 1. seen(0) holding a single buffer shows that the refused
    // input queued nothing.
    ASSERT_EQ(p.push(batch(2, 2, 32, 24, {{0, 1}})), GST_FLOW_OK);
    EXPECT_TRUE(p.event(gst_event_new_eos()));
    EXPECT_EQ(p.seen(0), (std::vector<std::string>{"stream-start", "segment", "buffer", "eos"}));
    EXPECT_EQ(next(p, 0).bytes[0], slot_byte(1));
  }
}

/* Frames that cannot be copied are skipped, the rest of the batch is not;
 * the application hears of it once. */
TEST(StreamDemuxErrors, FramesThatDoNotFitAreSkipped)
{
  DemuxPipeline p({"video_0", "video_1"});
  ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
  /* The first batch fixes the output: 32 x 24 I420. */
  ASSERT_EQ(p.push(batch(3, 2, 32, 24, {{0, 0}, {1, 2}})), GST_FLOW_OK);    /* slot 2 is not filled */
  ASSERT_EQ(p.push(batch(2, 2, 64, 48, {{0, 0}, {1, 1}})), GST_FLOW_OK);    /* larger slots */
  ASSERT_EQ(p.push(batch(2, 2, 32, 24, {{0, 0}, {1, 1}}, NV12)), GST_FLOW_OK); /* another format */
  ASSERT_EQ(p.push(batch(2, 2, 32, 24, {{0, 1}, {1, 0}})), GST_FLOW_OK);
  EXPECT_TRUE(p.event(gst_event_new_eos()));
  // Pad 0 gets slot 0 of the first batch, then slot 1 of the fourth; the second and third batches
  // are skipped. Pad 1 only gets slot 0 of the fourth batch.
  EXPECT_EQ(next(p, 0).bytes, std::vector<guint8>(32 * 24 * 3 / 2, slot_byte(0)));
  EXPECT_EQ(next(p, 0).bytes, std::vector<guint8>(32 * 24 * 3 / 2, slot_byte(1)));
  EXPECT_TRUE(nothing_more(p, 0));
  EXPECT_EQ(next(p, 1).bytes, std::vector<guint8>(32 * 24 * 3 / 2, slot_byte(0)));
  EXPECT_TRUE(nothing_more(p, 1));
  const DemuxPipeline::BusTexts bus = p.pop_texts();
  EXPECT_TRUE(bus.errors.empty()) << "skipped, not attempted";
  // One warning covers all three kinds of skip.
  EXPECT_EQ(bus.warnings, std::vector<std::string>{"Frames that do not fit the output buffers are skipped"});
}

/* A fatal downstream result comes back from the next chain call; a pad
 * without a peer is not fatal. */
TEST(StreamDemuxErrors, FatalDownstreamResultReturnsFromTheNextChain)
{
  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *demux = gst_element_factory_make("Gst-QvStreamDemux", nullptr);
  gst_bin_add(GST_BIN(pipeline), demux);
  GstPad *video0 = gst_element_request_pad_simple(demux, "video_%u");
  GstPad *video1 = gst_element_request_pad_simple(demux, "video_%u");
  // Static because the callbacks are capture-less lambdas turned into plain function pointers.
  // They are reset here because a static keeps its value across runs.
  static std::atomic<int> refused{0}, unlinked{0};
  refused = 0;
  unlinked = 0;
  GstPad *picky = gst_pad_new("picky", GST_PAD_SINK);
  gst_pad_set_chain_function(picky, [](GstPad *, GstObject *, GstBuffer *buf) {
    gst_buffer_unref(buf);
    ++refused;
    return GST_FLOW_NOT_NEGOTIATED;
  });
  gst_pad_set_event_function(picky, [](GstPad *, GstObject *, GstEvent *event) -> gboolean {
    gst_event_unref(event);
    return TRUE;
  });
  gst_pad_set_active(picky, TRUE);
  ASSERT_EQ(gst_pad_link(video0, picky), GST_PAD_LINK_OK);
  // video1 stays unlinked; this probe counts the buffers the demuxer pushes to it anyway.
  gst_pad_add_probe(video1, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer) {
    ++unlinked;
    return GST_PAD_PROBE_OK;
  }, nullptr, nullptr);
  GstPad *src = gst_pad_new("testsrc", GST_PAD_SRC);
  GstPad *sink = gst_element_get_static_pad(demux, "sink");
  ASSERT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst_pad_set_active(src, TRUE);
  gst_pad_push_event(src, gst_event_new_stream_start("fatal"));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));

  // A frame for pad 1, whose push downstream gets not-linked.
  ASSERT_EQ(gst_pad_push(src, batch(1, 1, 16, 16, {{1, 0}})), GST_FLOW_OK);
  ASSERT_TRUE(wait_for([] { return unlinked.load() == 1; }));
  EXPECT_EQ(gst_pad_push(src, batch(1, 1, 16, 16, {{1, 0}})), GST_FLOW_OK) << "not-linked is not fatal";
  // Still OK: the chain returns before the queued frame reaches picky, so the refusal is only
  // known afterwards.
  EXPECT_EQ(gst_pad_push(src, batch(1, 1, 16, 16, {{0, 0}})), GST_FLOW_OK);
  ASSERT_TRUE(wait_for([] { return refused.load() == 1; }));
  // From here on, each chain call returns the stored fatal result, even for frames meant for pad
  // 1.
  EXPECT_EQ(gst_pad_push(src, batch(1, 1, 16, 16, {{1, 0}})), GST_FLOW_NOT_NEGOTIATED);
  EXPECT_EQ(gst_pad_push(src, batch(1, 1, 16, 16, {{1, 0}})), GST_FLOW_NOT_NEGOTIATED);

  // The pipeline stops first; the bare pads belong to no element, so the state change does not
  // deactivate them.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_pad_set_active(src, FALSE);
  gst_pad_set_active(picky, FALSE);
  for (GstPad *pad : {src, sink, picky, video0, video1})
    gst_object_unref(pad);
  gst_object_unref(pipeline);
}

TEST(StreamDemuxLifecycle, RestartWithoutResetKeepsOneWorker)
{
  DemuxPipeline p({"video_0"});
  // Counted before play(), so the one worker thread the start adds shows up as before + 1.
  const int before = qvtest::thread_count();
  ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(qvtest::thread_count(), before + 1);
  ASSERT_EQ(p.push(batch(1, 1, 16, 16, {{0, 0}})), GST_FLOW_OK);
  next(p, 0);
  p.set_state(GST_STATE_READY);
  EXPECT_EQ(qvtest::thread_count(), before + 1) << "nothing stops at PAUSED to READY";
  p.set_state(GST_STATE_PLAYING);
  p.restart_stream();
  EXPECT_EQ(qvtest::thread_count(), before + 1) << "a second start beside the running worker";
  ASSERT_EQ(p.push(batch(1, 1, 16, 16, {{0, 0}})), GST_FLOW_OK);
  next(p, 0);
  EXPECT_TRUE(p.event(gst_event_new_eos()));
  // The count must come back to before once end-of-stream has gone through.
  EXPECT_EQ(qvtest::thread_count_settled(before), before) << "end-of-stream resets";
}

/* PAUSED to READY and back, with the muxer at another size: the new run's
 * first batch makes the output buffers again. */
TEST(StreamDemuxLifecycle, ARestartAtANewSizeRoutesTheNewFrames)
{
  DemuxPipeline p({"video_0"});
  ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(p.push(batch(1, 1, 16, 16, {{0, 0}})), GST_FLOW_OK);
  EXPECT_EQ(next(p, 0).width, 16u);
  p.set_state(GST_STATE_READY);
  p.set_state(GST_STATE_PLAYING);
  p.restart_stream();
  // Two slots, one filled, at 48 x 32: 48 * 32 * 3 / 2 = 2304 bytes of slot_byte(0) must come out,
  // and no warning may say the frame does not fit.
  ASSERT_EQ(p.push(batch(2, 1, 48, 32, {{0, 0}})), GST_FLOW_OK);
  const Output o = next(p, 0);
  EXPECT_EQ(o.width, 48u);
  EXPECT_EQ(o.height, 32u);
  EXPECT_EQ(o.bytes, std::vector<guint8>(48 * 32 * 3 / 2, slot_byte(0)));
  EXPECT_TRUE(p.pop_texts().warnings.empty());
}

TEST(StreamDemuxLifecycle, ASecondRunRoutesAgainAndBuffersAfterTheEndAreRefused)
{
  DemuxPipeline p({"video_0", "video_1"});
  // The same pipeline serves both runs and goes through NULL between them.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
    /* The second run's first batch has other slots: the pool follows it. */
    const guint w = run ? 48 : 16;
    ASSERT_EQ(p.push(batch(2, 2, w, w, {{0, 0}, {1, 1}})), GST_FLOW_OK);
    EXPECT_EQ(next(p, 0).width, w);
    EXPECT_EQ(next(p, 1).width, w);
    EXPECT_TRUE(p.event(gst_event_new_eos()));
    EXPECT_TRUE(p.wait_eos());
    /* After the end of the stream the worker is gone: a new stream on the
     * same run has nowhere to go. */
    p.restart_stream();
    EXPECT_EQ(p.push(batch(2, 2, w, w, {{0, 0}})), GST_FLOW_EOS);
    // NULL before the next play(), so the second run starts from scratch.
    p.set_state(GST_STATE_NULL);
  }
}

/* Branches come and go while batches flow: the worker never pushes on a
 * released pad, and the remaining pad gets every frame. */
TEST(StreamDemuxLifecycle, PadsRequestedAndReleasedWhileStreaming)
{
  DemuxPipeline p({"video_0", "video_1"});
  ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
  std::atomic<bool> done{false};
  // Requests and releases spare pads without pause, racing the worker's pushes.
  std::thread churn([&] {
    while (!done) {
      GstPad *extra = gst_element_request_pad_simple(p.demux, "video_%u");
      if (extra) {
        gst_element_release_request_pad(p.demux, extra);
        gst_object_unref(extra);
      }
    }
  });
  const int kBatches = 60;
  for (int i = 0; i < kBatches; ++i) {
    // Eight sources per batch; only pad 0's frame, in slot 0, is counted at the end.
    ASSERT_EQ(p.push(batch(8, 8, 16, 16, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}})),
              GST_FLOW_OK);
    // Pad 1 goes away halfway through, while the worker may still hold frames for it.
    if (i == kBatches / 2)
      p.release(1);
  }
  done = true;
  churn.join();
  EXPECT_TRUE(p.event(gst_event_new_eos()));
  int received = 0;
  // Drains until 100 ms pass without a buffer; 60 batches must give 60 buffers on pad 0.
  while (GstSample *s = p.pull(0, 100)) {
    gst_sample_unref(s);
    ++received;
  }
  EXPECT_EQ(received, kBatches);
  EXPECT_EQ(p.seen(0).back(), "eos");
}

} // namespace
