/* The TVM back-end's model object on the runtime stand-in: the input shape
 * rule, the layer records, loading with its warm-up lock, and batches. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "infer_tvm_model.h"

namespace {

// Settings of the grid-detector fixture model: a batch of two 3 x 32 x 48 inputs. Tests change
// single fields from here.
QvInferTvmSettings detector_settings(const char *engine = KESA_GRID_DETECTOR)
{
  QvInferTvmSettings s;
  s.engine_file = engine;
  s.batch_size = 2;
  s.dims[0] = 3;
  s.dims[1] = 32;
  s.dims[2] = 48;
  return s;
}

// Owns the GMutex the model takes around its warm-up. Each test makes its own, so a lock left held
// shows up in that test alone.
struct WarmupLock {
  GMutex mutex;
  WarmupLock() { g_mutex_init(&mutex); }
  ~WarmupLock() { g_mutex_clear(&mutex); }
};

TEST(TvmBackend, InputShapeFollowsTheOrder)
{
  const gint dims[3] = {3, 544, 960};
  // Orders 0 and 1 both put the batch in front of the dims as given. Order 2 moves the first dim,
  // the channels, to the end.
  EXPECT_EQ(gst_qvinfer_tvm_input_shape(4, dims, 0), (std::vector<int64_t>{4, 3, 544, 960}));
  EXPECT_EQ(gst_qvinfer_tvm_input_shape(4, dims, 1), (std::vector<int64_t>{4, 3, 544, 960}));
  EXPECT_EQ(gst_qvinfer_tvm_input_shape(4, dims, 2), (std::vector<int64_t>{4, 544, 960, 3}));
}

TEST(TvmBackend, LayerRecordsFromOutputArrays)
{
  struct Case {
    const char *what;
    std::vector<int64_t> shape;
    DLDataType type;
    gint batch;
    int data_type;
    guint elements;
    guint unit_bytes;
  };
  // Elements are counted per batch unit: the shape's product divided by the batch, floored. So {3,
  // 5} with batch 2 gives 15 / 2 = 7 elements and 7 * 4 = 28 bytes. Unit bytes use the element
  // width, so uint8 counts one byte although it is reported as INT32. An opaque 64-bit handle
  // counts eight bytes with type -1.
  const Case cases[] = {
      {"float", {4, 16, 34, 60}, {kDLFloat, 32, 1}, 4, FLOAT, 16 * 34 * 60, 16 * 34 * 60 * 4},
      {"float16 at 2 bytes", {4, 8}, {kDLFloat, 16, 1}, 4, FLOAT, 8, 16},
      {"uint8 as INT32", {4, 8}, {kDLUInt, 8, 1}, 4, INT32, 8, 8},
      {"int32", {2, 5}, {kDLInt, 32, 1}, 2, INT32, 5, 20},
      {"bfloat as HALF", {2, 5}, {kDLBfloat, 16, 1}, 2, HALF, 5, 10},
      {"opaque handle", {2, 2}, {kDLOpaqueHandle, 64, 1}, 2, -1, 2, 16},
      {"elements floored", {3, 5}, {kDLFloat, 32, 1}, 2, FLOAT, 7, 28},
      {"8 dims", {1, 1, 1, 1, 1, 1, 1, 3}, {kDLFloat, 32, 1}, 1, FLOAT, 3, 12},
  };
  for (const Case &c : cases) {
    guint bytes = 0;
    const QvInferLayerInfo layer = gst_qvinfer_tvm_layer(c.shape, c.type, c.batch, &bytes);
    EXPECT_EQ(static_cast<int>(layer.dataType), c.data_type) << c.what;
    EXPECT_EQ(layer.inferDims.numElements, c.elements) << c.what;
    EXPECT_EQ(bytes, c.unit_bytes) << c.what;
    EXPECT_EQ(layer.inferDims.numDims, c.shape.size()) << c.what;
    EXPECT_EQ(layer.inferDims.d[0], static_cast<guint>(c.shape[0])) << c.what;
    EXPECT_EQ(layer.layerName, nullptr) << c.what;
  }

  // Each shape here must throw instead of being cut down into the record's 32-bit fields.
  const std::vector<int64_t> refused[] = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1},  // 9 dims
      {1, int64_t(1) << 32},         // a dimension beyond 32 bits
      {1 << 16, 1 << 16},            // 2^32 elements
  };
  for (const auto &shape : refused) {
    guint bytes = 0;
    EXPECT_THROW(gst_qvinfer_tvm_layer(shape, DLDataType{kDLFloat, 32, 1}, 1, &bytes), std::exception);
  }
  guint bytes = 0;
  // 2^30 float elements fit 32 bits as a count, not as bytes.
  EXPECT_THROW(gst_qvinfer_tvm_layer({1, 1 << 30}, DLDataType{kDLFloat, 32, 1}, 1, &bytes), std::exception);
}

TEST(TvmBackend, LoadsDescribesAndRunsBatchesInPlace)
{
  WarmupLock lock;
  QvInferTvmModel model(detector_settings(), &lock.mutex);
  model.load();
  // The fixture detector has two host outputs on a 2 x 3 grid of 16-pixel cells. Boxes have 16
  // channels and coverage has 4 classes, so there are 16 * 6 and 4 * 6 elements per unit, each
  // four bytes.
  ASSERT_EQ(model.output_layers().size(), 2u);
  EXPECT_FALSE(model.outputs_on_device());
  EXPECT_EQ(model.output_layers()[0].inferDims.d[1], 16u);
  EXPECT_EQ(model.output_layers()[1].inferDims.numElements, 4u * 2 * 3);
  EXPECT_EQ(model.output_unit_bytes(), (std::vector<guint>{16 * 6 * 4, 4 * 6 * 4}));

  // Unit 1 of the batch holds a white box in cell (1, 1); unit 0 is black.
  const size_t plane = 32 * 48, batch_bytes = 2 * 3 * plane * sizeof(float);
  // The batch is planar, so unit 1 starts at plane 3 and its colour planes are 3, 4 and 5. Rows 18
  // to 25 and columns 20 to 29 all fall in grid row 1, column 1.
  std::vector<float> host(2 * 3 * plane, 0.0f);
  for (int c = 0; c < 3; c++)
    for (int y = 18; y < 26; y++)
      for (int x = 20; x < 30; x++)
        host[(3 + c) * plane + y * 48 + x] = 1.0f;
  void *input = nullptr;
  ASSERT_EQ(cudaMalloc(&input, batch_bytes), cudaSuccess);
  cudaMemcpy(input, host.data(), batch_bytes, cudaMemcpyHostToDevice);
  // Blocks are prefilled with -1, so a value the run leaves unwritten fails the checks. Each block
  // holds both units, and unit 1 of coverage starts at 4 * 6 = 24.
  std::vector<float> boxes(2 * 16 * 6, -1.0f), coverage(2 * 4 * 6, -1.0f);
  void *blocks[2] = {boxes.data(), coverage.data()};
  model.infer(input, blocks);
  // Index 1 * 3 + 1 is row 1, column 1 of class 0 in unit 0, which must stay empty.
  EXPECT_FLOAT_EQ(coverage[1 * 3 + 1], 0.0f);
  EXPECT_FLOAT_EQ(coverage[24 + 1 * 3 + 1], 1.0f);

  // A second batch through the same model: the new input is read.
  cudaMemset(input, 0, batch_bytes);
  model.infer(input, blocks);
  EXPECT_FLOAT_EQ(coverage[24 + 1 * 3 + 1], 0.0f);
  cudaFree(input);

  // The batch must lie in device memory of its full size.
  std::vector<float> not_device(2 * 3 * plane);
  EXPECT_THROW(model.infer(not_device.data(), blocks), std::exception);
}

TEST(TvmBackend, InputBoundByNameOrIndex)
{
  struct Case {
    const char *name;
    bool loads;
  };
  // An empty name binds the input by index. "data" is accepted by the fixture model, while "image"
  // fails the load.
  const Case cases[] = {{"", true}, {"data", true}, {"image", false}};
  for (const Case &c : cases) {
    WarmupLock lock;
    QvInferTvmSettings s = detector_settings();
    s.input_blob_name = c.name;
    QvInferTvmModel model(s, &lock.mutex);
    if (c.loads)
      EXPECT_NO_THROW(model.load()) << c.name;
    else
      EXPECT_THROW(model.load(), std::exception) << c.name;
    // The warm-up lock is free again whatever happened.
    EXPECT_TRUE(g_mutex_trylock(&lock.mutex)) << c.name;
    // Unlocked again before WarmupLock clears the mutex at the end of the iteration.
    g_mutex_unlock(&lock.mutex);
  }
}

TEST(TvmBackend, LoadFailuresThrow)
{
  struct Case {
    const char *what;
    QvInferTvmSettings settings;
  };
  std::vector<Case> cases = {
      {"parser library", detector_settings(VOREL_CUSTOM_PARSERS)},
      {"wrong version", detector_settings(KESA_WRONG_VERSION)},
      {"missing file", detector_settings("/nonexistent/model.so")},
      {"9-dimensional output", detector_settings(KESA_9_DIMS)},
      {"gpu beyond the stand-in", detector_settings()},
      {"shape the model refuses", detector_settings()},
  };
  // Cases 4 and 5 start from good settings and break one field each: a GPU index of 3, and one
  // input channel where the model takes three.
  cases[4].settings.gpu_id = 3;
  cases[5].settings.dims[0] = 1;
  for (Case &c : cases) {
    WarmupLock lock;
    QvInferTvmModel model(c.settings, &lock.mutex);
    EXPECT_THROW(model.load(), std::exception) << c.what;
  }

  // A run that fails after a good warm-up throws from infer.
  WarmupLock lock;
  QvInferTvmModel failing(detector_settings(KESA_FAILING_RUN), &lock.mutex);
  ASSERT_NO_THROW(failing.load());
  void *input = nullptr;
  cudaMalloc(&input, 2 * 3 * 32 * 48 * sizeof(float));
  std::vector<float> out(2);
  void *blocks[1] = {out.data()};
  EXPECT_THROW(failing.infer(input, blocks), std::exception);
  cudaFree(input);

  // 17 outputs load; the output pool is what refuses them.
  QvInferTvmModel many(detector_settings(KESA_17_OUTPUTS), &lock.mutex);
  ASSERT_NO_THROW(many.load());
  EXPECT_EQ(many.output_layers().size(), 17u);
}

TEST(TvmBackend, LoadingWaitsForTheWarmupLock)
{
  WarmupLock lock;
  QvInferTvmModel model(detector_settings(), &lock.mutex);
  std::atomic<bool> loaded{false};
  // The test holds the lock before loading starts. The flag still being false after the 50 ms
  // sleep shows that load is waiting on it, and releasing the lock lets the load finish.
  g_mutex_lock(&lock.mutex);
  std::thread loader([&] {
    model.load();
    loaded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(loaded);
  g_mutex_unlock(&lock.mutex);
  loader.join();
  EXPECT_TRUE(loaded);
}

} // namespace
