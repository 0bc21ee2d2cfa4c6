/* Output parsing: per-unit layer views, the grid detector, clustering and the
 * softmax classifier. */
#include "infer_parsers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

/* Pixels per unit of the box grid's coordinates. */
constexpr float kBoxNorm = 35.0f;

// Rounds up, and returns 0 when d is 0: 960 over 60 gives 16, while 961 over 60 gives 17.
unsigned ceil_div(unsigned size, unsigned d)
{
  return d == 0 ? 0 : (size + d - 1) / d;
}

// The intervals are ordered so the first one starts earliest. If it ends before the second starts,
// the overlap is 0; otherwise it is the earlier end minus the later start. For [0,10] and [5,20]
// the overlap is 10-5=5.
float overlap1D(float x1min, float x1max, float x2min, float x2max)
{
  if (x1min > x2min) {
    std::swap(x1min, x2min);
    std::swap(x1max, x2max);
  }
  return x1max < x2min ? 0.0f : std::min(x1max, x2max) - x2min;
}

// Two 10x10 boxes that are 5 apart in x overlap by 5*10=50 over a union of 150, so their IoU is
// 1/3. When the union is 0, which happens for two empty boxes, the function returns 0 instead of
// dividing.
float iou(const QvInferObjectDetectionInfo &a, const QvInferObjectDetectionInfo &b)
{
  const float overlap = overlap1D(a.left, a.left + a.width, b.left, b.left + b.width) *
                        overlap1D(a.top, a.top + a.height, b.top, b.top + b.height);
  const float area_a = a.width * a.height;
  const float area_b = b.width * b.height;
  const float united = area_a + area_b - overlap;
  return united == 0.0f ? 0.0f : overlap / united;
}

} // namespace

// Returns a copy of the layers in which the batch dimension is set to 1 and each buffer points at
// the unit's slice, unit*unit_bytes[l] bytes into the block. A layer with no size entry gets an
// offset of 0, and a layer with no block gets a NULL buffer. For segmentation, d[1] is removed:
// dims {8,1,64,128} become {1,64,128}.
std::vector<QvInferLayerInfo> gst_qvinfer_unit_layers(const std::vector<QvInferLayerInfo> &layers,
                                                      void *const *blocks, const std::vector<guint> &unit_bytes,
                                                      guint unit, bool segmentation)
{
  std::vector<QvInferLayerInfo> view(layers);
  for (size_t l = 0; l < view.size(); l++) {
    QvInferDims &dims = view[l].inferDims;
    dims.d[0] = 1;
    const guint bytes = l < unit_bytes.size() ? unit_bytes[l] : 0;
    view[l].buffer = blocks && blocks[l] ? static_cast<char *>(blocks[l]) + static_cast<size_t>(unit) * bytes
                                         : nullptr;
    if (segmentation && dims.numDims > 0) {
      dims.numDims--;
      for (guint j = 1; j < dims.numDims && j + 1 < QV_INFER_MAX_DIMS; j++)
        dims.d[j] = dims.d[j + 1];
    }
  }
  return view;
}

// True only when the layer is FLOAT and its element count exactly fills the unit; 1000 elements
// need 4000 bytes.
bool gst_qvinfer_layer_holds_floats(const QvInferLayerInfo &layer, guint unit_bytes)
{
  return layer.dataType == FLOAT &&
         static_cast<guint64>(layer.inferDims.numElements) * sizeof(float) == static_cast<guint64>(unit_bytes);
}

