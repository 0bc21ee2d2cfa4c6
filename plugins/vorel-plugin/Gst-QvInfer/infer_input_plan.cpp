/*
 * Decision functions of the input stage that hold no state or locks of their own. They decide
 * which surface slots can be pre-processed together and how frames form runs of contiguous memory,
 * and whether an object is inferred, served from its cached result or skipped. They also decide
 * when object histories are purged, which the input stage calls under its history lock, and how
 * pre-process tensors become contiguous copies grouped into batches. The pointers returned point
 * into the caller's metadata and surfaces.
 */
#include "infer_input_plan.h"

#include <cmath>
#include <cstdint>

#include "infer_preprocess.h"

namespace {

/* Object histories are purged at most this often (input buffers, and frames
 * of a source), and after this many frames unseen. */
constexpr gulong kPurgeBuffers = 1800;
constexpr gulong kPurgeSourceFrames = 1800;
// Compared with >=, so a history last accessed 151 frames before its source's latest frame is
// removed.
constexpr gulong kUnseenFrames = 151;

// Bytes per element of a pre-process data type; 0 for other values, which plan_tensor_input reads
// as a tensor to stop at without an error.
size_t element_size(int type)
{
  switch (type) {
  case QvDataType_FP32: return 4;
  case QvDataType_UINT8: return 1;
  case QvDataType_INT8: return 1;
  case QvDataType_UINT32: return 4;
  case QvDataType_INT32: return 4;
  case QvDataType_FP16: return 2;
  default: return 0;
  }
}

const char kShapeMismatch[] = "the shape of input tensor does not match the requirement";

} // namespace

// !(value > 0.0) holds for NaN as well as values of zero or below, so -3.5 and NaN give 0, while
// 7.9 truncates to 7.
guint qv_saturate_guint(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 4294967295.0)
    return G_MAXUINT;
  return static_cast<guint>(value);
}

// Slot 0 is the reference, so in a mixed-resolution batch only the slots matching the first are
// used. dataSize must equal slot 0's because a run is read in steps of that size.
bool qv_infer_slot_usable(const QvBufSurface &surface, guint slot)
{
  if (slot >= surface.batchSize || !surface.surfaceList)
    return false;
  const QvBufSurfaceParams &first = surface.surfaceList[0];
  const QvBufSurfaceParams &p = surface.surfaceList[slot];
  return qv_preprocess_supports(p.colorFormat) && p.colorFormat == first.colorFormat && p.width == first.width &&
         p.height == first.height && p.dataPtr &&
         p.dataSize >= qv_preprocess_slot_bytes(p.colorFormat, p.width, p.height) &&
         p.dataSize == first.dataSize;
}

std::vector<QvFrameRun> plan_full_frame(const std::vector<QvFrameMeta *> &frames, const QvBufSurface &surface,
                                        guint batch_size)
{
  std::vector<QvFrameRun> runs;
  const QvBufSurfaceParams *previous = nullptr;
  for (QvFrameMeta *frame : frames) {
    if (!qv_infer_slot_usable(surface, frame->batch_id))
      continue;
    const QvBufSurfaceParams &slot = surface.surfaceList[frame->batch_id];
    /* The pre-processor reads a run as slots one dataSize apart. */
    const bool follows = previous && static_cast<const guint8 *>(slot.dataPtr) ==
                                         static_cast<const guint8 *>(previous->dataPtr) + previous->dataSize;
    // A run starts on the first usable frame, on a gap in memory, or when the run is full. Slots
    // 0, 1 and 3, with 0 and 1 adjacent and batch 4, give runs {0,1} and {3}.
    if (runs.empty() || !follows || runs.back().frames.size() >= batch_size) {
      runs.emplace_back();
      runs.back().first_slot = frame->batch_id;
    }
    runs.back().frames.push_back(frame);
    previous = &slot;
  }
  return runs;
}

QvObjectDecision should_infer_object(const QvObjectMeta &obj, const GstQvInferObjectHistory *history, gulong frame_num,
                                     const Property &params, bool in_frame)
{
  // Any filter hit turns an existing history into UseCache, so an object that drops below a limit
  // keeps its last result. Class ids outside operate_on_class_ids, or mapped to 0 there, are
  // filtered.
  const float w = obj.rect_params.width, h = obj.rect_params.height;
  const std::vector<int> &classes = params.operate_on_class_ids;
  const bool filtered =
      !in_frame || w < params.input_object_min_width || h < params.input_object_min_height ||
      (params.input_object_max_width != 0 && w > params.input_object_max_width) ||
      (params.input_object_max_height != 0 && h > params.input_object_max_height) ||
      (!classes.empty() && (obj.class_id < 0 || static_cast<size_t>(obj.class_id) >= classes.size() ||
                            classes[static_cast<size_t>(obj.class_id)] == 0));
  if (filtered)
    return history ? QvObjectDecision::UseCache : QvObjectDecision::Skip;
  if (!history)
    return QvObjectDecision::Infer;
  // This is an unsigned difference, so a frame_num below the last inferred one wraps to a huge
  // value and leads to Infer.
  const guint64 since = static_cast<guint64>(frame_num) - static_cast<guint64>(history->last_inferred_frame_num);
  switch (params.network_type) {
  // An interval of DEFAULT_REINFER_INTERVAL infers on every frame. Otherwise, with interval 10 and
  // the last inference at frame 100, frames 101 to 110 use the cache and frame 111 infers.
  case 0:
    if (params.secondary_reinfer_interval == DEFAULT_REINFER_INTERVAL)
      return QvObjectDecision::Infer;
    return since <= params.secondary_reinfer_interval ? QvObjectDecision::UseCache : QvObjectDecision::Infer;
  // Within the interval, growth decides: a last box of 100x100 (10000) and a new one of 110x110
  // (12100) exceed 12000, so the object is inferred again.
  case 1: {
    if (since > params.secondary_reinfer_interval)
      return QvObjectDecision::Infer;
    const QvOSD_RectParams &last = history->last_inferred_coords;
    /* Grown by more than 20 %: classified again. */
    const float last_area = last.width * last.height, area = w * h;
    return 1.2 * last_area < static_cast<double>(area) ? QvObjectDecision::Infer : QvObjectDecision::UseCache;
  }
  default:
    return QvObjectDecision::Infer;
  }
}

