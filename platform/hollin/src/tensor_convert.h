/* Output element types: the ONNX types the runtime accepts, their sizes, and
 * the conversion of OpenCV's float results into them. */
#ifndef HOLLIN_TENSOR_CONVERT_H
#define HOLLIN_TENSOR_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "hollin.h"

namespace hollin {

/* The binding type of an ONNX element type; kUNKNOWN for a type the runtime
 * does not run. */
nvinfer1::DataType data_type_of_onnx(int32_t onnx_elem_type);

/* Bytes of one element; 0 for kUNKNOWN. */
size_t data_type_size(nvinfer1::DataType type);

/* Rounded to nearest, ties to even; infinities and NaN kept. */
uint16_t float_to_half(float v);
uint16_t float_to_bfloat16(float v);

/* n floats into n elements of type at dst: half and bfloat16 rounded to
 * nearest even, integers rounded to nearest even and saturated (NaN -> 0),
 * bool = (v != 0). False for a type it cannot write. */
bool convert_from_float(const float *src, size_t n, nvinfer1::DataType type, void *dst);

} // namespace hollin

#endif
