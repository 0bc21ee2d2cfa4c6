/* The TensorRT-interface back-end: read, deserialize, check the bindings,
 * fix the input, describe the outputs, run. */
#include "infer_hollin_model.h"

#include <cuda_runtime.h>

#include <stdexcept>

#include "infer_debug.h"
#include "infer_support_files.h"
#include "infer_tvm_model.h"
#include "regular_file.h"

namespace {

using nvinfer1::DataType;

// Builds the exception that every load step throws; the runtime's text, when there is any, is
// appended after a colon, so failure("x", "bad") reads "x: bad".
std::runtime_error failure(const std::string &what, const std::string &runtime_says = std::string())
{
  return std::runtime_error(runtime_says.empty() ? what : what + ": " + runtime_says);
}

} // namespace

// Copies the configuration into owned strings and plain values. Null strings become empty, and
// has_output_blob_names keeps an unset key apart from one set to empty text. batch_size is clamped
// to G_MAXINT before the signed cast, so a guint of 3000000000 becomes 2147483647 instead of a
// negative count.
QvInferHollinSettings gst_qvinfer_hollin_settings(const Property &p)
{
  QvInferHollinSettings s;
  s.engine_file = p.model_engine_file ? p.model_engine_file : "";
  s.batch_size = static_cast<gint>(MIN(p.batch_size, static_cast<guint>(G_MAXINT)));
  s.dims[0] = p.infer_dims.x;
  s.dims[1] = p.infer_dims.y;
  s.dims[2] = p.infer_dims.z;
  s.network_input_order = p.network_input_order;
  s.input_blob_name = p.input_blob_name ? p.input_blob_name : "";
  s.has_output_blob_names = p.output_blob_names != nullptr;
  s.output_blob_names = p.output_blob_names ? p.output_blob_names : "";
  return s;
}

// Only the three types the element's records know get a nonzero size. load() reads a 0 here as an
// output the engine writes but the element does not parse, and gives that output a scratch block.
QvInferDataType gst_qvinfer_hollin_data_type(DataType type, guint *bytes_per_element)
{
  switch (type) {
  case DataType::kHALF:
    *bytes_per_element = 2;
    return HALF;
  case DataType::kFLOAT:
    *bytes_per_element = 4;
    return FLOAT;
  case DataType::kINT32:
    *bytes_per_element = 4;
    return INT32;
  default:
    *bytes_per_element = 0;
    return QV_INFER_DATA_TYPE_UNKNOWN;
  }
}

// The engine's own element width, kept apart from the record type above because a 0-byte record
// still needs device memory for the whole output; kINT8 is 1 byte here but
// QV_INFER_DATA_TYPE_UNKNOWN with 0 bytes there.
guint gst_qvinfer_hollin_engine_element_bytes(DataType type)
{
  switch (type) {
  case DataType::kINT8:
  case DataType::kBOOL:
  case DataType::kUINT8:
  case DataType::kFP8:
    return 1;
  case DataType::kHALF:
  case DataType::kBF16:
    return 2;
  case DataType::kFLOAT:
  case DataType::kINT32:
    return 4;
  case DataType::kINT64:
  case DataType::kFLOAT64:
    return 8;
  case DataType::kUNKNOWN:
    break;
  }
  return 0;
}

