/* The post-process stage ("post-process-thread"): turns each work item's
 * outputs into metadata on its units' records, and pushes an input buffer
 * downstream when its terminal item arrives (after all its work items). */
#include <cuda_runtime.h>

#include <cstdlib>
#include <memory>

#include "gstqvinfer.h"
#include "infer_debug.h"
#include "infer_metadata.h"
#include "infer_output_pool.h"
#include "infer_parsers.h"
#include "lock_gmutex.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

namespace {

/* The element as the attaching functions need it. */
QvInferMetaSettings meta_settings(GstQvInfer *self)
{
  QvInferMetaSettings s;
  s.labels = &self->clsLabels;
  s.tensor_input = self->input_tensor_from_meta;
  s.process_mode = self->process_mode;
  s.gpu_id = static_cast<gint>(self->gpu_id);
  s.maintain_aspect_ratio = self->infer_params->property.maintain_aspect_ratio;
  return s;
}

/* The unit's inference has come back: its object may be sent again. */
void finish_history(GstQvInfer *self, const GstQvInferFrame &unit)
{
  LockGMutex lock(self->history_lock);
  std::shared_ptr<GstQvInferObjectHistory> history = unit.history.lock();
  if (history && history->last_inferred_frame_num == unit.frame_num)
    history->under_inference = FALSE;
}

void parse_detector(GstQvInfer *self, const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                    const std::vector<QvInferLayerInfo> &layers, const QvInferNetworkInfo &network,
                    const QvInferParseDetectionParams &params)
{
  const Property &p = self->infer_params->property;
  std::vector<QvInferObjectDetectionInfo> objects;
  if (self->inferParseCustomFunc)
    self->inferParseCustomFunc(layers, network, params, objects);
  else if (gst_qvinfer_layers_hold_floats(layers, self->output_unit_bytes))
    parseBoundingBox(layers, network, params, objects);
  const std::vector<int> results =
      gst_qvinfer_cluster_objects(objects, p.filter_out_class_ids, p.cluster_mode,
                                  self->infer_params->classAttrsAll.nms_iou_threshold);
  attach_metadata_detector(settings, unit, results, objects);
}

void parse_classifier(GstQvInfer *self, const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                      const std::vector<QvInferLayerInfo> &layers, const QvInferNetworkInfo &network)
{
  const float threshold = self->infer_params->property.classifier_threshold;
  GstQvInferObjectInfo result;
  if (self->inferClassiferParseCustomFunc)
    self->inferClassiferParseCustomFunc(layers, network, threshold, result.attributes, result.label);
  else if (gst_qvinfer_layers_hold_floats(layers, self->output_unit_bytes))
    parseAttributesFromSoftmaxLayers(layers, threshold, self->clsLabels, result.attributes, result.label);

  {
    // The cache is shared with the input stage; the batch lock comes after.
    LockGMutex lock(self->history_lock);
    std::shared_ptr<GstQvInferObjectHistory> history = unit.history.lock();
    if (history) {
      merge_classification_output(*history, result);
      attach_metadata_classifier(settings, unit, history->cached_info.attributes, history->cached_info.label);
    } else {
      attach_metadata_classifier(settings, unit, result.attributes, result.label);
    }
  }
  for (QvInferAttribute &attr : result.attributes)
    std::free(attr.attributeLabel);
}

void parse_segmentation(GstQvInfer *self, const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                        const std::vector<QvInferLayerInfo> &layers)
{
  QvInferSegmentationOutput output{};
  if (!gst_qvinfer_layers_hold_floats(layers, self->output_unit_bytes) ||
      !fillSegmentationOutput(unit, layers, self->infer_params->property.num_detected_classes, output))
    return;
  attach_metadata_segmentation(settings, unit, output);
}

/* Points output_buffer_array at the host outputs of the batch: the mapped
 * blocks, or host copies of the device blocks (the pool buffer then goes
 * back at once). FALSE when the outputs cannot be read. */
bool fetch_outputs(GstQvInfer *self, GstQvInferBatch *batch, GstMapInfo *map)
{
  if (!gst_buffer_map(batch->inferOutputBuf, map, GST_MAP_READ))
    return false;
  const auto *memory = reinterpret_cast<const GstQvInferOutputMemory *>(map->data);
  if (memory->numLayer != self->num_output_layers) {
    gst_buffer_unmap(batch->inferOutputBuf, map);
    return false;
  }
  if (!self->ouput_buffer_is_device) {
    for (guint l = 0; l < self->num_output_layers; ++l)
      self->output_buffer_array[l] = memory->dataPtrArr[l];
    return true;
  }
  bool ok = true;
  const gsize units = batch->frames.size();
  for (guint l = 0; l < self->num_output_layers && ok; ++l)
    ok = cudaMemcpy(self->output_buffer_array[l], memory->dataPtrArr[l], units * self->output_unit_bytes[l],
                    cudaMemcpyDeviceToHost) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    GST_WARNING_OBJECT(self, "device outputs could not be copied: batch without results");
  }
  gst_buffer_unmap(batch->inferOutputBuf, map);
  gst_buffer_unref(batch->inferOutputBuf);
  batch->inferOutputBuf = nullptr;
  return ok;
}

