/* The muxer in real pipelines: sources -> Gst-QvStreamMux -> appsink. */
#include <glib/gstdio.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "bus_fixture.h"
#include "cuda_runtime.h"
#include "pipeline_fixture.h"
#include "streammux_fixture.h"
#include "surface_fixture.h"

using muxtest::Batch;
using muxtest::frame;
using muxtest::MuxPipeline;

namespace {


/* Checks the frame-record contract on one batch of a W x H muxer with batch
 * size n, and returns (pad_index, frame_num) per slot. */
std::vector<std::pair<guint, gint>> check_contract(const Batch &b, guint n, guint W, guint H)
{
  std::vector<std::pair<guint, gint>> slots;
  EXPECT_EQ(b.surface->batchSize, n);
  EXPECT_EQ(b.surface->memType, QVBUF_MEM_CUDA_DEVICE);
  EXPECT_TRUE(b.surface->isContiguous);
  for (guint i = 0; i < n; ++i) {
    EXPECT_EQ(b.surface->surfaceList[i].width, W);
    EXPECT_EQ(b.surface->surfaceList[i].height, H);
    EXPECT_EQ(b.surface->surfaceList[i].dataSize, W * H * 3 / 2);
  }
  EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(b.buffer));
  EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(b.buffer));
  EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(b.buffer));
  EXPECT_EQ(gst_sample_get_caps(b.sample), nullptr);
  QvMeta *meta = gst_buffer_get_qv_meta(b.buffer);
  EXPECT_NE(meta, nullptr);
  if (!meta || !b.meta)
    return slots;
  EXPECT_EQ(meta->user_data, nullptr);
  EXPECT_NE(meta->copyfunc, nullptr);
  EXPECT_NE(meta->freefunc, nullptr);
  EXPECT_EQ(b.meta->max_frames_in_batch, n);
  EXPECT_EQ(b.meta->num_frames_in_batch, b.surface->numFilled);
  EXPECT_EQ(b.frames.size(), b.surface->numFilled);
  for (guint i = 0; i < b.frames.size(); ++i) {
    const QvFrameMeta *f = b.frames[i];
    EXPECT_EQ(f->batch_id, i);
    EXPECT_EQ(f->source_id, f->pad_index);
    EXPECT_EQ(f->pipeline_width, W);
    EXPECT_EQ(f->pipeline_height, H);
    EXPECT_EQ(f->buf_pts, G_MAXUINT64);
    EXPECT_EQ(f->ntp_timestamp, G_MAXUINT64);
    EXPECT_EQ(f->surface_type, G_MAXUINT);
    EXPECT_EQ(f->surface_index, G_MAXUINT);
    EXPECT_EQ(f->num_surfaces_per_frame, 0);
    EXPECT_FALSE(f->bInferDone);
    EXPECT_EQ(f->num_obj_meta, 0u);
    EXPECT_EQ(f->obj_meta_list, nullptr);
    EXPECT_EQ(f->display_meta_list, nullptr);
    EXPECT_EQ(f->frame_user_meta_list, nullptr);
    slots.emplace_back(f->pad_index, f->frame_num);
  }
  return slots;
}

/* Three appsrc sources of three sizes, four frames each; every slot must
 * hold the frame its record names, scaled to the slot. The luma of frame k
 * of source s is 40 + 10 * s + k: flat frames scale to flat slots because
 * the ratios are powers of two. */
