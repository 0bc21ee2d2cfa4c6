/* The surface transform library against OpenCV: 16 regions of 400x300, one
 * in each slot of a 1920x1080 NV12 batch, scaled into 224x224 packed RGB
 * slots (the crop-and-resize in front of a classifier). OpenCV does the same
 * with cv::cvtColorTwoPlane (cvtColor's NV12 entry for separate planes) and
 * a linear cv::resize on each region. Prints the ratio after the runs:
 *   build/bin/bufsurftransform_bench [--benchmark_min_time=2] */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vorel_bufsurftransform.h"

namespace {

constexpr guint kW = 1920, kH = 1080, kSlots = 16, kRegionW = 400, kRegionH = 300, kOut = 224;

/* The batch: 16 NV12 slots with a ramp, 16 packed RGB destination slots,
 * one region a slot at even offsets spread over the frame. */
struct Batch {
  Batch()
  {
    const size_t frame = size_t(kW) * kH * 3 / 2, out = size_t(kOut) * kOut * 3;
    src_slots.resize(kSlots);
    dst_slots.resize(kSlots);
    for (guint i = 0; i < kSlots; ++i) {
      void *in = nullptr, *o = nullptr;
      cudaMalloc(&in, frame);
      cudaMalloc(&o, out);
      std::vector<uint8_t> ramp(frame);
      for (size_t b = 0; b < frame; ++b)
        ramp[b] = static_cast<uint8_t>(b * 7 + i);
      cudaMemcpy(in, ramp.data(), frame, cudaMemcpyHostToDevice);
      src_slots[i] = {kW, kH, QVBUF_COLOR_FORMAT_NV12, static_cast<guint>(frame), in, {}, {}};
      dst_slots[i] = {kOut, kOut, QVBUF_COLOR_FORMAT_RGB, static_cast<guint>(out), o, {}, {}};
      dst_slots[i].planeParams.pitch[0] = kOut * 3;
      src_rects.push_back({(i * 46) % (kH - kRegionH) & ~1u, (i * 94) % (kW - kRegionW) & ~1u, kRegionW, kRegionH});
      dst_rects.push_back({0, 0, kOut, kOut});
    }
    src = {0, kSlots, kSlots, FALSE, QVBUF_MEM_CUDA_DEVICE, src_slots.data(), {}};
    dst = {0, kSlots, 0, FALSE, QVBUF_MEM_CUDA_DEVICE, dst_slots.data(), {}};
  }
  ~Batch()
  {
    for (guint i = 0; i < kSlots; ++i) {
      cudaFree(src_slots[i].dataPtr);
      cudaFree(dst_slots[i].dataPtr);
    }
  }
  std::vector<QvBufSurfaceParams> src_slots, dst_slots;
  std::vector<QvBufSurfTransformRect> src_rects, dst_rects;
  QvBufSurface src, dst;
};

void set_rate(benchmark::State &state)
{
  state.counters["regions/s"] = benchmark::Counter(kSlots, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Transform(benchmark::State &state)
{
  Batch b;
  QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear,
                                     b.src_rects.data(), b.dst_rects.data()};
  for (auto _ : state)
    if (QvBufSurfTransform(&b.src, &b.dst, &params) != QvBufSurfTransformError_Success)
      state.SkipWithError("transform failed");
  set_rate(state);
}
BENCHMARK(BM_Transform)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenCV(benchmark::State &state)
{
  Batch b;
  cv::Mat rgb;
  for (auto _ : state)
    for (guint i = 0; i < kSlots; ++i) {
      const QvBufSurfTransformRect &r = b.src_rects[i];
      uint8_t *frame = static_cast<uint8_t *>(b.src_slots[i].dataPtr);
      const cv::Mat y(kH, kW, CV_8UC1, frame), uv(kH / 2, kW / 2, CV_8UC2, frame + size_t(kW) * kH);
      const cv::Mat y_roi = y(cv::Rect(r.left, r.top, r.width, r.height));
      const cv::Mat uv_roi = uv(cv::Rect(r.left / 2, r.top / 2, r.width / 2, r.height / 2));
      cv::cvtColorTwoPlane(y_roi, uv_roi, rgb, cv::COLOR_YUV2RGB_NV12);
      cv::Mat out(kOut, kOut, CV_8UC3, b.dst_slots[i].dataPtr);
      cv::resize(rgb, out, out.size(), 0, 0, cv::INTER_LINEAR);
    }
  set_rate(state);
}
BENCHMARK(BM_OpenCV)->UseRealTime()->Unit(benchmark::kMillisecond);

/* Prints as usual and keeps each benchmark's time per iteration. */
class Collector : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto ours = collector.seconds.find("BM_Transform"), theirs = collector.seconds.find("BM_OpenCV");
  if (ours != collector.seconds.end() && theirs != collector.seconds.end() && ours->second > 0)
    std::printf("transform / OpenCV speed ratio: %.2f (above 1: the transform is faster)\n",
                theirs->second / ours->second);
  return 0;
}