// The whole map is purged only once more than 1800 buffers have passed, so with a last purge at 0
// the first runs at batch 1801. A source is purged once at least 1800 of its frames have passed
// since its own last purge.
void cleanup_history_map(GstQvInferSourceMap &sources, gulong current_batch_num, gulong &last_map_cleanup_frame_num)
{
  if (current_batch_num - last_map_cleanup_frame_num <= kPurgeBuffers)
    return;
  for (auto &entry : sources) {
    GstQvInferSourceInfo &source = *entry.second;
    if (source.last_seen_frame_num - source.last_cleanup_frame_num < kPurgeSourceFrames)
      continue;
    source.last_cleanup_frame_num = source.last_seen_frame_num;
    for (auto it = source.object_history_map.begin(); it != source.object_history_map.end();) {
      const GstQvInferObjectHistory &history = *it->second;
      if (!history.under_inference && source.last_seen_frame_num - history.last_accessed_frame_num >= kUnseenFrames)
        it = source.object_history_map.erase(it);
      else
        ++it;
    }
  }
  last_map_cleanup_frame_num = current_batch_num;
}

// Regions are appended across payloads to the batch being filled, so one network batch can span
// tensors, while each copy covers contiguous units of a single tensor.
QvTensorPlan plan_tensor_input(GList *batch_user_meta_list, guint gie_unique_id, const QVGVector3_i &infer_dims,
                               guint batch_size, guint gpu_id, size_t slot_bytes)
{
  QvTensorPlan plan;
  QvTensorBatch filling;
  /* Units of the current tensor not yet in a copy, from source. */
  const guint8 *source = nullptr;
  guint pending = 0;
  size_t unit_bytes = 0;
  // Turns the tensor's pending units into one copy and moves source past them, so the next copy
  // starts where this one ended. Five regions with batch 3 give a 3-unit copy, then a 2-unit copy
  // in the next batch.
  auto flush_copy = [&] {
    if (pending)
      filling.copies.push_back({source, pending * unit_bytes});
    source += pending * unit_bytes;
    pending = 0;
  };

  for (GList *l = batch_user_meta_list; l; l = l->next) {
    const auto *user = static_cast<const QvUserMeta *>(l->data);
    if (!user || user->base_meta.meta_type != QV_PREPROCESS_BATCH_META || !user->user_meta_data)
      continue;
    const auto *meta = static_cast<const GstQvPreProcessBatchMeta *>(user->user_meta_data);
    const QvPreProcessTensorMeta *tensor = meta->tensor_meta;
    if (!tensor || !tensor->raw_tensor_buffer)
      continue;
    bool addressed = false;
    for (guint64 id : meta->target_unique_ids)
      addressed |= id == gie_unique_id;
    if (!addressed)
      continue;

    // A tensor on another GPU ends the buffer with an error: batches already planned stay, and the
    // one being filled is dropped.
    if (tensor->gpu_id != gpu_id) {
      gchar *text = g_strdup_printf("qvinfer configured with gpu-id %d but received input tensor allocated on gpu %d",
                                    gpu_id, tensor->gpu_id);
      plan.error = text;
      g_free(text);
      return plan;
    }
    const std::vector<int> &shape = tensor->tensor_shape;
    // Entry 0 is the unit count; entries 1 to 3 must equal infer-dims x, y and z in that order.
    if (shape.size() < 4 || shape[1] != infer_dims.x || shape[2] != infer_dims.y || shape[3] != infer_dims.z) {
      plan.error = kShapeMismatch;
      return plan;
    }
    const size_t size = element_size(tensor->data_type);
    // An unknown data type ends the plan with no error and drops the batch being filled.
    if (size == 0)
      return plan;
    /* One unit: every entry after the count, positive, within the slot. */
    uint64_t bytes = size;
    // The product is checked against slot_bytes at each step; FP32 with shape [n,3,224,224] gives
    // 602112 bytes per unit. A tensor with more regions than its count shape[0] is refused.
    bool fits = shape[0] >= 0;
    for (size_t i = 1; i < shape.size() && fits; ++i) {
      fits = shape[i] > 0 && bytes * static_cast<uint64_t>(shape[i]) <= slot_bytes;
      bytes *= fits ? static_cast<uint64_t>(shape[i]) : 1;
    }
    if (!fits || meta->roi_vector.size() > static_cast<size_t>(shape[0])) {
      plan.error = kShapeMismatch;
      return plan;
    }

    unit_bytes = static_cast<size_t>(bytes);
    // Copies restart at the tensor's first unit; pending is already 0 because the previous tensor
    // was flushed.
    source = static_cast<const guint8 *>(tensor->raw_tensor_buffer);
    for (const QvRoiMeta &region : meta->roi_vector) {
      filling.regions.push_back(const_cast<QvRoiMeta *>(&region));
      ++pending;
      if (filling.regions.size() == batch_size) {
        flush_copy();
        plan.batches.push_back(std::move(filling));
        filling = QvTensorBatch();
      }
    }
    flush_copy();
  }
  // A partly filled last batch is kept as the final network batch.
  if (!filling.regions.empty())
    plan.batches.push_back(std::move(filling));
  return plan;
}
