/* An example custom detector parser for Gst-QvInfer: networks whose head is
 * anchor-free and already decoded, with two outputs per unit,
 *   boxes  [K, 4]  x1, y1, x2, y2 of each candidate, in pixels of the network
 *                  input (after the element's scaling to "infer-dims"),
 *   scores [K, C]  one score per class of each candidate,
 * as many detectors export them once their grid offsets are folded into the
 * graph. Every candidate becomes one object of its best class when that
 * score reaches the class's "pre-cluster-threshold"; the element's
 * clustering ("cluster-mode" 2: per-class non-maximum suppression) then
 * merges the candidates of one object.
 *
 * The element finds the function by name. In the inference configuration
 * (config_infer_boxes_scores.json beside this file is a whole one):
 *   "custom-lib-path": "./libboxes_scores_parser.so",
 *   "parse-bbox-func-name": "parse_boxes_scores",
 *   "output-blob-names": "boxes,scores"
 * Layers are taken by name (one containing "box", one containing "score"),
 * else in output order: boxes first. */
#include <algorithm>
#include <cstring>
#include <vector>

#include "vorel_infer.h"

namespace {

const QvInferLayerInfo *find_layer(std::vector<QvInferLayerInfo> const &layers, const char *part)
{
  for (const QvInferLayerInfo &layer : layers)
    if (layer.layerName && std::strstr(layer.layerName, part))
      return &layer;
  return nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool
parse_boxes_scores(std::vector<QvInferLayerInfo> const &outputLayersInfo, QvInferNetworkInfo const &networkInfo,
                   QvInferParseDetectionParams const &detectionParams,
                   std::vector<QvInferObjectDetectionInfo> &objectList)
{
  const QvInferLayerInfo *boxes = find_layer(outputLayersInfo, "box");
  const QvInferLayerInfo *scores = find_layer(outputLayersInfo, "score");
  if (!boxes || !scores) {
    if (outputLayersInfo.size() < 2)
      return false;
    boxes = &outputLayersInfo[0];
    scores = &outputLayersInfo[1];
  }
  /* The element hands every layer over as it came out of the runtime: check
   * that these are the float tensors this parser reads. */
  const QvInferDims &bd = boxes->inferDims;
  if (boxes->dataType != FLOAT || scores->dataType != FLOAT || !boxes->buffer || !scores->buffer ||
      bd.numDims < 2 || bd.numDims > QV_INFER_MAX_DIMS || bd.d[bd.numDims - 1] != 4)
    return false;
  const unsigned candidates = bd.numElements / 4;
  if (candidates == 0 || scores->inferDims.numElements % candidates != 0)
    return false;
  const unsigned classes_out = scores->inferDims.numElements / candidates;
  const unsigned classes = std::min(classes_out, detectionParams.numClassesConfigured);
  const std::vector<float> &thresholds = detectionParams.perClassPreclusterThreshold;
  if (classes == 0 || thresholds.empty())
    return false;

  const float *box = static_cast<const float *>(boxes->buffer);
  const float *score = static_cast<const float *>(scores->buffer);
  const float max_x = networkInfo.width > 0 ? float(networkInfo.width - 1) : 0.0f;
  const float max_y = networkInfo.height > 0 ? float(networkInfo.height - 1) : 0.0f;
  for (unsigned k = 0; k < candidates; k++) {
    const float *s = score + static_cast<size_t>(k) * classes_out;
    unsigned best = 0;
    for (unsigned c = 1; c < classes; c++)
      if (s[c] > s[best])
        best = c;
    /* NaN never passes. */
    if (!(s[best] >= thresholds[std::min<size_t>(best, thresholds.size() - 1)]))
      continue;
    const float *b = box + static_cast<size_t>(k) * 4;
    const float x1 = std::clamp(b[0], 0.0f, max_x), y1 = std::clamp(b[1], 0.0f, max_y);
    const float x2 = std::clamp(b[2], 0.0f, max_x), y2 = std::clamp(b[3], 0.0f, max_y);
    if (!(x2 >= x1 && y2 >= y1))
      continue;
    QvInferObjectDetectionInfo object{};
    object.classId = best;
    object.left = x1;
    object.top = y1;
    object.width = x2 - x1;
    object.height = y2 - y1;
    object.detectionConfidence = s[best];
    objectList.push_back(object);
  }
  return true;
}
