/* Fuzz target: the analytics configuration reader. Whatever it accepts is
 * then put to work: the engine analyses three batches of moving objects
 * (some placed on the rules' own points, some with absurd boxes) against
 * the rules read, and attaches its results and drawings. */
#include <gst/gst.h>

#include <cmath>
#include <string>
#include <vector>

#include "analytics_config.h"
#include "analytics_engine.h"
#include "fuzz_support.h"
#include "vorel_meta.h"

namespace {

constexpr int kSteps = 3;
constexpr size_t kMaxStreams = 8;
constexpr size_t kRulePointsPerKind = 4;

struct Box {
  float left, top, width, height;
  gint class_id;
  guint64 id;
};

void add_object(QvBatchMeta *batch, QvFrameMeta *frame, const Box &b)
{
  QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
  if (!obj)
    return;
  obj->class_id = b.class_id;
  obj->object_id = b.id;
  obj->detector_bbox_info = {b.left, b.top, b.width, b.height};
  qv_add_obj_meta_to_frame(frame, obj, nullptr);
}

/* A 10 x 10 box whose bottom centre is p. */
Box on_point(const cv::Point &p, gint class_id, guint64 id)
{
  return {static_cast<float>(p.x) - 5.0f, static_cast<float>(p.y) - 10.0f, 10.0f, 10.0f, class_id, id};
}

template <typename Rule>
void boxes_on_points(const std::vector<Rule> &rules, const std::vector<cv::Point> Rule::*pts, int step,
                     std::vector<Box> &out)
{
  for (size_t i = 0; i < rules.size() && i < kRulePointsPerKind; ++i) {
    const std::vector<cv::Point> &p = rules[i].*pts;
    if (!p.empty())
      out.push_back(on_point(p[static_cast<size_t>(step) % p.size()], static_cast<gint>(i % 3), 100 + i));
  }
}

/* The objects of one stream's frame at a step: movers across the frame,
 * objects on the rules' points, and boxes no detector should make. */
std::vector<Box> objects_at(const QvAnalyticsStreamInfo &info, int step, float w, float h)
{
  std::vector<Box> boxes;
  const float t = static_cast<float>(step) / (kSteps - 1);
  boxes.push_back({t * w, h / 2, 20, 40, 0, 1});            /* left to right */
  boxes.push_back({w / 2, t * h, 20, 40, 1, 2});            /* top to bottom */
  boxes.push_back({(1 - t) * w, (1 - t) * h, 30, 30, 2, 3}); /* diagonal back */
  boxes.push_back({t * w, t * h, 16, 16, 0, G_MAXUINT64});  /* untracked */
  boxes.push_back({-1e30f, 1e30f, NAN, INFINITY, 0, 4});
  boxes.push_back({4294967296.0f, -0.5f, 4294967040.0f, 1.0f, -1, 5});
  boxes_on_points(info.roi_info, &ROIInfo::roi_pts, step, boxes);
  boxes_on_points(info.overcrowding_info, &OverCrowdingInfo::roi_pts, step, boxes);
  boxes_on_points(info.direction_info, &DirectionInfo::dir_pts, step, boxes);
  boxes_on_points(info.linecrossing_info, &LineCrossingInfo::lcdir_pts, step, boxes);
  return boxes;
}

guint frame_side(guint configured, guint fallback)
{
  return configured > 0 && configured <= 8192 ? configured : fallback;
}

void analyse(const GstQvAnalyticsParams &params, const QvAnalyticsStreamMap &streams)
{
  const guint w = frame_side(params.config_width, 1920), h = frame_side(params.config_height, 1080);
  Analytics engine(params.osd_mode, params.font_size, params.display_obj_cnt);
  for (int step = 0; step < kSteps; ++step) {
    QvBatchMeta *batch = qv_create_batch_meta(kMaxStreams);
    size_t frames = 0;
    for (const auto &stream : streams) {
      if (stream.first < 0 || frames == kMaxStreams)
        continue;
      QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
      if (!frame)
        break;
      frame->pad_index = static_cast<guint>(stream.first);
      frame->source_id = static_cast<guint>(stream.first);
      frame->batch_id = static_cast<guint>(frames++);
      frame->pipeline_width = w;
      frame->pipeline_height = h;
      qv_add_frame_meta_to_batch(batch, frame);
      for (const Box &b : objects_at(stream.second, step, static_cast<float>(w), static_cast<float>(h)))
        add_object(batch, frame, b);
    }
    engine.process_object(batch, &streams, 15);
    qv_destroy_batch_meta(batch);
  }
}

qvfuzz::InputFile *setup()
{
  gst_init(nullptr, nullptr);
  qvfuzz::silence_glib_printing();
  return new qvfuzz::InputFile();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static qvfuzz::InputFile *file = setup();
  QvAnalyticsStreamMap streams;
  GstQvAnalyticsParams params;
  params.stream_analytics_info = &streams;
  std::string reason;
  std::vector<std::string> unknown;
  if (gst_qv_analytics_parse_json_config_file(&params, file->write(data, size), &reason, &unknown) &&
      !streams.empty())
    analyse(params, streams);
  return 0;
}
