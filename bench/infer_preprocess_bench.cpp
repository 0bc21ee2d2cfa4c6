/* The inference pre-processing of a batch of four 1920x1080 I420 frames (and
 * NV12 frames) into 3 x 544 x 960 normalised planar float tensors (aspect
 * kept), against
 * OpenCV doing the same work on the same frames with its own threads:
 * cvtColor I420 -> RGB, linear resize, convertTo with scale and offset, split
 * into planes. Prints frames per second of both and their ratio (medians
 * when run with --benchmark_repetitions). */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "infer_preprocess.h"

namespace {

constexpr guint kW = 1920, kH = 1080, kBatch = 4, kNetW = 960, kNetH = 544;
constexpr float kScale = 1.0f / 255.0f;
const QVGVector3_f kOffsets = {0.485f, 0.456f, 0.406f};

size_t slot_bytes()
{
  return static_cast<size_t>(kW) * kH * 3 / 2;
}

/* Four I420 frames of a moving ramp. */
std::vector<guint8> frames()
{
  std::vector<guint8> bytes(slot_bytes() * kBatch);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<guint8>((i * 7) ^ (i >> 11));
  return bytes;
}

void set_rate(benchmark::State &state)
{
  state.counters["fps"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
}

void element_preprocess(benchmark::State &state, QvBufSurfaceColorFormat format)
{
  const std::vector<guint8> host = frames();
  void *input = nullptr, *output = nullptr;
  const size_t out_bytes = sizeof(float) * 3 * kNetW * kNetH * kBatch;
  cudaMalloc(&input, host.size());
  cudaMalloc(&output, out_bytes);
  cudaMemcpy(input, host.data(), host.size(), cudaMemcpyHostToDevice);
  InputParams in;
  in.width = kW;
  in.height = kH;
  in.color_format = format;
  in.slot_size = slot_bytes();
  OutputParams out;
  out.width = kNetW;
  out.height = kNetH;
  out.net_scale_factor = kScale;
  out.offsets = kOffsets;
  CQvPreprocess pre;
  pre.set_preprocess_params(in, out, 1, 0);
  /* Pages are touched once before timing, as the pool's buffers are. */
  pre.qv_preprocess_frame(input, output, kBatch);
  for (auto _ : state)
    pre.qv_preprocess_frame(input, output, kBatch);
  set_rate(state);
  cudaFree(input);
  cudaFree(output);
}
void BM_ElementPreprocess(benchmark::State &state)
{
  element_preprocess(state, QVBUF_COLOR_FORMAT_YUV420);
}
BENCHMARK(BM_ElementPreprocess)->UseRealTime()->Unit(benchmark::kMillisecond);

/* The muxer's usual output format, with its interleaved chroma. */
void BM_ElementPreprocessNV12(benchmark::State &state)
{
  element_preprocess(state, QVBUF_COLOR_FORMAT_NV12);
}
BENCHMARK(BM_ElementPreprocessNV12)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenCVPreprocess(benchmark::State &state)
{
  std::vector<guint8> host = frames();
  std::vector<float> tensor(3 * kNetW * kNetH * kBatch);
  cv::Mat rgb, scaled, floats;
  for (auto _ : state) {
    for (guint f = 0; f < kBatch; ++f) {
      cv::Mat i420(kH * 3 / 2, kW, CV_8UC1, host.data() + f * slot_bytes());
      cv::cvtColor(i420, rgb, cv::COLOR_YUV2RGB_I420);
      cv::resize(rgb, scaled, cv::Size(kNetW, 540), 0, 0, cv::INTER_LINEAR);
      scaled.convertTo(floats, CV_32FC3, kScale, -kOffsets.x);
      float *base = tensor.data() + static_cast<size_t>(f) * 3 * kNetW * kNetH;
      std::vector<cv::Mat> planes;
      for (int c = 0; c < 3; ++c)
        planes.emplace_back(540, kNetW, CV_32FC1, base + static_cast<size_t>(c) * kNetW * kNetH);
      cv::split(floats, planes);
      /* The rows below the picture, as the element fills them. */
      for (int c = 0; c < 3; ++c)
        std::memset(base + static_cast<size_t>(c) * kNetW * kNetH + 540 * kNetW, 0, sizeof(float) * kNetW * 4);
    }
    benchmark::DoNotOptimize(tensor.data());
  }
  set_rate(state);
}
BENCHMARK(BM_OpenCVPreprocess)->UseRealTime()->Unit(benchmark::kMillisecond);

/* Keeps each benchmark's frames per second (its median when repeated). */
class RateReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &run : runs) {
      const std::string name = run.benchmark_name();
      auto fps = run.counters.find("fps");
      if (fps == run.counters.end())
        continue;
      const bool median = run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration && !have_median_[run.run_name.function_name])
        rate_[run.run_name.function_name] = fps->second.value;
      if (median) {
        rate_[run.run_name.function_name] = fps->second.value;
        have_median_[run.run_name.function_name] = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string &name) const
  {
    auto it = rate_.find(name);
    return it == rate_.end() ? 0.0 : it->second;
  }

private:
  std::map<std::string, double> rate_;
  std::map<std::string, bool> have_median_;
};

} // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double element = reporter.rate("BM_ElementPreprocess"), opencv = reporter.rate("BM_OpenCVPreprocess");
  std::printf("\nframes per second: element %.1f, OpenCV %.1f (%d threads), element / OpenCV %.2f\n", element, opencv,
              cv::getNumThreads(), opencv > 0 ? element / opencv : 0.0);
  return 0;
}
