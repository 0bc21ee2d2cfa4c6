/* The inference pre-processing of a batch of four 1920x1080 frames (I420,
 * NV12 and planar RGB slots) into normalised planar float tensors, against
 * the OpenCV path a user would write for the same result: scale first (the
 * planes resized to the network size with cv::resize, linear), then the
 * colour conversion at the network size (cvtColor), convertTo with the scale
 * and offset, split into the planes. Two network sizes: the main job's
 * 3 x 180 x 320 (aspect not kept) and 3 x 544 x 960 (aspect kept, the picture
 * 960 x 540 at the top as the element places it). Both sides run on one
 * thread (the kernel-launch pool without workers, cv::setNumThreads(1)) and
 * are timed in process CPU time.
 *
 * Prints, per row, CPU ms a frame of both and the speed of ours over the
 * peer's (1.0: as fast as OpenCV); medians with --benchmark_repetitions=N.
 * Benchmark names: <who>/<format>/<network>, who = element or opencv. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "infer_preprocess.h"

namespace {

constexpr guint kW = 1920, kH = 1080, kBatch = 4;
constexpr float kScale = 1.0f / 255.0f;
constexpr float kOffset = 0.5f;

struct Network {
  const char *name;
  guint width, height;
  bool keep_aspect;
  /* The scaled picture (the whole network input unless the aspect is kept). */
  int picture_width, picture_height;
};

const Network kNetworks[] = {
    {"3x180x320", 320, 180, false, 320, 180},
    {"3x544x960", 960, 544, true, 960, 540},
};

struct Format {
  const char *name;
  QvBufSurfaceColorFormat format;
};

const Format kFormats[] = {
    {"I420", QVBUF_COLOR_FORMAT_YUV420},
    {"NV12", QVBUF_COLOR_FORMAT_NV12},
    {"RGB", QVBUF_COLOR_FORMAT_RGB},
};

size_t slot_bytes(QvBufSurfaceColorFormat format)
{
  return static_cast<size_t>(qv_preprocess_slot_bytes(format, kW, kH));
}

/* Four frames of a moving ramp. */
std::vector<guint8> frames(QvBufSurfaceColorFormat format)
{
  std::vector<guint8> bytes(slot_bytes(format) * kBatch);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<guint8>((i * 7) ^ (i >> 11));
  return bytes;
}

