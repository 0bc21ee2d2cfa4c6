/* The TensorRT-interface back-end's model object on libhollin and the ONNX
 * fixtures: the type map, the layer records, the binding checks of set-up,
 * and batches written into device blocks. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "infer_hollin_model.h"
#include "onnx_fixture.h"

namespace {

using nvinfer1::DataType;

// Detector fixture settings with a 3 x 180 x 320 input and the two outputs named in the model's
// own order; batch defaults to 2, and each test changes its own copy.
QvInferHollinSettings detector_settings(gint batch = 2)
{
  QvInferHollinSettings s;
  s.engine_file = onnx_fixture_path("detector.onnx");
  s.batch_size = batch;
  s.dims[0] = 3;
  s.dims[1] = 180;
  s.dims[2] = 320;
  s.has_output_blob_names = true;
  s.output_blob_names = "output_cov,output_bbox";
  return s;
}

// nbDims takes the list size and the entries fill d in order; value initialization leaves every
// entry past nbDims at zero.
nvinfer1::Dims32 dims(std::initializer_list<int32_t> v)
{
  nvinfer1::Dims32 d{};
  d.nbDims = static_cast<int32_t>(v.size());
  int i = 0;
  for (int32_t x : v)
    d.d[i++] = x;
  return d;
}

/* Device blocks of batch x unit bytes, one per layer, as the output pool makes them. */
struct OutputBlocks {
  // One block per entry of output_unit_bytes, sized unit bytes times batch, so blocks[i] lines up
  // with output_layers()[i]; a layer recorded with 0 unit bytes still gets an entry.
  OutputBlocks(const QvInferBackend &model, gint batch)
  {
    for (guint bytes : model.output_unit_bytes()) {
      void *p = nullptr;
      cudaMalloc(&p, static_cast<size_t>(bytes) * static_cast<size_t>(batch));
      blocks.push_back(p);
    }
  }
  // The blocks belong to this struct, so it must outlive every infer call that writes into them.
  ~OutputBlocks()
  {
    for (void *p : blocks)
      cudaFree(p);
  }
  std::vector<void *> blocks;
};

// Owns a device buffer of the given float count; f() is the same address typed as float.
struct DeviceTensor {
  explicit DeviceTensor(size_t floats) { cudaMalloc(&p, floats * sizeof(float)); }
  ~DeviceTensor() { cudaFree(p); }
  float *f() { return static_cast<float *>(p); }
  void *p = nullptr;
};

// Each row gives the record value the type maps to (-1 when no record type exists), the bytes
// written to the out parameter (0 when refused) and the element size the engine uses; bytes starts
// at 99 to show it is overwritten even on refusal.
TEST(HollinBackend, DataTypesOfAllBindingTypes)
{
  const struct {
    DataType type;
    int record;
    guint bytes;
    guint engine_bytes;
  } cases[] = {
      {DataType::kUNKNOWN, -1, 0, 0}, {DataType::kINT8, -1, 0, 1},    {DataType::kHALF, HALF, 2, 2},
      {DataType::kFLOAT, FLOAT, 4, 4}, {DataType::kINT32, INT32, 4, 4}, {DataType::kINT64, -1, 0, 8},
      {DataType::kFLOAT64, -1, 0, 8},  {DataType::kBOOL, -1, 0, 1},    {DataType::kUINT8, -1, 0, 1},
      {DataType::kBF16, -1, 0, 2},     {DataType::kFP8, -1, 0, 1},
  };
  for (const auto &c : cases) {
    guint bytes = 99;
    EXPECT_EQ(gst_qvinfer_hollin_data_type(c.type, &bytes), c.record) << static_cast<int>(c.type);
    EXPECT_EQ(bytes, c.bytes) << static_cast<int>(c.type);
    EXPECT_EQ(gst_qvinfer_hollin_engine_element_bytes(c.type), c.engine_bytes) << static_cast<int>(c.type);
  }
  // An enumerator value outside the tabled ones has no engine element size either.
  EXPECT_EQ(gst_qvinfer_hollin_engine_element_bytes(static_cast<DataType>(11)), 0u);
}

