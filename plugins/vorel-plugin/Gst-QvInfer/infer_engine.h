/* The inference engine: everything the element "Gst-QvInfer" does between
 * its pads, as one state record and three calls, one per worker stage.
 *
 *   input(buffer)  stage 1, "qvinfer-input" (infer_input_stage.cpp):
 *                  cuts the buffer into network batches, pre-processes each
 *                  into an input-pool buffer and hands one work item per batch
 *                  to stage 2, then the buffer's terminal item;
 *   run(batch)     stage 2, "qvinfer-thread" (infer_model_stage.cpp): runs
 *                  the model on the item's tensor into an output-pool buffer;
 *   post(batch)    stage 3, "qvinfer-post" (infer_post_process.cpp):
 *                  parses the outputs into metadata; a terminal item's buffer
 *                  goes downstream.
 *
 * The engine knows no element: its owner passes items between the stages
 * (hand_on), sends finished buffers downstream (push) and posts what the
 * engine reports (report). Set-up failures come back from configure and
 * start as a status with the message and its reason. */
#ifndef GST_QVINFER_ENGINE_H
#define GST_QVINFER_ENGINE_H

#include <gst/gst.h>

#include <atomic>
#include <string>
#include <vector>

#include "infer_backend.h"
#include "infer_batch.h"
#include "infer_input_plan.h"
#include "infer_metadata.h"
#include "infer_params.h"
#include "infer_preprocess.h"
#include "infer_support_files.h"
#include "vorel_infer.h"

typedef enum {
  PROCESS_MODEL_FULL_FRAME = 1,
  PROCESS_MODEL_OBJECTS = 2
} GstQvInferProcessMode;

/* The model runtime chosen at start from the engine file. */
typedef enum {
  QVINFER_BACKEND_TVM,
  QVINFER_BACKEND_TENSORRT
} QvInferBackendKind;

/* The stages that take work items (the worker transform's indices). */
#define QVINFER_STAGE_MODEL 1
#define QVINFER_STAGE_POST_PROCESS 2

/* Serialises model loading and warm-up of the TVM back-end across every
 * engine of the process. */
extern GMutex KESAEngineWarmup_Lock;

/* An element error or warning for the owner to post. */
struct QvInferReport {
  GstMessageType type; /* GST_MESSAGE_ERROR or GST_MESSAGE_WARNING */
  GQuark domain;
  gint code;
  std::string text;
  /* The reason, for the debug text; empty for none. */
  std::string debug;
  const char *file;
  const char *function;
  gint line;
};

/* A set-up failure: the element error's message and its reason (empty for
 * none). An empty text is success. */
struct QvInferStatus {
  std::string text;
  std::string reason;
  bool ok() const { return text.empty(); }
};

struct QvInferCallbacks {
  gpointer owner = nullptr;
  /* Queues item for stage (QVINFER_STAGE_MODEL or _POST_PROCESS), waiting
   * while its queue is full. An item the stage refuses is released and
   * GST_FLOW_FLUSHING returned. */
  GstFlowReturn (*hand_on)(gpointer owner, guint stage, GstQvInferBatch *item) = nullptr;
  /* Sends a finished input buffer downstream (ownership moves). */
  GstFlowReturn (*push)(gpointer owner, GstBuffer *buf) = nullptr;
  /* Posts an element error or warning; any thread. */
  void (*report)(gpointer owner, const QvInferReport &report) = nullptr;
  /* The object debug lines name (may be NULL). */
  GObject *log_object = nullptr;
};

/* What the element's properties give a run. */
struct QvInferSettings {
  /* "config-file-path"; NULL fails. */
  const gchar *config_file_path = nullptr;
  guint gpu_id = 0;
  /* The "process-mode" property; the configuration may replace it. */
  guint8 process_mode = PROCESS_MODEL_FULL_FRAME;
  /* Buffers of the input and output pools. */
  guint min_buffers = 4;
  guint max_buffers = 8;
};

/* Everything a run works with: made by configure and start (the
 * pre-processor by the input stage), released by stop. */
struct QvInferState {
  QvInferParams *infer_params = nullptr;
  guint gpu_id = 0;
  guint8 process_mode = PROCESS_MODEL_FULL_FRAME;
  gboolean input_tensor_from_meta = FALSE;
  gboolean output_tensor_meta = FALSE;
  guint kesa_input_width = 0;
  guint kesa_input_height = 0;
  guint min_buffers = 4;
  guint max_buffers = 8;
  /* The labels file's lines (parseLabelsFile). */
  QvInferLabels clsLabels;
  QvInferBackendKind backend_kind = QVINFER_BACKEND_TVM;

  /* The custom parser library and the parsers (NULL: the built-in one). */
  void *lib_handle = nullptr;
  QvInferParseCustomFunc inferParseCustomFunc = nullptr;
  QvInferClassiferParseCustomFunc inferClassiferParseCustomFunc = nullptr;
  QvInferSemSegmentationParseCustomFunc inferSemSegParseCustomFunc = nullptr;

  /* Input stage: the pre-processor, made for the first buffer and remade
   * when the source slots change size or format; the input pool of network
   * batches; the count of input buffers accepted since start (the streaming
   * thread counts, the input stage reads); the history purge's bookkeeping;
   * whether slots of a format it cannot read have been reported. */
  CQvPreprocess *qv_preprocess = nullptr;
  GstBufferPool *pInferBufferPool = nullptr;
  std::atomic<gulong> current_batch_num{0};
  gulong last_map_cleanup_frame_num = 0;
  gboolean format_reported = FALSE;
  /* Object histories per source. The map is the input stage's; a history's
   * fields (and the cached result) are shared with the post-process stage:
   * both hold history_lock while they look one up, create, update, purge or
   * copy one. Taken before the batch lock when both are held. */
  GstQvInferSourceMap source_info;
  GMutex history_lock;

