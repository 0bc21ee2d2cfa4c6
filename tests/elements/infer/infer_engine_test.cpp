/* The inference engine without a pipeline: what start does (the model
 * ready before the first buffer, custom parsers that must exist, a
 * classifier without labels), and where an object unit's class map lands. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_vorel_infer.h"
#include "infer_engine_rig.h"
#include "infer_test_frames.h"
#include "onnx_fixture.h"
#include "print_capture.h"
#include "temp_config.h"

namespace {

using qvtest::add_box;
using qvtest::painted;
using qvtest::PrintCapture;
using qvtest::TempConfig;

/* The fixture detector of 64 x 32 on whole frames, batch 2. */
std::string tvm_detector(const std::string &extra = "")
{
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")" KESA_GRID_DETECTOR
         R"(", "infer-dims": [3, 32, 64], "net-scale-factor": 0.00392157)" +
         extra + "}}";
}

/* The fixture softmax classifier of 16 x 16 crops. */
std::string tvm_classifier(const std::string &extra)
{
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")" KESA_SOFTMAX_CLASSIFIER
         R"(", "infer-dims": [3, 16, 16], "net-scale-factor": 0.00392157, "network-type": 1)" +
         extra + "}}";
}

// For each back-end, start alone must leave a back-end, an active output pool and a filled layer
// table, with no reports posted, before any buffer has passed.
TEST(InferEngine, TheModelIsReadyBeforeTheFirstBuffer)
{
  // Each case gives the layer count start must record and whether the output buffers must live on
  // the device.
  const struct {
    const char *what;
    std::string config;
    guint layers;
    bool on_device;
  } cases[] = {
      {"TVM runtime", tvm_detector(), 2, false},
      {"TensorRT interface",
       R"({"property": {"num-detected-classes": 1, "batch-size": 2, "model-engine-file": ")" +
           onnx_fixture_path("detector.onnx") +
           R"(", "infer-dims": [3, 180, 320], "output-blob-names": "output_cov,output_bbox"}})",
       2, true},
  };
  // Each case gets a fresh rig, so no state from the previous back-end carries over.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    qvtest::EngineRig rig;
    const QvInferStatus status = rig.start(c.config);
    // The status text and reason are streamed so that a failed start shows why it failed.
    ASSERT_TRUE(status.ok()) << status.text << ": " << status.reason;
    const QvInferState &state = rig.engine().state();
    EXPECT_NE(state.backend, nullptr);
    ASSERT_NE(state.pOutputBufferPool, nullptr);
    // The pool is already active here, although no buffer has gone through the engine yet.
    EXPECT_TRUE(gst_buffer_pool_is_active(state.pOutputBufferPool));
    EXPECT_EQ(state.num_output_layers, c.layers);
    // The layer count and the length of the layer table must agree.
    EXPECT_EQ(state.outputLayersInfo.size(), c.layers);
    EXPECT_EQ(state.ouput_buffer_is_device, c.on_device);
    // A start that succeeds posts no warnings or errors.
    EXPECT_TRUE(rig.reports().empty());
  }
}

// A named parser the library lacks, a library that cannot be found, and no library at all each
// fail the start with their own text and leave no parameters or library handle behind.
TEST(InferEngine, AParserTheLibraryLacksRefusesTheStart)
{
  const std::string lib = VOREL_CUSTOM_PARSERS;
  const struct {
    const char *what;
    std::string config;
    std::string text;
  } cases[] = {
      {"detector", tvm_detector(R"(, "custom-lib-path": ")" + lib + R"(", "parse-bbox-func-name": "parse_boxes")"),
       "Custom parser function \"parse_boxes\" not found in \"" + lib + "\""},
      {"classifier",
       tvm_classifier(R"(, "custom-lib-path": ")" + lib + R"(", "parse-classifier-func-name": "parse_classes")"),
       "Custom parser function \"parse_classes\" not found in \"" + lib + "\""},
      {"no such library",
       tvm_detector(R"(, "custom-lib-path": "/nonexistent/libparsers.so", "parse-bbox-func-name": "parse_fixed_box")"),
       "Custom parser function \"parse_fixed_box\" not found in \"/nonexistent/libparsers.so\""},
      {"no library", tvm_detector(R"(, "parse-bbox-func-name": "parse_fixed_box")"),
       "Custom parser function \"parse_fixed_box\" not found (custom-lib-path is not set)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    qvtest::EngineRig rig;
    const QvInferStatus status = rig.start(c.config);
    // The text is compared exactly; the reason is only required to be non-empty.
    EXPECT_EQ(status.text, c.text);
    EXPECT_FALSE(status.reason.empty());
    // A failed start keeps neither the parse parameters nor the library handle.
    EXPECT_EQ(rig.engine().state().infer_params, nullptr);
    EXPECT_EQ(rig.engine().state().lib_handle, nullptr);
  }
  /* The functions the library has are taken. */
  PrintCapture quiet;
  // The same library with a function it does have: start succeeds and the function pointer is set.
  qvtest::EngineRig rig;
  const QvInferStatus status =
      rig.start(tvm_detector(R"(, "custom-lib-path": ")" + lib + R"(", "parse-bbox-func-name": "parse_fixed_box")"));
  EXPECT_TRUE(status.ok()) << status.text;
  EXPECT_NE(rig.engine().state().inferParseCustomFunc, nullptr);
}

// Across two buffers, a classifier without usable labels posts exactly one warning, while a labels
// file or a custom classifier parser posts none.
TEST(InferEngine, AClassifierWithoutLabelsIsReportedOnce)
{
  // Four labels separated by ';' serve as the labels file of the labelled case.
  TempConfig labels("white;red;green;blue\n");
  // An empty file opens but holds no labels, so its debug text differs from that of a file that
  // cannot be opened.
  TempConfig empty("");
  const std::string lib = VOREL_CUSTOM_PARSERS;
  const char *unlabelled = "The classifier has no labels: no results are attached";
  const struct {
    const char *what;
    std::string extra;
    // The cases without a warning carry an empty debug string that is never compared.
    const char *warning; /* nullptr: none */
    std::string debug;
  } cases[] = {
      {"no labels file", "", unlabelled, "labelfile-path is not set"},
      {"a labels file without labels", R"(, "labelfile-path": ")" + std::string(empty.path()) + "\"", unlabelled,
       std::string("no labels in ") + empty.path()},
      {"a labels file that cannot be opened", R"(, "labelfile-path": "/nonexistent/labels.txt")",
       "Could not open labels file:/nonexistent/labels.txt",
       "cannot open /nonexistent/labels.txt: No such file or directory; without labels the classifier attaches no "
       "results"},
      {"a labels file", R"(, "labelfile-path": ")" + std::string(labels.path()) + "\"", nullptr, ""},
      {"a custom classifier", R"(, "custom-lib-path": ")" + lib + R"(", "parse-classifier-func-name": "parse_fixed_class")",
       nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    qvtest::EngineRig rig;
    // A missing or empty labels file does not fail the start; it is only reported.
    ASSERT_TRUE(rig.start(tvm_classifier(c.extra)).ok());
    // Two buffers pass, so a warning posted for each buffer would give two reports and fail the
    // size check below.
    for (int i = 0; i < 2; ++i)
      gst_buffer_unref(rig.through(painted(1, 32, 16, {{0, 0, 0, 32, 16, 255, 0, 0}})));
    const std::vector<QvInferReport> reports = rig.reports();
    // One report where a warning is expected and none otherwise.
    ASSERT_EQ(reports.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(reports[0].type, GST_MESSAGE_WARNING);
      EXPECT_EQ(reports[0].text, c.warning);
      EXPECT_EQ(reports[0].debug, c.debug);
    }
  }
}

