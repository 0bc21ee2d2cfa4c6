/* The model stage ("qvinfer-thread"): runs the network on each work item's
 * input tensor and hands the item on with its outputs; terminal items pass
 * unchanged, in order. */
#include <tvm/runtime/module.h>

#include <exception>

#include "gstqvinfer.h"
#include "infer_debug.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

QvInferBackendKind gst_qvinfer_choose_backend(GstQvInfer *self, const gchar *engine_file)
{
  QvInferBackendKind kind = QVINFER_BACKEND_TVM;
  if (!isElFFile(engine_file)) {
    try {
      /* Loaded only to learn whether the TVM runtime takes it. */
      tvm::runtime::Module::LoadFromFile(engine_file, "");
    } catch (const std::exception &e) {
      GST_DEBUG_OBJECT(self, "not a TVM module: %s", e.what());
      kind = QVINFER_BACKEND_TENSORRT;
    } catch (...) {
      kind = QVINFER_BACKEND_TENSORRT;
    }
  }
  GST_INFO_OBJECT(self, "model back-end: %s",
                  kind == QVINFER_BACKEND_TVM ? "TVM runtime" : "TensorRT-interface runtime");
  return kind;
}

GstFlowReturn gst_qvinfer_model_stage(gpointer element, gpointer item)
{
  GstQvInfer *self = GST_QV_INFER(element);
  auto *batch = static_cast<GstQvInferBatch *>(item);
  if (!batch->push_buffer) {
    /* No runtime runs yet: the batch goes on without results. */
    gst_buffer_unref(batch->conv_buf);
    batch->conv_buf = nullptr;
    batch->inferOutputBuf = nullptr;
  }
  return gst_qvinfer_hand_on(self, QVINFER_STAGE_POST_PROCESS, batch);
}