  /* Model stage: the loaded runtime, its output layers, the bytes of one
   * unit's output per layer, and the output pool. */
  QvInferBackend *backend = nullptr;
  /* A failed batch has been reported in this run (one error per run). */
  gboolean run_error_posted = FALSE;
  std::vector<QvInferLayerInfo> outputLayersInfo;
  guint num_output_layers = 0;
  std::vector<guint> output_unit_bytes;
  GstBufferPool *pOutputBufferPool = nullptr;
  gboolean ouput_buffer_is_device = FALSE;
  /* Per output layer: whether the built-in parsers read it (32-bit floats). */
  std::vector<bool> float_layers;
  /* Post-process stage: one host pointer per output layer for the batch
   * being parsed. With device outputs the entries are host copies owned
   * here; otherwise they point into the mapped output buffer. */
  void **output_buffer_array = nullptr;
};

class QvInferEngine {
public:
  explicit QvInferEngine(const QvInferCallbacks &callbacks);
  ~QvInferEngine();
  QvInferEngine(const QvInferEngine &) = delete;
  QvInferEngine &operator=(const QvInferEngine &) = delete;

  /* Reads the configuration and everything it names (labels, parser
   * library and its functions), decides the mode and sizes the network
   * input. On failure nothing is left behind. */
  QvInferStatus configure(const QvInferSettings &settings);
  /* A new allocator (owned by the caller) for the input pool of a
   * configured engine: batch-size slots of the network input in floats. */
  GstAllocator *input_allocator() const;
  /* Takes over the active input pool, chooses the back-end, loads and warms
   * up the model and makes the output pool. On failure nothing is left
   * behind (the pool is released). */
  QvInferStatus start(GstBufferPool *input_pool);
  /* Counts an accepted input buffer (streaming thread). */
  void count_input() { ++st_.current_batch_num; }
  /* Makes a stage waiting for a pool buffer return: the pools flush. */
  void unblock();
  /* Releases everything configure, start and the stages made; the stages
   * have ended. Safe on partly built state and when repeated. */
  void stop();

  /* The stages; each takes ownership of its item and returns the result of
   * handing on what it made (post: of the push). */
  GstFlowReturn input(GstBuffer *buf);
  GstFlowReturn run(GstQvInferBatch *batch);
  GstFlowReturn post(GstQvInferBatch *batch);

  const QvInferState &state() const { return st_; }

private:
  /* configure and start */
  QvInferStatus read_config(const gchar *path);
  QvInferStatus load_parsers();
  QvInferBackendKind choose_backend(const gchar *engine_file) const;
  QvInferStatus load_model();
  void check_layers();

  /* input stage */
  QvInputPlan plan_frames(const QvBufSurface &surface, QvBatchMeta *meta);
  QvInputPlan plan_objects(const QvBufSurface &surface, QvBatchMeta *meta);
  QvInputPlan plan_tensors(QvBatchMeta *meta);
  GstFlowReturn send(GstBuffer *in_buf, const QvBufSurface *surface, QvNetworkBatch &planned);
  CQvPreprocess &preprocessor(const QvBufSurface &surface, bool frames);
  void purge_histories();

  /* model stage */
  void model_failed(const char *why);
  void model_run(GstQvInferBatch *batch);

  /* post-process stage */
  void parse_batch(GstQvInferBatch *batch);
  bool fetch_outputs(GstQvInferBatch *batch, GstMapInfo *map);
  void finish_history(const GstQvInferFrame &unit);
  void parse_detector(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                      const std::vector<QvInferLayerInfo> &layers, const QvInferNetworkInfo &network,
                      const QvInferParseDetectionParams &params);
  void parse_classifier(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                        const std::vector<QvInferLayerInfo> &layers, const QvInferNetworkInfo &network);
  void parse_segmentation(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                          const std::vector<QvInferLayerInfo> &layers);
  std::vector<QvInferLayerInfo> float_view(std::vector<QvInferLayerInfo> layers) const;

  /* What attaching needs of the run. */
  QvInferMetaSettings meta_settings() const;
  GstFlowReturn hand_on(guint stage, GstQvInferBatch *item) { return cb_.hand_on(cb_.owner, stage, item); }
  void report(GstMessageType type, GQuark domain, gint code, const char *text, const std::string &debug,
              const char *file, const char *function, gint line) const;

  QvInferCallbacks cb_;
  QvInferState st_;
};

/* Reports of the engine's own code, in the manner of GST_ELEMENT_ERROR. */
#define QVINFER_REPORT(type, domain, code, text, debug)                                                         \
  report(type, GST_##domain##_ERROR, GST_##domain##_ERROR_##code, text, debug, __FILE__, GST_FUNCTION, __LINE__)
#define QVINFER_ERROR(domain, code, text, debug) QVINFER_REPORT(GST_MESSAGE_ERROR, domain, code, text, debug)
#define QVINFER_WARNING(domain, code, text, debug) QVINFER_REPORT(GST_MESSAGE_WARNING, domain, code, text, debug)

#endif /* GST_QVINFER_ENGINE_H */
