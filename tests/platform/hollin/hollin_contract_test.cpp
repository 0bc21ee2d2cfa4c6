/* The runtime interface as the inference element uses it, on the committed
 * ONNX fixtures: bindings, dimensions, execution into device blocks and the
 * conversion of every output type, checked against OpenCV run directly. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "hollin_loaded.h"
#include "onnx_fixture.h"
#include "tensor_convert.h"

namespace {

using nvinfer1::DataType;

/* What OpenCV gives for the same input, run directly. */
std::vector<cv::Mat> direct_forward(const char *file, const nvinfer1::Dims32 &dims, const float *input,
                                    const std::vector<std::string> &names)
{
  // The fixture is read into memory and parsed from that buffer, so this reference run uses the
  // same bytes the runtime was given.
  const std::vector<uint8_t> bytes = onnx_fixture_bytes(file);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  // The Mat wraps the caller's input buffer without copying it, so OpenCV sees exactly the values
  // written into binding 0. The const_cast is only there because this Mat constructor takes a
  // non-const pointer.
  cv::Mat in(dims.nbDims, dims.d, CV_32F, const_cast<float *>(input));
  net.setInput(in);
  std::vector<cv::Mat> outs;
  net.forward(outs, names);
  return outs;
}

// Only the exact version 901 is accepted, so 900 and 902 both fail, and so does a missing logger.
TEST(HollinRuntime, CreationNeedsVersion901AndALogger)
{
  RecordingLogger logger;
  EXPECT_EQ(createInferRuntime_INTERNAL(&logger, 900), nullptr);
  EXPECT_EQ(createInferRuntime_INTERNAL(&logger, 902), nullptr);
  EXPECT_EQ(createInferRuntime_INTERNAL(nullptr, 901), nullptr);
  RuntimePtr runtime = make_runtime(logger);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->deserializeCudaEngine(nullptr, 10), nullptr);
  // One error in all means the refused creations logged nothing to this logger and only the null
  // model blob did.
  EXPECT_EQ(logger.error_count(), 1u);
}

// Input takes index 0 and outputs follow in the order the graph lists them. The swapped fixture
// lists bbox before cov, so indices 1 and 2 change places.
TEST(HollinRuntime, DetectorBindingsInGraphOrder)
{
  RecordingLogger logger;
  RuntimePtr runtime = make_runtime(logger);
  struct {
    const char *file;
    int cov, bbox;
  } cases[] = {{"detector.onnx", 1, 2}, {"detector_swapped.onnx", 2, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    EnginePtr engine = deserialize(*runtime, onnx_fixture_bytes(c.file));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->getNbBindings(), 3);
    EXPECT_EQ(engine->getBindingIndex("input"), 0);
    EXPECT_EQ(engine->getBindingIndex("output_cov"), c.cov);
    EXPECT_EQ(engine->getBindingIndex("output_bbox"), c.bbox);
    EXPECT_STREQ(engine->getBindingName(c.cov), "output_cov");
    EXPECT_TRUE(engine->bindingIsInput(0));
    EXPECT_FALSE(engine->bindingIsInput(1));
    // Index 3 is past the last binding and answers false rather than failing.
    EXPECT_FALSE(engine->bindingIsInput(3));
    // Lookup is by exact name: null, empty, a prefix and a trailing space all give -1.
    for (const char *bad : {static_cast<const char *>(nullptr), "", "output", "output_cov "})
      EXPECT_EQ(engine->getBindingIndex(bad), -1) << (bad ? bad : "NULL");
    // Out-of-range queries answer kUNKNOWN and nullptr. The error count checked at the end shows
    // they log nothing.
    for (int i : {-1, 3, 1000}) {
      EXPECT_EQ(engine->getBindingDataType(i), DataType::kUNKNOWN) << i;
      EXPECT_EQ(engine->getBindingName(i), nullptr) << i;
    }
    for (int i : {0, 1, 2})
      EXPECT_EQ(engine->getBindingDataType(i), DataType::kFLOAT) << i;
  }
  EXPECT_EQ(logger.error_count(), 0u);
}

