/* The element types of outputs: which ONNX types map to which binding type,
 * their sizes, and rounding and saturation of the float results. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "onnx_graph_reader.h"
#include "tensor_convert.h"

namespace {

using nvinfer1::DataType;

// Each listed ONNX element-type number must map to its binding type, and that type must have the
// byte size given beside it.
TEST(HollinTypes, OnnxTypesAndSizes)
{
  const struct {
    int32_t onnx;
    DataType type;
    size_t size;
  } cases[] = {
      {1, DataType::kFLOAT, 4},  {10, DataType::kHALF, 2}, {3, DataType::kINT8, 1},   {6, DataType::kINT32, 4},
      {7, DataType::kINT64, 8},  {11, DataType::kFLOAT64, 8}, {9, DataType::kBOOL, 1}, {2, DataType::kUINT8, 1},
      {16, DataType::kBF16, 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(hollin::data_type_of_onnx(c.onnx), c.type) << c.onnx;
    EXPECT_EQ(hollin::data_type_size(c.type), c.size) << c.onnx;
  }
  // Unlisted numbers, including zero and negatives, must map to kUNKNOWN.
  for (int32_t refused : {0, 4, 5, 8, 12, 13, 14, 15, 17, -1})
    EXPECT_EQ(hollin::data_type_of_onnx(refused), DataType::kUNKNOWN) << refused;
  // kUNKNOWN reports size 0, and kFP8 reports 1 byte even though no ONNX number maps to it here.
  EXPECT_EQ(hollin::data_type_size(DataType::kUNKNOWN), 0u);
  EXPECT_EQ(hollin::data_type_size(DataType::kFP8), 1u);
}

// The edge cases sit exactly halfway between two representable values. For half, 65520 lies midway
// between 65504, the largest finite half, and the next step. That tie goes up, so it becomes
// infinity, while 65519.99 stays finite. Also for half, 1 + 1/2048 lies between 1 and 1 + 1/1024
// and goes to the even one, 1.
TEST(HollinTypes, HalfAndBfloat16RoundToNearestEven)
{
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    uint16_t half, bf16;
  } cases[] = {
      {0.0f, 0x0000, 0x0000},
      {-0.0f, 0x8000, 0x8000},
      {1.0f, 0x3c00, 0x3f80},
      {-2.5f, 0xc100, 0xc020},
      {65504.0f, 0x7bff, 0x4780},
      {65519.99f, 0x7bff, 0x4780},
      {65520.0f, 0x7c00, 0x4780},          // half: the tie rounds up to infinity
      {1.0f + 1.0f / 2048, 0x3c00, 0x3f80},  // half: tie to even (down)
      {1.0f + 3.0f / 2048, 0x3c02, 0x3f80},  // half: tie to even (up)
      {std::ldexp(1.0f, -14), 0x0400, 0x3880},
      {std::ldexp(1.0f, -24), 0x0001, 0x3380},
      {std::ldexp(1.0f, -25), 0x0000, 0x3300},       // tie between 0 and the smallest subnormal
      {std::ldexp(3.0f, -25), 0x0002, 0x33c0},       // tie between 1 and 2 subnormal steps
      {std::ldexp(1023.0f, -24), 0x03ff, 0x3880},    // largest subnormal (bf16 rounds up)
      {1.00390625f, 0x3c04, 0x3f80},                 // bf16: 1 + 2^-8, a tie, to even
      {1.01171875f, 0x3c0c, 0x3f82},                 // bf16: 1 + 3 * 2^-8, a tie, to even (up)
      {inf, 0x7c00, 0x7f80},
      {-inf, 0xfc00, 0xff80},
      {1e30f, 0x7c00, 0x714a},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(hollin::float_to_half(c.v), c.half) << c.v;
    EXPECT_EQ(hollin::float_to_bfloat16(c.v), c.bf16) << c.v;
  }
  // NaN is checked only as an all-ones exponent with a nonzero mantissa, so any NaN payload or
  // sign passes.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(hollin::float_to_half(nan) & 0x7c00, 0x7c00);
  EXPECT_NE(hollin::float_to_half(nan) & 0x03ff, 0);
  EXPECT_EQ(hollin::float_to_bfloat16(nan) & 0x7f80, 0x7f80);
  EXPECT_NE(hollin::float_to_bfloat16(nan) & 0x007f, 0);
}

// One input array goes through each integer type, bool and double. This shows rounding, clamping
// and NaN handling side by side.
TEST(HollinTypes, IntegersAndBoolFromFloat)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {2.5f, 3.5f, -2.5f, 127.5f, -128.6f, 300.0f, -1e10f, nan, 0.4f, -0.0f, 1e19f, -1e19f};
  int8_t i8[12];
  uint8_t u8[12], b[12];
  int32_t i32[12];
  int64_t i64[12];
  double f64[12];
  ASSERT_TRUE(hollin::convert_from_float(in.data(), in.size(), DataType::kINT8, i8));
  ASSERT_TRUE(hollin::convert_from_float(in.data(), in.size(), DataType::kUINT8, u8));
  ASSERT_TRUE(hollin::convert_from_float(in.data(), in.size(), DataType::kINT32, i32));
  ASSERT_TRUE(hollin::convert_from_float(in.data(), in.size(), DataType::kINT64, i64));
  ASSERT_TRUE(hollin::convert_from_float(in.data(), in.size(), DataType::kBOOL, b));
  ASSERT_TRUE(hollin::convert_from_float(in.data(), in.size(), DataType::kFLOAT64, f64));
  // Halves round to even, so 2.5 gives 2 and 3.5 gives 4. The result is then clamped to the type's
  // range. For int8, 127.5 rounds to 128 and clamps to 127, and 300 clamps to 127. NaN gives 0.
  EXPECT_EQ(std::vector<int>(i8, i8 + 12), (std::vector<int>{2, 4, -2, 127, -128, 127, -128, 0, 0, 0, 127, -128}));
  // Unsigned clamps negatives to 0. Here 127.5 rounds to the even 128, which fits.
  EXPECT_EQ(std::vector<int>(u8, u8 + 12), (std::vector<int>{2, 4, 0, 128, 0, 255, 0, 0, 0, 0, 255, 0}));
  EXPECT_EQ(std::vector<int32_t>(i32, i32 + 12),
            (std::vector<int32_t>{2, 4, -2, 128, -129, 300, INT32_MIN, 0, 0, 0, INT32_MAX, INT32_MIN}));
  // 1e19 lies beyond INT64_MAX, which is about 9.22e18, so it saturates. -1e10 fits exactly.
  EXPECT_EQ(std::vector<int64_t>(i64, i64 + 12),
            (std::vector<int64_t>{2, 4, -2, 128, -129, 300, -10000000000LL, 0, 0, 0, INT64_MAX, INT64_MIN}));
  // Any nonzero value gives 1, NaN included. Only -0.0 gives 0.
  EXPECT_EQ(std::vector<int>(b, b + 12), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(f64[0], 2.5);
  EXPECT_TRUE(std::isnan(f64[7]));
  // An unknown target type fails the conversion instead of writing anything.
  EXPECT_FALSE(hollin::convert_from_float(in.data(), in.size(), DataType::kUNKNOWN, i64));
}

} // namespace