TEST(StreamMuxPipeline, FrameRecordContract)
{
  const guint W = 64, H = 32, frames_per_source = 4;
  const guint sizes[3][2] = {{64, 32}, {128, 64}, {32, 16}};
  MuxPipeline p(3, "width=64 height=32 live-source=false", true);
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  for (guint k = 0; k < frames_per_source; ++k)
    for (guint s = 0; s < 3; ++s)
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(p.appsrcs[s]),
                                        frame(sizes[s][0], sizes[s][1], static_cast<guint8>(40 + 10 * s + k), 60,
                                              static_cast<guint8>(200 - s))),
                GST_FLOW_OK);
  for (GstElement *src : p.appsrcs)
    gst_app_src_end_of_stream(GST_APP_SRC(src));

  std::map<guint, std::vector<gint>> frame_nums;
  guint total = 0;
  while (GstSample *s = p.pull()) {
    Batch b(s);
    const auto slots = check_contract(b, 3, W, H);
    std::vector<guint> pads;
    for (guint i = 0; i < slots.size(); ++i) {
      const guint pad = slots[i].first;
      const gint num = slots[i].second;
      ASSERT_LT(pad, 3u);
      pads.push_back(pad);
      frame_nums[pad].push_back(num);
      EXPECT_EQ(b.frames[i]->source_frame_width, sizes[pad][0]);
      EXPECT_EQ(b.frames[i]->source_frame_height, sizes[pad][1]);
      EXPECT_EQ(b.surface->surfaceList[i].colorFormat, QVBUF_COLOR_FORMAT_YUV420);
      const std::vector<guint8> slot = b.slot(i);
      EXPECT_EQ(slot, qvtest::flat_yuv420(W, H, static_cast<guint8>(40 + 10 * pad + num), 60,
                                          static_cast<guint8>(200 - pad)))
          << "slot " << i << " pad " << pad << " frame " << num;
    }
    std::sort(pads.begin(), pads.end());
    EXPECT_EQ(std::unique(pads.begin(), pads.end()), pads.end()) << "a pad twice in one batch";
    total += static_cast<guint>(slots.size());
  }
  EXPECT_EQ(total, 3 * frames_per_source);
  for (guint s = 0; s < 3; ++s)
    EXPECT_EQ(frame_nums[s], (std::vector<gint>{0, 1, 2, 3})) << "source " << s;
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(p.sink)));

  const std::vector<std::string> seen = p.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "stream-start");
  EXPECT_EQ(seen[1], "segment");
  EXPECT_EQ(seen.back(), "eos");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stream-start"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "caps"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "eos"), 1);
}

std::vector<guint> pads_of(const Batch &b)
{
  std::vector<guint> pads;
  for (const QvFrameMeta *f : b.frames)
    pads.push_back(f->pad_index);
  std::sort(pads.begin(), pads.end());
  return pads;
}

/* Pulls batches until the end of stream; returns numFilled of each. */
std::vector<guint> drain(MuxPipeline &p)
{
  std::vector<guint> filled;
  while (GstSample *s = p.pull()) {
    Batch b(s);
    filled.push_back(b.surface->numFilled);
  }
  return filled;
}

TEST(StreamMuxPipeline, OnePadsFramesGoToConsecutiveBatches)
{
  MuxPipeline p(2, "width=16 height=16 live-source=false");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(16, 16, 10)), GST_FLOW_OK);
  ASSERT_EQ(p.push(0, frame(16, 16, 11)), GST_FLOW_OK);
  ASSERT_EQ(p.push(1, frame(16, 16, 20)), GST_FLOW_OK);
  ASSERT_EQ(p.push(1, frame(16, 16, 21)), GST_FLOW_OK);
  for (gint k = 0; k < 2; ++k) {
    GstSample *s = p.pull();
    ASSERT_NE(s, nullptr);
    Batch b(s);
    ASSERT_EQ(b.frames.size(), 2u);
    for (guint i = 0; i < 2; ++i) {
      EXPECT_EQ(b.frames[i]->frame_num, k);
      EXPECT_EQ(b.slot(i)[0], 10 + 10 * b.frames[i]->pad_index + k);
    }
    EXPECT_EQ(pads_of(b), (std::vector<guint>{0, 1}));
  }
}

TEST(StreamMuxPipeline, TimeoutPushesAnIncompleteBatch)
{
  MuxPipeline p(2, "width=16 height=16 batched-push-timeout=50");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(16, 16, 10)), GST_FLOW_OK);
  GstSample *s = p.pull();
  ASSERT_NE(s, nullptr);
  Batch b(s);
  EXPECT_EQ(b.surface->numFilled, 1u);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0]->pad_index, 0u);
}

/* With the default time-out (about 49 days) an incomplete batch waits for
 * its sources: here until the other one ends. */
TEST(StreamMuxPipeline, DefaultTimeoutWaitsForTheSources)
{
  MuxPipeline p(2, "width=16 height=16");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(16, 16, 10)), GST_FLOW_OK);
  EXPECT_EQ(p.pull(200), nullptr);
  EXPECT_FALSE(p.eos(1));
  EXPECT_TRUE(p.eos(0));
  EXPECT_EQ(drain(p), (std::vector<guint>{1}));
}

/* End-of-stream leaves once, after the last pad's, and only when every frame
 * has left; ended pads complete the batches still open. (How the frames
 * group depends on when each end is counted, so only they are checked.) */