TEST(HollinRuntime, DimensionsFollowTheBatch)
{
  RecordingLogger logger;
  RuntimePtr runtime = make_runtime(logger);
  EnginePtr engine = deserialize(*runtime, onnx_fixture_bytes("detector.onnx"));
  ASSERT_TRUE(engine);
  ContextPtr context(engine->createExecutionContext());
  ASSERT_TRUE(context);
  // Before any dimensions are set, the batch reads -1. Out-of-range indices give a rank-1 {-1}
  // instead of failing.
  EXPECT_EQ(as_vector(context->getBindingDimensions(0)), (std::vector<int32_t>{-1, 3, 180, 320}));
  EXPECT_EQ(as_vector(context->getBindingDimensions(1)), (std::vector<int32_t>{-1, 1, 45, 80}));
  EXPECT_EQ(as_vector(context->getBindingDimensions(-1)), (std::vector<int32_t>{-1}));
  EXPECT_EQ(as_vector(context->getBindingDimensions(3)), (std::vector<int32_t>{-1}));
  // Setting the batch twice shows it can be changed again. Output shapes follow it; here a 180x320
  // input gives 45x80 outputs.
  for (int b : {2, 4}) {
    ASSERT_TRUE(context->setBindingDimensions(0, dims({b, 3, 180, 320})));
    EXPECT_EQ(as_vector(context->getBindingDimensions(0)), (std::vector<int32_t>{b, 3, 180, 320}));
    EXPECT_EQ(as_vector(context->getBindingDimensions(1)), (std::vector<int32_t>{b, 1, 45, 80}));
    EXPECT_EQ(as_vector(context->getBindingDimensions(2)), (std::vector<int32_t>{b, 4, 45, 80}));
  }
  EXPECT_EQ(logger.error_count(), 0u);
}

TEST(HollinRuntime, RefusedDimensionsChangeNothing)
{
  RecordingLogger logger;
  RuntimePtr runtime = make_runtime(logger);
  EnginePtr detector = deserialize(*runtime, onnx_fixture_bytes("detector.onnx"));
  EnginePtr cast = deserialize(*runtime, onnx_fixture_bytes("cast_int8.onnx"));
  ASSERT_TRUE(detector && cast);
  ContextPtr dc(detector->createExecutionContext()), cc(cast->createExecutionContext());
  ASSERT_TRUE(dc && cc);
  // Batch 2 is set first, so the "before" shapes compared below are real shapes and not -1.
  ASSERT_TRUE(dc->setBindingDimensions(0, dims({2, 3, 180, 320})));
  struct {
    const char *what;
    nvinfer1::IExecutionContext *context;
    int index;
    nvinfer1::Dims32 dims;
  } cases[] = {
      {"rank 3", dc.get(), 0, dims({3, 180, 320})},
      {"rank 9", dc.get(), 0, nvinfer1::Dims32{9, {1, 1, 1, 1, 1, 1, 1, 1}}},
      {"negative rank", dc.get(), 0, nvinfer1::Dims32{-1, {}}},
      {"zero batch", dc.get(), 0, dims({0, 3, 180, 320})},
      {"other channel count", dc.get(), 0, dims({2, 4, 180, 320})},
      {"other height", dc.get(), 0, dims({2, 3, 181, 320})},
      {"an output", dc.get(), 1, dims({2, 1, 45, 80})},
      {"index -1", dc.get(), -1, dims({2, 3, 180, 320})},
      {"static batch 1 set to 4", cc.get(), 0, dims({4, 3, 8, 8})},
  };
  // Each refusal must log exactly one error and leave both input and output dimensions as they
  // were.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int32_t> before_in = as_vector(c.context->getBindingDimensions(0));
    const std::vector<int32_t> before_out = as_vector(c.context->getBindingDimensions(1));
    const size_t errors = logger.error_count();
    EXPECT_FALSE(c.context->setBindingDimensions(c.index, c.dims));
    EXPECT_EQ(logger.error_count(), errors + 1);
    EXPECT_EQ(as_vector(c.context->getBindingDimensions(0)), before_in);
    EXPECT_EQ(as_vector(c.context->getBindingDimensions(1)), before_out);
  }
  // The static-batch model still accepts its own batch of 1, so refusing 4 was about the value,
  // not the binding.
  EXPECT_TRUE(cc->setBindingDimensions(0, dims({1, 3, 8, 8})));
}

