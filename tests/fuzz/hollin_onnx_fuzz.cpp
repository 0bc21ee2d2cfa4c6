/* Fuzz target: the ONNX graph reader of the TensorRT-interface runtime,
 * which reads every engine file before OpenCV sees it, and OpenCV's import
 * of every model the reader accepts. */
#include <hollin.h>

#include <opencv2/core/utils/logger.hpp>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "onnx_graph_reader.h"

namespace {

struct QuietLogger : nvinfer1::ILogger {
  void log(Severity, const char *) noexcept override {}
};

nvinfer1::IRuntime *runtime()
{
  static QuietLogger logger;
  static std::unique_ptr<nvinfer1::IRuntime> made([] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    nvinfer1::ILogger *quiet = &logger;
    return static_cast<nvinfer1::IRuntime *>(createInferRuntime_INTERNAL(quiet, nvinfer1::kHollinInterfaceVersion));
  }());
  return made.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  hollin::OnnxGraphInfo info;
  std::string error;
  if (!hollin::read_onnx_graph(data, size, info, error)) {
    if (error.empty())
      __builtin_trap(); /* a refusal always says why */
    return 0;
  }
  std::unique_ptr<nvinfer1::ICudaEngine> engine(runtime()->deserializeCudaEngine(data, size));
  return 0;
}
