/* The input stage ("qvinfer-input-queue-thread"): cuts each input buffer
 * into network batches (whole frames, object crops, or tensors prepared
 * upstream), pre-processes each into an input-pool buffer and hands it to the
 * model stage, then hands on the buffer's terminal item. */
#include <cuda_runtime.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gst_vorel_meta.h"
#include "gstqvinfer.h"
#include "infer_debug.h"
#include "infer_input_plan.h"
#include "infer_metadata.h"
#include "lock_gmutex.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

namespace {

constexpr guint64 kUntracked = G_MAXUINT64;

/* The network batch being filled: a work item and its mapped input-pool
 * buffer, acquired when the first unit needs it. */
class BatchBuilder {
public:
  BatchBuilder(GstQvInfer *self, GstBuffer *in_buf) : self_(self), in_buf_(in_buf) {}
  ~BatchBuilder() { drop(); }
  BatchBuilder(const BatchBuilder &) = delete;
  BatchBuilder &operator=(const BatchBuilder &) = delete;

  /* The pool buffer of the batch, acquired and mapped on first use; FALSE
   * (after posting the error, unless the pool is flushing) when there is
   * none: the input buffer then goes on without further units. */
  bool ensure()
  {
    if (item_)
      return true;
    if (failed_)
      return false;
    GstBuffer *pool_buf = nullptr;
    const GstFlowReturn ret = gst_buffer_pool_acquire_buffer(self_->pInferBufferPool, &pool_buf, nullptr);
    if (ret != GST_FLOW_OK || !gst_buffer_map(pool_buf, &map_, GST_MAP_WRITE)) {
      failed_ = true;
      if (ret != GST_FLOW_FLUSHING)
        GST_ELEMENT_ERROR(self_, RESOURCE, FAILED, ("Failed to get a buffer from the infer input pool"),
                          ("%s", ret != GST_FLOW_OK ? gst_flow_get_name(ret) : "map failed"));
      if (pool_buf)
        gst_buffer_unref(pool_buf);
      return false;
    }
    surface_ = reinterpret_cast<QvBufSurface *>(map_.data);
    item_ = gst_qvinfer_batch_new(in_buf_, FALSE);
    item_->conv_buf = pool_buf;
    return true;
  }

  /* Device address of slot i of the pool buffer. */
  void *slot(guint i) const { return surface_->surfaceList[i].dataPtr; }
  QvBufSurface *surface() const { return surface_; }
  guint units() const { return item_ ? static_cast<guint>(item_->frames.size()) : 0; }
  bool full() const { return units() >= self_->infer_params->property.batch_size; }
  bool stopped() const { return failed_ || handed_on_ != GST_FLOW_OK; }

  void add(GstQvInferFrame unit, gpointer meta)
  {
    item_->frames.push_back(std::move(unit));
    item_->meta_list = g_list_append(item_->meta_list, meta);
  }

  /* Hands the batch to the model stage; an empty one is dropped. */
  void hand_over()
  {
    if (!item_)
      return;
    if (item_->frames.empty()) {
      drop();
      return;
    }
    gst_buffer_unmap(item_->conv_buf, &map_);
    GstQvInferBatch *item = item_;
    item_ = nullptr;
    surface_ = nullptr;
    handed_on_ = gst_qvinfer_hand_on(self_, QVINFER_STAGE_MODEL, item);
  }

