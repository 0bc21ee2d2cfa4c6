/* The input stage ("qvinfer-input"). One input buffer at a
 * time:
 *   1. plan: the buffer's units (whole frames, object crops, or tensors
 *      prepared upstream) cut into network batches (plan_frames,
 *      plan_objects, plan_tensors below, on the decisions of
 *      infer_input_plan.h);
 *   2. send: each network batch written into an input-pool buffer
 *      (pre-processed by CQvPreprocess, or copied) and handed to the model
 *      stage;
 *   3. the buffer's terminal item, after its last network batch. */
#include <cuda_runtime.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gst_vorel_meta.h"
#include "infer_debug.h"
#include "infer_engine.h"
#include "lock_gmutex.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

namespace {

constexpr guint64 kUntracked = G_MAXUINT64;
const char kNoBatchMeta[] = "QvBatchMeta not found for input buffer.";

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

GstQvInferObjectInfo copy_info(const GstQvInferObjectInfo &cached)
{
  GstQvInferObjectInfo copy;
  copy.label = cached.label;
  copy.attributes = cached.attributes;
  for (QvInferAttribute &a : copy.attributes)
    a.attributeLabel = a.attributeLabel ? strdup(a.attributeLabel) : nullptr;
  return copy;
}

} // namespace

GstFlowReturn QvInferEngine::input(GstBuffer *buf)
{
  cudaSetDevice(static_cast<int>(st_.gpu_id));
  QvBatchMeta *meta = gst_buffer_get_qv_batch_meta(buf);
  GstMapInfo map = GST_MAP_INFO_INIT;
  const QvBufSurface *surface = nullptr;
  bool objects = false;

  /* 1. The plan. Full-frame and object mode read the surface, which stays
   * mapped until every batch has been written. */
  QvInputPlan plan;
  if (st_.input_tensor_from_meta) {
    if (meta)
      plan = plan_tensors(meta);
    else
      plan.error = kNoBatchMeta;
  } else if (meta && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    surface = reinterpret_cast<const QvBufSurface *>(map.data);
    const QvBufSurfaceColorFormat format = surface->surfaceList[0].colorFormat;
    if (!qv_preprocess_supports(format)) {
      /* Once a run: a stream of such buffers would flood the bus. */
      if (!st_.format_reported)
        QVINFER_WARNING(STREAM, FORMAT, "Input surface format is not supported for inference",
                        "colour format " + std::to_string(format));
      st_.format_reported = TRUE;
    } else if (st_.process_mode == PROCESS_MODEL_FULL_FRAME) {
      plan = plan_frames(*surface, meta);
    } else {
      plan = plan_objects(*surface, meta);
      objects = true;
    }
  }

  /* 2. The network batches, until one cannot be sent (stopping, or the
   * pool failed: the buffer goes on with the results it has). */
  bool sent = true;
  for (QvNetworkBatch &batch : plan.batches)
    if (!(sent = send(buf, surface, batch) == GST_FLOW_OK))
      break;
  if (sent && !plan.error.empty())
    QVINFER_ERROR(STREAM, FAILED, plan.error.c_str(), "");
  if (surface)
    gst_buffer_unmap(buf, &map);
  if (objects)
    purge_histories();

  /* 3. The terminal item. */
  GstQvInferBatch *terminal = gst_qvinfer_batch_new(buf, TRUE);
  gst_buffer_unref(buf);
  return hand_on(QVINFER_STAGE_MODEL, terminal);
}

/* Full-frame mode: runs of consecutive slots, batch-size frames at most,
 * each frame placed in the network picture by the same geometry. */
QvInputPlan QvInferEngine::plan_frames(const QvBufSurface &surface, QvBatchMeta *meta)
{
  const Property &p = st_.infer_params->property;
  std::vector<QvFrameMeta *> frames;
  for (const FrameObjects &f : snapshot(meta, false))
    frames.push_back(f.frame);
  const QvBufSurfaceParams &first = surface.surfaceList[0];
  const QvFrameGeometry g = qv_frame_geometry(first.width, first.height, st_.kesa_input_width,
                                              st_.kesa_input_height, p.maintain_aspect_ratio, p.symmetric_padding);

  QvInputPlan plan;
  for (const QvFrameRun &run : plan_full_frame(frames, surface, p.batch_size)) {
    QvNetworkBatch batch;
    for (QvFrameMeta *frame : run.frames) {
      GstQvInferFrame unit;
      unit.scale_ratio_x = g.scale_ratio_x;
      unit.scale_ratio_y = g.scale_ratio_y;
      unit.offset_left = g.offset_left;
      unit.offset_top = g.offset_top;
      unit.frame_meta = frame;
      unit.input_surf_params = &surface.surfaceList[frame->batch_id];
      batch.units.push_back(std::move(unit));
      batch.metas.push_back(frame);
    }
    QvSlotFill fill;
    fill.kind = QvSlotFill::FRAMES;
    fill.source = surface.surfaceList[run.first_slot].dataPtr;
    fill.count = static_cast<guint>(run.frames.size());
    batch.fills.push_back(std::move(fill));
    plan.batches.push_back(std::move(batch));
  }
  return plan;
}

