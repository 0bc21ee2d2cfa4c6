/* The TVM back-end: load, bind without copies, warm up, describe, run. */
#include "infer_tvm_model.h"

#include <cuda_runtime.h>

#include "lock_gmutex.h"

using namespace tvm::runtime;

namespace {

// The element type of the network input: 32-bit float, one lane. infer wraps the caller's memory
// with it too, so the input must be float32.
constexpr DLDataType kFloat32{kDLFloat, 32, 1};

// Throws a TVM error naming the missing function, so load fails at once rather than at the first
// call.
PackedFunc must_get(const Module &module, const char *name)
{
  PackedFunc f = module.GetFunction(name);
  if (f == nullptr)
    throw Error(std::string("the model has no function \"") + name + "\"");
  return f;
}

} // namespace

std::vector<int64_t> gst_qvinfer_tvm_input_shape(gint batch_size, const gint dims[3], guint network_input_order)
{
  // Orders 0 and 1 keep the dims as given; any other order moves the first dim last, so dims {3,
  // 224, 224} with order 2 give {batch, 224, 224, 3}.
  if (network_input_order <= 1)
    return {batch_size, dims[0], dims[1], dims[2]};
  return {batch_size, dims[1], dims[2], dims[0]};
}

QvInferLayerInfo gst_qvinfer_tvm_layer(const std::vector<int64_t> &shape, DLDataType dtype, gint batch_size,
                                       guint *unit_bytes)
{
  QvInferLayerInfo layer{};
  if (shape.size() > QV_INFER_MAX_DIMS)
    throw Error("an output has " + std::to_string(shape.size()) + " dimensions, more than " +
                std::to_string(QV_INFER_MAX_DIMS));
  switch (dtype.code) {
  case kDLInt:
  case kDLUInt:
    layer.dataType = INT32;
    break;
  case kDLFloat:
    layer.dataType = FLOAT;
    break;
  case kDLBfloat:
    layer.dataType = HALF;
    break;
  default:
    layer.dataType = QV_INFER_DATA_TYPE_UNKNOWN;
    break;
  }
  // Each factor and the running product are checked against 32 bits, so the 64-bit product can
  // never wrap before a check catches it.
  guint64 product = 1;
  layer.inferDims.numDims = static_cast<guint>(shape.size());
  for (size_t j = 0; j < shape.size(); j++) {
    if (shape[j] < 0 || shape[j] > G_MAXUINT32)
      throw Error("an output dimension of " + std::to_string(shape[j]) + " does not fit 32 bits");
    layer.inferDims.d[j] = static_cast<guint32>(shape[j]);
    product *= static_cast<guint64>(shape[j]);
    if (product > G_MAXUINT32)
      throw Error("an output has more than 2^32 elements");
  }
  // numElements counts one batch unit: shape {4, 100, 6} with batch 4 gives 2400 / 4 = 600
  // elements, and float32 makes a unit of 600 * 4 = 2400 bytes. A batch size of zero or less gives
  // zero elements and zero bytes.
  layer.inferDims.numElements = batch_size > 0 ? static_cast<guint32>(product / static_cast<guint64>(batch_size)) : 0;
  const guint64 bytes = static_cast<guint64>(layer.inferDims.numElements) * (dtype.bits / 8);
  if (bytes > G_MAXUINT32)
    throw Error("an output unit of " + std::to_string(bytes) + " bytes does not fit 32 bits");
  *unit_bytes = static_cast<guint>(bytes);
  return layer;
}

QvInferTvmModel::QvInferTvmModel(QvInferTvmSettings settings, GMutex *warmup_lock)
    : settings_(std::move(settings)), warmup_lock_(warmup_lock),
      dev_{kDLTARVENN, static_cast<int32_t>(settings_.gpu_id)}
{
}