TEST(StreamMuxPipeline, EndOfStreamAfterTheLastPad)
{
  MuxPipeline p(3, "width=16 height=16 live-source=false");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  const gint frames_of[3] = {3, 2, 1};
  for (guint s = 0; s < 3; ++s)
    for (gint k = 0; k < frames_of[s]; ++k)
      ASSERT_EQ(p.push(s, frame(16, 16, 50)), GST_FLOW_OK);
  EXPECT_FALSE(p.eos(0));
  EXPECT_FALSE(p.eos(1));
  std::vector<std::string> seen = p.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "eos"), 0);
  EXPECT_TRUE(p.eos(2));
  std::map<guint, std::vector<gint>> frame_nums;
  while (GstSample *s = p.pull()) {
    Batch b(s);
    for (const QvFrameMeta *f : b.frames)
      frame_nums[f->pad_index].push_back(f->frame_num);
  }
  for (guint s = 0; s < 3; ++s) {
    std::vector<gint> expected(frames_of[s]);
    for (gint k = 0; k < frames_of[s]; ++k)
      expected[k] = k;
    EXPECT_EQ(frame_nums[s], expected) << "pad " << s;
  }
  seen = p.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "eos"), 1);
  EXPECT_EQ(seen.back(), "eos");
}

TEST(StreamMuxPipeline, ASourceThatEndsEarlyLeavesBatchesOfTwo)
{
  MuxPipeline p(3, "width=16 height=16 live-source=false");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  EXPECT_FALSE(p.eos(2));
  for (guint k = 0; k < 3; ++k)
    for (guint s = 0; s < 2; ++s)
      ASSERT_EQ(p.push(s, frame(16, 16, 50)), GST_FLOW_OK);
  for (guint k = 0; k < 3; ++k) {
    GstSample *s = p.pull();
    ASSERT_NE(s, nullptr);
    Batch b(s);
    EXPECT_EQ(pads_of(b), (std::vector<guint>{0, 1}));
  }
  EXPECT_FALSE(p.eos(0));
  EXPECT_TRUE(p.eos(1));
  EXPECT_EQ(drain(p), std::vector<guint>{});
}

/* Nothing was batched: downstream still sees a stream begin and end. */
TEST(StreamMuxPipeline, EndOfStreamWithoutFramesStillStartsTheStream)
{
  MuxPipeline p(1, "width=16 height=16");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE(p.eos(0));
  EXPECT_EQ(p.seen(), (std::vector<std::string>{"stream-start", "segment", "eos"}));
}

