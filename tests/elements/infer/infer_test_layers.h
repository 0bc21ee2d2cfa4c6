/* Host output layers for parser tests: a layer record over a float vector of
 * exactly its size, and a coverage/box grid pair written as the built-in grid
 * parser decodes it. */
#ifndef VOREL_TESTS_INFER_TEST_LAYERS_H
#define VOREL_TESTS_INFER_TEST_LAYERS_H

#include <cstdint>
#include <vector>

#include "vorel_infer.h"

struct TestLayer {
  std::vector<float> data;
  QvInferLayerInfo info{};

  /* dims[0] is the batch: numElements counts one unit. */
  explicit TestLayer(std::vector<uint32_t> dims)
  {
    uint64_t count = 1;
    info.inferDims.numDims = static_cast<unsigned>(dims.size());
    for (size_t i = 0; i < dims.size(); i++) {
      info.inferDims.d[i] = dims[i];
      count *= dims[i];
    }
    info.inferDims.numElements = static_cast<uint32_t>(dims.empty() || dims[0] == 0 ? 0 : count / dims[0]);
    info.dataType = FLOAT;
    set(std::vector<float>(count, 0.0f));
  }
  TestLayer(const TestLayer &) = delete;
  TestLayer &operator=(const TestLayer &) = delete;

  void set(std::vector<float> values)
  {
    data = std::move(values);
    info.buffer = data.data();
  }
};

/* The record of a whole-batch layer of that shape over data. */
inline QvInferLayerInfo TestLayerInfo(const std::vector<int64_t> &shape, void *data)
{
  QvInferLayerInfo info{};
  uint64_t count = 1;
  info.inferDims.numDims = static_cast<unsigned>(shape.size());
  for (size_t i = 0; i < shape.size(); i++) {
    info.inferDims.d[i] = static_cast<uint32_t>(shape[i]);
    count *= static_cast<uint64_t>(shape[i]);
  }
  info.inferDims.numElements = static_cast<uint32_t>(shape.empty() || shape[0] == 0 ? 0 : count / shape[0]);
  info.buffer = data;
  return info;
}

/* One unit of a grid detector's output: boxes {1, 4C, gh, gw} and coverage
 * {1, C, gh, gw} for a network of width x height. */
struct GridLayers {
  unsigned classes, gh, gw, width, height;
  TestLayer box, cov, spare;

  GridLayers(unsigned c, unsigned rows, unsigned cols, unsigned w, unsigned h)
      : classes(c), gh(rows), gw(cols), width(w), height(h), box({1, 4 * c, rows, cols}), cov({1, c, rows, cols}),
        spare({1, 2})
  {
  }

  /* A detection of class c in cell (col, row) with its box edges in network
   * pixels. */
  void detect(unsigned c, unsigned col, unsigned row, float x1, float y1, float x2, float y2, float conf)
  {
    const unsigned grid = gh * gw, i = row * gw + col;
    const unsigned sx = (width + gw - 1) / gw, sy = (height + gh - 1) / gh;
    const float cx = static_cast<float>(static_cast<double>(sx * col) + 0.5) / 35.0f;
    const float cy = static_cast<float>(static_cast<double>(sy * row) + 0.5) / 35.0f;
    float *planes = box.data.data() + c * grid * 4;
    planes[i] = cx - x1 / 35.0f;
    planes[grid + i] = cy - y1 / 35.0f;
    planes[2 * grid + i] = x2 / 35.0f - cx;
    planes[3 * grid + i] = y2 / 35.0f - cy;
    cov.data[c * grid + i] = conf;
  }
};

#endif /* VOREL_TESTS_INFER_TEST_LAYERS_H */
