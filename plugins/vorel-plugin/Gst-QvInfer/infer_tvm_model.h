/* The TVM back-end: a KESA model loaded through the TVM runtime, its input
 * bound and its outputs described once, then run on one network batch after
 * another without copying the input. */
#ifndef GST_QVINFER_TVM_MODEL_H
#define GST_QVINFER_TVM_MODEL_H

#include <glib.h>

#include <string>
#include <vector>

#include <tvm/runtime/device_api.h>
#include <tvm/runtime/module.h>

#include "infer_backend.h"

/* What the TVM back-end takes from the configuration. */
struct QvInferTvmSettings {
  std::string engine_file;
  guint gpu_id = 0;
  gint batch_size = 0;
  /* "infer-dims" x, y, z and "network-input-order". */
  gint dims[3] = {0, 0, 0};
  guint network_input_order = 0;
  /* Empty: the input is bound by index 0. */
  std::string input_blob_name;
};

/* The input shape: {batch, x, y, z} for orders 0 and 1, else
 * {batch, y, z, x}. */
std::vector<int64_t> gst_qvinfer_tvm_input_shape(gint batch_size, const gint dims[3], guint network_input_order);

/* The layer record of an output array of that shape and type, and the bytes
 * of one unit. Throws for more than 8 dimensions, a dimension outside 32
 * bits or sizes beyond 32 bits. */
QvInferLayerInfo gst_qvinfer_tvm_layer(const std::vector<int64_t> &shape, DLDataType dtype, gint batch_size,
                                       guint *unit_bytes);

class QvInferTvmModel : public QvInferBackend {
public:
  /* warmup_lock serialises loading and warm-up across elements. */
  QvInferTvmModel(QvInferTvmSettings settings, GMutex *warmup_lock);
  ~QvInferTvmModel() override;

  void load() override;
  const std::vector<QvInferLayerInfo> &output_layers() const override { return layers_; }
  const std::vector<guint> &output_unit_bytes() const override { return unit_bytes_; }
  bool outputs_on_device() const override { return false; }
  void infer(void *input, void *const *blocks) override;

private:
  void bind_input(const tvm::runtime::NDArray &array);

  QvInferTvmSettings settings_;
  GMutex *warmup_lock_;
  DLDevice dev_;
  tvm::runtime::TVMStreamHandle stream_ = nullptr;
  std::vector<int64_t> input_shape_;
  tvm::runtime::Module factory_;
  tvm::runtime::Module gmod_;
  tvm::runtime::PackedFunc set_input_;
  tvm::runtime::PackedFunc set_output_zero_copy_;
  tvm::runtime::PackedFunc run_;
  tvm::runtime::PackedFunc get_output_;
  tvm::runtime::PackedFunc get_num_outputs_;
  /* The bound input of the batch being run. */
  tvm::runtime::NDArray input_;
  /* The arrays the outputs are written into, one per output. */
  std::vector<tvm::runtime::NDArray> output_tensor_vector_;
  std::vector<QvInferLayerInfo> layers_;
  std::vector<guint> unit_bytes_;
};

#endif /* GST_QVINFER_TVM_MODEL_H */
