/*
 * Maps ONNX element types to TensorRT's nvinfer1::DataType and converts float buffers to those
 * types. data_type_of_onnx and data_type_size let a caller pick a target type and size its buffer,
 * and convert_from_float then writes n converted elements to dst. The conversion goes through the
 * half and bfloat16 bit routines or the saturating to_integer template, and types with no
 * conversion return false.
 */
#include "tensor_convert.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "onnx_graph_reader.h"

namespace hollin {

using nvinfer1::DataType;

// ONNX types without a case here, such as uint16, int16, uint32, uint64, string and the complex
// ones, map to kUNKNOWN.
DataType data_type_of_onnx(int32_t onnx_elem_type)
{
  switch (onnx_elem_type) {
  case kOnnxFloat:
    return DataType::kFLOAT;
  case kOnnxFloat16:
    return DataType::kHALF;
  case kOnnxInt8:
    return DataType::kINT8;
  case kOnnxInt32:
    return DataType::kINT32;
  case kOnnxInt64:
    return DataType::kINT64;
  case kOnnxDouble:
    return DataType::kFLOAT64;
  case kOnnxBool:
    return DataType::kBOOL;
  case kOnnxUint8:
    return DataType::kUINT8;
  case kOnnxBfloat16:
    return DataType::kBF16;
  default:
    return DataType::kUNKNOWN;
  }
}

// Bytes per element; 0 for kUNKNOWN and for any type not listed.
size_t data_type_size(DataType type)
{
  switch (type) {
  case DataType::kINT8:
  case DataType::kBOOL:
  case DataType::kUINT8:
  case DataType::kFP8:
    return 1;
  case DataType::kHALF:
  case DataType::kBF16:
    return 2;
  case DataType::kFLOAT:
  case DataType::kINT32:
    return 4;
  case DataType::kINT64:
  case DataType::kFLOAT64:
    return 8;
  case DataType::kUNKNOWN:
    break;
  }
  return 0;
}

uint16_t float_to_half(float v)
{
  uint32_t x;
  std::memcpy(&x, &v, sizeof x);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t a = x & 0x7fffffffu;
  if (a >= 0x7f800000u)  // infinity, or NaN kept quiet with its top payload bits
    return sign | 0x7c00u | (a > 0x7f800000u ? 0x0200u | ((a >> 13) & 0x3ffu) : 0u);
  if (a >= 0x477ff000u)  // 65520 and above round to infinity
    return sign | 0x7c00u;
  if (a < 0x38800000u) {
    // Below the smallest normal half (2^-14): a multiple of 2^-24, exact in
    // float, rounded to nearest even by the default rounding mode.
    float f;
    std::memcpy(&f, &a, sizeof f);
    return sign | static_cast<uint16_t>(std::nearbyint(f * 16777216.0f));
  }
  const uint32_t rebiased = a - (112u << 23);  // exponent bias 127 -> 15
  // Adds just under half of the 13 dropped bits plus the kept low bit, so ties round to even and a
  // mantissa carry raises the exponent; e.g. 1.0f is 0x3f800000, rebiased 0x07800000, which gives
  // 0x3c00.
  return sign | static_cast<uint16_t>((rebiased + 0x0fffu + ((rebiased >> 13) & 1u)) >> 13);
}

uint16_t float_to_bfloat16(float v)
{
  uint32_t x;
  std::memcpy(&x, &v, sizeof x);
  // Setting the quiet bit keeps a NaN a NaN, which plain truncation could turn into infinity when
  // its payload lies only in the low 16 bits.
  if ((x & 0x7fffffffu) > 0x7f800000u)
    return static_cast<uint16_t>((x >> 16) | 0x0040u);
  // Rounds to nearest even on the top 16 bits, e.g. 1.0f (0x3f800000) gives 0x3f80; values near
  // the float maximum may round up to infinity.
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

namespace {

template <typename T> void to_integer(const float *src, size_t n, void *dst)
{
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // For 64 bits the maximum is not a double; 2^63 and above saturate.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  T *out = static_cast<T *>(dst);
  for (size_t i = 0; i < n; ++i) {
    // Rounds before clamping, ties to even under the default rounding mode, so 2.5f gives 2 and
    // 300.0f gives 127 for int8.
    const double r = std::nearbyint(static_cast<double>(src[i]));
    T v;
    if (std::isnan(r))
      v = 0;
    else if (r <= lo)
      v = std::numeric_limits<T>::min();
    else if (r >= hi_excl)
      v = std::numeric_limits<T>::max();
    else
      v = static_cast<T>(r);
    out[i] = v;
  }
}

} // namespace

// dst needs room for n elements of data_type_size(type) bytes each; kFP8 and kUNKNOWN return false
// with nothing written.
bool convert_from_float(const float *src, size_t n, DataType type, void *dst)
{
  switch (type) {
  case DataType::kFLOAT:
    std::memcpy(dst, src, n * sizeof(float));
    return true;
  case DataType::kHALF: {
    uint16_t *out = static_cast<uint16_t *>(dst);
    for (size_t i = 0; i < n; ++i)
      out[i] = float_to_half(src[i]);
    return true;
  }
  case DataType::kBF16: {
    uint16_t *out = static_cast<uint16_t *>(dst);
    for (size_t i = 0; i < n; ++i)
      out[i] = float_to_bfloat16(src[i]);
    return true;
  }
  case DataType::kFLOAT64: {
    double *out = static_cast<double *>(dst);
    for (size_t i = 0; i < n; ++i)
      out[i] = src[i];
    return true;
  }
  case DataType::kBOOL: {
    uint8_t *out = static_cast<uint8_t *>(dst);
    for (size_t i = 0; i < n; ++i)
      out[i] = src[i] != 0.0f ? 1 : 0;
    return true;
  }
  case DataType::kINT8:
    to_integer<int8_t>(src, n, dst);
    return true;
  case DataType::kUINT8:
    to_integer<uint8_t>(src, n, dst);
    return true;
  case DataType::kINT32:
    to_integer<int32_t>(src, n, dst);
    return true;
  case DataType::kINT64:
    to_integer<int64_t>(src, n, dst);
    return true;
  case DataType::kFP8:
  case DataType::kUNKNOWN:
    break;
  }
  return false;
}

} // namespace hollin