  void drop()
  {
    if (!item_)
      return;
    gst_buffer_unmap(item_->conv_buf, &map_);
    gst_qvinfer_batch_free(item_);
    item_ = nullptr;
    surface_ = nullptr;
  }

private:
  GstQvInfer *self_;
  GstBuffer *in_buf_;
  GstQvInferBatch *item_ = nullptr;
  GstMapInfo map_ = GST_MAP_INFO_INIT;
  QvBufSurface *surface_ = nullptr;
  bool failed_ = false;
  GstFlowReturn handed_on_ = GST_FLOW_OK;
};

/* The frames of a batch and each frame's objects, copied under the batch
 * lock before anything is handed over: the post-process stage adds objects
 * of this very buffer while the copies are walked. */
struct FrameObjects {
  QvFrameMeta *frame;
  std::vector<QvObjectMeta *> objects;
};

std::vector<FrameObjects> snapshot(QvBatchMeta *batch, bool with_objects)
{
  std::vector<FrameObjects> frames;
  qv_acquire_meta_lock(batch);
  for (GList *f = batch->frame_meta_list; f; f = f->next) {
    auto *frame = static_cast<QvFrameMeta *>(f->data);
    frames.push_back({frame, {}});
    if (with_objects)
      for (GList *o = frame->obj_meta_list; o; o = o->next)
        frames.back().objects.push_back(static_cast<QvObjectMeta *>(o->data));
  }
  qv_release_meta_lock(batch);
  return frames;
}

OutputParams network_of(const GstQvInfer *self)
{
  const Property &p = self->infer_params->property;
  OutputParams out;
  out.width = self->kesa_input_width;
  out.height = self->kesa_input_height;
  out.order = p.network_input_order;
  out.model_color_format = p.model_color_format;
  out.keep_aspect = p.maintain_aspect_ratio;
  out.net_scale_factor = p.net_scale_factor;
  out.offsets = p.offsets;
  out.normalization_std = p.pixel_normalization_std;
  out.symmetric_padding = p.symmetric_padding;
  return out;
}

/* The pre-processor for slot 0 of surface, made or remade when the slots'
 * size or format changed. */
CQvPreprocess &preprocessor(GstQvInfer *self, const QvBufSurface &surface, bool frames)
{
  const QvBufSurfaceParams &first = surface.surfaceList[0];
  CQvPreprocess *pre = self->qv_preprocess;
  if (pre && pre->input().width == first.width && pre->input().height == first.height &&
      pre->input().color_format == first.colorFormat && pre->input().slot_size == first.dataSize)
    return *pre;
  if (!pre)
    pre = self->qv_preprocess = new CQvPreprocess();
  InputParams in;
  in.width = first.width;
  in.height = first.height;
  in.color_format = first.colorFormat;
  in.slot_size = first.dataSize;
  pre->set_preprocess_params(in, network_of(self), frames ? 1 : 0, self->infer_params->property.batch_size);
  GST_DEBUG_OBJECT(self, "pre-processing %ux%u slots of format %d", in.width, in.height, in.color_format);
  return *pre;
}

void process_full_frame(GstQvInfer *self, BatchBuilder &batch, const QvBufSurface &surface, QvBatchMeta *meta)
{
  std::vector<QvFrameMeta *> frames;
  for (const FrameObjects &f : snapshot(meta, false))
    frames.push_back(f.frame);
  const std::vector<QvFrameRun> runs =
      plan_full_frame(frames, surface, self->infer_params->property.batch_size);
  if (runs.empty())
    return;
  CQvPreprocess &pre = preprocessor(self, surface, true);
  const QvFrameGeometry g = pre.frame_geometry();
  for (const QvFrameRun &run : runs) {
    if (!batch.ensure())
      return;
    for (QvFrameMeta *frame : run.frames) {
      GstQvInferFrame unit;
      unit.scale_ratio_x = g.scale_ratio_x;
      unit.scale_ratio_y = g.scale_ratio_y;
      unit.offset_left = g.offset_left;
      unit.offset_top = g.offset_top;
      unit.frame_meta = frame;
      unit.input_surf_params = &surface.surfaceList[frame->batch_id];
      batch.add(std::move(unit), frame);
    }
    pre.qv_preprocess_frame(surface.surfaceList[run.first_slot].dataPtr, batch.slot(0), batch.units());
    batch.surface()->numFilled = batch.units();
    batch.hand_over();
    if (batch.stopped())
      return;
  }
}

/* The cached result of a history, copied under history_lock, attached
 * outside it. */
void attach_cached(GstQvInfer *self, QvObjectMeta *obj, GstQvInferObjectInfo info)
{
  QvInferMetaSettings settings;
  settings.labels = &self->clsLabels;
  settings.process_mode = self->process_mode;
  settings.gpu_id = static_cast<gint>(self->gpu_id);
  settings.maintain_aspect_ratio = self->infer_params->property.maintain_aspect_ratio;
  GstQvInferFrame unit;
  unit.obj_meta = obj;
  attach_metadata_classifier(settings, unit, info.attributes, info.label);
  for (QvInferAttribute &a : info.attributes)
    free(a.attributeLabel);
}

GstQvInferObjectInfo copy_info(const GstQvInferObjectInfo &cached)
{
  GstQvInferObjectInfo copy;
  copy.label = cached.label;
  copy.attributes = cached.attributes;
  for (QvInferAttribute &a : copy.attributes)
    a.attributeLabel = a.attributeLabel ? strdup(a.attributeLabel) : nullptr;
  return copy;
}

void process_objects(GstQvInfer *self, BatchBuilder &batch, const QvBufSurface &surface, QvBatchMeta *meta)
{
  const Property &params = self->infer_params->property;
  const std::vector<FrameObjects> frames = snapshot(meta, true);
  CQvPreprocess &pre = preprocessor(self, surface, false);
  const guint sw = surface.surfaceList[0].width, sh = surface.surfaceList[0].height;
  const guint net_w = self->kesa_input_width, net_h = self->kesa_input_height;

  for (const FrameObjects &f : frames) {
    QvFrameMeta *frame = f.frame;
    const gulong frame_num = static_cast<gulong>(static_cast<glong>(frame->frame_num));
    GstQvInferSourceInfo *source;
    {
      LockGMutex lock(self->history_lock);
      std::unique_ptr<GstQvInferSourceInfo> &entry = self->source_info[static_cast<gint>(frame->pad_index)];
      if (!entry)
        entry = std::make_unique<GstQvInferSourceInfo>();
      entry->last_seen_frame_num = frame_num;
      source = entry.get();
    }
    if (!qv_infer_slot_usable(surface, frame->batch_id))
      continue;
    const void *input = surface.surfaceList[frame->batch_id].dataPtr;
    /* Objects of this frame in the open batch, not yet pre-processed. */
    GList *pending = nullptr;
    guint first_pending = 0;

    for (QvObjectMeta *obj : f.objects) {
      const QvCropGeometry crop =
          qv_crop_geometry(obj->detector_bbox_info, sw, sh, net_w, net_h, pre.output().keep_aspect);
      const bool tracked = obj->object_id != kUntracked;
      std::shared_ptr<GstQvInferObjectHistory> history;
      QvObjectDecision decision;
      GstQvInferObjectInfo cached;
      {
        LockGMutex lock(self->history_lock);
        if (tracked) {
          auto it = source->object_history_map.find(obj->object_id);
          if (it != source->object_history_map.end())
            history = it->second;
        }
        decision = should_infer_object(*obj, history.get(), frame_num, params, !crop.empty);
        if (decision == QvObjectDecision::UseCache) {
          cached = copy_info(history->cached_info);
          history->last_accessed_frame_num = frame_num;
        } else if (decision == QvObjectDecision::Infer) {
          if (tracked && !history) {
            history = std::make_shared<GstQvInferObjectHistory>();
            source->object_history_map[obj->object_id] = history;
          }
          if (history) {
            history->under_inference = TRUE;
            history->last_inferred_frame_num = frame_num;
            history->last_accessed_frame_num = frame_num;
            history->last_inferred_coords = obj->rect_params;
          }
        }
      }
      if (decision == QvObjectDecision::UseCache) {
        attach_cached(self, obj, std::move(cached));
        continue;
      }
      if (decision == QvObjectDecision::Skip)
        continue;
      if (!batch.ensure())
        break;
      if (!pending)
        first_pending = batch.units();
      const QvCropMapping m = qv_crop_mapping(crop, obj->rect_params, net_w, net_h);
      GstQvInferFrame unit;
      unit.scale_ratio_x = m.scale_ratio_x;
      unit.scale_ratio_y = m.scale_ratio_y;
      unit.offset_left = m.offset_left;
      unit.offset_top = m.offset_top;
      unit.roi_left = m.roi_left;
      unit.roi_top = m.roi_top;
      unit.obj_meta = obj;
      unit.frame_meta = frame;
      unit.frame_num = frame_num;
      unit.history = history;
      batch.add(std::move(unit), obj);
      pending = g_list_append(pending, obj);
      if (batch.full()) {
        pre.qv_preprocess_object(input, batch.slot(first_pending), pending);
        g_list_free(pending);
        pending = nullptr;
        batch.hand_over();
        if (batch.stopped())
          break;
      }
    }
    if (pending && batch.units() > 0)
      pre.qv_preprocess_object(input, batch.slot(first_pending), pending);
    g_list_free(pending);
    if (batch.stopped())
      return;
  }
  batch.hand_over();
}

void process_tensor_input(GstQvInfer *self, BatchBuilder &batch, GstBuffer *buf)
{
  QvBatchMeta *meta = gst_buffer_get_qv_batch_meta(buf);
  if (!meta) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("QvBatchMeta not found for input buffer."), (NULL));
    return;
  }
  qv_acquire_meta_lock(meta);
  GList *user_metas = g_list_copy(meta->batch_user_meta_list);
  qv_release_meta_lock(meta);
  const Property &p = self->infer_params->property;
  /* A unit must fit a slot of the input pool: the network input in floats. */
  const size_t slot_bytes = static_cast<size_t>(self->kesa_input_width) * self->kesa_input_height *
                            (p.model_color_format == 2 ? 1 : 3) * sizeof(float);
  const QvTensorPlan plan = plan_tensor_input(user_metas, p.gie_unique_id, p.infer_dims, p.batch_size,
                                              self->gpu_id, slot_bytes);
  g_list_free(user_metas);

  const bool primary = self->process_mode == PROCESS_MODEL_FULL_FRAME;
  for (const QvTensorBatch &planned : plan.batches) {
    if (!batch.ensure())
      return;
    guint8 *dest = static_cast<guint8 *>(batch.slot(0));
    for (const QvTensorBatch::Copy &c : planned.copies) {
      cudaMemcpy(dest, c.source, c.bytes, cudaMemcpyDeviceToDevice);
      dest += c.bytes;
    }
    for (QvRoiMeta *region : planned.regions) {
      GstQvInferFrame unit;
      unit.scale_ratio_x = region->scale_ratio_x;
      unit.scale_ratio_y = region->scale_ratio_y;
      unit.offset_left = qv_saturate_guint(region->offset_left);
      unit.offset_top = qv_saturate_guint(region->offset_top);
      unit.roi_left = qv_saturate_guint(region->roi.left);
      unit.roi_top = qv_saturate_guint(region->roi.top);
      unit.obj_meta = region->object_meta;
      unit.frame_meta = region->frame_meta;
      unit.roi_meta = region;
      batch.add(std::move(unit), primary ? static_cast<gpointer>(region->frame_meta) : region->object_meta);
    }
    batch.surface()->numFilled = batch.units();
    batch.hand_over();
    if (batch.stopped())
      return;
  }
  if (!plan.error.empty())
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", plan.error.c_str()), (NULL));
}

