/* The example custom parser (examples/boxes_scores_parser.cpp): called
 * directly on boxes/scores layers as the element hands them over, and loaded
 * by Gst-QvInfer through "custom-lib-path" in a pipeline, where it must find
 * the ball of videotestsrc where the built-in grid parser finds it. */
#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gst_vorel_meta.h"
#include "infer_test_layers.h"
#include "onnx_fixture.h"
#include "pipeline_fixture.h"
#include "print_capture.h"
#include "temp_config.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

// A quiet NaN, placed in boxes and scores that the parser must drop.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Loads the example parser library afresh for each test and looks up `parse_boxes_scores` in it. A
// failed ASSERT in SetUp ends the test before its body runs, and TearDown closes only a handle
// that was opened.
class ExampleParser : public ::testing::Test {
protected:
  void SetUp() override
  {
    handle_ = dlopen(EXAMPLE_PARSER, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    parse_ = reinterpret_cast<QvInferParseCustomFunc>(dlsym(handle_, "parse_boxes_scores"));
    ASSERT_NE(parse_, nullptr);
  }
  void TearDown() override
  {
    if (handle_)
      dlclose(handle_);
  }

  /* Parses candidates (x1, y1, x2, y2) with `classes` scores each on a
   * 320 x 180 network; the layers are listed as `order` gives them. */
  bool parse(const std::vector<std::vector<float>> &boxes, const std::vector<std::vector<float>> &scores,
             unsigned classes, std::vector<float> thresholds, std::vector<QvInferObjectDetectionInfo> &out,
             bool scores_first = false, bool named = true)
  {
    // With k candidates, the box layer is 1 x k x 4 and the score layer 1 x k x classes, both
    // filled row by row. Candidate i's scores are therefore s[i * classes] to s[i * classes +
    // classes - 1].
    const unsigned k = static_cast<unsigned>(boxes.size());
    TestLayer box({1, k, 4}), score({1, k, classes});
    std::vector<float> b, s;
    for (const auto &v : boxes)
      b.insert(b.end(), v.begin(), v.end());
    for (const auto &v : scores)
      s.insert(s.end(), v.begin(), v.end());
    box.set(b);
    score.set(s);
    // With `named` false, the parser has to tell the two layers apart without these names; the
    // clamping test runs that way.
    if (named) {
      box.info.layerName = "boxes";
      score.info.layerName = "scores";
    }
    // Only the order of the two layers in the list changes; the data stay the same.
    std::vector<QvInferLayerInfo> layers =
        scores_first ? std::vector<QvInferLayerInfo>{score.info, box.info} : std::vector{box.info, score.info};
    QvInferParseDetectionParams params;
    params.numClassesConfigured = classes;
    params.perClassPreclusterThreshold = std::move(thresholds);
    // The network is 320 wide, 180 high and has 3 channels; these are the sizes boxes are clamped
    // to.
    return parse_(layers, QvInferNetworkInfo{320, 180, 3}, params, out);
  }

  void *handle_ = nullptr;
  QvInferParseCustomFunc parse_ = nullptr;
};

TEST_F(ExampleParser, EachCandidateBecomesItsBestClassWhenThatPassesItsThreshold)
{
  /* Thresholds {0.5, 0.7}: class 0 needs 0.5, every later class 0.7. */
  const std::vector<std::vector<float>> boxes = {
      {10, 20, 50, 60}, {100, 20, 140, 60}, {200, 100, 230, 150}, {5, 5, 15, 15}};
  const std::vector<std::vector<float>> scores = {
      {0.6f, 0.2f, 0.1f},  /* class 0 passes */
      {0.2f, 0.65f, 0.1f}, /* class 1 below 0.7 */
      {0.1f, 0.3f, 0.7f},  /* class 2 at its threshold passes */
      {0.4f, 0.3f, 0.2f},  /* class 0 below 0.5 */
  };
  // Both layer orders must give the same detections.
  for (bool scores_first : {false, true}) {
    SCOPED_TRACE(scores_first ? "scores listed first" : "boxes listed first");
    std::vector<QvInferObjectDetectionInfo> out;
    ASSERT_TRUE(parse(boxes, scores, 3, {0.5f, 0.7f}, out, scores_first));
    ASSERT_EQ(out.size(), 2u);
    // Kept detections come out in candidate order. Left and top are x1 and y1; width and height
    // are x2 - x1 and y2 - y1, so candidate 2 gives 230 - 200 = 30 and 150 - 100 = 50.
    EXPECT_EQ(out[0].classId, 0u);
    EXPECT_FLOAT_EQ(out[0].detectionConfidence, 0.6f);
    EXPECT_FLOAT_EQ(out[0].left, 10);
    EXPECT_FLOAT_EQ(out[0].top, 20);
    EXPECT_FLOAT_EQ(out[0].width, 40);
    EXPECT_FLOAT_EQ(out[0].height, 40);
    EXPECT_EQ(out[1].classId, 2u);
    EXPECT_FLOAT_EQ(out[1].width, 30);
    EXPECT_FLOAT_EQ(out[1].height, 50);
  }
}

TEST_F(ExampleParser, ClassesBeyondTheConfiguredOnesAreNotConsidered)
{
  /* Two classes configured, three in the output: the third never wins. */
  TestLayer box({1, 1, 4}), score({1, 1, 3});
  box.set({10, 20, 50, 60});
  score.set({0.1f, 0.6f, 0.9f});
  QvInferParseDetectionParams params;
  params.numClassesConfigured = 2;
  // With only one threshold given, class 1 is held to 0.5 as well. Its 0.6 therefore passes, while
  // the unconfigured third class's 0.9 is ignored.
  params.perClassPreclusterThreshold = {0.5f};
  std::vector<QvInferObjectDetectionInfo> out;
  ASSERT_TRUE(parse_({box.info, score.info}, QvInferNetworkInfo{320, 180, 3}, params, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].classId, 1u);
  EXPECT_FLOAT_EQ(out[0].detectionConfidence, 0.6f);
}

TEST_F(ExampleParser, BoxesAreClampedToTheNetworkAndInvertedOrNaNOnesDropped)
{
  // Candidate 0 runs past every edge and is clamped to 0..319 by 0..179, giving width 319 and
  // height 179. Candidate 1 has x2 < x1, candidate 2 a NaN coordinate and candidate 3 a NaN score;
  // all three are dropped.
  const std::vector<std::vector<float>> boxes = {
      {-10, -5, 400, 200}, {50, 10, 40, 20}, {kNaN, 10, 40, 20}, {10, 10, 20, 20}};
  const std::vector<std::vector<float>> scores = {{0.9f}, {0.9f}, {0.9f}, {kNaN}};
  std::vector<QvInferObjectDetectionInfo> out;
  // Unnamed layers, boxes first, one class with threshold 0.5.
  ASSERT_TRUE(parse(boxes, scores, 1, {0.5f}, out, false, false));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].left, 0);
  EXPECT_FLOAT_EQ(out[0].top, 0);
  EXPECT_FLOAT_EQ(out[0].width, 319);
  EXPECT_FLOAT_EQ(out[0].height, 179);
}