TEST(HollinRuntime, ResultsEqualOpenCVRunDirectly)
{
  struct {
    const char *file;
    nvinfer1::Dims32 input;
    std::vector<std::string> outputs;
  } cases[] = {
      {"detector.onnx", dims({2, 3, 180, 320}), {"output_cov", "output_bbox"}},
      {"detector_swapped.onnx", dims({3, 3, 180, 320}), {"output_bbox", "output_cov"}},
      {"classifier.onnx", dims({4, 3, 224, 224}), {"prob"}},
      {"classifier_nhwc.onnx", dims({2, 32, 32, 3}), {"prob", "prob_half"}},
  };
  // Loaded fills the input with random values in [0,1) and runs it. OpenCV then runs on the same
  // buffer, and output o is compared with binding o+1. The order of names in each case therefore
  // has to follow the graph's output order.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    Loaded m(c.file, c.input);
    ASSERT_TRUE(m.ready);
    ASSERT_TRUE(m.context->executeV2(m.bindings.data()));
    const std::vector<cv::Mat> expected = direct_forward(c.file, c.input, m.input(), c.outputs);
    ASSERT_EQ(expected.size(), c.outputs.size());
    for (size_t o = 0; o < c.outputs.size(); ++o) {
      const size_t n = count(m.context->getBindingDimensions(static_cast<int>(o + 1)));
      ASSERT_EQ(expected[o].total(), n);
      const float *want = expected[o].ptr<float>();
      // Half outputs must be exactly OpenCV's float result after float_to_half. Float outputs are
      // compared bit for bit with memcmp, so no tolerance is allowed.
      if (m.engine->getBindingDataType(static_cast<int>(o + 1)) == DataType::kHALF) {
        const uint16_t *got = static_cast<const uint16_t *>(m.bindings[o + 1]);
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(got[i], hollin::float_to_half(want[i])) << c.outputs[o] << " " << i;
      } else {
        EXPECT_EQ(std::memcmp(m.bindings[o + 1], want, n * sizeof(float)), 0) << c.outputs[o];
      }
    }
    EXPECT_EQ(m.logger.error_count(), 0u);
  }
}

TEST(HollinRuntime, IntegerOutputsAreRoundedAndSaturated)
{
  Loaded seg("segmenter.onnx", dims({2, 3, 32, 48}));
  ASSERT_TRUE(seg.ready);
  ASSERT_EQ(seg.engine->getBindingDataType(1), DataType::kINT64);
  ASSERT_TRUE(seg.context->executeV2(seg.bindings.data()));
  const std::vector<cv::Mat> classes = direct_forward("segmenter.onnx", dims({2, 3, 32, 48}), seg.input(), {"class_map"});
  // 2*32*48 = 3072 entries, one per pixel of both batch items. Each must equal OpenCV's float
  // class value after a truncating cast.
  const int64_t *map = static_cast<const int64_t *>(seg.bindings[1]);
  std::set<int64_t> seen;
  for (size_t i = 0; i < 2 * 32 * 48; ++i) {
    ASSERT_EQ(map[i], static_cast<int64_t>(classes[0].ptr<float>()[i])) << i;
    seen.insert(map[i]);
  }
  // Without this check, a map that is constant everywhere would pass the comparison trivially.
  EXPECT_GE(seen.size(), 2u) << "random input should give more than one class";

  Loaded cast("cast_int8.onnx", dims({1, 3, 8, 8}));
  ASSERT_TRUE(cast.ready);
  ASSERT_EQ(cast.engine->getBindingDataType(2), DataType::kINT8);
  ASSERT_TRUE(cast.context->executeV2(cast.bindings.data()));
  const float *scores = static_cast<const float *>(cast.bindings[1]);
  // Binding 1 holds the float scores and binding 2 their int8 conversion, 2*8*8 = 128 values each.
  const int8_t *clipped = static_cast<const int8_t *>(cast.bindings[2]);
  bool saturated = false;
  for (size_t i = 0; i < 2 * 8 * 8; ++i) {
    // The expected value is rounded with nearbyint, whose default mode sends ties to even, and
    // then clamped. For example, 200.4 becomes 127, -3.5 becomes -4 and 2.5 becomes 2.
    const float want = std::min(127.0f, std::max(-128.0f, std::nearbyint(scores[i])));
    ASSERT_EQ(clipped[i], static_cast<int8_t>(want)) << i << " from " << scores[i];
    // This checks that the fixture really produces scores past the int8 range, so the clamp is
    // exercised.
    saturated |= std::fabs(scores[i]) > 128.0f;
  }
  EXPECT_TRUE(saturated) << "the fixture should reach beyond the int8 range";
}

