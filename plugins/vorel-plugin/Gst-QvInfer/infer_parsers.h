/* Output parsing of the inference element: the per-unit view of the output
 * layers, the built-in grid detector parser with its class filter and
 * clustering, and the built-in softmax classifier. Plain functions over host
 * memory; the post-process stage calls them once per unit. */
#ifndef GST_QVINFER_PARSERS_H
#define GST_QVINFER_PARSERS_H

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

#include "infer_batch.h"
#include "vorel_infer.h"

/* The layers as a parser sees unit u of a batch: each record copied with
 * d[0] = 1 and buffer = blocks[L] + u x unit_bytes[L]. For a segmentation
 * network dimension 1 is dropped as well ({N, 1, H, W} is seen as
 * {1, H, W}). */
std::vector<QvInferLayerInfo> gst_qvinfer_unit_layers(const std::vector<QvInferLayerInfo> &layers,
                                                      void *const *blocks, const std::vector<guint> &unit_bytes,
                                                      guint unit, bool segmentation);

/* Whether the built-in parsers can read the layer: 32-bit floats, one unit
 * of numElements of them taking exactly unit_bytes. The built-in parsers are
 * given the other layers without data (buffer NULL) and leave them out. */
bool gst_qvinfer_layer_holds_floats(const QvInferLayerInfo &layer, guint unit_bytes);

/* The built-in detector parser: a coverage grid {1, C, H, W} and a box grid
 * {1, 4C, H, W}, chosen among the layers with data by the names "cov" and
 * "bbox", else the second and the first of them.
 * FALSE when no layers can be chosen or they are too small for their grid;
 * the detections are appended in class, row, column order. */
bool parseBoundingBox(std::vector<QvInferLayerInfo> const &outputLayersInfo, QvInferNetworkInfo const &networkInfo,
                      QvInferParseDetectionParams const &detectionParams,
                      std::vector<QvInferObjectDetectionInfo> &objectList);

/* Greedy suppression over (score, index) pairs in the given order: a box is
 * kept unless its overlap (IoU) with a kept one is above nmsThreshold.
 * Returns the kept indices in the order of acceptance. */
std::vector<int> nonMaximumSuppression(const std::vector<std::pair<float, int>> &scoreIndex,
                                       const std::vector<QvInferObjectDetectionInfo> &bbox, float nmsThreshold);

/* Detection filtering and clustering: drops the classes of filterOutClassIds
 * from objects, then for cluster mode 2 sorts objects by class (largest
 * first) and returns the positions each class keeps after suppression; mode
 * 4 returns every position; any other mode nothing. */
std::vector<int> gst_qvinfer_cluster_objects(std::vector<QvInferObjectDetectionInfo> &objects,
                                             const std::vector<int> &filterOutClassIds, guint clusterMode,
                                             float nmsIouThreshold);

/* The built-in classifier: per layer l {1, K} with data, the first class
 * with the greatest probability above classifierThreshold (and above 0)
 * becomes an attribute, labelled with labels[l][class] when there is one (a
 * malloc'ed copy); labels are appended to attrString, each followed by a
 * blank. */
bool parseAttributesFromSoftmaxLayers(const std::vector<QvInferLayerInfo> &outputLayersInfo,
                                      float classifierThreshold,
                                      const std::vector<std::vector<std::string>> &labels,
                                      std::vector<QvInferAttribute> &attrList, std::string &attrString);

/* The class map of a segmentation unit at the size of its frame: every pixel
 * of the unit's region (its roi; for an object unit the object's box from
 * roi_left, roi_top on; else the whole frame) samples channel 0 of the
 * first layer with data, {1, H, W}, through the unit's scale and offsets and stores
 * trunc(v + 0.01) + 1; pixels outside the region or the layer, or with a
 * value that is not finite, stay 0. FALSE (nothing allocated) for a unit
 * without a frame, a layer that is not {1, H, W} within its elements, or a
 * map that cannot be allocated. The map is g_malloc'ed; the caller owns it. */
bool fillSegmentationOutput(const GstQvInferFrame &unit, const std::vector<QvInferLayerInfo> &outputLayersInfo,
                            guint numClasses, QvInferSegmentationOutput &output);

#endif /* GST_QVINFER_PARSERS_H */