// Every check runs before the record is filled, so no value is cast into the 32-bit fields of
// QvInferLayerInfo unchecked.
QvInferLayerInfo gst_qvinfer_hollin_layer(const char *name, DataType type, const nvinfer1::Dims32 &dims,
                                          gint batch_size, guint *unit_bytes, guint64 *engine_unit_bytes)
{
  const std::string what = std::string("output ") + (name ? name : "(unnamed)");
  if (batch_size < 1)
    throw failure("batch-size " + std::to_string(batch_size) + " is not positive");
  if (dims.nbDims < 1 || dims.nbDims > QV_INFER_MAX_DIMS)
    throw failure(what + " has " + std::to_string(dims.nbDims) + " dimensions; 1 to " +
                  std::to_string(QV_INFER_MAX_DIMS) + " are supported");
  // Dimension 0 is the batch axis. The context was given the configured batch, so any other value
  // means the engine did not take it.
  if (dims.d[0] != batch_size)
    throw failure(what + " has a batch of " + std::to_string(dims.d[0]) + ", the configuration says " +
                  std::to_string(batch_size));
  const guint engine_bytes = gst_qvinfer_hollin_engine_element_bytes(type);
  if (engine_bytes == 0)
    throw failure(what + " has an unknown data type (" + std::to_string(static_cast<int>(type)) + ")");

  QvInferLayerInfo layer{};
  guint bytes = 0;
  layer.dataType = gst_qvinfer_hollin_data_type(type, &bytes);
  layer.inferDims.numDims = static_cast<guint>(dims.nbDims);
  layer.inferDims.d[0] = static_cast<guint32>(batch_size);
  guint64 elements = 1;
  // Dimensions after the batch multiply to the elements of one unit, and the product is checked
  // after every step, so it cannot wrap before the test; 3x224x224 gives 150528.
  for (int32_t i = 1; i < dims.nbDims; ++i) {
    if (dims.d[i] <= 0)
      throw failure(what + " dimension " + std::to_string(i) + " is " + std::to_string(dims.d[i]));
    layer.inferDims.d[i] = static_cast<guint32>(dims.d[i]);
    elements *= static_cast<guint64>(dims.d[i]);
    if (elements > G_MAXUINT32)
      throw failure(what + " has more than 2^32 elements per unit");
  }
  const guint64 batch = static_cast<guint64>(batch_size);
  // Dividing instead of multiplying keeps the test itself from overflowing: with batch 4 and
  // 150528 float elements, 602112 bytes per unit is below 4294967295 / 4 = 1073741823, so it
  // passes.
  if (elements * engine_bytes > G_MAXUINT32 / batch)
    throw failure(what + " needs more than 2^32 bytes per batch");
  layer.inferDims.numElements = static_cast<guint32>(elements);
  layer.layerName = name;
  *unit_bytes = static_cast<guint>(elements * bytes);
  *engine_unit_bytes = elements * engine_bytes;
  return layer;
}

// Severities after kERROR in the enumeration go only to the debug log; kERROR and the ones before
// it replace the text that later failures append. The assignment can throw bad_alloc, which must
// not leave this noexcept function.
void QvInferHollinModel::MyLogger::log(Severity severity, const char *msg) noexcept
{
  if (!msg)
    return;
  if (severity > Severity::kERROR) {
    GST_CAT_DEBUG(gst_qv_infer_debug, "libhollin: %s", msg);
    return;
  }
  try {
    last_error_ = msg;
  } catch (...) {
    // Out of memory: the previous text stays.
  }
}

QvInferHollinModel::QvInferHollinModel(QvInferHollinSettings settings) : settings_(std::move(settings))
{
  qv_infer_debug_init();
}

// Releases the context, then the engine, then the runtime that made them, all while logger_ still
// exists; then frees the scratch blocks, where cudaFree of a null entry does nothing.
QvInferHollinModel::~QvInferHollinModel()
{
  context_.reset();
  engine_.reset();
  runtime_.reset();
  for (void *block : scratch_)
    cudaFree(block);
}

// qv_read_regular_file's reason becomes the runtime part of the failure. An empty file is refused
// here, so the runtime is never handed zero bytes.
std::string QvInferHollinModel::read_engine_file() const
{
  std::string file, why;
  if (qv_read_regular_file(settings_.engine_file.c_str(), kQvEngineFileMaxBytes, file, &why) != QvFileRead::Read)
    throw failure("cannot read the engine file", why);
  if (file.empty())
    throw failure("the engine file " + settings_.engine_file + " is empty");
  return file;
}

/* The bindings array is filled by position: the input must be binding 0 and
 * output name i binding 1 + i, with no binding left over. */
void QvInferHollinModel::check_bindings(const std::vector<std::string> &names) const
{
  if (!settings_.input_blob_name.empty()) {
    // A named input must resolve to index 0, because infer() always puts the input pointer in
    // bindings_[0]; a negative index means the name is unknown.
    const int index = engine_->getBindingIndex(settings_.input_blob_name.c_str());
    if (index != 0)
      throw failure("input-blob-name \"" + settings_.input_blob_name + "\" is " +
                    (index < 0 ? std::string("not a binding of the engine")
                               : "binding " + std::to_string(index) + ", not the input (0)"));
  }
  // Output name i must be binding 1 + i: with "boxes,scores", boxes must be 1 and scores 2, or
  // pool blocks would be handed to the wrong outputs.
  for (size_t i = 0; i < names.size(); ++i) {
    const int index = engine_->getBindingIndex(names[i].c_str());
    if (index != static_cast<int>(i + 1))
      throw failure("output-blob-names: \"" + names[i] + "\" is " +
                    (index < 0 ? std::string("not a binding of the engine")
                               : "binding " + std::to_string(index) + ", not " + std::to_string(i + 1) +
                                     " (the names must list the engine's outputs in its order)"));
  }
  // The names must cover every binding, so none is left null at run time; with two names, an
  // engine of 4 bindings is refused as having 3 outputs.
  const int bindings = engine_->getNbBindings();
  if (bindings != static_cast<int>(names.size() + 1))
    throw failure("output-blob-names lists " + std::to_string(names.size()) + " outputs, the engine has " +
                  std::to_string(bindings - 1));
}

