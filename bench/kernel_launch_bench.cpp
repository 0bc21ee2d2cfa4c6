/* A per-pixel copy kernel over a batch of four 1920x1080 I420 frames against
 * a single-threaded memcpy of the same bytes; and the time and context
 * switches of launches of a cheap and a dearer kernel, from one launching
 * thread and from several at once. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <qv_kernel.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kW = 1920, kH = 1080, kBatch = 4;
/* An I420 frame seen as a byte image of w x 1.5h. */
constexpr unsigned kRows = kH * 3 / 2;
constexpr size_t kBytes = static_cast<size_t>(kW) * kRows * kBatch;

static inline QV_DEVICE void copy_pixel(const unsigned char *__restrict in, unsigned char *__restrict out,
                                        unsigned x, unsigned y, unsigned z)
{
  const size_t i = (static_cast<size_t>(z) * kRows + y) * kW + x;
  out[i] = in[i];
}

void BM_KernelCopy(benchmark::State &state)
{
  void *in = nullptr, *out = nullptr;
  cudaMalloc(&in, kBytes);
  cudaMalloc(&out, kBytes);
  cudaMemset(in, 3, kBytes);
  const auto *src = static_cast<const unsigned char *>(in);
  auto *dst = static_cast<unsigned char *>(out);
  for (auto _ : state) {
    qvcuda::launch_2d(kW, kRows, kBatch, nullptr,
                      [=](unsigned x, unsigned y, unsigned z) { copy_pixel(src, dst, x, y, z); });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  cudaFree(in);
  cudaFree(out);
}
BENCHMARK(BM_KernelCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State &state)
{
  std::vector<unsigned char> in(kBytes, 3), out(kBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

/* A cheap kernel (a copy, a frame's worth stays on the launching thread)
 * and a dearer one (the mean of 3 x 3 pixels, worth several threads). */
struct CopyPixel {
  const unsigned char *src;
  unsigned char *dst;
  unsigned width, height;
  QV_DEVICE void operator()(unsigned x, unsigned y, unsigned) const
  {
    const size_t i = static_cast<size_t>(y) * width + x;
    dst[i] = src[i];
  }
};

struct MeanPixel {
  const unsigned char *src;
  unsigned char *dst;
  unsigned width, height;
  QV_DEVICE void operator()(unsigned x, unsigned y, unsigned) const
  {
    unsigned sum = 0;
    for (unsigned dy = 0; dy < 3; ++dy) {
      const size_t row = static_cast<size_t>(std::min(y + dy, height - 1)) * width;
      for (unsigned dx = 0; dx < 3; ++dx)
        sum += src[row + std::min(x + dx, width - 1)];
    }
    dst[static_cast<size_t>(y) * width + x] = static_cast<unsigned char>(sum / 9);
  }
};

/* One 1920-wide plane of range(0) rows a launch; per launch: the time and
 * the context switches of the whole process (a sleeping worker woken counts
 * one). */
template <class Kernel>
void BM_LaunchSwitches(benchmark::State &state)
{
  const unsigned rows = static_cast<unsigned>(state.range(0));
  const size_t bytes = static_cast<size_t>(kW) * rows;
  std::vector<unsigned char> in(bytes, 3), out(bytes);
  const Kernel kernel{in.data(), out.data(), kW, rows};
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    qvcuda::launch_2d(kW, rows, 1, nullptr, kernel);
    benchmark::ClobberMemory();
  }
  getrusage(RUSAGE_SELF, &after);
  /* Counters add up over the benchmark's threads: one of them reports the
   * switches per launch of all of them. */
  if (state.thread_index() == 0)
    state.counters["switches"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) /
                                 (static_cast<double>(state.iterations()) * state.threads());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
/* A quarter frame, a 1920x1080 luma plane, a 1920x1080 I420 frame; then
 * launchers on every core at once, as the elements' threads launch. */
BENCHMARK_TEMPLATE(BM_LaunchSwitches, CopyPixel)->Arg(270)->Arg(kH)->Arg(kRows)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_LaunchSwitches, MeanPixel)->Arg(270)->Arg(kH)->Arg(kRows)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_LaunchSwitches, MeanPixel)->Arg(kRows)->ThreadRange(2, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