/* A secondary segmenter: each object's class map lies at the object, in
 * frame coordinates, and nowhere else. */
TEST(InferEngine, AnObjectsClassMapLiesAtTheObject)
{
  // The class map is checked against the full frame, so its size must be this one, not the 16 x 16
  // network input.
  constexpr guint kW = 400, kH = 240;
  const struct {
    const char *what;
    // x, y, w and h are the object box as given to add_box; left to bottom is that box clipped to
    // the frame, with right and bottom exclusive. For example, -10, 20, 40, 40 clips to left 0,
    // right 30, top 20, bottom 60.
    float x, y, w, h;
    /* The box within the frame. */
    guint left, top, right, bottom;
  } cases[] = {
      {"inside the frame", 301, 161, 39, 39, 301, 161, 340, 200},
      {"a wide box", 100, 50, 60, 20, 100, 50, 160, 70},
      {"reaching out of the frame", -10, 20, 40, 40, 0, 20, 30, 60},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    qvtest::EngineRig rig;
    // According to the test's heading this is a secondary segmenter with a batch of 1.
    ASSERT_TRUE(rig.start(R"({"property": {"num-detected-classes": 4, "batch-size": 1, "model-engine-file": ")"
                          KESA_SEGMENTER R"(", "infer-dims": [3, 16, 16], "net-scale-factor": 0.00392157,
                          "network-type": 2, "process-mode": 2}})")
                    .ok());
    // Only the clipped box is painted red, so class 3 is expected inside it and nowhere else.
    GstBuffer *in = painted(1, kW, kH, {{0, c.left, c.top, c.right - c.left, c.bottom - c.top, 255, 0, 0}});
    QvObjectMeta *obj = add_box(in, 0, c.x, c.y, c.w, c.h, 7);
    GstBuffer *out = rig.through(in);
    // The buffer passes in place: the engine returns the same buffer it was given.
    ASSERT_EQ(out, in);
    QvUserMeta *user = nullptr;
    // The segmentation entry is searched for among the object's user metadata; if there were
    // several, the last one would win.
    for (GList *l = obj->obj_user_meta_list; l; l = l->next)
      if (static_cast<QvUserMeta *>(l->data)->base_meta.meta_type == QVINFER_SEGMENTATION_META)
        user = static_cast<QvUserMeta *>(l->data);
    ASSERT_NE(user, nullptr);
    const auto *seg = static_cast<const QvInferSegmentationMeta *>(user->user_meta_data);
    // The map spans the whole frame rather than the object or the network input.
    ASSERT_EQ(seg->width, kW);
    ASSERT_EQ(seg->height, kH);
    /* Red is network class 2, stored as 3. */
    guint outside = 0, red = 0, other = 0;
    for (guint y = 0; y < kH; ++y)
      for (guint x = 0; x < kW; ++x) {
        // The map is row-major: pixel (x, y) is at y * kW + x.
        const gint v = seg->class_map[y * kW + x];
        // Right and bottom are exclusive, matching the clipped box in the cases.
        const bool in_box = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        if (!in_box)
          outside += v != 0;
        else if (v == 3)
          ++red;
        else
          ++other;
      }
    EXPECT_EQ(outside, 0u);
    // Every pixel of the box must be red: for the wide box that is 60 * 20 = 1200 pixels.
    EXPECT_EQ(red, (c.right - c.left) * (c.bottom - c.top));
    EXPECT_EQ(other, 0u);
    // out and in are the same buffer, so one unref releases it.
    gst_buffer_unref(out);
  }
}

} // namespace