TEST(StreamMuxPipeline, FrameNumbersContinueAfterARestart)
{
  MuxPipeline p(1, "width=16 height=16");
  for (gint run = 0; run < 2; ++run) {
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    for (gint k = 0; k < 2; ++k) {
      ASSERT_EQ(p.push(0, frame(16, 16, 50)), GST_FLOW_OK);
      GstSample *s = p.pull();
      ASSERT_NE(s, nullptr);
      Batch b(s);
      ASSERT_EQ(b.frames.size(), 1u);
      EXPECT_EQ(b.frames[0]->frame_num, 2 * run + k);
    }
    ASSERT_EQ(gst_element_set_state(p.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  }
}

TEST(StreamMuxPipeline, EqualSizeNv12IsCopiedByteForByte)
{
  const guint W = 24, H = 10;
  MuxPipeline p(1, "width=24 height=10");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  GstBuffer *in = frame(W, H, 0, 0, 0, QVBUF_COLOR_FORMAT_NV12);
  std::vector<guint8> bytes(W * H * 3 / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<guint8>(i * 7 + 3);
  qvtest::write_slot(in, 0, bytes);
  ASSERT_EQ(p.push(0, in), GST_FLOW_OK);
  GstSample *s = p.pull();
  ASSERT_NE(s, nullptr);
  Batch b(s);
  EXPECT_EQ(b.surface->surfaceList[0].colorFormat, QVBUF_COLOR_FORMAT_NV12);
  EXPECT_EQ(b.slot(0), bytes);
}

/* 640x480 into 1920x1080 keeping the aspect ratio: both ratios 4/9, so the
 * picture covers columns 0 to 1440 and the band from 1441 is black. */
TEST(StreamMuxPipeline, PaddingBandStartsAtColumn1441)
{
  const guint W = 1920, H = 1080;
  MuxPipeline p(1, "enable-padding=true");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(640, 480, 200, 60, 90)), GST_FLOW_OK);
  GstSample *s = p.pull();
  ASSERT_NE(s, nullptr);
  Batch b(s);
  const std::vector<guint8> slot = b.slot(0);
  for (guint y : {0u, 539u, 1079u}) {
    EXPECT_GE(slot[y * W + 1440], 199) << "row " << y;
    EXPECT_EQ(slot[y * W + 1441], 16) << "row " << y;
    EXPECT_EQ(slot[y * W + 1919], 16) << "row " << y;
  }
  const guint plane = W * H;
  EXPECT_GE(slot[get_index_u(plane, W, H, 1439, 1, FALSE)], 59);
  EXPECT_GE(slot[get_index_v(plane, W, H, 1439, 1, FALSE)], 89);
  EXPECT_EQ(slot[get_index_u(plane, W, H, 1441, 1, FALSE)], 128);
  EXPECT_EQ(slot[get_index_v(plane, W, H, 1441, 1, FALSE)], 128);
  EXPECT_EQ(b.frames.at(0)->source_frame_width, 640u);
  EXPECT_EQ(b.frames.at(0)->pipeline_width, W);
}

void count_freed(gpointer counter, GstMiniObject *)
{
  static_cast<std::atomic<int> *>(counter)->fetch_add(1);
}

/* One frame a batch through a muxer of one source, until the application
 * holds all 8 output buffers of the muxer. */
void hold_every_buffer(MuxPipeline &p, std::vector<GstSample *> *held)
{
  for (int k = 0; k < 8; ++k) {
    ASSERT_EQ(p.push(0, frame(16, 16, 50)), GST_FLOW_OK);
    GstSample *s = p.pull();
    ASSERT_NE(s, nullptr);
    held->push_back(s);
  }
}

/* Live sources, batch size 1, all 8 output buffers held by the application:
 * of 5 frames that arrive meanwhile only the oldest waits, the 4 newer are
 * dropped and count as output, so end-of-stream still passes. */
TEST(StreamMuxPipeline, LiveSourceKeepsOnlyTheOldestFrameWhileNoBufferIsFree)
{
  MuxPipeline p(1, "width=16 height=16 live-source=true");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  std::vector<GstSample *> held;
  ASSERT_NO_FATAL_FAILURE(hold_every_buffer(p, &held));
  std::atomic<int> freed{0};
  for (int k = 0; k < 5; ++k) {
    GstBuffer *buf = frame(16, 16, static_cast<guint8>(100 + k));
    gst_mini_object_weak_ref(GST_MINI_OBJECT(buf), count_freed, &freed);
    ASSERT_EQ(p.push(0, buf), GST_FLOW_OK);
  }
  for (int i = 0; i < 10000 && freed.load() < 4; ++i)
    g_usleep(1000);
  EXPECT_EQ(freed.load(), 4);

  for (GstSample *s : held)
    gst_sample_unref(s);
  GstSample *s = p.pull();
  ASSERT_NE(s, nullptr);
  {
    Batch b(s);
    ASSERT_EQ(b.frames.size(), 1u);
    EXPECT_EQ(b.slot(0)[0], 100) << "the oldest frame is kept";
    EXPECT_EQ(b.frames[0]->frame_num, 8);
  }
  EXPECT_TRUE(p.eos(0));
  EXPECT_EQ(drain(p), std::vector<guint>{});
}

/* The texts of the warnings the muxer posted. */
std::vector<std::string> mux_warnings(MuxPipeline &p)
{
  std::vector<std::string> texts;
  for (const auto &m : qvtest::pop_messages(p.pipeline, GST_MESSAGE_WARNING))
    if (m.source == GST_OBJECT_NAME(p.mux))
      texts.push_back(m.text);
  return texts;
}

/* Frames pushed while the application holds all 8 output buffers, in two
 * rounds, then the run ends by end-of-stream or by a stop: a live muxer
 * drops the newer frames, says so at the first drop without a count it
 * cannot know yet, and gives the run's total when it ends; a muxer of file
 * sources keeps every frame and says nothing. */
TEST(StreamMuxPipeline, LiveDropsAreReportedOnceAndTheirTotalAtTheEnd)
{
  const char live_text[] =
      "sources are treated as live; set live-source=false for files, batched-push-timeout (in milliseconds) for "
      "live sources";
  const struct {
    bool live, stop;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.live ? "live" : "files") + (c.stop ? ", stopped" : ", ended"));
    MuxPipeline p(1, std::string("width=16 height=16 live-source=") + (c.live ? "true" : "false"));
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> held;
    ASSERT_NO_FATAL_FAILURE(hold_every_buffer(p, &held));
    std::atomic<int> freed{0};
    for (int round = 1; round <= 2; ++round) {
      for (int k = 0; k < 3; ++k) {
        GstBuffer *buf = frame(16, 16, 60);
        gst_mini_object_weak_ref(GST_MINI_OBJECT(buf), count_freed, &freed);
        ASSERT_EQ(p.push(0, buf), GST_FLOW_OK);
      }
      /* Only the oldest waiting frame stays: 2 dropped, then 3. */
      const int dropped = c.live ? (round == 1 ? 2 : 5) : 0;
      for (int i = 0; i < 10000 && freed.load() < dropped; ++i)
        g_usleep(1000);
      EXPECT_EQ(freed.load(), dropped);
      if (round == 1 && c.live) {
        const auto first = qvtest::wait_message(p.pipeline, GST_MESSAGE_WARNING, 10 * GST_SECOND);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->text, std::string("Frames are being dropped: ") + live_text);
      }
    }
    for (GstSample *s : held)
      gst_sample_unref(s);
    if (c.stop) {
      GstSample *waited = p.pull();
      ASSERT_NE(waited, nullptr) << "the frame that waited";
      gst_sample_unref(waited);
      /* Messages of the way down to NULL would be flushed. */
      ASSERT_EQ(gst_element_set_state(p.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    } else {
      EXPECT_TRUE(p.eos(0));
      EXPECT_EQ(drain(p).size(), c.live ? 1u : 6u);
    }
    /* 8 frames to fill the held buffers, then 6. */
    const std::vector<std::string> warnings = mux_warnings(p);
    if (c.live) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], std::string("5 of 14 frames were dropped: ") + live_text);
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
  }
}