TEST(HollinRuntime, ExecutionRefusesBadBindings)
{
  Loaded m("classifier_nhwc.onnx", dims({2, 32, 32, 3}));
  ASSERT_TRUE(m.ready);
  std::vector<float> host_input(2 * 32 * 32 * 3);
  // The block is 31 bytes, one short of the 2x4 floats named by the case below.
  DeviceBlock small(2 * 4 * sizeof(float) - 1);
  struct {
    const char *what;
    int index;
    void *replacement;
  } cases[] = {
      {"NULL input", 0, nullptr},
      {"NULL output", 2, nullptr},
      {"host memory", 0, host_input.data()},
      {"block one byte short", 1, small.p},
      {"pointer inside a block with too little after it", 1, static_cast<char *>(m.bindings[1]) + 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes one entry of a copy, so the real bindings stay intact for the final run.
    std::vector<void *> b = m.bindings;
    b[c.index] = c.replacement;
    const size_t errors = m.logger.error_count();
    EXPECT_FALSE(m.context->executeV2(b.data()));
    EXPECT_EQ(m.logger.error_count(), errors + 1);
  }
  EXPECT_FALSE(m.context->executeV2(nullptr));
  ContextPtr unset(m.engine->createExecutionContext());
  // A fresh context whose input dimensions were never set must refuse to run.
  EXPECT_FALSE(unset->executeV2(m.bindings.data())) << "input dimensions not set";
  // After all the refusals, the original context still runs, so none of them left it in a broken
  // state.
  EXPECT_TRUE(m.context->executeV2(m.bindings.data()));
}

TEST(HollinRuntime, ContextsRunIndependentlyAndOutliveTheEngine)
{
  Loaded m("classifier.onnx", dims({4, 3, 224, 224}));
  ASSERT_TRUE(m.ready);
  ASSERT_TRUE(m.context->executeV2(m.bindings.data()));
  // The first 32 floats of a single-threaded run are the reference each thread must reproduce.
  std::vector<float> want(static_cast<const float *>(m.bindings[1]), static_cast<const float *>(m.bindings[1]) + 32);

  constexpr int kThreads = 3;
  std::vector<ContextPtr> contexts;
  std::vector<std::unique_ptr<DeviceBlock>> outs;
  for (int t = 0; t < kThreads; ++t) {
    contexts.emplace_back(m.engine->createExecutionContext());
    ASSERT_TRUE(contexts.back() && contexts.back()->setBindingDimensions(0, dims({4, 3, 224, 224})));
    // Each context gets its own output block but shares input block 0, which is only read.
    outs.emplace_back(new DeviceBlock(want.size() * sizeof(float)));
  }
  // Every run after this point goes through contexts whose engine handle is already gone.
  m.engine.reset();  // contexts keep the model
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      void *b[2] = {m.bindings[0], outs[t]->p};
      for (int i = 0; i < 3; ++i)
        ok[t] += contexts[t]->executeV2(b);
    });
  // The threads are joined before ok and outs are read, so all writes are finished.
  for (auto &t : threads)
    t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ok[t], 3);
    // Bit-identical results across threads show the contexts share no state during execution.
    EXPECT_EQ(std::memcmp(outs[t]->p, want.data(), want.size() * sizeof(float)), 0) << t;
  }
}

} // namespace
