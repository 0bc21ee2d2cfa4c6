/* The muxer in real pipelines: sources -> Gst-QvStreamMux -> appsink. */
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "cuda_runtime.h"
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

} // namespace
