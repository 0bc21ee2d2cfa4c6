/* The inference element "Gst-QvInfer". Its three stages (input, model,
 * post-process; see infer_batch.h) run on the worker transform, each with its
 * own bounded queue and thread. */
#ifndef GST_QV_INFER_H
#define GST_QV_INFER_H

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <atomic>
#include <vector>

#include "infer_backend.h"
#include "infer_batch.h"
#include "infer_params.h"
#include "infer_preprocess.h"
#include "infer_support_files.h"
#include "vorel_infer.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_INFER (gst_qv_infer_get_type())
#define GST_QV_INFER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_INFER, GstQvInfer))

typedef enum {
  PROCESS_MODEL_FULL_FRAME = 1,
  PROCESS_MODEL_OBJECTS = 2
} GstQvInferProcessMode;

/* The model runtime chosen at start from the engine file. */
typedef enum {
  QVINFER_BACKEND_TVM,
  QVINFER_BACKEND_TENSORRT
} QvInferBackendKind;

typedef struct _GstQvInfer GstQvInfer;
typedef struct _GstQvInferClass GstQvInferClass;

/* Serialises model loading and warm-up of the TVM back-end across every
 * element of the process. */
extern GMutex KESAEngineWarmup_Lock;

struct _GstQvInfer {
  GstBaseTransform element;

  gboolean silent;
  /* The "config-file-path" property, replaced and read under infer_lock. */
  gchar *config_file_path;
  GMutex infer_lock;

  /* Everything below is set up by start and released by stop. */
  QvInferParams *infer_params;
  guint8 process_mode;
  gboolean input_tensor_from_meta;
  guint gpu_id;
  gboolean output_tensor_meta;
  guint kesa_input_width;
  guint kesa_input_height;
  /* The labels file's lines (parseLabelsFile). */
  QvInferLabels clsLabels;
  QvInferBackendKind backend_kind;

  /* Input stage: the pre-processor, made on its first buffer and remade when
   * the source slots change size or format; the input pool of network
   * batches; the count of input buffers accepted since start (the
   * streaming thread counts, the input stage reads); the history purge's
   * bookkeeping. */
  CQvPreprocess *qv_preprocess;
  GstBufferPool *pInferBufferPool;
  std::atomic<gulong> current_batch_num;
  gulong last_map_cleanup_frame_num;
  /* Object histories per source. The map is the input stage's; a history's
   * fields (and the cached result) are shared with the post-process stage:
   * both hold history_lock while they look one up, create, update, purge or
   * copy one. Taken before the batch lock when both are held. */
  GstQvInferSourceMap source_info;
  GMutex history_lock;

  /* Model stage: the runtime (made by the stage on its first item, deleted
   * at stop), its output layers and the bytes of one unit's output per
   * layer, and the output pool (made by the stage; reached by stop through
   * atomic reads). */
  QvInferBackend *backend;
  /* The back-end could not be set up: items pass on without results. */
  gboolean backend_failed;
  /* A failed batch has been reported in this run (one error per run). */
  gboolean run_error_posted;
  std::vector<QvInferLayerInfo> outputLayersInfo;
  guint num_output_layers;
  std::vector<guint> output_unit_bytes;
  GstBufferPool *pOutputBufferPool;
  gboolean ouput_buffer_is_device;
  /* Post-process stage: one host pointer per output layer for the batch
   * being parsed. When ouput_buffer_is_device is set the entries are host
   * copies owned by the element (g_malloc'ed, freed at stop); otherwise
   * they point into the mapped output buffer. */
  void **output_buffer_array;
  guint min_buffers;
  guint max_buffers;

  /* The custom parser library and the parsers (a NULL detector parser means
   * the built-in one). */
  void *lib_handle;
  QvInferParseCustomFunc inferParseCustomFunc;
  QvInferClassiferParseCustomFunc inferClassiferParseCustomFunc;
  QvInferSemSegmentationParseCustomFunc inferSemSegParseCustomFunc;
};

struct _GstQvInferClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_infer_get_type(void);
GType gst_qvinfer_process_mode_get_type(void);

/* The stage bodies: each takes ownership of its item (stage 1: the input
 * GstBuffer; stages 2 and 3: a GstQvInferBatch) and returns the result of
 * handing on what it made (stage 3: of its push). */
GstFlowReturn gst_qvinfer_input_stage(gpointer element, gpointer item);
GstFlowReturn gst_qvinfer_model_stage(gpointer element, gpointer item);
GstFlowReturn gst_qvinfer_post_process_stage(gpointer element, gpointer item);

/* The worker transform's indices of the stages that take work items. */
#define QVINFER_STAGE_MODEL 1
#define QVINFER_STAGE_POST_PROCESS 2

/* Queues item for stage (QVINFER_STAGE_MODEL or QVINFER_STAGE_POST_PROCESS),
 * waiting while its queue is full; an item the stage refuses (flushing) is
 * released and GST_FLOW_FLUSHING returned. */
GstFlowReturn gst_qvinfer_hand_on(GstQvInfer *self, guint stage, GstQvInferBatch *item);

/* The back-end for an engine file: TVM when it is an ELF file or the TVM
 * runtime loads it, else the TensorRT interface. */
QvInferBackendKind gst_qvinfer_choose_backend(GstQvInfer *self, const gchar *engine_file);

/* Creates the output pool (pOutputBufferPool) of the model stage and keeps
 * unit_bytes in output_unit_bytes; FALSE after posting the element error. */
gboolean gst_qvinfer_init_output_buffer_pool(GstQvInfer *self, guint gpuId, guint batchSize,
                                             const guint *layerBufSizeArr, guint numLayer);

G_END_DECLS

#endif /* GST_QV_INFER_H */