/* Two live sources, one of which lags (here: sends nothing until its end):
 * with the default time-out every batch waits for it, the pool runs out and
 * the other source's frames are dropped, and the warnings say what helps a
 * live source; with batched-push-timeout every frame leaves in a batch of
 * its own. */
TEST(StreamMuxPipeline, ALaggingLiveSourceDropsTheOthersFramesUnlessBatchesTimeOut)
{
  const std::string advice =
      "sources are treated as live; set live-source=false for files, batched-push-timeout (in milliseconds) for "
      "live sources";
  const struct {
    const char *props;
    int dropped;
    int settled; /* input buffers let go of before the lagging source ends */
    std::vector<std::string> warnings;
  } cases[] = {
      /* 8 batches open, each with one frame; of the 4 frames after them the
       * oldest waits. */
      {"", 3, 11, {"Frames are being dropped: " + advice, "3 of 12 frames were dropped: " + advice}},
      {"batched-push-timeout=40", 0, 12, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.props);
    MuxPipeline p(2, std::string("width=16 height=16 live-source=true ") + c.props);
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::atomic<int> freed{0};
    size_t frames_out = 0;
    for (int k = 0; k < 12; ++k) {
      GstBuffer *buf = frame(16, 16, 60);
      gst_mini_object_weak_ref(GST_MINI_OBJECT(buf), count_freed, &freed);
      ASSERT_EQ(p.push(0, buf), GST_FLOW_OK);
      if (c.dropped == 0) {
        /* A frame of a live source comes every 40 ms: each batch leaves
         * before the next frame. */
        GstSample *s = p.pull();
        ASSERT_NE(s, nullptr);
        frames_out += Batch(s).frames.size();
      }
    }
    for (int i = 0; i < 10000 && freed.load() < c.settled; ++i)
      g_usleep(1000);
    EXPECT_EQ(freed.load(), c.settled);
    /* The lagging source ends: the open batches leave, and the frame that
     * waited gets one of their buffers. */
    EXPECT_FALSE(p.eos(1));
    while (frames_out < static_cast<size_t>(12 - c.dropped)) {
      GstSample *s = p.pull();
      ASSERT_NE(s, nullptr);
      frames_out += Batch(s).frames.size();
    }
    EXPECT_TRUE(p.eos(0));
    EXPECT_EQ(drain(p), std::vector<guint>{});
    EXPECT_EQ(mux_warnings(p), c.warnings);
  }
}

/* How many batches the application can hold before a muxer of file sources
 * waits: 8 small ones, fewer as the batches grow past what 256 MiB holds (at
 * 1920x1080, 3110400 bytes a frame: 8 up to 10 sources, 7 for 11 and 12, 6
 * for 13 and 14, 5 from 15 to 17, 4 from 18 on), never fewer than 4 (a
 * 72 MiB slot), and the frames that waited come out once one is given back. */
