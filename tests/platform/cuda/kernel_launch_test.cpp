#include <gtest/gtest.h>
#include <pthread.h>
#include <qv_kernel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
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

namespace {

/* About a nanosecond an iteration: the pool sizes pieces by what items
 * cost, so items that cost nothing would always run inline. */
void spin(unsigned iterations)
{
  unsigned x = 0;
  for (unsigned k = 0; k < iterations; ++k) {
    x = x * 1664525u + 1013904223u;
    asm volatile("" : "+r"(x));
  }
}

/* Each item counted in plain memory: the pieces must have finished, and be
 * visible, when the launch returns. */
struct Items {
  unsigned work = 0;  // spin iterations an item
  std::vector<unsigned> hits;
  std::atomic<size_t> pieces{0};
  std::mutex names_lock;
  std::vector<std::string> names;  // threads other than the launcher's
  std::thread::id launcher;
};

void count_items(void *p, size_t begin, size_t end)
{
  Items &c = *static_cast<Items *>(p);
  c.pieces.fetch_add(1);
  for (size_t i = begin; i < end; ++i) {
    spin(c.work);
    ++c.hits[i];
  }
  if (std::this_thread::get_id() != c.launcher) {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(c.names_lock);
    c.names.push_back(name);
  }
}

/* Launches n items on at most max_threads threads; true when every item ran
 * exactly once in at most max_threads pieces. */
bool launch_items(size_t n, size_t max_threads, unsigned work, Items &c)
{
  c.work = work;
  c.hits.assign(n, 0);
  c.pieces = 0;
  c.launcher = std::this_thread::get_id();
  if (qvcuda_launch_parallel(n, count_items, &c, nullptr, max_threads) != cudaSuccess)
    return false;
  return std::all_of(c.hits.begin(), c.hits.end(), [](unsigned h) { return h == 1; }) &&
         c.pieces <= std::max<size_t>(1, std::min(n, max_threads));
}

/* The pool's workers: one fewer than the cores or QV_CUDA_THREADS. */
size_t pool_workers()
{
  const char *env = std::getenv("QV_CUDA_THREADS");
  const size_t threads = env ? std::strtoul(env, nullptr, 10) : std::thread::hardware_concurrency();
  return threads > 1 ? std::min<size_t>(threads - 1, 63) : 0;
}

TEST(KernelLaunchPool, ItemsRunOnceInAtMostOnePieceAThread)
{
  for (size_t n : {1u, 2u, 7u, 64u, 1000u, 100003u})
    for (size_t threads : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{64}, SIZE_MAX}) {
      Items c;
      /* About 4 ms a launch, worth several workers. */
      EXPECT_TRUE(launch_items(n, threads, static_cast<unsigned>(4000000 / n), c))
          << n << " items on " << threads << " threads";
      for (const std::string &name : c.names)
        EXPECT_EQ(name.compare(0, 7, "qvpool-"), 0) << name;
    }
}

TEST(KernelLaunchPool, ManyLaunchersAtOnceNestedToo)
{
  /* Launches of up to 3 ms from many threads: launchers often finish
   * before a worker they posted to wakes, and take the job back. Some pieces
   * launch again from inside, on a pool thread or on a launcher. */
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (unsigned round = 0; round < 200; ++round) {
        Items c;
        const size_t n = 1 + (t * 7919u + round * 104729u) % 3000;
        if (!launch_items(n, 64, 1000, c))
          ++failures;
        if (round % 10 == 0) {
          struct Nest {
            std::atomic<int> *failures;
          } nest = {&failures};
          qvcuda_launch_parallel(
              16,
              [](void *p, size_t begin, size_t end) {
                char name[16] = "";
                pthread_getname_np(pthread_self(), name, sizeof name);
                const bool in_pool = std::strncmp(name, "qvpool-", 7) == 0;
                for (size_t i = begin; i < end; ++i) {
                  Items inner;
                  /* From a pool thread, inline: no other thread helps. */
                  if (!launch_items(5000 + i, 8, 100, inner) || (in_pool && !inner.names.empty()))
                    ++*static_cast<Nest *>(p)->failures;
                }
              },
              &nest, nullptr, 16);
        }
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

/* Holds a launch's single-item pieces until opened; a piece of more items
 * means the launch did not get every worker, and ends the attempt. Each
 * piece first works a millisecond, so that the pool finds it worth a
 * worker. */
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  size_t inside = 0;
  bool open = false, short_of_workers = false;
};

void hold(void *p, size_t begin, size_t end)
{
  Gate &g = *static_cast<Gate *>(p);
  const auto cpu_ns = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000ll + t.tv_nsec;
  };
  for (const long long start = cpu_ns(); cpu_ns() - start < 1000000;)
    spin(1000);
  std::unique_lock<std::mutex> l(g.m);
  if (end - begin != 1)
    g.short_of_workers = true;
  else
    ++g.inside;
  g.cv.notify_all();
  g.cv.wait(l, [&] { return g.open || g.short_of_workers; });
}

TEST(KernelLaunchPool, LaunchCompletesWhileEveryWorkerIsBusy)
{
  const size_t workers = pool_workers();
  if (workers == 0)
    GTEST_SKIP() << "no pool on one core";
  Gate gate;
  std::thread holder([&] {
    for (;;) {
      qvcuda_launch_parallel(workers + 1, hold, &gate, nullptr, workers + 1);
      std::lock_guard<std::mutex> l(gate.m);
      if (gate.open)
        return;
      gate.short_of_workers = false;
      gate.inside = 0;
    }
  });
  {
    std::unique_lock<std::mutex> l(gate.m);
    gate.cv.wait(l, [&] { return gate.inside == workers + 1; });
  }
  /* Every worker holds a piece: this launch has nobody to wait for. */
  Items c;
  EXPECT_TRUE(launch_items(100000, 64, 40, c));
  EXPECT_EQ(c.pieces.load(), 1u);
  {
    std::lock_guard<std::mutex> l(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  holder.join();
}

} // namespace
