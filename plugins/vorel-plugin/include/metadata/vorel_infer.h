/* Network layer descriptions and the contract of output parsers of the
 * inference element.
 *
 * The model back-ends describe every output layer with a QvInferLayerInfo;
 * parsers, built in or loaded from a custom library, read one unit's view of
 * those layers and append detections, attributes or a class map. A custom
 * parser library exports its functions with C linkage (extern "C"), so that
 * the element finds them by their plain names.
 *
 * The records are plain C; the parser function types take C++ containers and
 * are declared for C++ only. */
#ifndef VOREL_INFER_H
#define VOREL_INFER_H

#include <stdint.h>

/* Entries of QvInferDims.d. */
#define QV_INFER_MAX_DIMS 8

/* Element type of a layer. Parsers read every layer as 32-bit floats. */
typedef enum {
  /* What a back-end writes for a type that has none of these equivalents. */
  QV_INFER_DATA_TYPE_UNKNOWN = -1,
  FLOAT = 0, /* 32-bit float */
  HALF = 1,  /* 16-bit float */
  INT8 = 2,
  INT32 = 3
} QvInferDataType;

typedef struct {
  /* Valid entries of d. */
  unsigned int numDims;
  /* Dimensions, outermost first. */
  uint32_t d[QV_INFER_MAX_DIMS];
  /* Elements of one unit of the layer. */
  uint32_t numElements;
} QvInferDims;

/* Channels, height and width of a three-dimensional layer. */
typedef struct {
  unsigned int c;
  unsigned int h;
  unsigned int w;
} QvInferDimsCHW;

typedef struct {
  QvInferDataType dataType;
  QvInferDims inferDims;
  int bindingIndex;
  /* The output name, or NULL when the runtime gives none. */
  const char *layerName;
  /* Start of the layer's data for the unit being parsed. */
  void *buffer;
  int isInput;
} QvInferLayerInfo;

/* Size of the network input. */
typedef struct {
  unsigned int width;
  unsigned int height;
  unsigned int channels;
} QvInferNetworkInfo;

/* One detection, in pixels of the network input. */
typedef struct {
  unsigned int classId;
  float left;
  float top;
  float width;
  float height;
  float detectionConfidence;
} QvInferObjectDetectionInfo;

/* One classifier result: the class attributeValue of output layer
 * attributeIndex. */
typedef struct {
  unsigned int attributeIndex;
  unsigned int attributeValue;
  float attributeConfidence;
  /* malloc'ed text or NULL; the element releases it with free(). */
  char *attributeLabel;
} QvInferAttribute;

/* A class map of width x height entries (0 = not covered, k + 1 = network
 * class k). */
typedef struct {
  unsigned int width;
  unsigned int height;
  unsigned int classes;
  int *class_map;
  float *class_probability_map;
} QvInferSegmentationOutput;

#ifdef __cplusplus

#include <string>
#include <vector>

/* Thresholds handed to a detector parser; perClassThreshold names
 * perClassPreclusterThreshold of the same record. A copy refers to its own
 * vector; the record cannot be assigned. */
struct QvInferParseDetectionParams {
  unsigned int numClassesConfigured = 0;
  std::vector<float> perClassPreclusterThreshold;
  std::vector<float> perClassPostclusterThreshold;
  std::vector<float> &perClassThreshold = perClassPreclusterThreshold;

  QvInferParseDetectionParams() = default;
  QvInferParseDetectionParams(const QvInferParseDetectionParams &other)
      : numClassesConfigured(other.numClassesConfigured),
        perClassPreclusterThreshold(other.perClassPreclusterThreshold),
        perClassPostclusterThreshold(other.perClassPostclusterThreshold)
  {
  }
  QvInferParseDetectionParams &operator=(const QvInferParseDetectionParams &) = delete;
};

/* Detector parser: appends the detections of one unit to objectList. */
typedef bool (*QvInferParseCustomFunc)(std::vector<QvInferLayerInfo> const &outputLayersInfo,
                                       QvInferNetworkInfo const &networkInfo,
                                       QvInferParseDetectionParams const &detectionParams,
                                       std::vector<QvInferObjectDetectionInfo> &objectList);

/* Classifier parser: appends the attributes of one unit whose probability
 * exceeds classifierThreshold, and their label texts to descString. */
typedef bool (*QvInferClassiferParseCustomFunc)(std::vector<QvInferLayerInfo> const &outputLayersInfo,
                                                QvInferNetworkInfo const &networkInfo, float classifierThreshold,
                                                std::vector<QvInferAttribute> &attrList,
                                                std::string &descString);

/* Segmentation parser: declared for libraries; the element fills class maps
 * itself. */
typedef bool (*QvInferSemSegmentationParseCustomFunc)(std::vector<QvInferLayerInfo> const &outputLayersInfo,
                                                      QvInferNetworkInfo const &networkInfo,
                                                      float segmentationThreshold, unsigned int numClasses,
                                                      int *classificationMap, float *&classProbabilityMap);

#endif /* __cplusplus */

#endif /* VOREL_INFER_H */