void set_rate(benchmark::State &state)
{
  state.counters["fps"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
}

void element(benchmark::State &state, Format f, Network n)
{
  const std::vector<guint8> host = frames(f.format);
  void *input = nullptr, *output = nullptr;
  const size_t out_bytes = sizeof(float) * 3 * n.width * n.height * kBatch;
  cudaMalloc(&input, host.size());
  cudaMalloc(&output, out_bytes);
  cudaMemcpy(input, host.data(), host.size(), cudaMemcpyHostToDevice);
  InputParams in;
  in.width = kW;
  in.height = kH;
  in.color_format = f.format;
  in.slot_size = slot_bytes(f.format);
  OutputParams out;
  out.width = n.width;
  out.height = n.height;
  out.keep_aspect = n.keep_aspect;
  out.net_scale_factor = kScale;
  out.offsets = {kOffset, kOffset, kOffset};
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

/* The scaled picture's R, G, B bytes into normalised float planes of the
 * network input; the rows below the picture cleared, as the element
 * leaves them. */
void normalise_split(const cv::Mat &rgb, const Network &n, float *slot, cv::Mat &floats)
{
  rgb.convertTo(floats, CV_32FC3, kScale, -kOffset);
  const size_t plane = static_cast<size_t>(n.width) * n.height;
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c)
    planes.emplace_back(n.picture_height, n.picture_width, CV_32FC1, slot + c * plane, n.width * sizeof(float));
  cv::split(floats, planes);
  if (n.picture_height < static_cast<int>(n.height))
    for (int c = 0; c < 3; ++c)
      std::memset(slot + c * plane + static_cast<size_t>(n.picture_height) * n.width, 0,
                  sizeof(float) * n.width * (n.height - n.picture_height));
}

void opencv(benchmark::State &state, Format f, Network n)
{
  std::vector<guint8> host = frames(f.format);
  std::vector<float> tensor(static_cast<size_t>(3) * n.width * n.height * kBatch);
  const cv::Size size(n.picture_width, n.picture_height);
  cv::Mat y, u, v, uv, yuv, rgb, floats;
  std::vector<cv::Mat> scaled(3);
  for (auto _ : state) {
    for (guint i = 0; i < kBatch; ++i) {
      guint8 *frame = host.data() + i * slot_bytes(f.format);
      float *slot = tensor.data() + static_cast<size_t>(i) * 3 * n.width * n.height;
      if (f.format == QVBUF_COLOR_FORMAT_RGB) {
        /* Three byte planes: each scaled, the three merged into pixels. */
        for (int c = 0; c < 3; ++c)
          cv::resize(cv::Mat(kH, kW, CV_8UC1, frame + static_cast<size_t>(c) * kW * kH), scaled[c], size, 0, 0,
                     cv::INTER_LINEAR);
        cv::merge(scaled, rgb);
        normalise_split(rgb, n, slot, floats);
        continue;
      }
      cv::resize(cv::Mat(kH, kW, CV_8UC1, frame), scaled[0], size, 0, 0, cv::INTER_LINEAR);
      guint8 *chroma = frame + static_cast<size_t>(kW) * kH;
      if (f.format == QVBUF_COLOR_FORMAT_NV12) {
        cv::resize(cv::Mat(kH / 2, kW / 2, CV_8UC2, chroma), uv, size, 0, 0, cv::INTER_LINEAR);
        cv::Mat halves[2];
        cv::split(uv, halves);
        scaled[1] = halves[0];
        scaled[2] = halves[1];
      } else {
        cv::resize(cv::Mat(kH / 2, kW / 2, CV_8UC1, chroma), scaled[1], size, 0, 0, cv::INTER_LINEAR);
        cv::resize(cv::Mat(kH / 2, kW / 2, CV_8UC1, chroma + kW * kH / 4), scaled[2], size, 0, 0, cv::INTER_LINEAR);
      }
      cv::merge(scaled, yuv);
      cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB);
      normalise_split(rgb, n, slot, floats);
    }
    benchmark::DoNotOptimize(tensor.data());
  }
  set_rate(state);
}

std::string row_name(const char *who, const Format &f, const Network &n)
{
  return std::string(who) + "/" + f.name + "/" + n.name;
}

/* Keeps each benchmark's CPU seconds a frame (its median when repeated). */
class FrameReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &run : runs) {
      const std::string name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration && !have_median_[name])
        seconds_[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) / kBatch;
      if (median) {
        seconds_[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) / kBatch;
        have_median_[name] = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds(const std::string &name) const
  {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }

private:
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> have_median_;
};

} // namespace

int main(int argc, char **argv)
{
  /* One thread on both sides: no workers in the launch pool, none in OpenCV. */
  setenv("QV_CUDA_THREADS", "1", 1);
  cv::setNumThreads(1);
  for (const Network &n : kNetworks)
    for (const Format &f : kFormats) {
      benchmark::RegisterBenchmark(row_name("element", f, n).c_str(), element, f, n)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(row_name("opencv", f, n).c_str(), opencv, f, n)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  FrameReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\none thread, CPU ms a frame (4 x 1920x1080 a batch):\n");
  std::printf("%-6s %-10s %10s %10s %18s\n", "format", "network", "element", "OpenCV", "element speed / OpenCV");
  for (const Network &n : kNetworks)
    for (const Format &f : kFormats) {
      const double ours = reporter.seconds(row_name("element", f, n));
      const double peer = reporter.seconds(row_name("opencv", f, n));
      if (ours <= 0 || peer <= 0)
        continue;
      std::printf("%-6s %-10s %10.3f %10.3f %18.2f\n", f.name, n.name, ours * 1e3, peer * 1e3, peer / ours);
    }
  return 0;
}
