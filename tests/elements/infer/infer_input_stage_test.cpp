/* Gst-QvInfer's input stage with the fixture models: whole frames, objects
 * with their histories, and source slots that change size. */
#include <cuda_runtime.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_test_support.h"
#include "gst_vorel_meta.h"
#include "surface_fixture.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

/* A rectangle of one colour in one slot of a batch. */
struct Paint {
  guint slot;
  guint x, y, w, h;
  guint8 r, g, b;
};

/* A batch of planar RGB slots of w x h, black but for the paints, with one
 * frame record per slot (frame_num n, pad_index = slot). */
GstBuffer *painted(guint slots, guint w, guint h, const std::vector<Paint> &paints, gint frame_num = 0)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_converter, 0, slots, w, h, QVBUF_COLOR_FORMAT_RGB);
  for (guint s = 0; s < slots; ++s) {
    std::vector<guint8> planes(3 * static_cast<size_t>(w) * h, 0);
    for (const Paint &p : paints) {
      if (p.slot != s)
        continue;
      for (guint y = p.y; y < p.y + p.h; ++y)
        for (guint x = p.x; x < p.x + p.w; ++x) {
          planes[y * w + x] = p.r;
          planes[w * h + y * w + x] = p.g;
          planes[2 * w * h + y * w + x] = p.b;
        }
    }
    qvtest::write_slot(buf, s, planes);
  }
  qvtest::surface_of(buf)->numFilled = slots;
  QvBatchMeta *batch = qv_create_batch_meta(slots);
  for (guint s = 0; s < slots; ++s) {
    QvFrameMeta *frame = qvtest::add_frame(batch, s, w, h);
    frame->batch_id = s;
    frame->frame_num = frame_num;
  }
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

QvBatchMeta *batch_of(GstBuffer *buf)
{
  return gst_buffer_get_qv_batch_meta(buf);
}

QvFrameMeta *frame_of(GstBuffer *buf, guint i)
{
  return qv_get_nth_frame_meta(batch_of(buf)->frame_meta_list, i);
}

/* A tracked object of the frame over a box. */
QvObjectMeta *add_object(GstBuffer *buf, guint frame, float x, float y, float w, float h, guint64 id)
{
  QvObjectMeta *obj = qvtest::add_object(batch_of(buf), frame_of(buf, frame), 0, x, y, w, h, id);
  obj->rect_params.left = x;
  obj->rect_params.top = y;
  obj->rect_params.width = w;
  obj->rect_params.height = h;
  return obj;
}

std::vector<QvObjectMeta *> objects_of(QvFrameMeta *frame)
{
  std::vector<QvObjectMeta *> out;
  for (GList *l = frame->obj_meta_list; l; l = l->next)
    out.push_back(static_cast<QvObjectMeta *>(l->data));
  return out;
}

/* The label of the first attribute of the object's first classifier
 * record, or "" without one. */
std::string first_label(QvObjectMeta *obj)
{
  if (!obj->classifier_meta_list)
    return "";
  auto *cls = static_cast<QvClassifierMeta *>(obj->classifier_meta_list->data);
  if (!cls->label_info_list)
    return "";
  return static_cast<QvLabelInfo *>(cls->label_info_list->data)->result_label;
}

class InferStage : public ::testing::Test {
protected:
  ~InferStage() override
  {
    if (h_)
      gst_harness_teardown(h_);
  }

  GstHarness *start(const std::string &config_text)
  {
    config_ = std::make_unique<TempConfig>(config_text);
    GstElement *element = gst_element_factory_make("Gst-QvInfer", nullptr);
    g_object_set(element, "config-file-path", config_->path(), nullptr);
    h_ = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h_, gst_event_new_stream_start("qvinfer-stage-test"));
    gst_harness_push_event(h_, gst_event_new_segment(&segment));
    return h_;
  }

  /* Pushes buf and takes it back from downstream. */
  GstBuffer *through(GstBuffer *buf)
  {
    EXPECT_EQ(gst_harness_push(h_, buf), GST_FLOW_OK);
    return gst_harness_pull(h_);
  }

  GstHarness *h_ = nullptr;
  std::unique_ptr<TempConfig> config_;
  PrintCapture quiet_;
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
 * white) goes on unchanged and without results, with a warning; the next
 * batch of a readable format is inferred again. */
TEST_F(InferStage, SurfaceOfAnotherFormatPassesWithoutResults)
{
  start(frame_detector());
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(h_->element, bus);
  GstBuffer *other = qvtest::make_surface_buffer(&qv_surface_spec_converter, 0, 2, 128, 64, QVBUF_COLOR_FORMAT_BGRx);
  ASSERT_NE(other, nullptr);
  for (guint s = 0; s < 2; ++s)
    qvtest::fill_slot(other, s, 255);
  qvtest::surface_of(other)->numFilled = 2;
  QvBatchMeta *meta = qv_create_batch_meta(2);
  for (guint s = 0; s < 2; ++s)
    qvtest::add_frame(meta, s, 128, 64)->batch_id = s;
  gst_buffer_add_qv_meta(other, meta, nullptr, nullptr, qv_batch_meta_release_func);
  GstBuffer *out = through(gst_buffer_ref(other));
  EXPECT_EQ(out, other);
  for (guint s = 0; s < 2; ++s) {
    EXPECT_FALSE(frame_of(out, s)->bInferDone);
    EXPECT_TRUE(objects_of(frame_of(out, s)).empty());
  }
  gst_buffer_unref(out);
  gst_buffer_unref(other);
  GstMessage *warning = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
  ASSERT_NE(warning, nullptr);
  GError *err = nullptr;
  gst_message_parse_warning(warning, &err, nullptr);
  EXPECT_TRUE(g_error_matches(err, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT));
  EXPECT_STREQ(err->message, "Input surface format is not supported for inference");
  g_error_free(err);
  gst_message_unref(warning);
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);

  out = through(painted(1, 128, 64, {{0, 32, 16, 32, 16, 255, 255, 255}}));
  expect_box(detections(frame_of(out, 0)), {32, 16, 32, 16});
  gst_buffer_unref(out);
  gst_element_set_bus(h_->element, nullptr);
  gst_object_unref(bus);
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

