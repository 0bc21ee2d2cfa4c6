/* A per-pixel copy kernel over a batch of four 1920x1080 I420 frames against
 * a single-threaded memcpy of the same bytes; what one piece of a launch
 * costs; and the context switches a launch causes, alone and with launchers
 * on every core. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <qv_kernel.h>
#include <sys/resource.h>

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

/* Voluntary context switches of the whole process: a sleeping worker woken
 * counts one. */
long context_switches()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

/* Copies of one 1920-wide I420 frame of range(0) rows; per launch: the time
 * and the context switches. */
void BM_LaunchSwitches(benchmark::State &state)
{
  const unsigned rows = static_cast<unsigned>(state.range(0));
  const size_t bytes = static_cast<size_t>(kW) * rows;
  std::vector<unsigned char> in(bytes, 3), out(bytes);
  const unsigned char *src = in.data();
  unsigned char *dst = out.data();
  const long before = context_switches();
  for (auto _ : state) {
    qvcuda::launch_2d(kW, rows, 1, nullptr, [=](unsigned x, unsigned y, unsigned) {
      const size_t i = static_cast<size_t>(y) * kW + x;
      dst[i] = src[i];
    });
    benchmark::ClobberMemory();
  }
  /* Counters add up over the benchmark's threads: one of them reports the
   * process's switches per launch of all of them. */
  if (state.thread_index() == 0)
    state.counters["switches"] = static_cast<double>(context_switches() - before) /
                                 (static_cast<double>(state.iterations()) * state.threads());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
/* One piece's worth (inline), two and four pieces, one 1920x1080 I420 frame. */
BENCHMARK(BM_LaunchSwitches)
    ->Arg(QV_KERNEL_PIXELS_PER_THREAD / kW)
    ->Arg(2 * QV_KERNEL_PIXELS_PER_THREAD / kW)
    ->Arg(4 * QV_KERNEL_PIXELS_PER_THREAD / kW)
    ->Arg(kRows)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
/* Launchers on every core at once, as the elements' threads launch. */
BENCHMARK(BM_LaunchSwitches)->Arg(kRows)->ThreadRange(2, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
