/* The inference engine's input stage with the fixture models, driven
 * without a pipeline: whole frames, objects with their histories, and
 * source slots that change size. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infer_engine_rig.h"
#include "infer_test_frames.h"
#include "print_capture.h"
#include "temp_config.h"

namespace {

using qvtest::add_box;
using qvtest::first_label;
using qvtest::frame_of;
using qvtest::object_classifier;
using qvtest::objects_of;
using qvtest::Paint;
using qvtest::painted;
using qvtest::PrintCapture;
using qvtest::TempConfig;

class InferStage : public ::testing::Test {
protected:
  void start(const std::string &config_text)
  {
    const QvInferStatus status = rig_.start(config_text);
    ASSERT_TRUE(status.ok()) << status.text << ": " << status.reason;
  }

  /* Runs buf through the stages and takes it back from downstream. */
  GstBuffer *through(GstBuffer *buf) { return rig_.through(buf); }

  PrintCapture quiet_;
  qvtest::EngineRig rig_;
};

/* Detections need some coverage: cells without any have 0. */
const char kCoverage[] = R"(, "class-attrs-all": {"pre-cluster-threshold": 0.5})";

/* A detector network of 64 x 32 on whole frames, batch 2. */
std::string frame_detector(const std::string &extra = "")
{
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")" KESA_GRID_DETECTOR
         R"(", "infer-dims": [3, 32, 64], "net-scale-factor": 0.00392157)" +
         extra + "}" + kCoverage + "}";
}

/* The detections (objects without a parent) of a frame, as boxes. */
std::vector<std::vector<float>> detections(QvFrameMeta *frame)
{
  std::vector<std::vector<float>> boxes;
  for (QvObjectMeta *o : objects_of(frame))
    if (!o->parent)
      boxes.push_back({o->rect_params.left, o->rect_params.top, o->rect_params.width, o->rect_params.height});
  return boxes;
}

void expect_box(const std::vector<std::vector<float>> &boxes, std::vector<float> want)
{
  ASSERT_EQ(boxes.size(), 1u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(boxes[0][i], want[i], 2.0f) << "coordinate " << i;
}

TEST_F(InferStage, EveryFrameOfABatchIsInferred)
{
  start(frame_detector());
  /* Five frames in batches of two: each its own white box, at twice the
   * network size. */
  std::vector<Paint> paints;
  for (guint s = 0; s < 5; ++s)
    paints.push_back({s, 8 + 16 * s, 4 + 8 * s, 24, 16, 255, 255, 255});
  GstBuffer *out = through(painted(5, 128, 64, paints));
  for (guint s = 0; s < 5; ++s) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(frame_of(out, s)->bInferDone);
    expect_box(detections(frame_of(out, s)), {8.0f + 16 * s, 4.0f + 8 * s, 24, 16});
  }
  gst_buffer_unref(out);
}

/* A batch whose surface the pre-processing cannot read (packed BGRx, all
 * white) goes on unchanged and without results, with a warning once a run;
 * the next batch of a readable format is inferred again. */
TEST_F(InferStage, SurfaceOfAnotherFormatPassesWithoutResults)
{
  start(frame_detector());
  GstBuffer *other = qvtest::make_surface_buffer(&qv_surface_spec_converter, 0, 2, 128, 64, QVBUF_COLOR_FORMAT_BGRx);
  ASSERT_NE(other, nullptr);
  for (guint s = 0; s < 2; ++s)
    qvtest::fill_slot(other, s, 255);
  qvtest::surface_of(other)->numFilled = 2;
  QvBatchMeta *meta = qv_create_batch_meta(2);
  for (guint s = 0; s < 2; ++s)
    qvtest::add_frame(meta, s, 128, 64)->batch_id = s;
  gst_buffer_add_qv_meta(other, meta, nullptr, nullptr, qv_batch_meta_release_func);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run > 0)
      start(frame_detector());
    for (int i = 0; i < 3; ++i) {
      GstBuffer *out = through(gst_buffer_ref(other));
      EXPECT_EQ(out, other);
      for (guint s = 0; s < 2; ++s) {
        EXPECT_FALSE(frame_of(out, s)->bInferDone);
        EXPECT_TRUE(objects_of(frame_of(out, s)).empty());
      }
      gst_buffer_unref(out);
    }
    const std::vector<QvInferReport> reports = rig_.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, GST_MESSAGE_WARNING);
    EXPECT_EQ(reports[0].domain, GST_STREAM_ERROR);
    EXPECT_EQ(reports[0].code, GST_STREAM_ERROR_FORMAT);
    EXPECT_EQ(reports[0].text, "Input surface format is not supported for inference");

    GstBuffer *out = through(painted(1, 128, 64, {{0, 32, 16, 32, 16, 255, 255, 255}}));
    expect_box(detections(frame_of(out, 0)), {32, 16, 32, 16});
    gst_buffer_unref(out);
    EXPECT_TRUE(rig_.reports().empty());
  }
  gst_buffer_unref(other);
}

