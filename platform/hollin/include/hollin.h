/* libhollin: an inference runtime behind the TensorRT runtime interface
 * (namespace nvinfer1), running on the CPU.
 *
 * A serialized engine is a plain ONNX model (binary ModelProto). Binding 0 is
 * the model's only graph input that is not an initializer (32-bit float);
 * bindings 1..n are the graph outputs in graph order, named as in the model.
 * The network runs through OpenCV's dnn module. No member throws: a failure
 * shows in the result (nullptr, false, -1, kUNKNOWN) and is reported once to
 * the runtime's logger with kERROR. */
#ifndef HOLLIN_H
#define HOLLIN_H

#include <cstddef>
#include <cstdint>

#define HOLLIN_API __attribute__((visibility("default")))

namespace nvinfer1 {

/* The interface version createInferRuntime_INTERNAL accepts. */
constexpr int32_t kHollinInterfaceVersion = 901;

enum class DataType : int32_t {
  kUNKNOWN = 0,
  kINT8 = 1,
  kHALF = 2,
  kFLOAT = 3,
  kINT32 = 4,
  kINT64 = 5,
  kFLOAT64 = 6,
  kBOOL = 7,
  kUINT8 = 8,
  kBF16 = 9,
  kFP8 = 10
};

struct Dims32 {
  static constexpr int32_t MAX_DIMS = 8;
  int32_t nbDims;
  int32_t d[MAX_DIMS];
};

class ILogger {
public:
  enum class Severity : int32_t { kINTERNAL_ERROR = 0, kERROR = 1, kWARNING = 2, kINFO = 3, kVERBOSE = 4 };
  virtual void log(Severity severity, const char *msg) noexcept = 0;
  virtual ~ILogger() = default;
};

/* Declared for the deserialize signature only; never used. */
class IPluginFactory;

class IExecutionContext {
public:
  virtual ~IExecutionContext() = default;
  /* Only the input binding (0) takes dimensions: the rank of the model's
   * input, every entry positive and equal to the model's static value where
   * it has one, and the output shapes computed from them must agree with the
   * model's. On false nothing changes. */
  virtual bool setBindingDimensions(int32_t bindingIndex, Dims32 dimensions) noexcept = 0;
  /* The set or computed dimensions; before a successful set, the model's
   * declared ones with -1 for dynamic entries; nbDims -1 for a bad index. */
  virtual Dims32 getBindingDimensions(int32_t bindingIndex) const noexcept = 0;
  /* Synchronous. bindings[0] is the input, bindings[1 + i] receives output i
   * (exactly its element count times its element size bytes); each must lie
   * in one live device block. False unless the input dimensions were set. */
  virtual bool executeV2(void *const *bindings) noexcept = 0;

protected:
  IExecutionContext() = default;
  IExecutionContext(const IExecutionContext &) = delete;
  IExecutionContext &operator=(const IExecutionContext &) = delete;
};

class ICudaEngine {
public:
  virtual ~ICudaEngine() = default;
  /* Each context runs a network of its own; contexts may be used from
   * different threads, one context from one thread at a time. */
  virtual IExecutionContext *createExecutionContext() noexcept = 0;
  virtual int32_t getNbBindings() const noexcept = 0;
  /* -1 for NULL, "" or an unknown name. */
  virtual int32_t getBindingIndex(const char *name) const noexcept = 0;
  /* nullptr for a bad index. */
  virtual const char *getBindingName(int32_t bindingIndex) const noexcept = 0;
  virtual bool bindingIsInput(int32_t bindingIndex) const noexcept = 0;
  /* kUNKNOWN for a bad index. */
  virtual DataType getBindingDataType(int32_t bindingIndex) const noexcept = 0;

protected:
  ICudaEngine() = default;
  ICudaEngine(const ICudaEngine &) = delete;
  ICudaEngine &operator=(const ICudaEngine &) = delete;
};

class IRuntime {
public:
  virtual ~IRuntime() = default;
  /* blob: the bytes of an ONNX model file (copied). nullptr when the file is
   * not a model this runtime can run. */
  virtual ICudaEngine *deserializeCudaEngine(const void *blob, std::size_t size,
                                             IPluginFactory *pluginFactory = nullptr) noexcept = 0;

protected:
  IRuntime() = default;
  IRuntime(const IRuntime &) = delete;
  IRuntime &operator=(const IRuntime &) = delete;
};

} // namespace nvinfer1

/* logger: an nvinfer1::ILogger* that outlives the runtime and everything made
 * from it. Returns an nvinfer1::IRuntime*, or NULL unless version is
 * kHollinInterfaceVersion and logger is non-NULL. */
extern "C" HOLLIN_API void *createInferRuntime_INTERNAL(void *logger, int32_t version) noexcept;

#endif /* HOLLIN_H */
