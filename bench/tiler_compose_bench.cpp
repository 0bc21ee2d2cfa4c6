/* The tiler's picture maker alone: sixteen 640x360 frames into a 1920x1080
 * 4x4 mosaic per call, I420 and planar RGB; and its steps one by one. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <vector>

#include "tiler_compose.h"
#include "tiler_kernels.h"

namespace {

const guint kSources = 16, kSrcWidth = 640, kSrcHeight = 360, kOutWidth = 1920, kOutHeight = 1080;

/* Device slots of n frames of w x h in format, with a plain descriptor. */
struct Surface {
  std::vector<QvBufSurfaceParams> slots;
  QvBufSurface surface = {};

  Surface(guint n, guint w, guint h, QvBufSurfaceColorFormat format)
  {
    // Bytes per frame: three per pixel for RGB, otherwise 1.5 for I420 (full luma plus two
    // quarter-size chroma planes); 640x360 I420 gives 345600 bytes, 1920x1080 RGB gives 6220800.
    const size_t bytes = static_cast<size_t>(w) * h * (format == QVBUF_COLOR_FORMAT_RGB ? 3 : 1.5);
    slots.resize(n);
    for (guint i = 0; i < n; ++i) {
      QvBufSurfaceParams &p = slots[i];
      p.width = w;
      p.height = h;
      p.colorFormat = format;
      p.dataSize = static_cast<guint>(bytes);
      cudaMalloc(&p.dataPtr, bytes);
      // Each slot gets its own fill byte, 40 + i, so the sixteen frames differ.
      cudaMemset(p.dataPtr, static_cast<int>(40 + i), bytes);
    }
    surface.batchSize = n;
    surface.numFilled = n;
    // surfaceList points into the vector's storage, so slots must keep its size after this.
    surface.surfaceList = slots.data();
  }
  ~Surface()
  {
    for (QvBufSurfaceParams &p : slots)
      cudaFree(p.dataPtr);
  }
};

void BM_Compose(benchmark::State &state)
{
  // The argument is the colour format given by Arg() in the registration below, so one function
  // times both I420 and RGB.
  const auto format = static_cast<QvBufSurfaceColorFormat>(state.range(0));
  Surface in(kSources, kSrcWidth, kSrcHeight, format), out(1, kOutWidth, kOutHeight, format);
  QvTilerComposer composer;
  for (auto _ : state) {
    const QvTilerOutcome o = composer.compose(in.surface, out.surface, 4, 4, nullptr);
    benchmark::DoNotOptimize(o.push);
  }
  // One item is one whole 1920x1080 mosaic.
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the GPU work would not show in the calling thread's CPU time.
BENCHMARK(BM_Compose)->Arg(QVBUF_COLOR_FORMAT_YUV420)->Arg(QVBUF_COLOR_FORMAT_RGB)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Black(benchmark::State &state)
{
  Surface out(1, kOutWidth, kOutHeight, QVBUF_COLOR_FORMAT_YUV420);
  for (auto _ : state)
    set_value(out.slots[0].dataPtr, 1, kOutWidth, kOutHeight, QVBUF_COLOR_FORMAT_YUV420);
}
BENCHMARK(BM_Black)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessYuv(benchmark::State &state)
{
  Surface in(kSources, kSrcWidth, kSrcHeight, QVBUF_COLOR_FORMAT_YUV420),
      out(1, kOutWidth, kOutHeight, QVBUF_COLOR_FORMAT_YUV420);
  std::vector<void *> frames;
  for (const QvBufSurfaceParams &p : in.slots)
    frames.push_back(p.dataPtr);
  size_t bytes = 0;
  // Scratch is sized for sixteen 480x270 tiles (1920/4 by 1080/4) and allocated once, so the loop
  // times only process_yuv.
  qv_tiler_yuv_scratch_bytes(kSources, kOutWidth / 4, kOutHeight / 4, &bytes);
  void *scratch = nullptr;
  cudaMalloc(&scratch, bytes);
  for (auto _ : state)
    process_yuv(frames.data(), out.slots[0].dataPtr, QVBUF_COLOR_FORMAT_YUV420, kSources, kSrcWidth, kSrcHeight,
                kOutWidth / 4, kOutHeight / 4, kOutWidth, kOutHeight, 4, 4, scratch);
  cudaFree(scratch);
}
BENCHMARK(BM_ProcessYuv)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
