/* A model runtime behind the inference engine.
 *
 * The engine owns everything around the model: the GPU selection, the
 * element errors, the output pool, the host copies of device outputs, and
 * the hand-over between stages. Its start loads the model (a failure fails
 * the start with "Failed to load model engine file"); its model stage
 * ("qvinfer-thread", infer_model_stage.cpp) runs one network batch at a
 * time and serves on without results after a failing batch (one "Failed to
 * run the model" per run). Every failure is thrown as a std::exception
 * whose text becomes the debug text of the element error.
 *
 * To plug in a runtime: derive from QvInferBackend and return one from
 * backend_new (infer_engine.cpp) for its QvInferBackendKind. start calls
 * load() once, the model stage infer() per batch, and stop deletes the
 * back-end. */
#ifndef GST_QVINFER_BACKEND_H
#define GST_QVINFER_BACKEND_H

#include <glib.h>

#include <vector>

#include "vorel_infer.h"

class QvInferBackend {
public:
  virtual ~QvInferBackend() = default;

  /* Loads the model for the configured batch and describes its outputs.
   * Called once; on return output_layers() and output_unit_bytes() hold one
   * entry per output, in output order. */
  virtual void load() = 0;

  /* Layer records: inferDims with d[0] the batch and numElements the
   * elements of one unit; layerName NULL or a text that lives as long as
   * the process (g_intern_string): tensor metadata carries the record
   * downstream. */
  virtual const std::vector<QvInferLayerInfo> &output_layers() const = 0;
  /* Bytes of one unit's output, per layer; at most 32 bits each. */
  virtual const std::vector<guint> &output_unit_bytes() const = 0;
  /* Whether infer() writes device memory (the output pool is made on the
   * element's GPU) rather than host memory. */
  virtual bool outputs_on_device() const = 0;

  /* Runs the network on the batch tensor at input (device memory, the
   * configured batch of units back to back) and writes output L, batch x
   * output_unit_bytes()[L] bytes, to blocks[L]. Complete when it returns. */
  virtual void infer(void *input, void *const *blocks) = 0;
};

#endif /* GST_QVINFER_BACKEND_H */
