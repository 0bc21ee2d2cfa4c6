/* Where libhollin runs its passes, in a process of its own: no other test
 * has started OpenCV's workers before the first test here. */
#include <gtest/gtest.h>
#include <time.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <utility>

#include "hollin_loaded.h"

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

/* The element's threads already keep the cores busy: OpenCV's workers would
 * only spin between the layers. Its setting for the rest of the process
 * stays as it was. */
TEST(HollinRuntime, ExecutionStaysOnTheCallingThread)
{
  Loaded m("detector.onnx", dims({4, 3, 180, 320}));
  ASSERT_TRUE(m.ready);
  const int opencv_threads = cv::getNumThreads();
  ASSERT_TRUE(m.context->executeV2(m.bindings.data()));  // sets the network up
  const auto [caller, others] = pass_cpu(m);
  EXPECT_LT(others, 0.1 * caller) << "other threads: " << others << " s, the caller: " << caller << " s";
  EXPECT_EQ(cv::getNumThreads(), opencv_threads);
}

TEST(HollinRuntime, EnvironmentLetsOpenCVSpreadThePasses)
{
  if (cv::getNumThreads() < 2)
    GTEST_SKIP() << "OpenCV has one thread here";
  setenv("VOREL_HOLLIN_OPENCV_THREADS", "1", 1);
  Loaded m("detector.onnx", dims({4, 3, 180, 320}));
  unsetenv("VOREL_HOLLIN_OPENCV_THREADS");
  ASSERT_TRUE(m.ready);
  ASSERT_TRUE(m.context->executeV2(m.bindings.data()));
  const auto [caller, others] = pass_cpu(m);
  EXPECT_GT(others, 0.01 * caller) << "other threads: " << others << " s, the caller: " << caller << " s";
}

} // namespace