// Decodes one unit's coverage and box layers into boxes in network pixels and appends them to
// objectList without clearing it. It returns false when the layers are missing, have too few
// dimensions or are too small, or when there are no thresholds. It returns true, adding nothing,
// when there are no classes or the grid is empty.
bool parseBoundingBox(std::vector<QvInferLayerInfo> const &outputLayersInfo, QvInferNetworkInfo const &networkInfo,
                      QvInferParseDetectionParams const &detectionParams,
                      std::vector<QvInferObjectDetectionInfo> &objectList)
{
  // Layers without data take no part.
  std::vector<const QvInferLayerInfo *> layers;
  for (const QvInferLayerInfo &layer : outputLayersInfo)
    if (layer.buffer)
      layers.push_back(&layer);
  // Matching is by substring, and a later layer overrides an earlier one. If either role stays
  // unfilled, the first two layers that have data are used as box and coverage, in that order.
  const QvInferLayerInfo *box = nullptr;
  const QvInferLayerInfo *cov = nullptr;
  for (const QvInferLayerInfo *layer : layers) {
    if (!layer->layerName)
      continue;
    if (std::strstr(layer->layerName, "bbox"))
      box = layer;
    if (std::strstr(layer->layerName, "cov"))
      cov = layer;
  }
  if (!box || !cov) {
    if (layers.size() < 2)
      return false;
    box = layers[0];
    cov = layers[1];
  }
  if (box->inferDims.numDims < 4 || cov->inferDims.numDims < 4)
    return false;
  const std::vector<float> &thresholds = detectionParams.perClassPreclusterThreshold;
  if (thresholds.empty())
    return false;

  // Both layers are read as N, classes, rows, columns. The grid comes from coverage, while the
  // per-class stride of the box layer is four planes of its own rows times columns.
  const unsigned gridW = cov->inferDims.d[3];
  const unsigned gridH = cov->inferDims.d[2];
  const guint64 gridSize = static_cast<guint64>(gridW) * gridH;
  const unsigned boxH = box->inferDims.d[2];
  const unsigned boxW = box->inferDims.d[3];
  const guint64 classStride = static_cast<guint64>(boxH) * boxW * 4;
  const unsigned numClasses = std::min(detectionParams.numClassesConfigured, cov->inferDims.d[1]);
  if (numClasses == 0 || gridSize == 0)
    return true;
  // Every read below stays inside both layers.
  const guint64 lastCov = (numClasses - 1) * gridSize + gridSize - 1;
  const guint64 lastBox = (numClasses - 1) * classStride + 3 * gridSize + gridSize - 1;
  // With 3 classes on a 60x34 grid of 2040 cells, lastCov is 2*2040+2039=6119, so coverage needs
  // at least 6120 elements.
  if (lastCov >= cov->inferDims.numElements || lastBox >= box->inferDims.numElements)
    return false;

  // Each cell's centre is (stride*index+0.5)/kBoxNorm. For a 960-wide input and 60 columns the
  // stride is 16, so column 10 has its centre at 160.5/35.
  const unsigned strideX = ceil_div(networkInfo.width, boxW);
  const unsigned strideY = ceil_div(networkInfo.height, boxH);
  std::vector<float> centreX(gridW), centreY(gridH);
  for (unsigned i = 0; i < gridW; i++)
    centreX[i] = static_cast<float>(static_cast<double>(strideX * i) + 0.5) / kBoxNorm;
  for (unsigned j = 0; j < gridH; j++)
    centreY[j] = static_cast<float>(static_cast<double>(strideY * j) + 0.5) / kBoxNorm;

  const float maxX = static_cast<float>(networkInfo.width) - 1.0f;
  const float maxY = static_cast<float>(networkInfo.height) - 1.0f;
  const float *covData = static_cast<const float *>(cov->buffer);
  const float *boxData = static_cast<const float *>(box->buffer);
  for (unsigned c = 0; c < numClasses; c++) {
    // The last threshold applies to every class beyond the end of the list.
    const float threshold = thresholds[std::min<size_t>(c, thresholds.size() - 1)];
    const float *coverage = covData + c * gridSize;
    const float *x1plane = boxData + c * classStride;
    const float *y1plane = x1plane + gridSize;
    const float *x2plane = y1plane + gridSize;
    const float *y2plane = x2plane + gridSize;
    for (unsigned h = 0; h < gridH; h++) {
      for (unsigned w = 0; w < gridW; w++) {
        const guint64 i = static_cast<guint64>(h) * gridW + w;
        const float value = coverage[i];
        // Written as a negation so that NaN scores are skipped as well.
        if (!(value >= threshold))
          continue;
        // x1 is centre minus the raw value, scaled by kBoxNorm. With the centre 160.5/35 and a raw
        // value of 0.5, x1 = 160.5-17.5 = 143. Each edge is then clamped to 0 through width-1 or
        // height-1.
        float x1 = (x1plane[i] - centreX[w]) * -kBoxNorm;
        float y1 = (y1plane[i] - centreY[h]) * -kBoxNorm;
        float x2 = (x2plane[i] + centreX[w]) * kBoxNorm;
        float y2 = (y2plane[i] + centreY[h]) * kBoxNorm;
        x1 = std::min(std::max(x1, 0.0f), maxX);
        y1 = std::min(std::max(y1, 0.0f), maxY);
        x2 = std::min(std::max(x2, 0.0f), maxX);
        y2 = std::min(std::max(y2, 0.0f), maxY);
        const float width = x2 - x1;
        const float height = y2 - y1;
        // Also drops boxes whose coordinates are NaN.
        if (!(width >= 0.0f) || !(height >= 0.0f))
          continue;
        objectList.push_back(QvInferObjectDetectionInfo{c, x1, y1, width, height, value});
      }
    }
  }
  return true;
}

