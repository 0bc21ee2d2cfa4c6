/* The work items that travel through the inference element's three stages,
 * and the per-source object histories of object mode.
 *
 * Stages, each on its own thread, items kept in order:
 *   1. input ("qvinfer-input"): cuts an input buffer into
 *      network batches, fills one input-pool buffer per batch (conv_buf) and
 *      hands one work item per batch to stage 2, then the buffer's terminal
 *      item (push_buffer TRUE, no units);
 *   2. model ("qvinfer-thread"): runs the network on conv_buf, releases it
 *      and sets inferOutputBuf (NULL: no results), then hands the item on;
 *      terminal items pass unchanged;
 *   3. post-process ("qvinfer-post"): parses inferOutputBuf into
 *      metadata on the units' records; on the terminal item pushes in_buf
 *      downstream. Every data item of a buffer reaches it before the
 *      buffer's terminal item.
 * An item that no stage will handle (stop, flush) is released with
 * gst_qvinfer_batch_free. */
#ifndef GST_QVINFER_BATCH_H
#define GST_QVINFER_BATCH_H

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorel_bufsurface.h"
#include "vorel_infer.h"
#include "vorel_meta.h"
#include "vorel_roi_meta.h"

/* A classification result as an object history caches it. */
struct GstQvInferObjectInfo {
  /* Each attributeLabel is malloc'ed (or NULL), owned by the holder. */
  std::vector<QvInferAttribute> attributes;
  std::string label;
};

/* What object mode remembers of one tracked object. Owned by its source's
 * map; units hold weak references. Read and written by the input and
 * post-process stages under the engine's history_lock. */
struct GstQvInferObjectHistory {
  /* A unit of this object is between the input and post-process stages. */
  gboolean under_inference = FALSE;
  /* The object's rect_params when it was last sent to the network. */
  QvOSD_RectParams last_inferred_coords{};
  gulong last_inferred_frame_num = 0;
  gulong last_accessed_frame_num = 0;
  GstQvInferObjectInfo cached_info;

  GstQvInferObjectHistory() = default;
  GstQvInferObjectHistory(const GstQvInferObjectHistory &) = delete;
  GstQvInferObjectHistory &operator=(const GstQvInferObjectHistory &) = delete;
  /* Frees the cached labels. */
  ~GstQvInferObjectHistory();
};

typedef std::unordered_map<guint64, std::shared_ptr<GstQvInferObjectHistory>> GstQvInferObjectHistoryMap;

struct GstQvInferSourceInfo {
  GstQvInferObjectHistoryMap object_history_map;
  gulong last_cleanup_frame_num = 0;
  /* frame_num of the source's latest frame, sign-extended. */
  gulong last_seen_frame_num = 0;
};

/* Keyed by the frame records' pad_index, taken as a signed int. */
typedef std::map<gint, std::unique_ptr<GstQvInferSourceInfo>> GstQvInferSourceMap;

/* One unit of a network batch: a whole frame, an object crop or a region of
 * pre-process metadata. A network coordinate maps back to its frame as
 * frame x = (network x - offset_left) / scale_ratio_x + roi_left (then plus
 * the object's left for object units), likewise for y. */
struct GstQvInferFrame {
  gdouble scale_ratio_x = 0;
  gdouble scale_ratio_y = 0;
  guint offset_left = 0;
  guint offset_top = 0;
  guint roi_left = 0;
  guint roi_top = 0;
  /* Object units: the object (the parent of their results). */
  QvObjectMeta *obj_meta = nullptr;
  QvFrameMeta *frame_meta = nullptr;
  /* Tensor-input units: their region. */
  QvRoiMeta *roi_meta = nullptr;
  guint batch_index = 0;
  /* Object units: the frame's frame_num. */
  gulong frame_num = 0;
  /* Full-frame units: the frame's slot of the input surface. */
  QvBufSurfaceParams *input_surf_params = nullptr;
  gpointer converted_frame_ptr = nullptr;
  /* Object units of tracked objects. */
  std::weak_ptr<GstQvInferObjectHistory> history;
};

/* One network batch, or the terminal item of an input buffer. */
struct GstQvInferBatch {
  /* The input buffer. Every item holds a reference of its own, so the
   * records of in_buf stay valid for as long as an item refers to them; the
   * terminal item's reference is the one pushed downstream. */
  GstBuffer *in_buf = nullptr;
  /* The input-pool buffer holding the batch's tensor (not mapped); NULL in
   * the terminal item and once the model stage has run. */
  GstBuffer *conv_buf = nullptr;
  /* The units' frame records (primary mode) or object records (secondary
   * mode), in unit order; the list cells are owned, not the records. */
  GList *meta_list = nullptr;
  /* The units, in the order of their slots in conv_buf. */
  std::vector<GstQvInferFrame> frames;
  /* Output-pool buffer set by the model stage; NULL: no results. */
  GstBuffer *inferOutputBuf = nullptr;
  /* TRUE for the terminal item. */
  gboolean push_buffer = FALSE;
};

/* A new zero-filled work item holding a reference on in_buf. */
GstQvInferBatch *gst_qvinfer_batch_new(GstBuffer *in_buf, gboolean push_buffer);

/* Releases what the item still holds (in_buf, conv_buf, inferOutputBuf,
 * the list cells) and the item. A GDestroyNotify. */
void gst_qvinfer_batch_free(gpointer batch);

#endif /* GST_QVINFER_BATCH_H */
