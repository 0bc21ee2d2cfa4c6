/* Where libhollin runs its passes, in a process of its own: no other test
 * has started the pool's workers before the first test here. */
#include <gtest/gtest.h>
#include <time.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "hollin_loaded.h"
#include "onnx_builder.h"
#include "qv_kernel.h"

namespace {

double cpu_seconds(clockid_t clock)
{
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/* CPU seconds of the calling thread and of the process's other threads
 * over ten passes of a set-up context. */
std::pair<double, double> pass_cpu(Loaded &m)
{
  const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), own = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(m.context->executeV2(m.bindings.data()));
  const double caller = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own;
  return {caller, cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process - caller};
}

/* One sample's pass stays on the calling thread: OpenCV's workers would
 * only wait between its small layers. OpenCV's setting for the rest of the
 * process stays as it was. */
TEST(HollinRuntime, ASamplesPassStaysOnTheCallingThread)
{
  Loaded m("detector.onnx", dims({1, 3, 180, 320}));
  ASSERT_TRUE(m.ready);
  const int opencv_threads = cv::getNumThreads();
  ASSERT_TRUE(m.context->executeV2(m.bindings.data()));  // sets the network up
  const auto [caller, others] = pass_cpu(m);
  EXPECT_LT(others, 0.1 * caller) << "other threads: " << others << " s, the caller: " << caller << " s";
  EXPECT_EQ(cv::getNumThreads(), opencv_threads);
}

/* The samples of a batch run as parts on idle pool threads, each part's
 * pass on one thread; the outputs are those of the whole batch in one pass
 * (VOREL_HOLLIN_OPENCV_THREADS=1, whose layers the pool takes or leaves on
 * the calling thread as their size warrants), to the byte. */
TEST(HollinRuntime, PartsOfABatchRunOnPoolThreadsWithTheWholeBatchsOutputs)
{
  Loaded parts("detector.onnx", dims({4, 3, 180, 320}));
  setenv("VOREL_HOLLIN_OPENCV_THREADS", "1", 1);
  Loaded whole("detector.onnx", dims({4, 3, 180, 320}));
  unsetenv("VOREL_HOLLIN_OPENCV_THREADS");
  ASSERT_TRUE(parts.ready && whole.ready);
  const size_t input_bytes = count(parts.context->getBindingDimensions(0)) * sizeof(float);
  std::memcpy(whole.bindings[0], parts.bindings[0], input_bytes);
  ASSERT_TRUE(parts.context->executeV2(parts.bindings.data()));
  ASSERT_TRUE(whole.context->executeV2(whole.bindings.data()));
  for (int i = 1; i < parts.engine->getNbBindings(); ++i) {
    const size_t bytes = count(parts.context->getBindingDimensions(i)) *
                         hollin::data_type_size(parts.engine->getBindingDataType(i));
    EXPECT_EQ(std::memcmp(parts.bindings[i], whole.bindings[i], bytes), 0) << parts.engine->getBindingName(i);
  }
  if (std::thread::hardware_concurrency() > 1) {
    /* A worker woken late finds the parts all taken: on a busy machine
     * that can happen for a while, not for ever. */
    double caller = 0, others = 0;
    for (int round = 0; round < 20 && !(others > 0.1 * caller); ++round)
      std::tie(caller, others) = pass_cpu(parts);
    EXPECT_GT(others, 0.1 * caller) << "other threads: " << others << " s, the caller: " << caller << " s";
  }
}

/* Parts are an optimisation: a network runs in parts only when its file
 * leaves the batch open and its first batch gave the same bytes both ways.
 * Every batch gives the outputs of whole passes, to the byte; giving parts
 * up is said once, at debug level. */
TEST(HollinRuntime, PartsOnlyWhereTheyGiveTheWholePass)
{
  using namespace onnxb;
  Graph reshaped;  // x [N,3] reshaped to [4,3]: runs at batch 4, not in parts of fewer samples
  reshaped.node(node("Reshape", {"x", "to4"}, {"r"}))
      .node(node("Relu", {"r"}, {"y"}))
      .initializer(int64_tensor("to4", {4, 3}))
      .input(value("x", kFloat, {P("N"), V(3)}))
      .output(value("y", kFloat, {P("N"), V(3)}));
  const Bytes reshaped_model = model(reshaped);
  const struct {
    const char *what;
    std::vector<uint8_t> model;
    nvinfer1::Dims32 input;
    const char *given_up;  // what the debug message says; nullptr: no message
  } cases[] = {
      {"independent samples", onnx_fixture_bytes("detector.onnx"), dims({4, 3, 180, 320}), nullptr},
      {"a fixed batch the graph reshapes to", onnx_fixture_bytes("fixed_batch4.onnx"), dims({4, 3, 16, 16}),
       nullptr},
      {"samples mixed", onnx_fixture_bytes("batch_mixer.onnx"), dims({4, 3, 16, 16}), "other values of output prob"},
      {"a part's pass fails", std::vector<uint8_t>(reshaped_model.begin(), reshaped_model.end()), dims({4, 3}),
       "a part's pass failed"},
  };
  const bool parts_possible = qvcuda_launch_threads() > 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Loaded split(c.model, c.input);
    setenv("VOREL_HOLLIN_OPENCV_THREADS", "1", 1);
    Loaded whole(c.model, c.input);
    unsetenv("VOREL_HOLLIN_OPENCV_THREADS");
    ASSERT_TRUE(split.ready && whole.ready);
    for (int batch = 0; batch < 3; ++batch) {
      SCOPED_TRACE(batch);
      cv::Mat in(c.input.nbDims, c.input.d, CV_32F, split.bindings[0]);
      cv::randu(in, 0.0f, 1.0f);
      std::memcpy(whole.bindings[0], split.bindings[0], in.total() * sizeof(float));
      ASSERT_TRUE(split.context->executeV2(split.bindings.data())) << split.logger.errors.back();
      ASSERT_TRUE(whole.context->executeV2(whole.bindings.data()));
      for (int i = 1; i < split.engine->getNbBindings(); ++i) {
        const size_t bytes = count(split.context->getBindingDimensions(i)) *
                             hollin::data_type_size(split.engine->getBindingDataType(i));
        EXPECT_EQ(std::memcmp(split.bindings[i], whole.bindings[i], bytes), 0) << split.engine->getBindingName(i);
      }
    }
    EXPECT_TRUE(split.logger.errors.empty());
    if (parts_possible && c.given_up) {
      ASSERT_EQ(split.logger.verbose.size(), 1u);
      EXPECT_NE(split.logger.verbose[0].find(c.given_up), std::string::npos) << split.logger.verbose[0];
    } else {
      EXPECT_TRUE(split.logger.verbose.empty());
    }
  }
}

} // namespace