TEST(StreamMuxPipeline, LargeBatchesArePooledShallower)
{
  struct Case {
    guint sources, width, height, held;
  };
  for (const Case c : {Case{1, 16, 16, 8}, Case{1, 8192, 6144, 4}, Case{10, 1920, 1080, 8}, Case{11, 1920, 1080, 7},
                       Case{12, 1920, 1080, 7}, Case{13, 1920, 1080, 6}, Case{14, 1920, 1080, 6},
                       Case{15, 1920, 1080, 5}, Case{17, 1920, 1080, 5}, Case{18, 1920, 1080, 4}}) {
    SCOPED_TRACE(std::to_string(c.sources) + " x " + std::to_string(c.width));
    MuxPipeline p(c.sources, "width=" + std::to_string(c.width) + " height=" + std::to_string(c.height) +
                                 " live-source=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    const auto push_all = [&](guint8 y) {
      for (guint i = 0; i < c.sources; ++i)
        ASSERT_EQ(p.push(i, frame(16, 16, y)), GST_FLOW_OK);
    };
    std::vector<GstSample *> held;
    for (guint k = 0; k < c.held; ++k) {
      push_all(50);
      GstSample *s = p.pull();
      ASSERT_NE(s, nullptr) << "batch " << k;
      held.push_back(s);
    }
    push_all(70);
    GstSample *early = p.pull(300);
    EXPECT_EQ(early, nullptr) << "no free batch, yet one came out";
    if (early)
      gst_sample_unref(early);
    /* The oldest: the appsink keeps a reference to the newest. */
    gst_sample_unref(held.front());
    held.erase(held.begin());
    GstSample *s = p.pull();
    ASSERT_NE(s, nullptr) << "the waiting frames never came";
    {
      Batch b(s);
      EXPECT_EQ(b.surface->numFilled, c.sources);
      EXPECT_NEAR(b.slot(0)[0], 70, 1) << "not the frames that waited";
    }
    for (GstSample *h : held)
      gst_sample_unref(h);
    /* The end goes on at the last pad's end-of-stream. */
    for (guint i = 0; i + 1 < c.sources; ++i)
      p.eos(i);
    EXPECT_TRUE(p.eos(c.sources - 1));
    EXPECT_EQ(drain(p), std::vector<guint>{});
  }
}

GstPadProbeReturn fail_buffers(GstPad *, GstPadProbeInfo *info, gpointer)
{
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
  return GST_PAD_PROBE_HANDLED;
}

TEST(StreamMuxPipeline, DownstreamErrorReachesTheNextChainCall)
{
  MuxPipeline p(1, "width=16 height=16");
  GstPad *sinkpad = gst_element_get_static_pad(p.sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, fail_buffers, nullptr, nullptr);
  gst_object_unref(sinkpad);
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(16, 16, 50)), GST_FLOW_OK);
  /* The batch is pushed on the muxer's own thread; its result arrives with
   * one of the next input buffers. */
  GstFlowReturn ret = GST_FLOW_OK;
  for (int i = 0; i < 10000 && ret == GST_FLOW_OK; ++i) {
    g_usleep(1000);
    ret = p.push(0, frame(16, 16, 50));
  }
  EXPECT_EQ(ret, GST_FLOW_ERROR);
}

TEST(StreamMuxPipeline, DownstreamErrorAfterTheLastInputIsPostedAtEndOfStream)
{
  /* No chain call is left to return the failure: only an error message can
   * tell the application, else the stream ends as if it had been delivered. */
  MuxPipeline p(1, "width=16 height=16");
  /* The sink never prerolls; the error must not leave the pipeline in a
   * state change that holds the end-of-stream back. */
  g_object_set(p.sink, "async", FALSE, nullptr);
  GstPad *sinkpad = gst_element_get_static_pad(p.sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, fail_buffers, nullptr, nullptr);
  gst_object_unref(sinkpad);
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(16, 16, 50)), GST_FLOW_OK);
  EXPECT_TRUE(p.eos(0));
  const auto end =
      qvtest::wait_message(p.pipeline, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10 * GST_SECOND);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->type, GST_MESSAGE_ERROR);
  EXPECT_EQ(end->source, GST_OBJECT_NAME(p.mux));
}

/* Sixteen appsrc sources keep pushing while the pipeline stops (or, every
 * other round, all sources end just before): no hang, nothing leaked, every
 * device block back. */
TEST(StreamMuxPipeline, StopWhileSourcesKeepPushing)
{
  const guint n = 16;
  const size_t allocations = qvcuda_live_device_allocations();
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    {
      MuxPipeline p(n, "width=32 height=24 batched-push-timeout=5", true);
      GstAppSrcCallbacks callbacks = {};
      callbacks.need_data = [](GstAppSrc *src, guint, gpointer data) {
        const guint i = GPOINTER_TO_UINT(data);
        gst_app_src_push_buffer(src, frame(16 + 8 * (i % 3), 24, static_cast<guint8>(i)));
      };
      for (guint i = 0; i < n; ++i) {
        g_object_set(p.appsrcs[i], "max-buffers", static_cast<guint64>(2), nullptr);
        gst_app_src_set_callbacks(GST_APP_SRC(p.appsrcs[i]), &callbacks, GUINT_TO_POINTER(i), nullptr);
      }
      gst_app_sink_set_max_buffers(GST_APP_SINK(p.sink), 2);
      gst_app_sink_set_drop(GST_APP_SINK(p.sink), TRUE);
      ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
      for (int k = 0; k < 4; ++k) {
        GstSample *s = p.pull();
        ASSERT_NE(s, nullptr) << "round " << round;
        gst_sample_unref(s);
      }
      if (round % 2)
        for (GstElement *src : p.appsrcs)
          gst_app_src_end_of_stream(GST_APP_SRC(src));
      p.stop();
    }
    EXPECT_EQ(qvcuda_live_device_allocations(), allocations) << "round " << round;
  }
}