// Greedy suppression over candidates in the order given, so the caller passes them sorted by
// descending score. A candidate is dropped only when its IoU with some box already kept is above
// the threshold; an IoU exactly equal to it is kept. Returns indices into bbox.
std::vector<int> nonMaximumSuppression(const std::vector<std::pair<float, int>> &scoreIndex,
                                       const std::vector<QvInferObjectDetectionInfo> &bbox, float nmsThreshold)
{
  std::vector<int> kept;
  for (const auto &candidate : scoreIndex) {
    const QvInferObjectDetectionInfo &box = bbox[candidate.second];
    bool keep = true;
    for (int k : kept) {
      if (iou(box, bbox[k]) > nmsThreshold) {
        keep = false;
        break;
      }
    }
    if (keep)
      kept.push_back(candidate.second);
  }
  return kept;
}

// Removes the filtered classes from objects in place, then returns indices into the filtered, and
// for mode 2 reordered, vector. Mode 4 keeps every index, and any mode other than 2 or 4 returns
// an empty list.
std::vector<int> gst_qvinfer_cluster_objects(std::vector<QvInferObjectDetectionInfo> &objects,
                                             const std::vector<int> &filterOutClassIds, guint clusterMode,
                                             float nmsIouThreshold)
{
  if (!filterOutClassIds.empty()) {
    objects.erase(std::remove_if(objects.begin(), objects.end(),
                                 [&](const QvInferObjectDetectionInfo &o) {
                                   return std::find(filterOutClassIds.begin(), filterOutClassIds.end(),
                                                    static_cast<int>(o.classId)) != filterOutClassIds.end();
                                 }),
                  objects.end());
  }
  std::vector<int> result;
  if (clusterMode == 4) {
    result.resize(objects.size());
    for (size_t i = 0; i < objects.size(); i++)
      result[i] = static_cast<int>(i);
    return result;
  }
  if (clusterMode != 2)
    return result;

  // The stable sort groups equal classes into runs with the highest class first; classes 0,1,0
  // become 1,0,0.
  std::stable_sort(objects.begin(), objects.end(),
                   [](const QvInferObjectDetectionInfo &a, const QvInferObjectDetectionInfo &b) {
                     return a.classId > b.classId;
                   });
  std::vector<std::pair<float, int>> scores;
  for (size_t begin = 0; begin < objects.size();) {
    size_t end = begin;
    scores.clear();
    while (end < objects.size() && objects[end].classId == objects[begin].classId) {
      scores.emplace_back(objects[end].detectionConfidence, static_cast<int>(end));
      end++;
    }
    // Within a run, scores are sorted in descending order and the stable sort keeps equal scores
    // in run order. Suppression runs only inside each class.
    std::stable_sort(scores.begin(), scores.end(),
                     [](const std::pair<float, int> &a, const std::pair<float, int> &b) { return a.first > b.first; });
    const std::vector<int> kept = nonMaximumSuppression(scores, objects, nmsIouThreshold);
    result.insert(result.end(), kept.begin(), kept.end());
    begin = end;
  }
  return result;
}

// Each layer with at least two dimensions and data yields at most one attribute, the class over
// d[1] with the highest probability. The layer index becomes the attribute index. Always returns
// true.
bool parseAttributesFromSoftmaxLayers(const std::vector<QvInferLayerInfo> &outputLayersInfo,
                                      float classifierThreshold,
                                      const std::vector<std::vector<std::string>> &labels,
                                      std::vector<QvInferAttribute> &attrList, std::string &attrString)
{
  for (size_t l = 0; l < outputLayersInfo.size(); l++) {
    const QvInferLayerInfo &layer = outputLayersInfo[l];
    const QvInferDims &dims = layer.inferDims;
    if (dims.numDims < 2 || dims.d[1] > dims.numElements || !layer.buffer)
      continue;
    const float *probabilities = static_cast<const float *>(layer.buffer);
    float best = 0.0f;
    bool found = false;
    unsigned bestClass = 0;
    for (unsigned c = 0; c < dims.d[1]; c++) {
      const float p = probabilities[c];
      // Both comparisons are strict and best starts at 0, so ties keep the first class and zero
      // probabilities never win. With threshold 0.5 and {0.2,0.7,0.1}, class 1 wins with 0.7.
      if (p > best && p > classifierThreshold) {
        best = p;
        bestClass = c;
        found = true;
      }
    }
    if (!found)
      continue;
    QvInferAttribute attr{};
    attr.attributeIndex = static_cast<unsigned>(l);
    attr.attributeValue = bestClass;
    attr.attributeConfidence = best;
    // The label is duplicated with strdup for the attribute and appended with a trailing space;
    // without a label the attribute is still added.
    if (l < labels.size() && bestClass < labels[l].size()) {
      attr.attributeLabel = strdup(labels[l][bestClass].c_str());
      attrString.append(labels[l][bestClass]).append(" ");
    }
    attrList.push_back(attr);
  }
  return true;
}

