/* The post-process stage ("qvinfer-post"): turns each work item's
 * outputs into metadata on its units' records, and sends an input buffer
 * downstream when its terminal item arrives (after all its work items). */
#include <cuda_runtime.h>

#include <cstdlib>
#include <memory>

#include "infer_debug.h"
#include "infer_engine.h"
#include "infer_output_pool.h"
#include "infer_parsers.h"
#include "lock_gmutex.h"

#define GST_CAT_DEFAULT gst_qv_infer_debug

// Ordinary work items are parsed and freed, returning OK; only a terminal item hands its input
// buffer downstream. The push callback's flow result becomes the stage's result.
GstFlowReturn QvInferEngine::post(GstQvInferBatch *batch)
{
  if (!batch->push_buffer) {
    // The CUDA device is a per-thread setting, so it is set here before the device copies in
    // fetch_outputs run on this stage's thread.
    cudaSetDevice(static_cast<int>(st_.gpu_id));
    parse_batch(batch);
    gst_qvinfer_batch_free(batch);
    return GST_FLOW_OK;
  }
  // The input buffer is taken out of the batch before the batch is freed; its reference then goes
  // to the push callback.
  GstBuffer *buf = batch->in_buf;
  batch->in_buf = nullptr;
  gst_qvinfer_batch_free(batch);
  return cb_.push(cb_.owner, buf);
}

void QvInferEngine::parse_batch(GstQvInferBatch *batch)
{
  // Histories are finished for every unit before any early return, so a batch without outputs, or
  // whose outputs cannot be read, still lets its objects be sent again.
  for (const GstQvInferFrame &unit : batch->frames)
    finish_history(unit);
  if (!batch->inferOutputBuf)
    return;

  GstMapInfo map;
  if (!fetch_outputs(batch, &map))
    return;
  const Property &p = st_.infer_params->property;
  const QvInferNetworkInfo network{st_.kesa_input_width, st_.kesa_input_height, 3};
  QvInferParseDetectionParams params;
  params.numClassesConfigured = p.num_detected_classes;
  // The all-class thresholds become one-element per-class vectors.
  params.perClassPreclusterThreshold = {st_.infer_params->classAttrsAll.pre_cluster_threshold};
  params.perClassPostclusterThreshold = {st_.infer_params->classAttrsAll.post_cluster_threshold};
  const QvInferMetaSettings settings = meta_settings();

  // Tensor metadata is attached once for the whole batch, before and independent of the per-unit
  // parsing below.
  if (st_.output_tensor_meta)
    attach_tensor_output_meta(settings, batch->meta_list, st_.outputLayersInfo, st_.output_buffer_array,
                              st_.output_unit_bytes, network);
  for (guint u = 0; u < batch->frames.size(); ++u) {
    const GstQvInferFrame &unit = batch->frames[u];
    const std::vector<QvInferLayerInfo> layers = gst_qvinfer_unit_layers(
        st_.outputLayersInfo, st_.output_buffer_array, st_.output_unit_bytes, u, p.network_type == 2);
    switch (p.network_type) {
    case 0:
      parse_detector(settings, unit, layers, network, params);
      break;
    case 1:
      parse_classifier(settings, unit, layers, network);
      break;
    case 2:
      parse_segmentation(settings, unit, layers);
      break;
    default:
      break;
    }
  }
  // Still set only on the host path; there output_buffer_array points into the mapped memory, so
  // the unmap must wait until every unit has been parsed. The device path has already unmapped and
  // released the buffer.
  if (batch->inferOutputBuf) {
    gst_buffer_unmap(batch->inferOutputBuf, &map);
    gst_buffer_unref(batch->inferOutputBuf);
    batch->inferOutputBuf = nullptr;
  }
}

/* Points output_buffer_array at the host outputs of the batch: the mapped
 * blocks, or host copies of the device blocks (the pool buffer then goes
 * back at once). FALSE when the outputs cannot be read. */
