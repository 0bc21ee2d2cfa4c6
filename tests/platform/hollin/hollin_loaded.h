/* Shared by the libhollin tests that run a model: a fixture engine, a
 * context with its input set and random, and device blocks for every binding. */
#ifndef HOLLIN_LOADED_H
#define HOLLIN_LOADED_H

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

#include "hollin_test_util.h"
#include "onnx_fixture.h"
#include "tensor_convert.h"

/* A device block freed with the test. */
struct DeviceBlock {
  explicit DeviceBlock(size_t n) { EXPECT_EQ(cudaMalloc(&p, n), cudaSuccess); }
  ~DeviceBlock() { cudaFree(p); }
  DeviceBlock(const DeviceBlock &) = delete;
  DeviceBlock &operator=(const DeviceBlock &) = delete;
  void *p = nullptr;
};

inline size_t count(const nvinfer1::Dims32 &d)
{
  size_t n = 1;
  for (int i = 0; i < d.nbDims; ++i)
    n *= static_cast<size_t>(d.d[i]);
  return n;
}

/* An engine, a context with its input set, and device blocks for every binding. */
struct Loaded {
  Loaded(const char *file, nvinfer1::Dims32 input) : Loaded(onnx_fixture_bytes(file), input) {}
  template <typename Bytes> Loaded(const Bytes &model, nvinfer1::Dims32 input)
  {
    runtime = make_runtime(logger);
    engine = deserialize(*runtime, model);
    if (!engine)
      return;
    context.reset(engine->createExecutionContext());
    if (!context || !context->setBindingDimensions(0, input))
      return;
    for (int i = 0; i < engine->getNbBindings(); ++i) {
      const size_t bytes = count(context->getBindingDimensions(i)) *
                           hollin::data_type_size(engine->getBindingDataType(i));
      blocks.emplace_back(new DeviceBlock(bytes));
      bindings.push_back(blocks.back()->p);
    }
    cv::Mat in(input.nbDims, input.d, CV_32F, bindings[0]);
    cv::randu(in, 0.0f, 1.0f);
    ready = true;
  }
  const float *input() const { return static_cast<const float *>(bindings[0]); }

  RecordingLogger logger;
  RuntimePtr runtime;
  EnginePtr engine;
  ContextPtr context;
  std::vector<std::unique_ptr<DeviceBlock>> blocks;
  std::vector<void *> bindings;
  bool ready = false;
};

#endif