// The first dimension is the batch and stays in the record, but numElements leaves it out: the
// coverage grid {4, 1, 45, 80} at batch 4 has 1 * 45 * 80 = 3600 elements and 3600 * 4 = 14400
// unit bytes. Types without a record report 0 unit bytes but keep the engine size, e.g. int64 {2,
// 1, 3} gives 3 * 8 = 24.
TEST(HollinBackend, LayerRecords)
{
  struct Case {
    const char *what;
    DataType type;
    nvinfer1::Dims32 d;
    gint batch;
    std::vector<guint32> record_dims;
    guint elements, unit_bytes;
    guint64 engine_unit_bytes;
  };
  const Case cases[] = {
      {"coverage grid", DataType::kFLOAT, dims({4, 1, 45, 80}), 4, {4, 1, 45, 80}, 3600, 14400, 14400},
      {"one dimension", DataType::kFLOAT, dims({4}), 4, {4}, 1, 4, 4},
      {"half", DataType::kHALF, dims({2, 8}), 2, {2, 8}, 8, 16, 16},
      {"int8 recorded with 0 bytes", DataType::kINT8, dims({1, 2, 8, 8}), 1, {1, 2, 8, 8}, 128, 0, 128},
      {"int64 recorded with 0 bytes", DataType::kINT64, dims({2, 1, 3}), 2, {2, 1, 3}, 3, 0, 24},
      {"eight dimensions", DataType::kINT32, dims({1, 2, 1, 1, 1, 1, 1, 3}), 1, {1, 2, 1, 1, 1, 1, 1, 3}, 6, 24, 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both out parameters start at 99 so a value left unwritten cannot pass.
    guint unit = 99;
    guint64 engine_unit = 99;
    const QvInferLayerInfo layer = gst_qvinfer_hollin_layer("layer", c.type, c.d, c.batch, &unit, &engine_unit);
    EXPECT_EQ(layer.inferDims.numDims, c.record_dims.size());
    EXPECT_EQ(std::vector<guint32>(layer.inferDims.d, layer.inferDims.d + layer.inferDims.numDims), c.record_dims);
    EXPECT_EQ(layer.inferDims.numElements, c.elements);
    EXPECT_EQ(unit, c.unit_bytes);
    EXPECT_EQ(engine_unit, c.engine_unit_bytes);
    EXPECT_STREQ(layer.layerName, "layer");
    EXPECT_EQ(layer.buffer, nullptr);
  }

  // Refused: a rank outside 1 to 8, a first dimension other than the batch, any non-positive later
  // dimension, an unknown type, or sizes past 32 bits. For example int64 64 x 65536 x 1024 has
  // 2^29 bytes a unit but 2^35 for the batch, and int8 1 x 65536 x 65536 has 2^32 elements a unit.
  const struct {
    const char *what;
    DataType type;
    nvinfer1::Dims32 d;
    gint batch;
  } refused[] = {
      {"no dimensions", DataType::kFLOAT, dims({}), 2},
      {"negative rank", DataType::kFLOAT, nvinfer1::Dims32{-3, {}}, 2},
      {"nine dimensions", DataType::kFLOAT, nvinfer1::Dims32{9, {2, 1, 1, 1, 1, 1, 1, 1}}, 2},
      {"another batch", DataType::kFLOAT, dims({1, 4}), 2},
      {"zero dimension", DataType::kFLOAT, dims({2, 0, 4}), 2},
      {"dynamic dimension", DataType::kFLOAT, dims({2, -1}), 2},
      {"unknown type", DataType::kUNKNOWN, dims({2, 4}), 2},
      {"batch beyond 32 bits of bytes", DataType::kINT64, dims({64, 65536, 1024}), 64},
      {"unit beyond 32 bits of elements", DataType::kINT8, dims({1, 65536, 65536}), 1},
      {"batch 0", DataType::kFLOAT, dims({0, 4}), 0},
  };
  for (const auto &c : refused) {
    guint unit = 0;
    guint64 engine_unit = 0;
    EXPECT_THROW(gst_qvinfer_hollin_layer("layer", c.type, c.d, c.batch, &unit, &engine_unit), std::exception)
        << c.what;
  }
}

// At batch 1 and 4 the layers follow the order of output_blob_names, and the record's first
// dimension follows the batch; unit bytes are 45 * 80 * 4 = 14400 for cov and 4 * 45 * 80 * 4 =
// 57600 for bbox.
TEST(HollinBackend, DetectorLayersInNameOrder)
{
  for (gint batch : {1, 4}) {
    QvInferHollinModel model(detector_settings(batch));
    ASSERT_NO_THROW(model.load());
    EXPECT_TRUE(model.outputs_on_device());
    ASSERT_EQ(model.output_layers().size(), 2u);
    const QvInferLayerInfo &cov = model.output_layers()[0];
    const QvInferLayerInfo &bbox = model.output_layers()[1];
    EXPECT_STREQ(cov.layerName, "output_cov");
    EXPECT_STREQ(bbox.layerName, "output_bbox");
    EXPECT_EQ(cov.dataType, FLOAT);
    EXPECT_EQ(std::vector<guint32>(cov.inferDims.d, cov.inferDims.d + 4),
              (std::vector<guint32>{static_cast<guint32>(batch), 1, 45, 80}));
    EXPECT_EQ(bbox.inferDims.numElements, 4u * 45 * 80);
    EXPECT_EQ(model.output_unit_bytes(), (std::vector<guint>{45 * 80 * 4, 4 * 45 * 80 * 4}));
  }
}

/* Every set-up failure is a std::exception with a reason; nothing aborts. */
TEST(HollinBackend, SetUpFailures)
{
  // Two scratch model files, one holding plain text and one of 0 bytes.
  const std::string junk = ::testing::TempDir() + "hollin_junk.onnx";
  const std::string empty = ::testing::TempDir() + "hollin_empty.onnx";
  std::ofstream(junk, std::ios::binary) << "not a model at all";
  std::ofstream(empty, std::ios::binary).close();

  // A captureless lambda cannot see the locals, so the junk and empty paths are passed in.
  struct Case {
    const char *what;
    void (*change)(QvInferHollinSettings &, const std::string &, const std::string &);
  };
  const Case cases[] = {
      {"missing file", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.engine_file = "/nonexistent/model.onnx";
       }},
      {"junk file", [](QvInferHollinSettings &s, const std::string &j, const std::string &) { s.engine_file = j; }},
      {"empty file", [](QvInferHollinSettings &s, const std::string &, const std::string &e) { s.engine_file = e; }},
      {"a directory", [](QvInferHollinSettings &s, const std::string &, const std::string &) { s.engine_file = "/"; }},
      {"reversed names", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.output_blob_names = "output_bbox,output_cov";
       }},
      {"unknown name", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.output_blob_names = "output_cov,boxes";
       }},
      {"a subset", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.output_blob_names = "output_cov";
       }},
      {"the input among the outputs", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.output_blob_names = "input,output_cov,output_bbox";
       }},
      {"no names", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.has_output_blob_names = false;
         s.output_blob_names.clear();
       }},
      {"empty names", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.output_blob_names.clear();
       }},
      {"trailing ','", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.output_blob_names = "output_cov,output_bbox,";
       }},
      {"wrong input name", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.input_blob_name = "image";
       }},
      {"an output as input name", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         s.input_blob_name = "output_cov";
       }},
      {"other network size", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         // 160 does not match the model's input height of 180.
         s.dims[1] = 160;
       }},
      {"interleaved order of a planar network", [](QvInferHollinSettings &s, const std::string &,
                                                   const std::string &) { s.network_input_order = 2; }},
      {"batch 0", [](QvInferHollinSettings &s, const std::string &, const std::string &) { s.batch_size = 0; }},
      {"static batch 1 run at 4", [](QvInferHollinSettings &s, const std::string &, const std::string &) {
         // This fixture has a static batch of 1, so batch 4 must fail even though dims and names
         // match.
         s.engine_file = onnx_fixture_path("cast_int8.onnx");
         s.batch_size = 4;
         s.dims[1] = s.dims[2] = 8;
         s.output_blob_names = "scores,scores_i8";
       }},
  };
  // Each case starts from fresh detector settings; a load that returns is a failure, and a throw
  // must carry a what() longer than 10 characters.
  for (const Case &c : cases) {
    QvInferHollinSettings s = detector_settings();
    c.change(s, junk, empty);
    QvInferHollinModel model(s);
    try {
      model.load();
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::exception &e) {
      EXPECT_GT(std::strlen(e.what()), 10u) << c.what;
    }
  }
  // Naming the model's real input must load, unlike the wrong or output names above.
  QvInferHollinSettings named = detector_settings();
  named.input_blob_name = "input";
  QvInferHollinModel model(named);
  EXPECT_NO_THROW(model.load()) << "the input by its name";
  std::remove(junk.c_str());
  std::remove(empty.c_str());
}