/* Full-frame or object mode on a buffer's surface. */
void process_surface(GstQvInfer *self, BatchBuilder &batch, GstBuffer *buf)
{
  QvBatchMeta *meta = gst_buffer_get_qv_batch_meta(buf);
  if (!meta)
    return;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ))
    return;
  const QvBufSurface &surface = *reinterpret_cast<QvBufSurface *>(map.data);
  const QvBufSurfaceColorFormat format = surface.surfaceList[0].colorFormat;
  if (!qv_preprocess_supports(format)) {
    GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Input surface format is not supported for inference"),
                        ("colour format %d", format));
  } else if (self->process_mode == PROCESS_MODEL_FULL_FRAME) {
    process_full_frame(self, batch, surface, meta);
  } else {
    process_objects(self, batch, surface, meta);
    gst_buffer_unmap(buf, &map);
    LockGMutex lock(self->history_lock);
    cleanup_history_map(self->source_info, self->current_batch_num.load(), self->last_map_cleanup_frame_num);
    return;
  }
  gst_buffer_unmap(buf, &map);
}

} // namespace

GstFlowReturn gst_qvinfer_input_stage(gpointer element, gpointer item)
{
  GstQvInfer *self = GST_QV_INFER(element);
  auto *buf = static_cast<GstBuffer *>(item);
  cudaSetDevice(static_cast<int>(self->gpu_id));
  {
    BatchBuilder batch(self, buf);
    if (self->input_tensor_from_meta)
      process_tensor_input(self, batch, buf);
    else
      process_surface(self, batch, buf);
  }
  GstQvInferBatch *terminal = gst_qvinfer_batch_new(buf, TRUE);
  gst_buffer_unref(buf);
  return gst_qvinfer_hand_on(self, QVINFER_STAGE_MODEL, terminal);
}