QvInferTvmModel::~QvInferTvmModel()
{
  // Arrays and modules go before the stream they ran on.
  input_ = NDArray();
  output_tensor_vector_.clear();
  set_input_ = set_output_zero_copy_ = run_ = get_output_ = get_num_outputs_ = PackedFunc();
  gmod_ = Module();
  factory_ = Module();
  if (stream_) {
    try {
      DeviceAPI *api = DeviceAPI::Get(dev_);
      // The device's current stream is cleared before the stream is freed, so it never names a
      // freed stream.
      api->SetStream(dev_, nullptr);
      api->FreeStream(dev_, stream_);
    } catch (const std::exception &) {
      // Nothing to report to at this point; the stream is gone either way.
    }
  }
}

void QvInferTvmModel::bind_input(const NDArray &array)
{
  if (settings_.input_blob_name.empty())
    set_input_(0, array);
  else
    set_input_(settings_.input_blob_name, array);
}

void QvInferTvmModel::load()
{
  DeviceAPI *api = DeviceAPI::Get(dev_, false);
  // The stream is made current before the module is loaded, so the module's runs and the
  // synchronisation in infer use this stream.
  stream_ = api->CreateStream(dev_);
  api->SetStream(dev_, stream_);

  input_shape_ = gst_qvinfer_tvm_input_shape(settings_.batch_size, settings_.dims, settings_.network_input_order);
  {
    // Loading and warm-up of every TVM element of the process, one at a time.
    LockGMutex warmup(*warmup_lock_);
    factory_ = Module::LoadFromFile(settings_.engine_file, "");
    gmod_ = factory_.GetFunction("default")(dev_);
    set_input_ = must_get(gmod_, "set_input_zero_copy");
    set_output_zero_copy_ = must_get(gmod_, "set_output_zero_copy");
    run_ = must_get(gmod_, "run");
    get_output_ = must_get(gmod_, "get_output");
    get_num_outputs_ = must_get(gmod_, "get_num_outputs");
    // The warm-up binds a freshly allocated, unfilled input and runs once; only afterwards are the
    // outputs fetched and described.
    input_ = NDArray::Empty(input_shape_, kFloat32, dev_);
    bind_input(input_);
    run_();
  }

  const int outputs = get_num_outputs_();
  if (outputs < 0)
    throw Error("the model reports " + std::to_string(outputs) + " outputs");
  for (int i = 0; i < outputs; i++) {
    NDArray array = get_output_(i);
    guint bytes = 0;
    layers_.push_back(gst_qvinfer_tvm_layer(array.Shape(), array.DataType(), settings_.batch_size, &bytes));
    unit_bytes_.push_back(bytes);
    output_tensor_vector_.push_back(array);
    // Each output array is bound zero-copy, so every later run writes into these same arrays,
    // which infer copies out.
    set_output_zero_copy_(i, array);
  }
}

void QvInferTvmModel::infer(void *input, void *const *blocks)
{
  DLManagedTensor tensor{};
  tensor.dl_tensor.data = input;
  tensor.dl_tensor.device = dev_;
  tensor.dl_tensor.ndim = static_cast<int32_t>(input_shape_.size());
  tensor.dl_tensor.dtype = kFloat32;
  tensor.dl_tensor.shape = input_shape_.data();
  // The caller's device buffer is wrapped without a copy; it must hold floats in the layout of
  // input_shape_ and stay valid through the run.
  input_ = NDArray::FromDLPack(&tensor);
  bind_input(input_);
  run_();
  // The run is only queued on the stream, so it is awaited here before any output is read.
  cudaStreamSynchronize(static_cast<cudaStream_t>(stream_));
  const guint64 batch = static_cast<guint64>(settings_.batch_size > 0 ? settings_.batch_size : 0);
  for (size_t i = 0; i < output_tensor_vector_.size(); i++)
    output_tensor_vector_[i].CopyToBytes(blocks[i], static_cast<size_t>(batch * unit_bytes_[i]));
}