TEST(HollinBackend, BatchRunsIntoThePoolBlocks)
{
  constexpr gint kBatch = 2;
  QvInferHollinModel model(detector_settings(kBatch));
  ASSERT_NO_THROW(model.load());
  OutputBlocks out(model, kBatch);
  // kBatch NCHW units of 3 x 180 x 320 floats.
  DeviceTensor input(kBatch * 3 * 180 * 320);
  // A bright square on black in unit 1 only: cells there are covered.
  std::memset(input.p, 0, kBatch * 3 * 180 * 320 * sizeof(float));
  // Rows 80 to 99 and columns 120 to 139 of every channel of unit 1; the index is ((unit * 3 +
  // channel) * 180 + y) * 320 + x.
  for (int c = 0; c < 3; ++c)
    for (int y = 80; y < 100; ++y)
      for (int x = 120; x < 140; ++x)
        input.f()[((1 * 3 + c) * 180 + y) * 320 + x] = 1.0f;
  ASSERT_NO_THROW(model.infer(input.p, out.blocks.data()));
  const float *cov = static_cast<const float *>(out.blocks[0]);
  // The coverage grid is 45 x 80 over 180 x 320, a stride of 4: the square's centre (y 90, x 130)
  // falls on row 22, column 32, cell 22 * 80 + 32 = 1792.
  const int cell = (90 / 4) * 80 + 130 / 4;
  EXPECT_LT(cov[cell], 0.1f) << "unit 0 is black";
  // Each unit of the cov block is 45 * 80 = 3600 floats, so unit 1 starts 3600 floats in.
  EXPECT_GT(cov[3600 + cell], 0.9f) << "unit 1 has the square";

  // A host pointer is no device input: the batch fails with a reason.
  std::vector<float> host(kBatch * 3 * 180 * 320);
  // A failed batch must leave the model usable, which the next call checks.
  EXPECT_THROW(model.infer(host.data(), out.blocks.data()), std::exception);
  EXPECT_NO_THROW(model.infer(input.p, out.blocks.data())) << "the next batch runs again";
}