// Runtime, engine and context come first, then the name checks, then the input shape. The output
// dimensions are read from the context only after the input dimensions are set on it.
void QvInferHollinModel::load()
{
  runtime_.reset(static_cast<nvinfer1::IRuntime *>(
      createInferRuntime_INTERNAL(&logger_, nvinfer1::kHollinInterfaceVersion)));
  if (!runtime_)
    throw failure("cannot create the inference runtime");

  {
    // The file's buffer is scoped to this block, so it is freed right after deserialization
    // instead of living as long as the model.
    const std::string file = read_engine_file();
    nvinfer1::ICudaEngine *engine = runtime_->deserializeCudaEngine(file.data(), file.size(), nullptr);
    if (!engine)
      throw failure("the runtime cannot deserialize " + settings_.engine_file, logger_.last_error());
    // engine_ is a shared_ptr, so ObjectDeleter is passed to it explicitly to destroy the engine
    // through its interface.
    engine_ = std::shared_ptr<nvinfer1::ICudaEngine>(engine, ObjectDeleter());
  }
  context_.reset(engine_->createExecutionContext());
  if (!context_)
    throw failure("cannot create an execution context", logger_.last_error());

  // The key is optional for the element but required here: without the names, the order and count
  // of the outputs cannot be checked.
  if (!settings_.has_output_blob_names)
    throw failure("output-blob-names is not set; it names the outputs of this engine");
  const std::vector<std::string> names = split(settings_.output_blob_names, ",");
  for (const std::string &name : names)
    if (name.empty())
      throw failure("output-blob-names \"" + settings_.output_blob_names + "\" has an empty name");
  check_bindings(names);

  // The shape comes from gst_qvinfer_tvm_input_shape and is copied into a Dims32 entry by entry; a
  // refusal by setBindingDimensions ends the load.
  const std::vector<int64_t> shape =
      gst_qvinfer_tvm_input_shape(settings_.batch_size, settings_.dims, settings_.network_input_order);
  nvinfer1::Dims32 input{};
  input.nbDims = static_cast<int32_t>(shape.size());
  for (size_t i = 0; i < shape.size(); ++i)
    input.d[i] = static_cast<int32_t>(shape[i]);
  if (!context_->setBindingDimensions(0, input))
    throw failure("the engine does not take the input dimensions of batch-size and infer-dims",
                  logger_.last_error());

  for (size_t i = 0; i < names.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    guint bytes = 0;
    guint64 engine_bytes = 0;
    // Names are interned so that layerName stays valid after the local vector names is destroyed
    // at the end of load().
    layers_.push_back(gst_qvinfer_hollin_layer(g_intern_string(names[i].c_str()), engine_->getBindingDataType(index),
                                               context_->getBindingDimensions(index), settings_.batch_size, &bytes,
                                               &engine_bytes));
    unit_bytes_.push_back(bytes);
    void *scratch = nullptr;
    // Size example: 1000 kINT8 elements per unit with batch 4 get a 4000-byte scratch block.
    if (bytes == 0) {
      // A type the element does not parse: its record says 0 bytes, so the
      // pool block is empty, but the engine writes the whole output.
      const cudaError_t err =
          cudaMalloc(&scratch, static_cast<size_t>(engine_bytes * static_cast<guint64>(settings_.batch_size)));
      if (err != cudaSuccess)
        throw failure("cannot allocate device memory for output " + names[i], cudaGetErrorString(err));
    }
    scratch_.push_back(scratch);
  }
  // One pointer for the input and one per output, all rewritten on each infer().
  bindings_.assign(names.size() + 1, nullptr);
}

void QvInferHollinModel::infer(void *input, void *const *blocks)
{
  // Outputs with a scratch block use it; the rest write straight into the pool block of the same
  // index, so blocks needs one entry per output.
  bindings_[0] = input;
  for (size_t i = 0; i < scratch_.size(); ++i)
    bindings_[i + 1] = scratch_[i] ? scratch_[i] : blocks[i];
  if (!context_->executeV2(bindings_.data()))
    throw failure("executeV2 failed", logger_.last_error());
  // The caller reads the pool blocks after infer() returns, so the device is synchronized before
  // returning.
  cudaDeviceSynchronize();
}