bool QvInferEngine::fetch_outputs(GstQvInferBatch *batch, GstMapInfo *map)
{
  if (!gst_buffer_map(batch->inferOutputBuf, map, GST_MAP_READ))
    return false;
  const auto *memory = reinterpret_cast<const GstQvInferOutputMemory *>(map->data);
  // The layer count in the memory header must match the engine's; otherwise nothing is read.
  if (memory->numLayer != st_.num_output_layers) {
    gst_buffer_unmap(batch->inferOutputBuf, map);
    return false;
  }
  if (!st_.ouput_buffer_is_device) {
    for (guint l = 0; l < st_.num_output_layers; ++l)
      st_.output_buffer_array[l] = memory->dataPtrArr[l];
    return true;
  }
  // Each layer copies units × unit bytes (4 units of 1000 bytes: 4000 bytes). The loop stops at
  // the first failed copy, and the whole batch is then without results.
  bool ok = true;
  const gsize units = batch->frames.size();
  for (guint l = 0; l < st_.num_output_layers && ok; ++l)
    ok = cudaMemcpy(st_.output_buffer_array[l], memory->dataPtrArr[l], units * st_.output_unit_bytes[l],
                    cudaMemcpyDeviceToHost) == cudaSuccess;
  if (!ok) {
    // Resets the thread's last CUDA error so later calls do not report this failure.
    cudaGetLastError();
    GST_WARNING_OBJECT(cb_.log_object, "device outputs could not be copied: batch without results");
  }
  gst_buffer_unmap(batch->inferOutputBuf, map);
  gst_buffer_unref(batch->inferOutputBuf);
  batch->inferOutputBuf = nullptr;
  return ok;
}

/* The unit's inference has come back: its object may be sent again. */
void QvInferEngine::finish_history(const GstQvInferFrame &unit)
{
  LockGMutex lock(st_.history_lock);
  std::shared_ptr<GstQvInferObjectHistory> history = unit.history.lock();
  // Only the inference that was sent last clears the flag. If an object was sent at frame 10 and
  // again at 15, frame 10 coming back leaves it under inference.
  if (history && history->last_inferred_frame_num == unit.frame_num)
    history->under_inference = FALSE;
}

void QvInferEngine::parse_detector(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                   const std::vector<QvInferLayerInfo> &layers, const QvInferNetworkInfo &network,
                                   const QvInferParseDetectionParams &params)
{
  const Property &p = st_.infer_params->property;
  std::vector<QvInferObjectDetectionInfo> objects;
  // A custom parser sees every layer's data; the built-in one sees only float layers.
  if (st_.inferParseCustomFunc)
    st_.inferParseCustomFunc(layers, network, params, objects);
  else
    parseBoundingBox(float_view(layers), network, params, objects);
  // The results are positions into objects, which clustering may have filtered and reordered.
  const std::vector<int> results = gst_qvinfer_cluster_objects(objects, p.filter_out_class_ids, p.cluster_mode,
                                                               st_.infer_params->classAttrsAll.nms_iou_threshold);
  attach_metadata_detector(settings, unit, results, objects);
}

void QvInferEngine::parse_classifier(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                     const std::vector<QvInferLayerInfo> &layers, const QvInferNetworkInfo &network)
{
  const float threshold = st_.infer_params->property.classifier_threshold;
  GstQvInferObjectInfo result;
  if (st_.inferClassiferParseCustomFunc)
    st_.inferClassiferParseCustomFunc(layers, network, threshold, result.attributes, result.label);
  else
    parseAttributesFromSoftmaxLayers(float_view(layers), threshold, st_.clsLabels, result.attributes, result.label);

  {
    // The cache is shared with the input stage; the batch lock comes after.
    LockGMutex lock(st_.history_lock);
    std::shared_ptr<GstQvInferObjectHistory> history = unit.history.lock();
    // With a history, the result is merged into the cached info, and the cached attributes and
    // label are what get attached.
    if (history) {
      merge_classification_output(*history, result);
      attach_metadata_classifier(settings, unit, history->cached_info.attributes, history->cached_info.label);
    } else {
      attach_metadata_classifier(settings, unit, result.attributes, result.label);
    }
  }
  // The attribute labels are freed here after attaching, so the metadata and the cache must not
  // keep these pointers.
  for (QvInferAttribute &attr : result.attributes)
    std::free(attr.attributeLabel);
}

void QvInferEngine::parse_segmentation(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                       const std::vector<QvInferLayerInfo> &layers)
{
  QvInferSegmentationOutput output{};
  // When no map can be made, the unit gets no segmentation metadata.
  if (!fillSegmentationOutput(unit, float_view(layers), st_.infer_params->property.num_detected_classes, output))
    return;
  attach_metadata_segmentation(settings, unit, output);
}

/* The layers as the built-in parsers see them: without data where they
 * hold anything but 32-bit floats. */
std::vector<QvInferLayerInfo> QvInferEngine::float_view(std::vector<QvInferLayerInfo> layers) const
{
  // Layers are taken by value, so the caller's records keep their buffers. A layer beyond
  // float_layers also loses its data: with float_layers {true, false} and three layers, only layer
  // 0 keeps it.
  for (size_t l = 0; l < layers.size(); ++l)
    if (l >= st_.float_layers.size() || !st_.float_layers[l])
      layers[l].buffer = nullptr;
  return layers;
}
