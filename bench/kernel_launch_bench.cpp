/* A per-pixel copy kernel over a batch of four 1920x1080 I420 frames against
 * a single-threaded memcpy of the same bytes. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <qv_kernel.h>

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

} // namespace

BENCHMARK_MAIN();
