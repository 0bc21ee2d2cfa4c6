/* What the runtime's parts know of an array beyond its public handle. */
#ifndef QV_TVM_NDARRAY_INTERNAL_H
#define QV_TVM_NDARRAY_INTERNAL_H

#include <cstdint>
#include <vector>

#include <tvm/runtime/ndarray.h>

namespace tvm {
namespace runtime {

struct NDArray::Container {
  DLTensor tensor{};
  std::vector<int64_t> shape;
  /* Memory made by Empty, released with the array. */
  void *owned = nullptr;
  /* The producer's record, handed back to its deleter at the last release. */
  DLManagedTensor *managed = nullptr;
  size_t nbytes = 0;

  Container() = default;
  Container(const Container &) = delete;
  Container &operator=(const Container &) = delete;
  ~Container();
};

/* Bytes of a compact tensor of that shape and type; throws Error for a
 * negative dimension or a size beyond 64 bits. */
size_t tensor_bytes(const int64_t *shape, int32_t ndim, DLDataType dtype);

/* Whether [data, data + nbytes) lies inside one live device allocation. */
bool in_device_allocation(const void *data, size_t nbytes);

} // namespace runtime
} // namespace tvm

#endif /* QV_TVM_NDARRAY_INTERNAL_H */
