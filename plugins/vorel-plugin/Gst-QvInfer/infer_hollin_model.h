/* The TensorRT-interface back-end: an engine deserialized by libhollin, one
 * execution context with the input fixed to the configured batch, and the
 * named outputs bound in list order; each network batch runs straight from
 * the pre-processed tensor into the output pool's device blocks. */
#ifndef GST_QVINFER_HOLLIN_MODEL_H
#define GST_QVINFER_HOLLIN_MODEL_H

#include <glib.h>
#include <hollin.h>

#include <memory>
#include <string>
#include <vector>

#include "infer_backend.h"
#include "infer_params.h"

/* What the TensorRT-interface back-end takes from the configuration. */
struct QvInferHollinSettings {
  std::string engine_file;
  gint batch_size = 0;
  /* "infer-dims" x, y, z and "network-input-order". */
  gint dims[3] = {0, 0, 0};
  guint network_input_order = 0;
  /* Empty: the input is binding 0. */
  std::string input_blob_name;
  /* "output-blob-names": output names separated by ','; the key is optional,
   * but this back-end needs it. */
  bool has_output_blob_names = false;
  std::string output_blob_names;
};

/* The settings of the element's parameter group "property". */
QvInferHollinSettings gst_qvinfer_hollin_settings(const Property &property);

/* The element's record type of a binding type and its bytes per element:
 * kHALF, kFLOAT and kINT32 map to HALF (2), FLOAT (4) and INT32 (4); every
 * other type to QV_INFER_DATA_TYPE_UNKNOWN with 0 bytes. */
QvInferDataType gst_qvinfer_hollin_data_type(nvinfer1::DataType type, guint *bytes_per_element);

/* Bytes per element the engine writes for a binding type; 0 for kUNKNOWN
 * and values outside the enumeration. */
guint gst_qvinfer_hollin_engine_element_bytes(nvinfer1::DataType type);

/* The layer record of an output with the context's dimensions: numDims =
 * nbDims, d[0] = batch_size, d[1..] from the binding, numElements the
 * product of the binding's dimensions after the first (1 for one
 * dimension), layerName = name. unit_bytes: the record's bytes of one unit;
 * engine_unit_bytes: what the engine writes per unit. Throws when nbDims is
 * outside 1..8, d[0] is not batch_size, a dimension is not positive, or a
 * size of the whole batch exceeds 32 bits. */
QvInferLayerInfo gst_qvinfer_hollin_layer(const char *name, nvinfer1::DataType type, const nvinfer1::Dims32 &dims,
                                          gint batch_size, guint *unit_bytes, guint64 *engine_unit_bytes);

class QvInferHollinModel : public QvInferBackend {
public:
  explicit QvInferHollinModel(QvInferHollinSettings settings);
  ~QvInferHollinModel() override;

  void load() override;
  const std::vector<QvInferLayerInfo> &output_layers() const override { return layers_; }
  const std::vector<guint> &output_unit_bytes() const override { return unit_bytes_; }
  bool outputs_on_device() const override { return true; }
  void infer(void *input, void *const *blocks) override;

private:
  /* Handed to the runtime for the model's lifetime: keeps the last error
   * for the debug text and passes the rest to the element's debug log. The
   * runtime logs from the thread that calls it, the stage's only thread. */
  class MyLogger : public nvinfer1::ILogger {
  public:
    void log(Severity severity, const char *msg) noexcept override;
    const std::string &last_error() const { return last_error_; }

  private:
    std::string last_error_;
  };

  /* Destroys a runtime object through its interface's virtual destructor. */
  struct ObjectDeleter {
    template <typename T> void operator()(T *object) const { delete object; }
  };

  /* The whole engine file; throws when it cannot be read (not a regular
   * file, over kQvEngineFileMaxBytes) or is empty. */
  std::string read_engine_file() const;
  void check_bindings(const std::vector<std::string> &names) const;

  QvInferHollinSettings settings_;
  MyLogger logger_;  // outlives the runtime objects below
  std::unique_ptr<nvinfer1::IRuntime, ObjectDeleter> runtime_;
  std::shared_ptr<nvinfer1::ICudaEngine> engine_;
  std::unique_ptr<nvinfer1::IExecutionContext, ObjectDeleter> context_;
  std::vector<QvInferLayerInfo> layers_;
  std::vector<guint> unit_bytes_;
  /* Device blocks of the outputs whose record says 0 bytes (types the
   * element does not parse): the engine still writes them. NULL elsewhere. */
  std::vector<void *> scratch_;
  std::vector<void *> bindings_;
};

#endif /* GST_QVINFER_HOLLIN_MODEL_H */
