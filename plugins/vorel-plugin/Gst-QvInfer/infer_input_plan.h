/* The input stage's decisions, as plain functions: how a buffer's frames
 * are cut into network batches, which objects go to the network, when object
 * histories are purged, and how pre-process tensors are taken. */
#ifndef GST_QVINFER_INPUT_PLAN_H
#define GST_QVINFER_INPUT_PLAN_H

#include <glib.h>

#include <string>
#include <vector>

#include "infer_batch.h"
#include "infer_params.h"
#include "vorel_bufsurface.h"
#include "vorel_meta.h"
#include "vorel_preprocess_meta.h"

/* How one part of a network batch's pool buffer is written. */
struct QvSlotFill {
  enum Kind {
    FRAMES,  /* count consecutive source slots from source, pre-processed */
    OBJECTS, /* objects cropped from the source frame at source */
    COPY     /* bytes copied from source, offset bytes into the block */
  };
  Kind kind = FRAMES;
  const void *source = nullptr;
  /* FRAMES and OBJECTS: the pool slot of the first unit written. */
  guint first_slot = 0;
  guint count = 0;
  std::vector<QvObjectMeta *> objects;
  size_t offset = 0;
  size_t bytes = 0;
};

/* One network batch as planned: its units in slot order, the records of
 * its meta_list (one per unit), and how its slots are written. */
struct QvNetworkBatch {
  std::vector<GstQvInferFrame> units;
  std::vector<gpointer> metas;
  std::vector<QvSlotFill> fills;
};

/* What the input stage does with one buffer: the network batches, handed
 * over in order, and the stream error that ended the buffer (empty: none). */
struct QvInputPlan {
  std::vector<QvNetworkBatch> batches;
  std::string error;
};

/* TRUE when slot can be read with slot 0's geometry: same size and format,
 * a format the pre-processor reads, and the bytes that format needs. */
bool qv_infer_slot_usable(const QvBufSurface &surface, guint slot);

/* One network batch of whole frames: consecutive source slots from
 * first_slot, one frame record each. */
struct QvFrameRun {
  guint first_slot = 0;
  std::vector<QvFrameMeta *> frames;
};

/* Cuts frames (the batch's frame records in list order) into runs of at
 * most batch_size frames. A frame whose slot is not usable is skipped; a run
 * ends where the next frame's slot does not follow the previous one in
 * memory. */
std::vector<QvFrameRun> plan_full_frame(const std::vector<QvFrameMeta *> &frames, const QvBufSurface &surface,
                                        guint batch_size);

enum class QvObjectDecision {
  Skip,     /* filtered, no history: left alone */
  UseCache, /* the history's cached result is attached */
  Infer     /* a unit */
};

/* What object mode does with obj (whose box lies in its frame when
 * in_frame), given its history (NULL: none) and its frame's frame_num. */
QvObjectDecision should_infer_object(const QvObjectMeta &obj, const GstQvInferObjectHistory *history, gulong frame_num,
                                     const Property &params, bool in_frame);

/* The history purge after each buffer in object mode: at most once per 1801
 * input buffers, per source at most once per 1800 of its frames, histories
 * not under inference and not seen for 151 frames of their source. */
void cleanup_history_map(GstQvInferSourceMap &sources, gulong current_batch_num, gulong &last_map_cleanup_frame_num);

/* Tensor input: the network batches taken from the pre-process payloads of
 * a buffer. */
struct QvTensorBatch {
  /* Copies into the pool buffer, back to back from slot 0. */
  struct Copy {
    const guint8 *source;
    size_t bytes;
  };
  std::vector<Copy> copies;
  /* The units, in tensor order. */
  std::vector<QvRoiMeta *> regions;
};

struct QvTensorPlan {
  /* Handed over in order. */
  std::vector<QvTensorBatch> batches;
  /* The element error that ended the buffer (stream domain), or empty: the
   * buffer ended without one (all taken, or a data type out of range). */
  std::string error;
};

/* Walks batch_user_meta_list for payloads of kind QV_PREPROCESS_BATCH_META
 * addressed to gie_unique_id, checks each tensor (device, shape, type, and
 * that a unit fits slot_bytes and the regions the tensor) before anything is
 * read, and cuts the regions into batches of batch_size units. Processing
 * stops at the first refused tensor; the batch being filled then is dropped. */
QvTensorPlan plan_tensor_input(GList *batch_user_meta_list, guint gie_unique_id, const QVGVector3_i &infer_dims,
                               guint batch_size, guint gpu_id, size_t slot_bytes);

/* A double as a guint: NaN and negative values give 0, too large ones the
 * largest guint; otherwise truncated. */
guint qv_saturate_guint(double value);

#endif /* GST_QVINFER_INPUT_PLAN_H */
