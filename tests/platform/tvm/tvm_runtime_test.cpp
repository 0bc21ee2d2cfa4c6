/* Contract of the TVM runtime stand-in, on the fixture model libraries. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "special_files.h"

using namespace tvm::runtime;

namespace {

// Device 0 of type kDLTARVENN, the default for executors and arrays below; kF32 is single-lane
// 32-bit float.
const DLDevice kGpu{kDLTARVENN, 0};
const DLDataType kF32{kDLFloat, 32, 1};

// The ofstream is a temporary, closed at the end of the statement, so the file is complete before
// its path is returned.
std::string write_file(const std::string &name, const std::string &bytes)
{
  const std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Loads the library, calls its default factory with dev and converts the result to the executor
// Module.
Module executor(const char *path, DLDevice dev = kGpu)
{
  return Module::LoadFromFile(path).GetFunction("default")(dev);
}

/* A {1, 3, h, w} float image in device memory, black with a white box. */
struct DeviceImage {
  void *data = nullptr;
  int64_t shape[4];
  // The record that wrap() hands to FromDLPack; its deleter is left null, and data is freed only
  // by this object's destructor.
  DLManagedTensor managed{};

  DeviceImage(int64_t h, int64_t w) : shape{1, 3, h, w}
  {
    EXPECT_EQ(cudaMalloc(&data, bytes()), cudaSuccess);
    // Zeroed so the picture starts black.
    cudaMemset(data, 0, bytes());
    // Null strides mark a compact NCHW layout, with a byte offset of 0.
    managed.dl_tensor = DLTensor{data, kGpu, 4, kF32, shape, nullptr, 0};
  }
  // Arrays from wrap() point into data, so they must not be used after this object is gone.
  ~DeviceImage() { cudaFree(data); }
  // Three planes of h * w floats: 32 x 48 gives 18432 bytes.
  size_t bytes() const { return sizeof(float) * 3 * shape[2] * shape[3]; }
  void white_box(int64_t x, int64_t y, int64_t bw, int64_t bh)
  {
    // Starts from zeros on each call, so the upload erases any earlier box and only the newest box
    // is white.
    std::vector<float> host(bytes() / sizeof(float), 0.0f);
    // Planar indexing (c * H + j) * W + i; the box is not clipped, so it must lie inside the
    // image.
    for (int c = 0; c < 3; c++)
      for (int64_t j = y; j < y + bh; j++)
        for (int64_t i = x; i < x + bw; i++)
          host[(c * shape[2] + j) * shape[3] + i] = 1.0f;
    cudaMemcpy(data, host.data(), bytes(), cudaMemcpyHostToDevice);
  }
  NDArray wrap() { return NDArray::FromDLPack(&managed); }
};

std::vector<float> to_host(const NDArray &a)
{
  // Assumes 4-byte elements: the vector holds NumBytes / 4 floats.
  std::vector<float> v(a.NumBytes() / sizeof(float));
  a.CopyToBytes(v.data(), a.NumBytes());
  return v;
}

TEST(TvmLoad, EverythingButAModelLibraryIsRefused)
{
  struct Case {
    const char *what;
    std::string path;
    std::string format;
  };
  const Case cases[] = {
      {"missing file", testing::TempDir() + "no-such-model.so", ""},
      {"ONNX model", write_file("model.onnx", std::string("\x08\x07\x12\x04test", 8)), ""},
      {"short file", write_file("short.so", "\x7f"
                                            "E"),
       ""},
      {"parser library", VOREL_CUSTOM_PARSERS, ""},
      {"wrong interface version", KESA_WRONG_VERSION, ""},
      {"format x", KESA_GRID_DETECTOR, "x"},
  };
  // Each case must throw Error at load; the line after it shows that an explicit format "so" is
  // accepted where "x" is not.
  for (const Case &c : cases)
    EXPECT_THROW(Module::LoadFromFile(c.path, c.format), Error) << c.what;
  EXPECT_NO_THROW(Module::LoadFromFile(KESA_GRID_DETECTOR, "so"));
}

