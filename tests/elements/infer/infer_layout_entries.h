/* Sizes and offsets of the inference records, compiled as C and as C++. */
#ifndef VOREL_TESTS_INFER_LAYOUT_ENTRIES_H
#define VOREL_TESTS_INFER_LAYOUT_ENTRIES_H

/* Expands X once for each sizeof or offsetof expression below, in this fixed order. The entries
   carry no names, so anything that compares two expansions can only pair results by position, and
   an entry inserted or removed in the middle shifts every later one. The macro includes nothing
   itself: the includer must make offsetof and every Qv type visible before expanding it, and in
   C++ offsetof is only guaranteed for standard-layout types. Every line but the last ends in a
   backslash, so a new last entry needs one added to the line above it. */
#define QV_INFER_LAYOUT_ENTRIES(X)                                                                                   \
  X(sizeof(QvInferDataType))                                                                                         \
  X(sizeof(QvInferDims))                                                                                             \
  X(offsetof(QvInferDims, numElements))                                                                              \
  X(sizeof(QvInferDimsCHW))                                                                                          \
  X(sizeof(QvInferLayerInfo))                                                                                        \
  X(offsetof(QvInferLayerInfo, inferDims))                                                                           \
  X(offsetof(QvInferLayerInfo, bindingIndex))                                                                        \
  X(offsetof(QvInferLayerInfo, layerName))                                                                           \
  X(offsetof(QvInferLayerInfo, buffer))                                                                              \
  X(offsetof(QvInferLayerInfo, isInput))                                                                             \
  X(sizeof(QvInferNetworkInfo))                                                                                      \
  X(sizeof(QvInferObjectDetectionInfo))                                                                              \
  X(offsetof(QvInferObjectDetectionInfo, detectionConfidence))                                                       \
  X(sizeof(QvInferAttribute))                                                                                        \
  X(offsetof(QvInferAttribute, attributeLabel))                                                                      \
  X(sizeof(QvInferSegmentationOutput))                                                                               \
  X(offsetof(QvInferSegmentationOutput, class_probability_map))                                                      \
  X(sizeof(QvInferTensorMeta))                                                                                       \
  X(offsetof(QvInferTensorMeta, output_layers_info))                                                                 \
  X(offsetof(QvInferTensorMeta, out_buf_ptrs_dev))                                                                   \
  X(offsetof(QvInferTensorMeta, gpu_id))                                                                             \
  X(offsetof(QvInferTensorMeta, network_info))                                                                       \
  X(offsetof(QvInferTensorMeta, maintain_aspect_ratio))                                                              \
  X(sizeof(QvInferSegmentationMeta))                                                                                 \
  X(offsetof(QvInferSegmentationMeta, class_map))                                                                    \
  X(offsetof(QvInferSegmentationMeta, class_probabilities_map))                                                      \
  X(offsetof(QvInferSegmentationMeta, priv_data))                                                                    \
  X(offsetof(QvInferSegmentationMeta, unique_id))

#endif /* VOREL_TESTS_INFER_LAYOUT_ENTRIES_H */