// Resets output first, then fills a frame-sized class map from the first layer that has data, read
// as C, H, W. Returns false, with nothing allocated, when frame metadata, data, dimensions or size
// checks fail.
bool fillSegmentationOutput(const GstQvInferFrame &unit, const std::vector<QvInferLayerInfo> &outputLayersInfo,
                            guint numClasses, QvInferSegmentationOutput &output)
{
  output = QvInferSegmentationOutput{};
  // The first layer with data.
  auto first = std::find_if(outputLayersInfo.begin(), outputLayersInfo.end(),
                            [](const QvInferLayerInfo &l) { return l.buffer != nullptr; });
  if (!unit.frame_meta || first == outputLayersInfo.end())
    return false;
  const QvInferLayerInfo &layer = *first;
  const QvInferDims &dims = layer.inferDims;
  if (dims.numDims < 3)
    return false;
  const QvInferDimsCHW chw{dims.d[0], dims.d[1], dims.d[2]};
  if (static_cast<guint64>(chw.h) * chw.w > dims.numElements)
    return false;

  const guint width = unit.frame_meta->pipeline_width;
  const guint height = unit.frame_meta->pipeline_height;
  const guint64 cells = static_cast<guint64>(width) * height;
  if (cells > G_MAXSIZE / sizeof(int))
    return false;
  // At least one byte is requested, so an empty frame still gets a map; output takes ownership of
  // it.
  int *map = static_cast<int *>(g_try_malloc0(cells ? cells * sizeof(int) : 1));
  if (!map)
    return false;
  output.width = width;
  output.height = height;
  output.classes = numClasses;
  output.class_map = map;
  output.class_probability_map = nullptr;

  // The region in map coordinates, clipped to the map: a tensor unit's
  // region, an object unit's box from where its crop begins, else the frame.
  auto extent = [](double v) { return v > 0 ? static_cast<guint64>(std::min<double>(v, G_MAXUINT32)) : 0; };
  guint64 left = 0, top = 0, region_w = width, region_h = height;
  // extent turns negative and NaN values into 0 and caps the rest at G_MAXUINT32.
  if (unit.roi_meta) {
    const QvOSD_RectParams &roi = unit.roi_meta->roi;
    left = unit.roi_left;
    top = unit.roi_top;
    region_w = extent(roi.width);
    region_h = extent(roi.height);
  } else if (unit.obj_meta) {
    const QvOSD_RectParams &box = unit.obj_meta->rect_params;
    left = extent(static_cast<double>(box.left) + unit.roi_left);
    top = extent(static_cast<double>(box.top) + unit.roi_top);
    region_w = extent(static_cast<double>(box.width) - unit.roi_left);
    region_h = extent(static_cast<double>(box.height) - unit.roi_top);
  }
  // Clips the region to the map: with width 1920, left 1800 and region_w 300, x_end is 120. A left
  // at or past the width gives 0.
  const guint64 x_end = std::min<guint64>(region_w, left < width ? width - left : 0);
  const guint64 y_end = std::min<guint64>(region_h, top < height ? height - top : 0);

  const float *values = static_cast<const float *>(layer.buffer);
  const double offset_left = unit.offset_left, offset_top = unit.offset_top;
  for (guint64 y = 0; y < y_end; y++) {
    // Each map cell samples the tensor at trunc(index*scale+offset). Cells that land outside the
    // tensor keep 0.
    const double sy = std::trunc(std::fma(static_cast<double>(y), unit.scale_ratio_y, offset_top));
    if (!(sy >= 0.0 && sy < chw.h))
      continue;
    const float *row = values + static_cast<guint64>(sy) * chw.w;
    int *out = map + (y + top) * width + left;
    for (guint64 x = 0; x < x_end; x++) {
      const double sx = std::trunc(std::fma(static_cast<double>(x), unit.scale_ratio_x, offset_left));
      if (!(sx >= 0.0 && sx < chw.w))
        continue;
      // Each written cell holds the value plus 1, so 0 marks cells that were never written. The
      // 0.01 lifts values just below an integer, so 1.999 becomes 2.009, truncates to 2 and is
      // stored as 3. Clamping to 2147483646 keeps the +1 within int range.
      const double v = static_cast<double>(row[static_cast<guint64>(sx)]) + 0.01;
      if (!std::isfinite(v))
        continue;
      out[x] = static_cast<int>(std::trunc(std::clamp(v, -2147483648.0, 2147483646.0))) + 1;
    }
  }
  return true;
}
