/* libhollin's executeV2 against a bare cv::dnn::Net::forward of the same ONNX
 * model on the same input, batch 4, both on one thread (executeV2 keeps its
 * pass on the calling thread): the fixture classifier (three
 * convolutions at 224x224) and the fixture detector (3x180x320). After the
 * runs it prints, per model, the bare time over the executeV2 time (1.0: as
 * fast as OpenCV alone). Use --benchmark_repetitions=N to compare medians.
 *   build/bin/hollin_bench --benchmark_repetitions=7 */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <hollin.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBatch = 4;

// file is read from VOREL_ONNX_DIR; input is the NCHW shape of both runs' input; outputs are the
// names passed to forward in the bare OpenCV run.
struct Model {
  const char *file;
  std::vector<int> input;
  std::vector<const char *> outputs;
};

// main registers two benchmarks per entry, and print_ratios walks the same entries.
const Model kModels[] = {
    {"classifier.onnx", {kBatch, 3, 224, 224}, {"prob"}},
    {"detector.onnx", {kBatch, 3, 180, 320}, {"output_cov", "output_bbox"}},
};

// Reads the whole file; a file that does not open yields an empty vector.
std::vector<char> read_model(const char *file)
{
  std::ifstream f(std::string(VOREL_ONNX_DIR) + "/" + file, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes every message to stderr with a prefix, whatever its severity.
struct QuietLogger : nvinfer1::ILogger {
  void log(Severity, const char *msg) noexcept override { std::fprintf(stderr, "hollin: %s\n", msg); }
};

void bare_opencv(benchmark::State &state, const Model &m)
{
  const std::vector<char> bytes = read_model(m.file);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  std::vector<std::string> names;
  for (const char *n : m.outputs)
    names.push_back(n);
  // An N-dimensional float tensor of the model's input shape, filled with uniform values in [0,
  // 1).
  cv::Mat input(static_cast<int>(m.input.size()), m.input.data(), CV_32F);
  cv::randu(input, 0.0f, 1.0f);
  std::vector<cv::Mat> outs;
  // The thread count is saved, forced to one for the timed loop and restored afterwards, so later
  // benchmarks run with OpenCV's setting unchanged.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    net.setInput(input);
    net.forward(outs, names);
    benchmark::DoNotOptimize(outs.data());
  }
  cv::setNumThreads(threads);
}

void hollin_execute(benchmark::State &state, const Model &m)
{
  QuietLogger logger;
  std::unique_ptr<nvinfer1::IRuntime> runtime(
      static_cast<nvinfer1::IRuntime *>(createInferRuntime_INTERNAL(&logger, nvinfer1::kHollinInterfaceVersion)));
  const std::vector<char> bytes = read_model(m.file);
  std::unique_ptr<nvinfer1::ICudaEngine> engine(runtime->deserializeCudaEngine(bytes.data(), bytes.size()));
  std::unique_ptr<nvinfer1::IExecutionContext> context(engine ? engine->createExecutionContext() : nullptr);
  // Builds the binding dimensions from the model's input shape, for example {4, 3, 224, 224} for
  // the classifier.
  nvinfer1::Dims32 dims{static_cast<int32_t>(m.input.size()), {}};
  for (size_t i = 0; i < m.input.size(); ++i)
    dims.d[i] = m.input[i];
  // Skips when the engine did not deserialize, no context was made or the input shape was refused.
  if (!context || !context->setBindingDimensions(0, dims)) {
    state.SkipWithError("the model does not load");
    return;
  }
  std::vector<void *> bindings;
  // One device block per binding, sized as float times the product of the dimensions the context
  // reports after the input shape is set: 4 * 3 * 224 * 224 * 4 = 2,408,448 bytes for the
  // classifier's input.
  for (int b = 0; b < engine->getNbBindings(); ++b) {
    const nvinfer1::Dims32 d = context->getBindingDimensions(b);
    size_t n = sizeof(float);
    for (int i = 0; i < d.nbDims; ++i)
      n *= static_cast<size_t>(d.d[i]);
    void *p = nullptr;
    cudaMalloc(&p, n);
    bindings.push_back(p);
  }
  cv::Mat input(static_cast<int>(m.input.size()), m.input.data(), CV_32F, bindings[0]);
  cv::randu(input, 0.0f, 1.0f);
  for (auto _ : state)
    if (!context->executeV2(bindings.data()))
      state.SkipWithError("executeV2 failed");
  // The blocks are freed only after the timed loop.
  for (void *p : bindings)
    cudaFree(p);
}

/* Keeps the real time of every benchmark: the median when repeated. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Records the times before passing the runs to the console output. Plain iteration runs
  // overwrite one another, so single_ keeps the last repetition; of the aggregates, only the
  // median is kept.
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs) {
      if (r.error_occurred)
        continue;
      if (r.run_type == Run::RT_Iteration)
        single_[r.run_name.function_name] = r.GetAdjustedRealTime();
      else if (r.aggregate_name == "median")
        median_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints bare time over executeV2 time, so 20 ms against 16 ms gives 1.25 (executeV2 faster). A
  // model is left out when either time is missing, for example when it was filtered out or failed.
  void print_ratios() const
  {
    std::printf("\nexecuteV2 against bare OpenCV (bare time / executeV2 time; 1.0 = as fast):\n");
    for (const Model &m : kModels) {
      const double bare = time_of(std::string("bare_opencv/") + m.file);
      const double ours = time_of(std::string("hollin_executeV2/") + m.file);
      if (bare > 0 && ours > 0)
        std::printf("  %-16s %.3f%s\n", m.file, bare / ours, median_.empty() ? "" : " (medians)");
    }
  }

private:
  // Prefers the median, then the last single run, and gives 0 when the name never ran.
  double time_of(const std::string &name) const
  {
    auto it = median_.find(name);
    if (it != median_.end())
      return it->second;
    it = single_.find(name);
    return it != single_.end() ? it->second : 0.0;
  }

  std::map<std::string, double> single_, median_;
};

} // namespace

int main(int argc, char **argv)
{
  // Registration must come before Initialize. Each name joins a prefix with the model's file, so
  // --benchmark_filter can pick a model, and time_of looks up the same names.
  for (const Model &m : kModels) {
    benchmark::RegisterBenchmark((std::string("bare_opencv/") + m.file).c_str(), bare_opencv, m)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("hollin_executeV2/") + m.file).c_str(), hollin_execute, m)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios are printed once all runs have been reported, before Shutdown.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
