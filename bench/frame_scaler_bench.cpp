/* The frame scaler (the muxer's and the tiler's) against OpenCV's linear
 * cv::resize on the same three planes, both on one thread: CPU time a frame.
 * Rows: I420 640x360 -> 1920x1080 (the main job's muxer), 1920x1080 ->
 * 640x360 (a whole factor), 1280x720 <-> 1920x1080 (fractions), and the
 * scaler's NV12 path; the main job's size also on each code path of the
 * scaler the CPU has. Prints the ratios after the runs:
 *   build/bin/frame_scaler_bench [--benchmark_repetitions=5] */
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "frame_scaler.h"

namespace {

struct Frames {
  Frames(guint sw, guint sh, guint ow, guint oh)
      : in(static_cast<size_t>(sw) * sh * 3 / 2), out(static_cast<size_t>(ow) * oh * 3 / 2)
  {
    /* A picture with detail everywhere; the cost does not depend on it. */
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  std::vector<unsigned char> in, out;
};

void BM_Scaler(benchmark::State &state)
{
  const guint sw = static_cast<guint>(state.range(0)), sh = static_cast<guint>(state.range(1));
  const guint ow = static_cast<guint>(state.range(2)), oh = static_cast<guint>(state.range(3));
  const auto format = state.range(4) ? QVBUF_COLOR_FORMAT_NV12 : QVBUF_COLOR_FORMAT_YUV420;
  if (!qv_resize_frame_use_path(static_cast<QvResizePath>(state.range(5)))) {
    state.SkipWithError("this CPU lacks the path");
    return;
  }
  Frames f(sw, sh, ow, oh);
  for (auto _ : state) {
    if (qv_resize_frame_cuda(f.in.data(), f.out.data(), format, sw, sh, ow, oh, static_cast<float>(sw) / ow,
                             static_cast<float>(sh) / oh, nullptr) != cudaSuccess)
      state.SkipWithError("scaling failed");
    benchmark::DoNotOptimize(f.out.data());
  }
  qv_resize_frame_use_path(QV_RESIZE_PATH_AUTO);
}

void BM_CvResize(benchmark::State &state)
{
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int ow = static_cast<int>(state.range(2)), oh = static_cast<int>(state.range(3));
  Frames f(sw, sh, ow, oh);
  unsigned char *in = f.in.data(), *out = f.out.data();
  const cv::Mat y_in(sh, sw, CV_8UC1, in), u_in(sh / 2, sw / 2, CV_8UC1, in + sw * sh),
      v_in(sh / 2, sw / 2, CV_8UC1, in + sw * sh * 5 / 4);
  cv::Mat y_out(oh, ow, CV_8UC1, out), u_out(oh / 2, ow / 2, CV_8UC1, out + ow * oh),
      v_out(oh / 2, ow / 2, CV_8UC1, out + ow * oh * 5 / 4);
  for (auto _ : state) {
    cv::resize(y_in, y_out, y_out.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(u_in, u_out, u_out.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(v_in, v_out, v_out.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out);
  }
}

/* sw, sh, ow, oh, NV12 (1) or I420 (0). */
const std::vector<std::vector<int64_t>> kSizes = {{640, 360, 1920, 1080, 0},
                                                  {1920, 1080, 640, 360, 0},
                                                  {1280, 720, 1920, 1080, 0},
                                                  {1920, 1080, 1280, 720, 0}};

/* The scaler on the widest path, and on each path for the main job's size
 * and its NV12 form. */
void scaler_args(benchmark::internal::Benchmark *b)
{
  b->ArgNames({"sw", "sh", "ow", "oh", "nv12", "path"});
  for (auto args : kSizes) {
    args.push_back(QV_RESIZE_PATH_AUTO);
    b->Args(args);
  }
  for (int64_t path : {QV_RESIZE_PATH_PORTABLE, QV_RESIZE_PATH_AVX2, QV_RESIZE_PATH_AVX512})
    b->Args({640, 360, 1920, 1080, 0, path});
  b->Args({640, 360, 1920, 1080, 1, QV_RESIZE_PATH_AUTO});
}

void cv_args(benchmark::internal::Benchmark *b)
{
  b->ArgNames({"sw", "sh", "ow", "oh", "nv12"});
  for (const auto &args : kSizes)
    b->Args(args);
}

BENCHMARK(BM_Scaler)->Apply(scaler_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvResize)->Apply(cv_args)->Unit(benchmark::kMillisecond);

/* Collects the CPU time of each run (the median when repeated) to print
 * scaler / OpenCV ratios at the end. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      if (!r.error_occurred && (r.aggregate_name.empty() || r.aggregate_name == "median"))
        cpu_[r.run_name.str()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    for (const auto &[name, t] : cpu_) {
      if (name.rfind("BM_CvResize", 0) != 0)
        continue;
      const std::string sizes = name.substr(std::string("BM_CvResize").size());
      auto ours = cpu_.find("BM_Scaler" + sizes + "/path:0");
      if (ours != cpu_.end())
        std::printf("scaler%s: %.3f ms, cv::resize %.3f ms, cv::resize / scaler %.2f\n", sizes.c_str(),
                    ours->second, t, t / ours->second);
    }
  }

private:
  std::map<std::string, double> cpu_;
};

} // namespace

int main(int argc, char **argv)
{
  /* One thread each: the launch helper's pool and OpenCV's. */
  setenv("QV_CUDA_THREADS", "1", 1);
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