/* Object mode: per object the decision of its history; the objects to
 * infer become units, batch-size a network batch, cropped frame by frame;
 * objects that keep their cached result get it now. */
QvInputPlan QvInferEngine::plan_objects(const QvBufSurface &surface, QvBatchMeta *meta)
{
  const Property &p = st_.infer_params->property;
  const guint sw = surface.surfaceList[0].width, sh = surface.surfaceList[0].height;
  const guint net_w = st_.kesa_input_width, net_h = st_.kesa_input_height;
  const QvInferMetaSettings settings = meta_settings();

  QvInputPlan plan;
  QvNetworkBatch open;
  auto close = [&] {
    if (!open.units.empty())
      plan.batches.push_back(std::move(open));
    open = QvNetworkBatch();
  };

  for (const FrameObjects &f : snapshot(meta, true)) {
    QvFrameMeta *frame = f.frame;
    const gulong frame_num = static_cast<gulong>(static_cast<glong>(frame->frame_num));
    GstQvInferSourceInfo *source;
    {
      LockGMutex lock(st_.history_lock);
      std::unique_ptr<GstQvInferSourceInfo> &entry = st_.source_info[static_cast<gint>(frame->pad_index)];
      if (!entry)
        entry = std::make_unique<GstQvInferSourceInfo>();
      entry->last_seen_frame_num = frame_num;
      source = entry.get();
    }
    if (!qv_infer_slot_usable(surface, frame->batch_id))
      continue;
    /* This frame's crops in the open batch. */
    QvSlotFill *crops = nullptr;

    for (QvObjectMeta *obj : f.objects) {
      const QvCropGeometry crop = qv_crop_geometry(obj->detector_bbox_info, sw, sh, net_w, net_h,
                                                   p.maintain_aspect_ratio);
      const bool tracked = obj->object_id != kUntracked;
      std::shared_ptr<GstQvInferObjectHistory> history;
      QvObjectDecision decision;
      GstQvInferObjectInfo cached;
      {
        LockGMutex lock(st_.history_lock);
        if (tracked) {
          auto it = source->object_history_map.find(obj->object_id);
          if (it != source->object_history_map.end())
            history = it->second;
        }
        decision = should_infer_object(*obj, history.get(), frame_num, p, !crop.empty);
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
        /* Attached outside history_lock. */
        GstQvInferFrame target;
        target.obj_meta = obj;
        attach_metadata_classifier(settings, target, cached.attributes, cached.label);
        for (QvInferAttribute &a : cached.attributes)
          free(a.attributeLabel);
        continue;
      }
      if (decision == QvObjectDecision::Skip)
        continue;

      if (!crops) {
        QvSlotFill fill;
        fill.kind = QvSlotFill::OBJECTS;
        fill.source = surface.surfaceList[frame->batch_id].dataPtr;
        fill.first_slot = static_cast<guint>(open.units.size());
        open.fills.push_back(std::move(fill));
        crops = &open.fills.back();
      }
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
      open.units.push_back(std::move(unit));
      open.metas.push_back(obj);
      crops->objects.push_back(obj);
      crops->count = static_cast<guint>(crops->objects.size());
      if (open.units.size() >= p.batch_size) {
        close();
        crops = nullptr;
      }
    }
  }
  close();
  return plan;
}

/* Tensor-input mode: the regions of the pre-process payloads addressed to
 * this element, batch-size a network batch, their tensors copied back to
 * back. */
QvInputPlan QvInferEngine::plan_tensors(QvBatchMeta *meta)
{
  const Property &p = st_.infer_params->property;
  qv_acquire_meta_lock(meta);
  GList *user_metas = g_list_copy(meta->batch_user_meta_list);
  qv_release_meta_lock(meta);
  /* A unit must fit a slot of the input pool: the network input in floats. */
  const size_t slot_bytes = static_cast<size_t>(st_.kesa_input_width) * st_.kesa_input_height *
                            (p.model_color_format == 2 ? 1 : 3) * sizeof(float);
  const QvTensorPlan tensors =
      plan_tensor_input(user_metas, p.gie_unique_id, p.infer_dims, p.batch_size, st_.gpu_id, slot_bytes);
  g_list_free(user_metas);

  const bool primary = st_.process_mode == PROCESS_MODEL_FULL_FRAME;
  QvInputPlan plan;
  plan.error = tensors.error;
  for (const QvTensorBatch &planned : tensors.batches) {
    QvNetworkBatch batch;
    size_t offset = 0;
    for (const QvTensorBatch::Copy &c : planned.copies) {
      QvSlotFill fill;
      fill.kind = QvSlotFill::COPY;
      fill.source = c.source;
      fill.offset = offset;
      fill.bytes = c.bytes;
      batch.fills.push_back(std::move(fill));
      offset += c.bytes;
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
      batch.units.push_back(std::move(unit));
      batch.metas.push_back(primary ? static_cast<gpointer>(region->frame_meta) : region->object_meta);
    }
    plan.batches.push_back(std::move(batch));
  }
  return plan;
}

