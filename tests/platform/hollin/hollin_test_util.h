/* Shared by the libhollin tests: a logger that keeps what it was told, and
 * owning pointers for the runtime objects. */
#ifndef HOLLIN_TEST_UTIL_H
#define HOLLIN_TEST_UTIL_H

#include <hollin.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

/* Keeps the text of error and verbose messages in separate vectors for tests to inspect
   afterwards. The mutex guards both vectors, so log can be called from several threads at once. */
struct RecordingLogger : nvinfer1::ILogger {
  void log(Severity severity, const char *msg) noexcept override
  {
    std::lock_guard<std::mutex> g(lock);
    /* Only kERROR and kVERBOSE are kept; messages of every other severity are dropped. */
    if (severity == Severity::kERROR)
      errors.emplace_back(msg);
    else if (severity == Severity::kVERBOSE)
      verbose.emplace_back(msg);
  }
  size_t error_count()
  {
    std::lock_guard<std::mutex> g(lock);
    return errors.size();
  }
  std::mutex lock;
  std::vector<std::string> errors;
  std::vector<std::string> verbose;
};

using RuntimePtr = std::unique_ptr<nvinfer1::IRuntime>;
using EnginePtr = std::unique_ptr<nvinfer1::ICudaEngine>;
using ContextPtr = std::unique_ptr<nvinfer1::IExecutionContext>;

/* The logger is handed over by address, so it has to stay alive for as long as the runtime can
   log. */
inline RuntimePtr make_runtime(RecordingLogger &logger)
{
  return RuntimePtr(static_cast<nvinfer1::IRuntime *>(
      createInferRuntime_INTERNAL(&logger, nvinfer1::kHollinInterfaceVersion)));
}

/* Bytes can be any container with data() and size(). */
template <typename Bytes> EnginePtr deserialize(nvinfer1::IRuntime &runtime, const Bytes &bytes)
{
  return EnginePtr(runtime.deserializeCudaEngine(bytes.data(), bytes.size()));
}

/* The list gives the dimensions in order. For example, dims({1, 3, 180, 320}) gives nbDims 4 and d
   = 1, 3, 180, 320. */
inline nvinfer1::Dims32 dims(std::initializer_list<int32_t> v)
{
  nvinfer1::Dims32 d{};
  d.nbDims = static_cast<int32_t>(v.size());
  int i = 0;
  for (int32_t x : v)
    d.d[i++] = x;
  return d;
}

/* A negative nbDims comes back as a one-element vector holding that value, not as an empty vector.
   For example, nbDims -1 gives {-1}, so a failed comparison shows the marker. */
inline std::vector<int32_t> as_vector(const nvinfer1::Dims32 &d)
{
  if (d.nbDims < 0)
    return {d.nbDims};
  return std::vector<int32_t>(d.d, d.d + d.nbDims);
}

#endif