/* Opening a FIFO (for the magic or in dlopen) would wait for a writer. */
TEST(TvmLoad, SpecialFilesAreRefusedAtOnceNamingThePath)
{
  qvtest::SpecialFiles files;
  qvtest::FifoWatchdog dog(files.fifo());
  for (const auto &c : files.special()) {
    SCOPED_TRACE(c.what);
    try {
      Module::LoadFromFile(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const Error &e) {
      // The message must be the path followed by " is not a regular file", with nothing else.
      EXPECT_EQ(std::string(e.what()), c.path + " is not a regular file");
    }
  }
  EXPECT_FALSE(dog.fired()) << "the load waited for the FIFO's writer";
}

TEST(TvmLoad, DefaultMakesInstancesOnOfferedDevicesOnly)
{
  Module factory = Module::LoadFromFile(KESA_GRID_DETECTOR);
  PackedFunc make = factory.GetFunction("default");
  ASSERT_NE(make, nullptr);
  // Indices 0 and 1 of kDLTARVENN and CPU 0 are offered. Index 2, a negative index, the unknown
  // type 7 and a plain integer argument are refused.
  EXPECT_NO_THROW(make(DLDevice{kDLTARVENN, 1}));
  EXPECT_NO_THROW(make(DLDevice{kDLCPU, 0}));
  EXPECT_THROW(make(DLDevice{kDLTARVENN, 2}), Error);
  EXPECT_THROW(make(DLDevice{kDLTARVENN, -1}), Error);
  EXPECT_THROW(make(DLDevice{static_cast<DLDeviceType>(7), 0}), Error);
  EXPECT_THROW(make(0), Error);
  // An unknown name yields a null function instead of throwing.
  EXPECT_EQ(factory.GetFunction("no-such-function"), nullptr);
}

TEST(TvmFunctions, NullFunctionsAndWrongConversionsThrow)
{
  Module m = executor(KESA_GRID_DETECTOR);
  PackedFunc missing = m.GetFunction("nope");
  EXPECT_EQ(missing, nullptr);
  // Calling a null function throws, whether it came from GetFunction or was default-constructed.
  EXPECT_THROW(missing(), Error);
  EXPECT_THROW(PackedFunc()(1, 2), Error);

  // The return value converts to int but not to NDArray or Module, and get_output takes an index,
  // not a name.
  const int outputs = m.GetFunction("get_num_outputs")();
  EXPECT_EQ(outputs, 2);
  EXPECT_THROW(static_cast<NDArray>(m.GetFunction("get_num_outputs")()), Error);
  EXPECT_THROW(static_cast<Module>(m.GetFunction("get_num_outputs")()), Error);
  EXPECT_THROW(m.GetFunction("get_output")("zero"), Error);
}

TEST(TvmRun, TheModelReadsTheBoundMemoryWithoutACopy)
{
  Module m = executor(KESA_GRID_DETECTOR);
  DeviceImage img(32, 48);
  img.white_box(8, 4, 10, 6);
  // Binds img's device memory by name. cov is the coverage output, and set_output_zero_copy makes
  // it the buffer that run writes into.
  m.GetFunction("set_input_zero_copy")("data", img.wrap());
  NDArray cov = m.GetFunction("get_output")(1);
  m.GetFunction("set_output_zero_copy")(1, cov);
  m.GetFunction("run")();
  // Box centre (13, 7) lies in cell (0, 0) of the 3 x 2 grid; class 0 is white.
  std::vector<float> c = to_host(cov);
  // Coverage is {1, 4, 2, 3}: four classes over 2 rows by 3 columns, laid out as (class * 2 + row)
  // * 3 + column.
  ASSERT_EQ(c.size(), 4u * 2 * 3);
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_FLOAT_EQ(c[1], 0.0f);

  // Changing the bound memory changes the result: the model reads it in place.
  img.white_box(32, 20, 8, 8);
  // white_box cleared the first box, so cell (0, 0) is now black. The new box is centred at (36,
  // 24), which in 16-pixel cells is row 1, column 2, flat index 5.
  m.GetFunction("run")();
  c = to_host(cov);
  EXPECT_FLOAT_EQ(c[0], 0.0f);
  EXPECT_FLOAT_EQ(c[1 * 3 + 2], 1.0f);  // cell (2, 1)
}

TEST(TvmRun, OutputsFollowTheBoundInputShape)
{
  Module m = executor(KESA_GRID_DETECTOR);
  PackedFunc get_output = m.GetFunction("get_output");
  EXPECT_THROW(get_output(0), Error);  // nothing bound yet

  struct Case {
    int64_t n, h, w;
    ShapeTuple boxes, coverage;
  };
  // Grid sides are the input sides divided by 16, rounded up: 17 x 33 gives 2 x 3 and 64 x 64
  // gives 4 x 4. Boxes carry 16 channels and coverage carries 4.
  const Case cases[] = {
      {1, 32, 48, {1, 16, 2, 3}, {1, 4, 2, 3}},
      {2, 64, 64, {2, 16, 4, 4}, {2, 4, 4, 4}},
      {4, 17, 33, {4, 16, 2, 3}, {4, 4, 2, 3}},
  };
  for (const Case &c : cases) {
    NDArray in = NDArray::Empty({c.n, 3, c.h, c.w}, kF32, kGpu);
    // Binding by index 0 works like binding by the name data.
    m.GetFunction("set_input_zero_copy")(0, in);
    NDArray boxes = get_output(0);
    NDArray coverage = get_output(1);
    EXPECT_EQ(boxes.Shape(), c.boxes);
    EXPECT_EQ(coverage.Shape(), c.coverage);
    EXPECT_EQ(coverage.DataType().code(), kDLFloat);
    EXPECT_EQ(coverage.DataType().bits(), 32);
    EXPECT_EQ(boxes->device.device_type, kDLTARVENN);
  }
  // Only outputs 0 and 1 exist.
  EXPECT_THROW(get_output(2), Error);
  EXPECT_THROW(get_output(-1), Error);
}

TEST(TvmRun, FailuresCarryTheirReason)
{
  Module m = executor(KESA_GRID_DETECTOR);
  PackedFunc set_input = m.GetFunction("set_input_zero_copy");
  PackedFunc run = m.GetFunction("run");
  EXPECT_THROW(run(), Error);  // input not bound
  // Only the name data or index 0 refers to the input.
  EXPECT_THROW(set_input("image", NDArray::Empty({1, 3, 8, 8}, kF32, kGpu)), Error);
  EXPECT_THROW(set_input(1, NDArray::Empty({1, 3, 8, 8}, kF32, kGpu)), Error);

  set_input("data", NDArray::Empty({1, 1, 8, 8}, kF32, kGpu));
  try {
    run();
    ADD_FAILURE() << "a one-channel input ran";
  } catch (const Error &e) {
    EXPECT_NE(std::string(e.what()).find("expected {N, 3, H, W}"), std::string::npos) << e.what();
  }

  set_input("data", NDArray::Empty({1, 3, 8, 8}, kF32, kGpu));
  // An 8 x 8 input gives a 1 x 1 grid, so a bound {1, 16, 1, 2} output cannot take the result.
  m.GetFunction("set_output_zero_copy")(0, NDArray::Empty({1, 16, 1, 2}, kF32, kGpu));
  EXPECT_THROW(run(), Error);  // the bound output does not match
  // Binding nullptr unbinds the output, after which run succeeds again.
  m.GetFunction("set_output_zero_copy")(0, nullptr);
  EXPECT_NO_THROW(run());
  // Unbinding the input the same way leaves run without an input.
  set_input("data", nullptr);
  EXPECT_THROW(run(), Error);

  Module failing = executor(KESA_FAILING_RUN);
  failing.GetFunction("set_input_zero_copy")(0, NDArray::Empty({1, 3, 4, 4}, kF32, kGpu));
  // The KESA_FAILING_RUN model succeeds on its first run and throws on the second, with the run
  // number in the message.
  EXPECT_NO_THROW(failing.GetFunction("run")());
  try {
    failing.GetFunction("run")();
    ADD_FAILURE() << "the second run succeeded";
  } catch (const Error &e) {
    EXPECT_NE(std::string(e.what()).find("injected failure of run 2"), std::string::npos) << e.what();
  }
}

TEST(TvmRun, DeviceTensorsMustLieInOneLiveAllocation)
{
  Module m = executor(KESA_GRID_DETECTOR);
  std::vector<float> host(3 * 8 * 8);
  int64_t shape[4] = {1, 3, 8, 8};
  DLManagedTensor t{};
  t.dl_tensor = DLTensor{host.data(), kGpu, 4, kF32, shape, nullptr, 0};
  m.GetFunction("set_input_zero_copy")(0, NDArray::FromDLPack(&t));
  EXPECT_THROW(m.GetFunction("run")(), Error);  // host memory posing as device memory

  void *small = nullptr;
  // 1 x 3 x 8 x 8 floats need 768 bytes; this allocation has 764.
  cudaMalloc(&small, host.size() * sizeof(float) - 4);
  t.dl_tensor.data = small;
  m.GetFunction("set_input_zero_copy")(0, NDArray::FromDLPack(&t));
  EXPECT_THROW(m.GetFunction("run")(), Error);  // one float short
  // Unbound before cudaFree so the module holds no pointer into freed memory.
  m.GetFunction("set_input_zero_copy")(0, nullptr);
  cudaFree(small);

  t.dl_tensor.device = DLDevice{kDLCPU, 0};
  t.dl_tensor.data = host.data();
  m.GetFunction("set_input_zero_copy")(0, NDArray::FromDLPack(&t));
  EXPECT_NO_THROW(m.GetFunction("run")());  // host arrays are host memory
}

// Counts the calls to the managed tensor's deleter below.
int g_deleted = 0;

TEST(TvmArrays, FromDLPackCopiesTheRecordAndCallsTheDeleterOnce)
{
  DeviceImage img(16, 16);
  NDArray a;
  {
    int64_t shape[4] = {1, 3, 16, 16};
    DLManagedTensor local{};
    local.dl_tensor = DLTensor{img.data, kGpu, 4, kF32, shape, nullptr, 0};
    a = NDArray::FromDLPack(&local);
    // Changing the caller's shape and then overwriting the whole record must not show through a.
    shape[2] = 999;  // the caller's record is gone after the call
    std::memset(&local, 0xff, sizeof local);
  }
  EXPECT_EQ(a.Shape(), (ShapeTuple{1, 3, 16, 16}));
  EXPECT_EQ(a->data, img.data);
  EXPECT_EQ(a.NumBytes(), img.bytes());

  // Static so the captureless deleter lambda can refer to it and it outlives every NDArray made
  // from it.
  static DLManagedTensor managed{};
  static int64_t shape[1] = {4};
  static float values[4] = {1, 2, 3, 4};
  managed.dl_tensor = DLTensor{values, DLDevice{kDLCPU, 0}, 1, kF32, shape, nullptr, 0};
  managed.deleter = [](DLManagedTensor *self) {
    EXPECT_EQ(self, &managed);
    g_deleted++;
  };
  {
    NDArray b = NDArray::FromDLPack(&managed);
    NDArray c = b;
    // c still shares the array, so dropping b must not run the deleter.
    b = NDArray();
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(to_host(c), (std::vector<float>{1, 2, 3, 4}));
  }
  // The deleter has run exactly once, when c, the last reference, went out of scope.
  EXPECT_EQ(g_deleted, 1);

  int64_t strided_shape[2] = {2, 2};
  // A row stride of 4 on a 2 x 2 array is not compact ({2, 1} would be), so FromDLPack refuses it.
  int64_t strides[2] = {4, 1};
  DLManagedTensor strided{};
  strided.dl_tensor = DLTensor{values, DLDevice{kDLCPU, 0}, 2, kF32, strided_shape, strides, 0};
  EXPECT_THROW(NDArray::FromDLPack(&strided), Error);
  EXPECT_THROW(NDArray::FromDLPack(nullptr), Error);
}

TEST(TvmArrays, EmptyIsZeroedCheckedAndCopiesOutInBounds)
{
  NDArray a = NDArray::Empty({2, 3}, kF32, kGpu);
  EXPECT_EQ(a.NumBytes(), 24u);
  std::vector<float> v(6, -1.0f);
  // Empty fills the array with zeros; copying out fewer bytes than it holds is allowed, but more
  // is not.
  a.CopyToBytes(v.data(), 24);
  EXPECT_EQ(v, std::vector<float>(6, 0.0f));
  EXPECT_NO_THROW(a.CopyToBytes(v.data(), 8));
  EXPECT_THROW(a.CopyToBytes(v.data(), 25), Error);

  const DLDataType f16{kDLFloat, 16, 1};
  EXPECT_EQ(NDArray::Empty({3, 5}, f16, DLDevice{kDLCPU, 0}).NumBytes(), 30u);
  // 2^80 elements overflow the byte count and must throw.
  EXPECT_THROW(NDArray::Empty({int64_t(1) << 40, int64_t(1) << 40}, kF32, kGpu), Error);
  EXPECT_THROW(NDArray::Empty({2, -1}, kF32, kGpu), Error);
  // Also refused: device index 2, the unknown device type 9 and the memory scope global.
  EXPECT_THROW(NDArray::Empty({2}, kF32, DLDevice{kDLTARVENN, 2}), Error);
  EXPECT_THROW(NDArray::Empty({2}, kF32, DLDevice{static_cast<DLDeviceType>(9), 0}), Error);
  EXPECT_THROW(NDArray::Empty({2}, kF32, kGpu, "global"), Error);

  // 1000 floats on index 1 must add at least 4000 bytes to qvcuda_live_device_bytes, and all of
  // them return when b is released.
  const size_t before = qvcuda_live_device_bytes();
  {
    NDArray b = NDArray::Empty({1000}, kF32, DLDevice{kDLTARVENN, 1});
    EXPECT_GE(qvcuda_live_device_bytes(), before + 4000);
  }
  EXPECT_EQ(qvcuda_live_device_bytes(), before);
}

TEST(TvmObjects, FunctionsKeepTheirLibraryAndInstancesTheirOwnState)
{
  PackedFunc run_a, run_b;
  {
    // Two instances of the same library, each counting its own runs.
    Module a = executor(KESA_FAILING_RUN);
    Module b = executor(KESA_FAILING_RUN);
    a.GetFunction("set_input_zero_copy")(0, NDArray::Empty({1, 3, 2, 2}, kF32, kGpu));
    b.GetFunction("set_input_zero_copy")(0, NDArray::Empty({1, 3, 2, 2}, kF32, kGpu));
    run_a = a.GetFunction("run");
    // The functions are copied out before a and b leave scope.
    run_b = b.GetFunction("run");
  }
  // Modules and factory released: the functions still reach live instances.
  EXPECT_NO_THROW(run_a());
  EXPECT_NO_THROW(run_b());  // b's first run, whatever a did
  EXPECT_THROW(run_a(), Error);
}

TEST(TvmDevice, StreamsAreStandInStreamsAndCurrentPerThread)
{
  // One DeviceAPI serves both kDLTARVENN indices, and CPU has one too. Type 2 throws, unless the
  // second argument allows a missing API, in which case Get returns null.
  DeviceAPI *api = DeviceAPI::Get(kGpu);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(DeviceAPI::Get(DLDevice{kDLTARVENN, 1}), api);
  EXPECT_NE(DeviceAPI::Get(DLDevice{kDLCPU, 0}), nullptr);
  EXPECT_THROW(DeviceAPI::Get(DLDevice{static_cast<DLDeviceType>(2), 0}), Error);
  EXPECT_EQ(DeviceAPI::Get(DLDevice{static_cast<DLDeviceType>(2), 0}, true), nullptr);

  TVMStreamHandle s = api->CreateStream(kGpu);
  ASSERT_NE(s, nullptr);
  // The returned handle works directly as a CUDA stream.
  EXPECT_EQ(cudaStreamSynchronize(static_cast<cudaStream_t>(s)), cudaSuccess);
  api->SetStream(kGpu, s);
  EXPECT_EQ(api->GetCurrentStream(kGpu), s);
  // The current stream is kept per thread, so a new thread sees none.
  std::thread([&] { EXPECT_EQ(api->GetCurrentStream(kGpu), nullptr); }).join();
  api->FreeStream(kGpu, s);
  // Freeing the current stream also clears it as current.
  EXPECT_EQ(api->GetCurrentStream(kGpu), nullptr);
  EXPECT_THROW(api->CreateStream(DLDevice{kDLTARVENN, 5}), Error);
}

TEST(TvmModels, FixtureOutputsAreWhatTheyDocument)
{
  // The odd-types model: unit u's byte j of every output is (u * 31 + j) & 255.
  Module m = executor(KESA_ODD_TYPES);
  // A batch of 2, so every output has two units.
  m.GetFunction("set_input_zero_copy")(0, NDArray::Empty({2, 3, 2, 2}, kF32, kGpu));
  m.GetFunction("run")();
  const int n = m.GetFunction("get_num_outputs")();
  ASSERT_EQ(n, 8);
  NDArray f16 = m.GetFunction("get_output")(0);
  EXPECT_EQ(f16.DataType().bits(), 16);
  std::vector<unsigned char> bytes(f16.NumBytes());
  f16.CopyToBytes(bytes.data(), bytes.size());
  // Output 0 holds 16 bytes per unit. Byte 15 is unit 0's byte 15, giving 15, and byte 16 is unit
  // 1's byte 0, giving 31.
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes[15], 15);
  EXPECT_EQ(bytes[16], 31);
  NDArray opaque = m.GetFunction("get_output")(3);
  EXPECT_EQ(opaque.DataType().code(), kDLOpaqueHandle);
  EXPECT_EQ(opaque.Shape(), (ShapeTuple{2, 2}));

  Module seg = executor(KESA_SEGMENTER);
  DeviceImage img(4, 4);
  // A 2 x 2 white box at (1, 1) in a 4 x 4 image: map index 5, row 1 column 1, lies inside the
  // box, and index 0 lies outside it.
  img.white_box(1, 1, 2, 2);
  seg.GetFunction("set_input_zero_copy")(0, img.wrap());
  seg.GetFunction("run")();
  const std::vector<float> map = to_host(seg.GetFunction("get_output")(0));
  ASSERT_EQ(map.size(), 16u);
  EXPECT_FLOAT_EQ(map[0], 0.0f);
  EXPECT_FLOAT_EQ(map[5], 1.0f);

  Module cls = executor(KESA_SOFTMAX_CLASSIFIER);
  cls.GetFunction("set_input_zero_copy")(0, img.wrap());
  cls.GetFunction("run")();
  const std::vector<float> colour = to_host(cls.GetFunction("get_output")(0));
  ASSERT_EQ(colour.size(), 4u);
  // The four colour scores must sum to 1.
  EXPECT_NEAR(colour[0] + colour[1] + colour[2] + colour[3], 1.0f, 1e-5f);
  const std::vector<float> light = to_host(cls.GetFunction("get_output")(1));
  EXPECT_GT(light[1], light[0]);  // a quarter white: dark
}

} // namespace
