#include <gtest/gtest.h>
#include <qv_kernel.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Size {
  unsigned w, h, d;
};

/* Counts how often every pixel ran. */
std::vector<std::atomic<unsigned char>> *count_launch(Size s)
{
  auto *hits = new std::vector<std::atomic<unsigned char>>(static_cast<size_t>(s.w) * s.h * s.d);
  for (auto &h : *hits)
    h.store(0);
  EXPECT_EQ(qvcuda::launch_2d(s.w, s.h, s.d, nullptr,
                              [&](unsigned x, unsigned y, unsigned z) {
                                (*hits)[(static_cast<size_t>(z) * s.h + y) * s.w + x].fetch_add(1);
                              }),
            cudaSuccess);
  return hits;
}

void expect_each_once(const std::vector<std::atomic<unsigned char>> &hits)
{
  size_t wrong = 0;
  for (const auto &h : hits)
    wrong += h.load() != 1;
  EXPECT_EQ(wrong, 0u);
}

TEST(KernelLaunch, EveryPixelExactlyOnce)
{
  for (Size s : {Size{1, 1, 1}, Size{63, 65, 1}, Size{64, 64, 2}, Size{1920, 1080, 3}, Size{1, 200, 1}}) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.d);
    std::unique_ptr<std::vector<std::atomic<unsigned char>>> hits(count_launch(s));
    expect_each_once(*hits);
  }
}

TEST(KernelLaunch, EmptyLaunchRunsNothing)
{
  int calls = 0;
  EXPECT_EQ(qvcuda::launch_2d(0, 10, 1, nullptr, [&](unsigned, unsigned, unsigned) { ++calls; }), cudaSuccess);
  EXPECT_EQ(qvcuda::launch_1d(0, 256, nullptr, [&](size_t) { ++calls; }), cudaSuccess);
  EXPECT_EQ(calls, 0);
}

TEST(KernelLaunch, ManyThreadsLaunchAtOnce)
{
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        Size s{100u + 37u * t, 90u + 11u * round, 2};
        std::unique_ptr<std::vector<std::atomic<unsigned char>>> hits(count_launch(s));
        for (const auto &h : *hits)
          if (h.load() != 1) {
            ++failures;
            break;
          }
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(KernelLaunch, NestedLaunchDoesNotDeadlock)
{
  const unsigned outer = 256, inner = 200;
  std::vector<std::atomic<unsigned>> sums(outer * outer);
  for (auto &s : sums)
    s.store(0);
  /* Every outer pixel launches a whole kernel of its own. */
  qvcuda::launch_2d(outer, outer, 1, nullptr, [&](unsigned x, unsigned y, unsigned) {
    if ((x + y) % 97 != 0)
      return;
    std::atomic<unsigned> n{0};
    qvcuda::launch_2d(inner, inner, 1, nullptr, [&](unsigned, unsigned, unsigned) { n.fetch_add(1); });
    sums[y * outer + x] = n.load();
  });
  for (unsigned i = 0; i < outer * outer; ++i) {
    if ((i % outer + i / outer) % 97 == 0) {
      ASSERT_EQ(sums[i].load(), inner * inner);
    }
  }
}

TEST(KernelLaunch, OneDimensionalCoversEveryThread)
{
  for (unsigned threads : {1u, 32u, 256u, 1000u}) {
    const unsigned blocks = 37;
    std::vector<std::atomic<unsigned char>> hits(static_cast<size_t>(blocks) * threads);
    for (auto &h : hits)
      h.store(0);
    ASSERT_EQ(qvcuda::launch_1d(blocks, threads, nullptr, [&](size_t i) { hits[i].fetch_add(1); }), cudaSuccess);
    expect_each_once(hits);
  }
}

TEST(KernelLaunch, DestroyedStreamIsRefused)
{
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  bool ran = false;
  EXPECT_EQ(qvcuda::launch_2d(4, 4, 1, s, [&](unsigned, unsigned, unsigned) { ran = true; }),
            cudaErrorInvalidResourceHandle);
  EXPECT_FALSE(ran);
  cudaGetLastError();
}

} // namespace

namespace {

/* A launch too small to be worth another thread runs where it was made. */
TEST(KernelLaunch, SmallLaunchesRunOnTheCallingThread)
{
  const std::thread::id me = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  auto note = [&](...) {
    if (std::this_thread::get_id() != me)
      ++elsewhere;
  };
  EXPECT_EQ(qvcuda::launch_2d(320, 240, 1, nullptr, [&](unsigned x, unsigned y, unsigned z) { note(x, y, z); }),
            cudaSuccess);
  EXPECT_EQ(qvcuda::launch_1d(64, 256, nullptr, [&](size_t i) { note(i); }), cudaSuccess);
  EXPECT_EQ(elsewhere.load(), 0);
}

} // namespace