void process_batch(GstQvInfer *self, GstQvInferBatch *batch)
{
  for (const GstQvInferFrame &unit : batch->frames)
    finish_history(self, unit);
  if (!batch->inferOutputBuf)
    return;

  GstMapInfo map;
  if (!fetch_outputs(self, batch, &map))
    return;
  const Property &p = self->infer_params->property;
  const QvInferNetworkInfo network{self->kesa_input_width, self->kesa_input_height, 3};
  QvInferParseDetectionParams params;
  params.numClassesConfigured = p.num_detected_classes;
  params.perClassPreclusterThreshold = {self->infer_params->classAttrsAll.pre_cluster_threshold};
  params.perClassPostclusterThreshold = {self->infer_params->classAttrsAll.post_cluster_threshold};
  const QvInferMetaSettings settings = meta_settings(self);

  if (self->output_tensor_meta)
    attach_tensor_output_meta(settings, batch->meta_list, self->outputLayersInfo, self->output_buffer_array,
                              self->output_unit_bytes, network);
  for (guint u = 0; u < batch->frames.size(); ++u) {
    const GstQvInferFrame &unit = batch->frames[u];
    const std::vector<QvInferLayerInfo> layers = gst_qvinfer_unit_layers(
        self->outputLayersInfo, self->output_buffer_array, self->output_unit_bytes, u, p.network_type == 2);
    switch (p.network_type) {
    case 0:
      parse_detector(self, settings, unit, layers, network, params);
      break;
    case 1:
      parse_classifier(self, settings, unit, layers, network);
      break;
    case 2:
      parse_segmentation(self, settings, unit, layers);
      break;
    default:
      break;
    }
  }
  if (batch->inferOutputBuf) {
    gst_buffer_unmap(batch->inferOutputBuf, &map);
    gst_buffer_unref(batch->inferOutputBuf);
    batch->inferOutputBuf = nullptr;
  }
}

} // namespace

GstFlowReturn gst_qvinfer_post_process_stage(gpointer element, gpointer item)
{
  GstQvInfer *self = GST_QV_INFER(element);
  auto *batch = static_cast<GstQvInferBatch *>(item);
  if (!batch->push_buffer) {
    cudaSetDevice(static_cast<int>(self->gpu_id));
    process_batch(self, batch);
    gst_qvinfer_batch_free(batch);
    return GST_FLOW_OK;
  }
  GstBuffer *buf = batch->in_buf;
  batch->in_buf = nullptr;
  gst_qvinfer_batch_free(batch);
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buf);
}