/* A frame whose descriptor claims more bytes than its device block holds
 * passes the chain's checks but fails the copy: the element reports it, and
 * the frame still counts as handled so end-of-stream passes. */
TEST(StreamMuxPipeline, AFrameTheGpuCannotCopyIsReportedAndCountedOff)
{
  MuxPipeline p(1, "width=16 height=16");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  /* PLAYING first: an error during the pipeline's asynchronous state change
   * would stop it in PAUSED. */
  ASSERT_EQ(p.push(0, frame(16, 16, 40)), GST_FLOW_OK);
  GstSample *first = p.pull();
  ASSERT_NE(first, nullptr);
  gst_sample_unref(first);
  ASSERT_EQ(gst_element_get_state(p.pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);

  GstBuffer *bad = frame(8, 8, 50);
  QvBufSurfaceParams &slot = qvtest::surface_of(bad)->surfaceList[0];
  slot.width = 16;
  slot.height = 16;
  slot.dataSize = 16 * 16 * 3 / 2;
  ASSERT_EQ(p.push(0, bad), GST_FLOW_OK);

  const auto error = qvtest::wait_message(p.pipeline, GST_MESSAGE_ERROR, 10 * GST_SECOND);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->matches(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED)) << *error;

  ASSERT_EQ(p.push(0, frame(16, 16, 60)), GST_FLOW_OK);
  GstSample *s = p.pull();
  ASSERT_NE(s, nullptr);
  {
    Batch b(s);
    ASSERT_EQ(b.frames.size(), 1u);
    EXPECT_EQ(b.slot(0)[0], 60);
    EXPECT_EQ(b.frames[0]->frame_num, 1);
  }
  EXPECT_TRUE(p.eos(0));
  EXPECT_EQ(drain(p), std::vector<guint>{});
}

/* A width or height of 0 leaves the muxer slots no frame fits: the error at
 * the first frame says which property it is, and the end-of-stream still
 * passes. */
TEST(StreamMuxPipeline, AnEmptySlotSizeIsNamedInTheCopyError)
{
  const struct {
    const char *props, *why;
  } cases[] = {
      {"width=0 height=16", "the muxer's width is 0: set width and height to the size of the batch's frames"},
      {"width=16 height=0", "the muxer's height is 0: set width and height"},
      {"width=0 height=0", "the muxer's width and height are 0: set width and height"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.props);
    MuxPipeline p(1, c.props);
    /* No batch will come to preroll the sink: PLAYING at once, so that the
     * end-of-stream passes it. */
    g_object_set(p.sink, "async", FALSE, NULL);
    ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(p.push(0, frame(16, 16, 40)), GST_FLOW_OK);
    const auto error = qvtest::wait_message(p.pipeline, GST_MESSAGE_ERROR, 10 * GST_SECOND);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "Failed to copy or scale a frame into the batch");
    EXPECT_NE(error->debug.find(c.why), std::string::npos) << error->debug;
    EXPECT_TRUE(p.eos(0));
  }
}

/* Request pads are active from the start, so input can arrive before the
 * element runs: start discards it (or the pad's end-of-stream would wait for
 * it forever), and an element never started releases it. */
/* An application drops a camera while the others run: the released pad's
 * queued frames go, and the end of the stream follows the pads left,
 * whether they end after the release or had ended before it. */