TEST_F(ExampleParser, LayersOfAnotherShapeOrTypeAreRefused)
{
  QvInferParseDetectionParams params;
  params.numClassesConfigured = 1;
  params.perClassPreclusterThreshold = {0.5f};
  const QvInferNetworkInfo net{320, 180, 3};
  // Three boxes with one score each form the valid pair. `odd_scores` has four rows for three
  // boxes, `wide_boxes` has five values per box, and `halves` has the right shape but HALF data.
  TestLayer box({1, 3, 4}), score({1, 3, 1}), odd_scores({1, 4, 1}), wide_boxes({1, 3, 5}), halves({1, 3, 1});
  halves.info.dataType = HALF;
  // Every score clears the threshold, so an empty output can come only from the refusal.
  for (float &v : score.data)
    v = 0.9f;
  const struct {
    const char *what;
    std::vector<QvInferLayerInfo> layers;
  } cases[] = {
      {"one layer", {box.info}},
      {"scores not a whole number per box", {box.info, odd_scores.info}},
      {"boxes of five values", {wide_boxes.info, score.info}},
      {"half-float scores", {box.info, halves.info}},
  };
  for (const auto &c : cases) {
    std::vector<QvInferObjectDetectionInfo> out;
    // A refused call must return false and leave `out` empty.
    EXPECT_FALSE(parse_(c.layers, net, params, out)) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

struct Box {
  float left, top, width, height;
};

/* A detector of the ONNX fixtures on 0..255 pixels. */
std::string detector_config(const std::string &engine, const std::string &extra)
{
  // `extra` is spliced into the property object right after cluster-mode, so it must start with a
  // comma.
  return R"({"property": {"num-detected-classes": 1, "batch-size": 2, "model-engine-file": ")" +
         onnx_fixture_path(engine) + R"(", "labelfile-path": ")" LABELS_BALL R"(", "infer-dims": [3, 180, 320],
      "net-scale-factor": 0.00392156862745098, "cluster-mode": 2)" +
         extra + R"(}, "class-attrs-all": {"pre-cluster-threshold": 0.5, "nms-iou-threshold": 0.2}})";
}

