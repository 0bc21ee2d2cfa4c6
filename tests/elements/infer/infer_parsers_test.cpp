/* Output parsing: layer views, the grid detector, clustering and the softmax
 * classifier, on small host layers sized exactly (the sanitizer build sees
 * every read past them). */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <tvm/runtime/module.h>

#include "infer_parsers.h"
#include "infer_test_layers.h"

namespace {

using Objects = std::vector<QvInferObjectDetectionInfo>;

// Sets one pre-cluster threshold entry whatever the class count; the tests pass 2 or 4 classes
// with this single entry and expect it to be accepted, while an empty threshold list is refused at
// the end of MalformedLayersAreRefusedBeforeAnyRead.
QvInferParseDetectionParams detection_params(unsigned classes, float threshold)
{
  QvInferParseDetectionParams p;
  p.numClassesConfigured = classes;
  p.perClassPreclusterThreshold = {threshold};
  p.perClassPostclusterThreshold = {0.0f};
  return p;
}

// Builds a detection in the aggregate's field order: class, left, top, width, height, confidence.
QvInferObjectDetectionInfo box(unsigned cls, float left, float top, float w, float h, float conf)
{
  return QvInferObjectDetectionInfo{cls, left, top, w, h, conf};
}

// Layer a is 4 units of 2 x 3 floats, 6 floats or 24 bytes per unit; layer b is 4 units of 1 x 5 x
// 6, 30 floats or 120 bytes, which is what unit_bytes lists.
TEST(UnitLayers, SlicesPerUnitAndDropsTheSegmentationChannel)
{
  TestLayer a({4, 2, 3}), b({4, 1, 5, 6});
  std::vector<QvInferLayerInfo> layers = {a.info, b.info};
  void *blocks[2] = {a.data.data(), b.data.data()};
  const std::vector<guint> unit_bytes = {24, 120};

  // Unit 3 starts 3 units in: 3 * 6 = 18 floats into a and 3 * 30 = 90 into b; with the last
  // argument false the leading dimension is kept but set to 1, so b still has 4 dims.
  auto view = gst_qvinfer_unit_layers(layers, blocks, unit_bytes, 3, false);
  EXPECT_EQ(view[0].buffer, a.data.data() + 3 * 6);
  EXPECT_EQ(view[1].buffer, b.data.data() + 3 * 30);
  EXPECT_EQ(view[0].inferDims.d[0], 1u);
  EXPECT_EQ(view[1].inferDims.numDims, 4u);

  // With the last argument true the leading dimension is removed instead: b's {4, 1, 5, 6} reads
  // as {1, 5, 6} with 30 elements, and a's three dims become two, the last still 3.
  view = gst_qvinfer_unit_layers(layers, blocks, unit_bytes, 1, true);
  EXPECT_EQ(view[1].inferDims.numDims, 3u);
  EXPECT_EQ(view[1].inferDims.d[0], 1u);
  EXPECT_EQ(view[1].inferDims.d[1], 5u);
  EXPECT_EQ(view[1].inferDims.d[2], 6u);
  EXPECT_EQ(view[1].inferDims.numElements, 30u);
  EXPECT_EQ(view[0].inferDims.numDims, 2u);
  EXPECT_EQ(view[0].inferDims.d[1], 3u);

  // Both views pass because their element counts times 4 bytes, 6 * 4 = 24 and 30 * 4 = 120, match
  // the unit byte counts.
  EXPECT_TRUE(gst_qvinfer_layer_holds_floats(view[0], unit_bytes[0]));
  EXPECT_TRUE(gst_qvinfer_layer_holds_floats(view[1], unit_bytes[1]));
  // A float16 layer of 6 elements holds 12 bytes per unit, not 24; a
  // float64 one 48; an int32 layer is no floats.
  EXPECT_FALSE(gst_qvinfer_layer_holds_floats(view[0], 12));
  EXPECT_FALSE(gst_qvinfer_layer_holds_floats(view[0], 48));
  // A copy, so only the data type differs from a view that passed.
  QvInferLayerInfo ints = view[0];
  ints.dataType = INT32;
  EXPECT_FALSE(gst_qvinfer_layer_holds_floats(ints, 24));
}

// One class, a 2 x 2 grid on a 32 x 32 network; the single class-0 detection in cell (0, 0) spans
// x 4..20 and y 6..22, so every accepted case must yield left 4, top 6, width and height 16.
TEST(GridParser, ChoosesLayersByNameElseByPosition)
{
  GridLayers g(1, 2, 2, 32, 32);
  g.detect(0, 0, 0, 4, 6, 20, 22, 1.0f);
  QvInferNetworkInfo net{32, 32, 3};
  const auto params = detection_params(1, 0.5f);

  struct Case {
    const char *what;
    std::vector<QvInferLayerInfo> layers;
    bool ok;
  };
  QvInferLayerInfo named_box = g.box.info, named_cov = g.cov.info, only_box = g.box.info;
  // Layers the parser cannot read come without data.
  QvInferLayerInfo no_data = g.box.info, named_no_data = g.cov.info;
  no_data.buffer = nullptr;
  named_no_data.buffer = nullptr;
  named_no_data.layerName = "cov_class";
  // These two names are picked out wherever they stand; "bbox" alone is not, so a list with it
  // falls back to positions, box layer first and coverage second.
  named_box.layerName = "output_bbox/BiasAdd";
  named_cov.layerName = "output_cov/Sigmoid";
  only_box.layerName = "bbox";
  // Failing lists have a single usable layer or put coverage where the box layer is expected;
  // layers without data are passed over in both the named and the positional search, so "two
  // unnamed, one without data" is left with one layer.
  const Case cases[] = {
      {"named, reversed", {named_cov, named_box}, true},
      {"named, among others", {g.spare.info, named_cov, g.spare.info, named_box}, true},
      {"unnamed: 0 boxes, 1 coverage", {g.box.info, g.cov.info}, true},
      {"one name missing: positions", {only_box, g.cov.info}, true},
      {"single unnamed layer", {g.cov.info}, false},
      {"unnamed, wrong order", {g.cov.info, g.box.info}, false},
      {"unnamed, a layer without data first", {no_data, g.box.info, g.cov.info}, true},
      {"named, a later name without data", {named_cov, named_box, named_no_data}, true},
      {"two unnamed, one without data", {no_data, g.cov.info}, false},
  };
  for (const Case &c : cases) {
    Objects objects;
    const bool ok = parseBoundingBox(c.layers, net, params, objects);
    if (!c.ok) {
      // In the wrong order the coverage layer is too small for a box layer.
      EXPECT_FALSE(ok) << c.what;
      EXPECT_TRUE(objects.empty()) << c.what;
      continue;
    }
    EXPECT_TRUE(ok) << c.what;
    // Exactly one object however the layers were found, so name search and position search must
    // settle on the same pair.
    ASSERT_EQ(objects.size(), 1u) << c.what;
    EXPECT_NEAR(objects[0].left, 4.0f, 1e-3f);
    EXPECT_NEAR(objects[0].top, 6.0f, 1e-3f);
    EXPECT_NEAR(objects[0].width, 16.0f, 1e-3f);
    EXPECT_NEAR(objects[0].height, 16.0f, 1e-3f);
  }
}

// The threshold is inclusive: 0.5 passes and 0.49 does not. Coordinates clamp to width - 1 = 31, a
// box whose x2 lies left of its x1 is dropped, and class 2 is skipped because only 2 classes are
// configured although the layers carry 3.
TEST(GridParser, ThresholdClampAndClassLimit)
{
  // Network 32 x 32, cells of 16: 2 x 2 cells, 3 classes in the layers.
  GridLayers g(3, 2, 2, 32, 32);
  g.detect(0, 0, 0, 2, 2, 10, 10, 0.5f);    // exactly at the threshold: kept
  g.detect(0, 1, 0, 18, 2, 30, 10, 0.49f);  // below: dropped
  g.detect(1, 0, 1, 40, 20, 50, 30, 0.9f);  // x1 beyond the network: clamped to 31
  g.detect(1, 1, 1, 25, 20, 20, 30, 0.9f);  // x2 left of x1: dropped
  g.detect(2, 0, 0, 0, 0, 8, 8, 0.9f);      // class 2: beyond the configured 2
  Objects objects;
  ASSERT_TRUE(parseBoundingBox({g.box.info, g.cov.info}, QvInferNetworkInfo{32, 32, 3}, detection_params(2, 0.5f),
                               objects));
  // The checks below expect class 0's box first and class 1's second.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].classId, 0u);
  EXPECT_FLOAT_EQ(objects[0].detectionConfidence, 0.5f);
  EXPECT_NEAR(objects[0].width, 8.0f, 1e-3f);
  EXPECT_EQ(objects[1].classId, 1u);
  EXPECT_FLOAT_EQ(objects[1].left, 31.0f);
  EXPECT_FLOAT_EQ(objects[1].width, 0.0f);  // x2 clamped to 31 as well
  EXPECT_NEAR(objects[1].height, 10.0f, 1e-3f);
}

// Each case spoils one field of a well-formed pair so that the dims disagree with each other or
// with numElements; the parser must return false and leave objects empty rather than read past the
// layer data, which the sanitizer build would report.
TEST(GridParser, MalformedLayersAreRefusedBeforeAnyRead)
{
  const QvInferNetworkInfo net{32, 32, 3};
  const auto params = detection_params(4, 0.1f);
  GridLayers g(2, 2, 2, 32, 32);

  struct Case {
    const char *what;
    std::function<void(QvInferLayerInfo &box, QvInferLayerInfo &cov)> spoil;
  };
  const Case cases[] = {
      {"3 dims", [](QvInferLayerInfo &b, QvInferLayerInfo &) { b.inferDims.numDims = 3; }},
      {"coverage claims 3 classes", [](QvInferLayerInfo &, QvInferLayerInfo &c) { c.inferDims.d[1] = 3; }},
      {"coverage grid wider than its data", [](QvInferLayerInfo &, QvInferLayerInfo &c) { c.inferDims.d[3] = 5; }},
      {"box grid larger than its data", [](QvInferLayerInfo &b, QvInferLayerInfo &) { b.inferDims.d[2] = 9; }},
      {"few elements", [](QvInferLayerInfo &b, QvInferLayerInfo &) { b.inferDims.numElements = 20; }},
  };
  for (const Case &c : cases) {
    QvInferLayerInfo b = g.box.info, cv = g.cov.info;
    c.spoil(b, cv);
    Objects objects;
    EXPECT_FALSE(parseBoundingBox({b, cv}, net, params, objects)) << c.what;
    EXPECT_TRUE(objects.empty()) << c.what;
  }
  // Default-constructed params carry no per-class thresholds at all; with well-formed layers that
  // alone makes the parse fail.
  QvInferParseDetectionParams no_thresholds;
  no_thresholds.numClassesConfigured = 2;
  Objects objects;
  EXPECT_FALSE(parseBoundingBox({g.box.info, g.cov.info}, net, no_thresholds, objects));
}

// nonMaximumSuppression takes (score, index) pairs, given here best first, the boxes and an IoU
// threshold, and returns the kept indexes; a box goes only when its IoU with a kept one exceeds
// the threshold.
TEST(Clustering, SuppressionKeepsTheBestAndEqualOverlaps)
{
  // B overlaps A by 50 / 150: an IoU equal to a threshold of 1/3 keeps both.
  const Objects pair = {box(0, 0, 0, 10, 10, 0.9f), box(0, 5, 0, 10, 10, 0.8f)};
  EXPECT_EQ(nonMaximumSuppression({{0.9f, 0}, {0.8f, 1}}, pair, 1.0f / 3.0f), (std::vector<int>{0, 1}));
  // At 0.3 the IoU of 1/3 is above the threshold, so B is suppressed.
  EXPECT_EQ(nonMaximumSuppression({{0.9f, 0}, {0.8f, 1}}, pair, 0.3f), (std::vector<int>{0}));
  // Only listed candidates are considered: B is absent from the pairs, so it is not returned even
  // though nothing suppresses it.
  EXPECT_EQ(nonMaximumSuppression({{0.9f, 0}}, pair, 0.5f), (std::vector<int>{0}));
  // Zero-area boxes: union 0, IoU 0.
  const Objects points = {box(0, 1, 1, 0, 0, 0.5f), box(0, 1, 1, 0, 0, 0.4f)};
  // Even identical zero-area points both survive a threshold of 0, since an IoU of 0 does not
  // exceed it.
  EXPECT_EQ(nonMaximumSuppression({{0.5f, 0}, {0.4f, 1}}, points, 0.0f), (std::vector<int>{0, 1}));
}

// Class 2 has three overlapping boxes whose IoU with the 0.95 one is 0.68 for (0, 0) and 90 / 110
// = 0.82 for (1, 0); class 0 has two far-apart boxes; classes 1 and 3 one each.
TEST(Clustering, ModesFiltersAndClassOrder)
{
  const Objects parsed = {
      box(0, 0, 0, 10, 10, 0.6f),   box(2, 0, 0, 10, 10, 0.7f), box(2, 1, 1, 10, 10, 0.95f),
      box(1, 50, 50, 5, 5, 0.8f),   box(2, 1, 0, 10, 10, 0.8f), box(0, 40, 40, 10, 10, 0.9f),
      box(3, 20, 20, 10, 10, 0.5f),
  };
  struct Case {
    const char *what;
    guint mode;
    std::vector<int> filter;
    std::vector<unsigned> classes;  // of the kept objects, in result order
    std::vector<float> scores;
  };
  // Mode 2 suppresses overlaps above 0.5 and lists classes from the highest id down, each by
  // falling confidence, so class 2 keeps only 0.95 and class 0 keeps both; mode 4 keeps every
  // object in input order; modes 1 and 3 keep none. Filtered classes are removed, and 7, with no
  // objects, changes nothing.
  const Case cases[] = {
      {"mode 2", 2, {}, {3, 2, 1, 0, 0}, {0.5f, 0.95f, 0.8f, 0.9f, 0.6f}},
      {"mode 2, class 2 filtered", 2, {2, 7}, {3, 1, 0, 0}, {0.5f, 0.8f, 0.9f, 0.6f}},
      {"mode 4", 4, {}, {0, 2, 2, 1, 2, 0, 3}, {0.6f, 0.7f, 0.95f, 0.8f, 0.8f, 0.9f, 0.5f}},
      {"mode 4, filtered", 4, {0, 3}, {2, 2, 1, 2}, {0.7f, 0.95f, 0.8f, 0.8f}},
      {"mode 1", 1, {}, {}, {}},
      {"mode 3", 3, {}, {}, {}},
  };
  for (const Case &c : cases) {
    Objects objects = parsed;
    const std::vector<int> kept = gst_qvinfer_cluster_objects(objects, c.filter, c.mode, 0.5f);
    ASSERT_EQ(kept.size(), c.classes.size()) << c.what;
    for (size_t i = 0; i < kept.size(); i++) {
      EXPECT_EQ(objects[kept[i]].classId, c.classes[i]) << c.what << " #" << i;
      EXPECT_FLOAT_EQ(objects[kept[i]].detectionConfidence, c.scores[i]) << c.what << " #" << i;
    }
  }
}

// Owns what the parser fills in: each label is released with free, so labels must come from
// malloc; null labels are fine, as free(nullptr) does nothing.
struct Attributes {
  std::vector<QvInferAttribute> list;
  ~Attributes()
  {
    for (QvInferAttribute &a : list)
      std::free(a.attributeLabel);
  }
};

// colour's maximum 0.7 occurs twice and the first, index 1, wins; light's 0.5 equals the threshold
// and yields nothing, so a value must exceed it. attributeIndex is the layer's position in the
// list, attributeValue the winning element, and the text collects each label followed by a space.
TEST(SoftmaxClassifier, FirstOfEqualMaximaAboveTheThreshold)
{
  TestLayer colour({1, 3}), light({1, 2}), flat({1, 4}), lying({1, 5});
  colour.set({0.2f, 0.7f, 0.7f});
  light.set({0.5f, 0.5f});  // at the threshold: no attribute
  flat.set({0.1f, 0.2f, 0.3f, 0.9f});
  flat.info.inferDims.numDims = 1;  // fewer than 2 dims: skipped
  lying.info.inferDims.numElements = 4;  // d[1] beyond its elements: skipped
  const std::vector<std::vector<std::string>> labels = {{"white", "red", "green"}, {"bright", "dark"}};

  Attributes attrs;
  std::string text;
  EXPECT_TRUE(parseAttributesFromSoftmaxLayers({colour.info, light.info, flat.info, lying.info}, 0.5f, labels,
                                               attrs.list, text));
  ASSERT_EQ(attrs.list.size(), 1u);
  EXPECT_EQ(attrs.list[0].attributeIndex, 0u);
  EXPECT_EQ(attrs.list[0].attributeValue, 1u);
  EXPECT_FLOAT_EQ(attrs.list[0].attributeConfidence, 0.7f);
  EXPECT_STREQ(attrs.list[0].attributeLabel, "red");
  EXPECT_EQ(text, "red ");

  // Without a label the attribute stays, unlabelled and out of the text.
  Attributes bare;
  std::string bare_text;
  // At 0.3, light's first maximum, index 0, takes its layer's only label; colour, second, has no
  // label list, so its attribute keeps a null label and adds nothing to the text. The return value
  // is not checked here.
  parseAttributesFromSoftmaxLayers({light.info, colour.info}, 0.3f, {{"only"}}, bare.list, bare_text);
  ASSERT_EQ(bare.list.size(), 2u);
  EXPECT_EQ(bare.list[0].attributeValue, 0u);
  EXPECT_STREQ(bare.list[0].attributeLabel, "only");
  EXPECT_EQ(bare.list[1].attributeLabel, nullptr);
  EXPECT_EQ(bare_text, "only ");
}

TEST(FixtureDetector, TheGridParserRecoversItsRegionsExactly)
{
  using namespace tvm::runtime;
  // Two units of 96 x 64: a white rectangle and a red one in the first, a
  // green speck of 3 pixels (too small) and a blue bar at the right edge in the second.
  const int64_t n = 2, h = 64, w = 96, plane = h * w;
  NDArray in = NDArray::Empty({n, 3, h, w}, DLDataType{kDLFloat, 32, 1}, DLDevice{kDLCPU, 0});
  float *px = static_cast<float *>(in->data);
  // Sets channel c of unit u to 1 over the bw x bh rectangle at (x, y), indexing the NCHW tensor
  // as (u * 3 + c) * plane + j * w + i.
  auto fill = [&](int64_t u, int c, int64_t x, int64_t y, int64_t bw, int64_t bh) {
    for (int64_t j = y; j < y + bh; j++)
      for (int64_t i = x; i < x + bw; i++)
        px[(u * 3 + c) * plane + j * w + i] = 1.0f;
  };
  for (int c = 0; c < 3; c++)
    fill(0, c, 10, 5, 21, 13);
  fill(0, 0, 50, 30, 7, 20);
  fill(1, 1, 3, 3, 1, 3);
  fill(1, 2, 80, 40, 16, 8);

  // The detector is a compiled module: its "default" factory builds it on the CPU,
  // set_input_zero_copy binds the filled tensor without a copy, and outputs 0 and 1 are the box
  // and coverage layers, passed on in that order.
  Module m = Module::LoadFromFile(KESA_GRID_DETECTOR).GetFunction("default")(DLDevice{kDLCPU, 0});
  m.GetFunction("set_input_zero_copy")("data", in);
  m.GetFunction("run")();
  NDArray boxes = m.GetFunction("get_output")(0);
  NDArray cov = m.GetFunction("get_output")(1);
  const std::vector<QvInferLayerInfo> layers = {
      TestLayerInfo(boxes.Shape(), boxes->data), TestLayerInfo(cov.Shape(), cov->data)};
  void *blocks[2] = {boxes->data, cov->data};
  const std::vector<guint> unit_bytes = {layers[0].inferDims.numElements * 4, layers[1].inferDims.numElements * 4};

  struct Expected {
    unsigned cls;
    float left, top, width, height, conf;
  };
  // The blue bar reaches x = 96, so its right edge clamps to 95 and its width is 95 - 80 = 15; the
  // 3-pixel speck gives no object.
  const std::vector<std::vector<Expected>> expected = {
      {{0, 10, 5, 21, 13, 1.0f}, {1, 50, 30, 7, 20, 1.0f}},
      {{3, 80, 40, 15, 8, 1.0f}},  // the right edge is clamped to width - 1
  };
  for (guint u = 0; u < n; u++) {
    Objects objects;
    ASSERT_TRUE(parseBoundingBox(gst_qvinfer_unit_layers(layers, blocks, unit_bytes, u, false),
                                 QvInferNetworkInfo{96, 64, 3}, detection_params(4, 0.5f), objects));
    ASSERT_EQ(objects.size(), expected[u].size()) << "unit " << u;
    for (size_t k = 0; k < objects.size(); k++) {
      EXPECT_EQ(objects[k].classId, expected[u][k].cls);
      EXPECT_NEAR(objects[k].left, expected[u][k].left, 1e-3f);
      EXPECT_NEAR(objects[k].top, expected[u][k].top, 1e-3f);
      EXPECT_NEAR(objects[k].width, expected[u][k].width, 1e-3f);
      EXPECT_NEAR(objects[k].height, expected[u][k].height, 1e-3f);
      EXPECT_FLOAT_EQ(objects[k].detectionConfidence, expected[u][k].conf);
    }
  }
}

// Twenty frames of the moving ball; on every frame the box centre must match the centroid of the
// bright pixels to within a pixel.
TEST(FixtureDetector, FindsTheBallOfVideotestsrc)
{
  using namespace tvm::runtime;
  const int64_t w = 320, h = 240, plane = w * h;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch("videotestsrc pattern=ball num-buffers=20 ! "
                                          "video/x-raw,format=RGB,width=320,height=240 ! appsink name=sink sync=false",
                                          &error);
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  Module m = Module::LoadFromFile(KESA_GRID_DETECTOR).GetFunction("default")(DLDevice{kDLCPU, 0});
  NDArray in = NDArray::Empty({1, 3, h, w}, DLDataType{kDLFloat, 32, 1}, DLDevice{kDLCPU, 0});
  m.GetFunction("set_input_zero_copy")("data", in);
  float *px = static_cast<float *>(in->data);
  int frames = 0;
  // pull_sample returns null at end of stream, which ends the loop; by then frames must be 20.
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ);
    // Planar floats in [0, 1], as the element's pre-processing makes them;
    // the ball's centre is where its white pixels average.
    double sx = 0, sy = 0, n = 0;
    for (int64_t y = 0; y < h; y++)
      for (int64_t x = 0; x < w; x++)
        for (int c = 0; c < 3; c++) {
          // Interleaved RGB bytes become planar floats in the zero-copy input, so the next run
          // sees this frame. Only channel 0 counts toward the centroid, once per pixel, with 0.5
          // added for pixel centres.
          const float v = map.data[(y * w + x) * 3 + c] / 255.0f;
          px[c * plane + y * w + x] = v;
          if (c == 0 && v > 0.5f) {
            sx += x + 0.5;
            sy += y + 0.5;
            n++;
          }
        }
    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    gst_sample_unref(sample);
    m.GetFunction("run")();
    NDArray boxes = m.GetFunction("get_output")(0), cov = m.GetFunction("get_output")(1);
    const std::vector<QvInferLayerInfo> layers = {TestLayerInfo(boxes.Shape(), boxes->data),
                                                  TestLayerInfo(cov.Shape(), cov->data)};
    Objects objects;
    ASSERT_TRUE(parseBoundingBox(layers, QvInferNetworkInfo{320, 240, 3}, detection_params(4, 0.5f), objects));
    ASSERT_EQ(objects.size(), 1u) << "frame " << frames;
    EXPECT_EQ(objects[0].classId, 0u);
    EXPECT_NEAR(objects[0].left + objects[0].width / 2, sx / n, 1.0) << "frame " << frames;
    EXPECT_NEAR(objects[0].top + objects[0].height / 2, sy / n, 1.0) << "frame " << frames;
    EXPECT_NEAR(objects[0].width, objects[0].height, 2.0f);
    EXPECT_GT(objects[0].width, 10.0f);
    frames++;
  }
  EXPECT_EQ(frames, 20);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

} // namespace