/* Writes a planned batch into an input-pool buffer and hands it to the
 * model stage. Without a pool buffer the error is posted (unless the pool
 * is flushing) and a failure returned. */
GstFlowReturn QvInferEngine::send(GstBuffer *in_buf, const QvBufSurface *surface, QvNetworkBatch &planned)
{
  GstBuffer *pool_buf = nullptr;
  GstMapInfo map;
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(st_.pInferBufferPool, &pool_buf, nullptr);
  if (acquired != GST_FLOW_OK || !gst_buffer_map(pool_buf, &map, GST_MAP_WRITE)) {
    if (acquired != GST_FLOW_FLUSHING)
      QVINFER_ERROR(RESOURCE, FAILED, "Failed to get a buffer from the infer input pool",
                    acquired != GST_FLOW_OK ? gst_flow_get_name(acquired) : "map failed");
    if (pool_buf)
      gst_buffer_unref(pool_buf);
    return acquired != GST_FLOW_OK ? acquired : GST_FLOW_ERROR;
  }

  auto *tensor = reinterpret_cast<QvBufSurface *>(map.data);
  for (const QvSlotFill &fill : planned.fills) {
    void *slot = tensor->surfaceList[fill.first_slot].dataPtr;
    switch (fill.kind) {
    case QvSlotFill::FRAMES:
      preprocessor(*surface, true).qv_preprocess_frame(fill.source, slot, fill.count);
      break;
    case QvSlotFill::OBJECTS: {
      GList *objects = nullptr;
      for (auto it = fill.objects.rbegin(); it != fill.objects.rend(); ++it)
        objects = g_list_prepend(objects, *it);
      preprocessor(*surface, false).qv_preprocess_object(fill.source, slot, objects);
      g_list_free(objects);
      break;
    }
    case QvSlotFill::COPY:
      cudaMemcpy(static_cast<guint8 *>(slot) + fill.offset, fill.source, fill.bytes, cudaMemcpyDeviceToDevice);
      break;
    }
  }
  tensor->numFilled = static_cast<guint>(planned.units.size());
  gst_buffer_unmap(pool_buf, &map);

  GstQvInferBatch *item = gst_qvinfer_batch_new(in_buf, FALSE);
  item->conv_buf = pool_buf;
  item->frames = std::move(planned.units);
  for (auto it = planned.metas.rbegin(); it != planned.metas.rend(); ++it)
    item->meta_list = g_list_prepend(item->meta_list, *it);
  return hand_on(QVINFER_STAGE_MODEL, item);
}

/* The pre-processor for slot 0 of surface, made or remade when the slots'
 * size or format changed. */
CQvPreprocess &QvInferEngine::preprocessor(const QvBufSurface &surface, bool frames)
{
  const QvBufSurfaceParams &first = surface.surfaceList[0];
  CQvPreprocess *pre = st_.qv_preprocess;
  if (pre && pre->input().width == first.width && pre->input().height == first.height &&
      pre->input().color_format == first.colorFormat && pre->input().slot_size == first.dataSize)
    return *pre;
  if (!pre)
    pre = st_.qv_preprocess = new CQvPreprocess();
  const Property &p = st_.infer_params->property;
  InputParams in;
  in.width = first.width;
  in.height = first.height;
  in.color_format = first.colorFormat;
  in.slot_size = first.dataSize;
  OutputParams out;
  out.width = st_.kesa_input_width;
  out.height = st_.kesa_input_height;
  out.order = p.network_input_order;
  out.model_color_format = p.model_color_format;
  out.keep_aspect = p.maintain_aspect_ratio;
  out.net_scale_factor = p.net_scale_factor;
  out.offsets = p.offsets;
  out.normalization_std = p.pixel_normalization_std;
  out.symmetric_padding = p.symmetric_padding;
  pre->set_preprocess_params(in, out, frames ? 1 : 0, p.batch_size);
  GST_DEBUG_OBJECT(cb_.log_object, "pre-processing %ux%u slots of format %d", in.width, in.height,
                   in.color_format);
  return *pre;
}

void QvInferEngine::purge_histories()
{
  LockGMutex lock(st_.history_lock);
  cleanup_history_map(st_.source_info, st_.current_batch_num.load(), st_.last_map_cleanup_frame_num);
}