/* The boxes labelled "ball" of each frame of the ball video through a
 * detector of that configuration. */
std::vector<std::vector<Box>> balls_found(const std::string &config_text)
{
  TempConfig config(config_text);
  // Twenty 320 x 240 frames of the moving ball pass through the stream muxer, are converted to RGB
  // and go through Gst-QvInfer with the given configuration.
  const std::string desc =
      "videotestsrc pattern=ball num-buffers=20 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 "
      "! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 "
      "Gst-QvStreamMux name=m width=320 height=240 live-source=false "
      "! Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB "
      "! Gst-QvInfer config-file-path=" +
      std::string(config.path()) + " ! appsink name=out sync=false";
  std::vector<std::vector<Box>> frames;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  EXPECT_EQ(error, nullptr) << error->message;
  // A pipeline that did not parse yields no frames, which the caller's size checks then catch.
  if (!pipeline)
    return frames;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  PrintCapture quiet;
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // `pull_sample` blocks until a sample arrives or the stream ends; the null it returns at the end
  // stops the loop.
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(gst_sample_get_buffer(sample));
    // Each frame of the batch adds one entry, empty if no ball was found; a buffer without batch
    // meta adds none.
    for (QvFrameMetaList *f = batch ? batch->frame_meta_list : nullptr; f; f = f->next) {
      std::vector<Box> boxes;
      for (QvObjectMetaList *o = static_cast<QvFrameMeta *>(f->data)->obj_meta_list; o; o = o->next) {
        const QvObjectMeta *obj = static_cast<QvObjectMeta *>(o->data);
        const QvOSD_RectParams &r = obj->rect_params;
        if (strcmp(obj->obj_label, "ball") == 0)
          boxes.push_back({r.left, r.top, r.width, r.height});
      }
      frames.push_back(boxes);
    }
    gst_sample_unref(sample);
  }
  gst_object_unref(sink);
  qvtest::expect_clean_stop(pipeline);
  return frames;
}

TEST(ExampleParserPipeline, FindsTheBallWhereTheBuiltInGridParserDoes)
{
  // The same video runs once through the grid-output detector with the built-in parser, and once
  // through the boxes/scores model with the example parser.
  const auto grid = balls_found(detector_config("detector.onnx", R"(, "output-blob-names": "output_cov,output_bbox")"));
  const auto example = balls_found(detector_config("boxes_scores_detector.onnx", R"(,
      "output-blob-names": "boxes,scores", "custom-lib-path": ")" EXAMPLE_PARSER R"(",
      "parse-bbox-func-name": "parse_boxes_scores")"));
  ASSERT_EQ(grid.size(), 20u);
  ASSERT_EQ(example.size(), grid.size());
  // Each frame must hold exactly one ball in both runs before the two boxes are compared.
  for (size_t f = 0; f < grid.size(); f++) {
    ASSERT_EQ(grid[f].size(), 1u) << "frame " << f;
    ASSERT_EQ(example[f].size(), 1u) << "frame " << f;
    /* Both models measure the same blob: their boxes agree within a few
     * pixels of the 320 x 240 frame. */
    const Box &a = grid[f][0], &b = example[f][0];
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_NEAR(a.left, b.left, 3.0f);
    EXPECT_NEAR(a.top, b.top, 3.0f);
    EXPECT_NEAR(a.width, b.width, 3.0f);
    EXPECT_NEAR(a.height, b.height, 3.0f);
  }
}

} // namespace