TEST(StreamMuxPipeline, APadReleasedWhilePlayingLeavesTheOthersToEnd)
{
  for (const bool others_ended_first : {false, true}) {
    SCOPED_TRACE(others_ended_first ? "others ended first" : "others end after");
    MuxPipeline p(3, "width=16 height=16 live-source=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    for (guint s = 0; s < 3; ++s)
      ASSERT_EQ(p.push(s, frame(16, 16, static_cast<guint8>(10 + s))), GST_FLOW_OK);
    ASSERT_EQ(p.push(1, frame(16, 16, 21)), GST_FLOW_OK); /* queued on the pad to release */
    ASSERT_EQ(p.push(0, frame(16, 16, 30)), GST_FLOW_OK);
    if (others_ended_first) {
      EXPECT_FALSE(p.eos(0));
      EXPECT_FALSE(p.eos(2));
    }
    GstPad *sink_1 = gst_element_get_static_pad(p.mux, "sink_1");
    gst_pad_unlink(p.sources[1], sink_1);
    gst_element_release_request_pad(p.mux, sink_1);
    gst_object_unref(sink_1);
    if (!others_ended_first) {
      ASSERT_EQ(p.push(2, frame(16, 16, 40)), GST_FLOW_OK);
      EXPECT_FALSE(p.eos(0));
      EXPECT_TRUE(p.eos(2)) << "the last pad left";
    }
    guint frames = 0;
    while (GstSample *s = p.pull(5000)) {
      Batch b(s);
      for (const QvFrameMeta *f : b.frames)
        frames += f->pad_index != 1;
    }
    EXPECT_EQ(frames, others_ended_first ? 3u : 4u) << "every frame of the pads left";
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(p.sink)));
  }
}

/* Batches of two sources into a second muxer: refused, not half lost. */
TEST(StreamMuxPipeline, AMuxerFedByAMuxerIsAStreamError)
{
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "Gst-QvStreamMux name=first width=16 height=16 live-source=false ! second.sink_0 "
      "Gst-QvStreamMux name=second width=16 height=16 live-source=false ! fakesink sync=false "
      "videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=16,height=16 ! Gst-QvConverter ! "
      "video/x-raw(memory:QVMM),format=I420 ! first.sink_0 "
      "videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=16,height=16 ! Gst-QvConverter ! "
      "video/x-raw(memory:QVMM),format=I420 ! first.sink_1",
      &err);
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const auto end =
      qvtest::wait_message(pipeline, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10 * GST_SECOND);
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(end->type, GST_MESSAGE_ERROR);
  EXPECT_TRUE(end->matches(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT)) << *end;
  EXPECT_EQ(end->source, "second");
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer counter)
{
  static_cast<std::atomic<int> *>(counter)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

/* Looping a file the usual way, a flushing seek back to the start after
 * end-of-stream: the muxer's threads ended with the stream, so the second
 * pass's frames are dropped, and the application is told once. */
TEST(StreamMuxPipeline, FramesAfterALoopingSeekAreDroppedWithOneWarning)
{
  /* 20 raw I420 frames of 16x16. */
  gchar *path = nullptr;
  const gint fd = g_file_open_tmp("qvmux-XXXXXX.i420", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string clip(20 * 16 * 16 * 3 / 2, '\x50');
  ASSERT_TRUE(g_file_set_contents(path, clip.data(), static_cast<gssize>(clip.size()), nullptr));
  const std::string launch = std::string("filesrc location=") + path +
                             " ! rawvideoparse width=16 height=16 format=i420 framerate=25/1 ! Gst-QvConverter ! "
                             "video/x-raw(memory:QVMM),format=I420 ! Gst-QvStreamMux name=m width=16 height=16 "
                             "live-source=false ! fakesink name=sink sync=false";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(launch.c_str(), &err);
  ASSERT_EQ(err, nullptr) << err->message;
  std::atomic<int> batches{0};
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &batches, nullptr);
  gst_object_unref(sinkpad);
  gst_object_unref(sink);
  /* The warnings posted until the end of a pass. */
  auto pass = [pipeline]() {
    std::optional<qvtest::BusMessage> end;
    const std::vector<std::string> warnings = qvtest::warnings_until_end(pipeline, 10 * GST_SECOND, &end);
    EXPECT_TRUE(end && end->type == GST_MESSAGE_EOS) << (end ? *end : qvtest::BusMessage());
    return warnings;
  };
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_EQ(batches.load(), 20);

  ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0));
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "m: Buffers after end of stream are dropped: the muxer must be stopped and started again"});
  EXPECT_EQ(batches.load(), 20);
  qvtest::expect_clean_stop(pipeline);
  g_unlink(path);
  g_free(path);
}

TEST(StreamMuxPipeline, InputBeforeStartIsDiscarded)
{
  const size_t allocations = qvcuda_live_device_allocations();
  for (bool start : {true, false}) {
    MuxPipeline p(1, "width=16 height=16");
    gst_pad_set_active(p.sources[0], TRUE);
    gst_pad_push_event(p.sources[0], gst_event_new_stream_start("early"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(p.sources[0], gst_event_new_segment(&segment));
    ASSERT_EQ(p.push(0, frame(16, 16, 50)), GST_FLOW_OK);
    if (start) {
      ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
      EXPECT_TRUE(p.eos(0));
      EXPECT_EQ(drain(p), std::vector<guint>{});
    }
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), allocations);
}

} // namespace