TEST_F(InferStage, SlotsOfAnotherSizeReconfigure)
{
  start(frame_detector(R"(, "symmetric-padding": true)"));
  const struct {
    guint w, h;
    Paint paint;
  } cases[] = {{128, 64, {0, 32, 16, 32, 16, 255, 255, 255}},
               {64, 32, {0, 8, 8, 16, 8, 255, 255, 255}},
               {200, 60, {0, 100, 20, 50, 20, 255, 255, 255}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    GstBuffer *out = through(painted(1, c.w, c.h, {c.paint}));
    expect_box(detections(frame_of(out, 0)),
               {float(c.paint.x), float(c.paint.y), float(c.paint.w), float(c.paint.h)});
    gst_buffer_unref(out);
  }
}

TEST_F(InferStage, ObjectHistoriesCacheClassifications)
{
  TempConfig labels("white;red;green;blue\nbright;dark\n");
  const struct {
    const char *what;
    const char *extra;
    const char *second; /* the label of the second buffer */
  } cases[] = {
      {"within the default interval the cache is attached", "", "red"},
      {"past the interval it is classified again", R"(, "secondary-reinfer-interval": 1)", "green"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start(object_classifier(labels.path(), c.extra));
    /* A red box, then the same box turned green two frames later. */
    GstBuffer *first = painted(1, 64, 64, {{0, 10, 10, 20, 20, 255, 0, 0}}, 0);
    add_box(first, 0, 10, 10, 20, 20, 7);
    GstBuffer *out = through(first);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), "red");
    gst_buffer_unref(out);

    GstBuffer *second = painted(1, 64, 64, {{0, 10, 10, 20, 20, 0, 255, 0}}, 2);
    add_box(second, 0, 10, 10, 20, 20, 7);
    out = through(second);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), c.second);
    gst_buffer_unref(out);

    /* Grown by more than a fifth: classified again. */
    GstBuffer *third = painted(1, 64, 64, {{0, 10, 10, 24, 24, 0, 255, 0}}, 3);
    add_box(third, 0, 10, 10, 24, 24, 7);
    out = through(third);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), "green");
    gst_buffer_unref(out);

    /* Untracked objects are classified every time. */
    GstBuffer *fourth = painted(1, 64, 64, {{0, 10, 10, 24, 24, 0, 0, 255}}, 4);
    add_box(fourth, 0, 10, 10, 24, 24, G_MAXUINT64);
    out = through(fourth);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), "blue");
    gst_buffer_unref(out);
  }
}

TEST_F(InferStage, ObjectFiltersSkipObjects)
{
  TempConfig labels("white;red;green;blue\n");
  start(object_classifier(labels.path(), R"(, "input-object-min-width": 12, "operate-on-class-ids": [1])"));
  GstBuffer *buf = painted(1, 64, 64, {{0, 0, 0, 64, 64, 255, 0, 0}});
  QvObjectMeta *narrow = add_box(buf, 0, 2, 2, 8, 20, G_MAXUINT64);
  narrow->class_id = 0;
  /* Operate-on-class-ids [1]: the flag of class 0 is on, class 1 has none. */
  QvObjectMeta *wrong_class = add_box(buf, 0, 2, 2, 20, 20, G_MAXUINT64);
  wrong_class->class_id = 1;
  QvObjectMeta *taken = add_box(buf, 0, 30, 30, 20, 20, G_MAXUINT64);
  taken->class_id = 0;
  QvObjectMeta *outside = add_box(buf, 0, 80, 80, 20, 20, G_MAXUINT64);
  outside->class_id = 0;
  GstBuffer *out = through(buf);
  EXPECT_EQ(first_label(narrow), "");
  EXPECT_EQ(first_label(wrong_class), "");
  EXPECT_EQ(first_label(taken), "red");
  EXPECT_EQ(first_label(outside), "") << "a box outside its frame is skipped";
  gst_buffer_unref(out);
}

TEST_F(InferStage, DetectorOnObjectsNeverTakesItsOwnResults)
{
  /* A detector of 32 x 32 crops, one object a batch: while the objects of a
   * frame are cut, results of the earlier ones arrive on the same frame. */
  start(R"({"property": {"num-detected-classes": 4, "batch-size": 1, "model-engine-file": ")" KESA_GRID_DETECTOR
        R"(", "infer-dims": [3, 32, 32], "net-scale-factor": 0.00392157, "process-mode": 2,
        "maintain-aspect-ratio": false})" + std::string(kCoverage) + "}");
  for (int run = 0; run < 5; ++run) {
    std::vector<Paint> paints;
    const guint n = 12;
    for (guint i = 0; i < n; ++i)
      paints.push_back({0, 8 + 40 * (i % 6), 8 + 40 * (i / 6), 16, 16, 255, 255, 255});
    GstBuffer *buf = painted(1, 256, 96, paints);
    std::vector<QvObjectMeta *> parents;
    for (guint i = 0; i < n; ++i)
      parents.push_back(add_box(buf, 0, 40.0f * (i % 6), 40.0f * (i / 6), 32, 32, 100 + i));
    GstBuffer *out = through(buf);
    guint children = 0;
    for (QvObjectMeta *o : objects_of(frame_of(out, 0))) {
      if (!o->parent)
        continue;
      ++children;
      EXPECT_EQ(o->parent->parent, nullptr) << "a detection was taken as an input";
      /* The white box, in frame coordinates. */
      const QvObjectMeta *p = o->parent;
      EXPECT_NEAR(o->rect_params.left, p->rect_params.left + 8, 2.0f);
      EXPECT_NEAR(o->rect_params.width, 16, 2.0f);
    }
    EXPECT_EQ(children, n);
    gst_buffer_unref(out);
  }
}

} // namespace