/* A classifier of objects (16 x 16 crops, batch 2): the first attribute is
 * the colour of the crop. */
std::string object_classifier(const char *labels, const std::string &extra = "")
{
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")"
         KESA_SOFTMAX_CLASSIFIER R"(", "infer-dims": [3, 16, 16], "net-scale-factor": 0.00392157,
         "process-mode": 2, "network-type": 1, "labelfile-path": ")" +
         std::string(labels) + "\"" + extra + "}}";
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
    add_object(first, 0, 10, 10, 20, 20, 7);
    GstBuffer *out = through(first);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), "red");
    gst_buffer_unref(out);

    GstBuffer *second = painted(1, 64, 64, {{0, 10, 10, 20, 20, 0, 255, 0}}, 2);
    add_object(second, 0, 10, 10, 20, 20, 7);
    out = through(second);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), c.second);
    gst_buffer_unref(out);

    /* Grown by more than a fifth: classified again. */
    GstBuffer *third = painted(1, 64, 64, {{0, 10, 10, 24, 24, 0, 255, 0}}, 3);
    add_object(third, 0, 10, 10, 24, 24, 7);
    out = through(third);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), "green");
    gst_buffer_unref(out);

    /* Untracked objects are classified every time. */
    GstBuffer *fourth = painted(1, 64, 64, {{0, 10, 10, 24, 24, 0, 0, 255}}, 4);
    add_object(fourth, 0, 10, 10, 24, 24, G_MAXUINT64);
    out = through(fourth);
    EXPECT_EQ(first_label(objects_of(frame_of(out, 0))[0]), "blue");
    gst_buffer_unref(out);
    gst_harness_teardown(h_);
    h_ = nullptr;
  }
}

TEST_F(InferStage, ObjectFiltersSkipObjects)
{
  TempConfig labels("white;red;green;blue\n");
  start(object_classifier(labels.path(), R"(, "input-object-min-width": 12, "operate-on-class-ids": [1])"));
  GstBuffer *buf = painted(1, 64, 64, {{0, 0, 0, 64, 64, 255, 0, 0}});
  QvObjectMeta *narrow = add_object(buf, 0, 2, 2, 8, 20, G_MAXUINT64);
  narrow->class_id = 0;
  /* Operate-on-class-ids [1]: the flag of class 0 is on, class 1 has none. */
  QvObjectMeta *wrong_class = add_object(buf, 0, 2, 2, 20, 20, G_MAXUINT64);
  wrong_class->class_id = 1;
  QvObjectMeta *taken = add_object(buf, 0, 30, 30, 20, 20, G_MAXUINT64);
  taken->class_id = 0;
  QvObjectMeta *outside = add_object(buf, 0, 80, 80, 20, 20, G_MAXUINT64);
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
      parents.push_back(add_object(buf, 0, 40.0f * (i % 6), 40.0f * (i / 6), 32, 32, 100 + i));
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

/* Many small buffers with tracked objects through both stages' threads,
 * stopped while a second thread still pushes (for ThreadSanitizer). */
TEST_F(InferStage, StopWhileObjectsAreInFlight)
{
  TempConfig labels("white;red;green;blue\nbright;dark\n");
  for (int batch : {1, 2}) {
    SCOPED_TRACE(batch);
    start(object_classifier(labels.path(), R"(, "batch-size": )" + std::to_string(batch) +
                                               R"(, "secondary-reinfer-interval": 2)"));
    std::thread pusher([this] {
      for (gint n = 0; n < 200; ++n) {
        GstBuffer *buf = painted(2, 32, 32, {{0, 4, 4, 16, 16, 255, 0, 0}, {1, 8, 8, 12, 12, 0, 255, 0}}, n);
        for (guint f = 0; f < 2; ++f)
          for (guint i = 0; i < 3; ++i)
            add_object(buf, f, 2.0f + 3 * i, 2.0f + 2 * i, 14.0f + (n % 5), 14.0f, f * 10 + i);
        if (gst_harness_push(h_, buf) != GST_FLOW_OK)
          return;
      }
    });
    while (gst_harness_buffers_received(h_) < 5)
      g_usleep(1000);
    EXPECT_EQ(gst_element_set_state(h_->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    pusher.join();
    gst_harness_teardown(h_);
    h_ = nullptr;
  }
}

} // namespace
