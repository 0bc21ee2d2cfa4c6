/* TVM runtime stand-in: n-dimensional arrays.
 *
 * An NDArray is a reference-counted handle; copies share the array. Arrays
 * made by Empty own zero-filled memory: host memory for kDLCPU, memory of the
 * CUDA stand-in (cudaMalloc on the array's device) for kDLTARVENN. Arrays
 * made by FromDLPack borrow the producer's memory and call its deleter when
 * the last handle goes. Arrays are always compact (row-major). */
#ifndef QV_TVM_RUNTIME_NDARRAY_H
#define QV_TVM_RUNTIME_NDARRAY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tvm/runtime/base.h>

namespace tvm {
namespace runtime {

using ShapeTuple = std::vector<int64_t>;

/* An element type: DLPack code, bits and lanes. */
class QV_TVM_API DataType {
public:
  DataType() : type_{kDLOpaqueHandle, 0, 0} {}
  explicit DataType(DLDataType type) : type_(type) {}
  int code() const { return type_.code; }
  int bits() const { return type_.bits; }
  int lanes() const { return type_.lanes; }
  operator DLDataType() const { return type_; }

private:
  DLDataType type_;
};

class QV_TVM_API NDArray {
public:
  struct Container;

  NDArray() = default;
  explicit NDArray(std::shared_ptr<Container> data) : data_(std::move(data)) {}

  bool defined() const { return data_ != nullptr; }
  bool operator==(std::nullptr_t) const { return data_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return data_ != nullptr; }
  /* The same array. */
  bool same_as(const NDArray &other) const { return data_ == other.data_; }

  /* The tensor record; the handle must be defined. */
  const DLTensor *operator->() const;
  ShapeTuple Shape() const;
  runtime::DataType DataType() const;
  /* Bytes of the whole array. */
  size_t NumBytes() const;

  /* Copies the first nbytes of the array to host memory; throws when nbytes
   * exceeds the array's size. */
  void CopyToBytes(void *data, size_t nbytes) const;

  /* A zero-filled array; mem_scope must be NULL. Throws for a negative
   * dimension, a size that overflows 64 bits, another device type, a device
   * id the CUDA stand-in does not offer, or a failed allocation. */
  static NDArray Empty(const ShapeTuple &shape, DLDataType dtype, Device dev, const char *mem_scope = nullptr);

  /* Wraps the producer's tensor without copying its data. The record and its
   * shape are copied at once (the producer's record may be temporary);
   * tensor->deleter, when set, is called with tensor at the last release, so
   * a managed record with a deleter must live until then. */
  static NDArray FromDLPack(DLManagedTensor *tensor);

private:
  std::shared_ptr<Container> data_;
};

} // namespace runtime
} // namespace tvm

#endif /* QV_TVM_RUNTIME_NDARRAY_H */