TEST(HollinBackend, UnparsedTypesWriteIntoScratchBlocks)
{
  // cast_int8 at batch 1 and 3 x 8 x 8; its second output has no record type, so it is recorded as
  // UNKNOWN with 0 unit bytes.
  QvInferHollinSettings s = detector_settings(1);
  s.engine_file = onnx_fixture_path("cast_int8.onnx");
  s.dims[1] = s.dims[2] = 8;
  s.output_blob_names = "scores,scores_i8";
  // Taken before the model exists, so any device block the model keeps for the unrecorded output
  // must be gone once it is destroyed.
  const size_t live = qvcuda_live_device_allocations();
  {
    QvInferHollinModel model(s);
    ASSERT_NO_THROW(model.load());
    ASSERT_EQ(model.output_layers().size(), 2u);
    EXPECT_EQ(model.output_layers()[1].dataType, QV_INFER_DATA_TYPE_UNKNOWN);
    EXPECT_EQ(model.output_unit_bytes()[1], 0u);
    OutputBlocks out(model, 1);
    EXPECT_EQ(out.blocks[1], nullptr) << "a 0-byte pool block";
    DeviceTensor input(3 * 8 * 8);
    for (int i = 0; i < 3 * 8 * 8; ++i)
      input.f()[i] = 0.5f;
    ASSERT_NO_THROW(model.infer(input.p, out.blocks.data()));
    // For an all-0.5 input the fixture's first score is expected to be exactly 100.
    EXPECT_EQ(static_cast<const float *>(out.blocks[0])[0], 100.0f);
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), live) << "the scratch block is freed with the model";
}

} // namespace
