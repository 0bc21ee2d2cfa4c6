/* Arrays: host or stand-in device memory, owned or borrowed through DLPack. */
#include <cstdlib>
#include <cstring>

#include <cuda.h>
#include <cuda_runtime.h>

#include "ndarray_internal.h"

namespace tvm {
namespace runtime {

namespace {

// Host blocks are rounded up to a multiple of this, since aligned_alloc takes only sizes that are
// multiples of the alignment.
constexpr size_t kHostAlign = 256;
// More dimensions than any model uses: a guard against garbage records.
constexpr int32_t kMaxDims = 64;

/* Runs f with the calling thread's current CUDA device set to device. */
template <typename F>
void on_device(int32_t device, F &&f)
{
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || device < 0 || device >= count) {
    // Resets the runtime's last error, so a failed count query is not picked up by a later
    // cudaGetLastError, such as the ones in Empty and CopyToBytes.
    cudaGetLastError();
    throw Error("no device " + std::to_string(device) + " (the runtime offers " + std::to_string(count) + ")");
  }
  int previous = 0;
  cudaGetDevice(&previous);
  cudaSetDevice(device);
  // The previous device is restored whether f returns or throws, so the caller's current device is
  // left as it was.
  try {
    f();
  } catch (...) {
    cudaSetDevice(previous);
    throw;
  }
  cudaSetDevice(previous);
}

} // namespace

// Memory from Empty goes back through the allocator that matches the device type; a DLPack record
// is handed to its producer's deleter when the container dies.
NDArray::Container::~Container()
{
  if (owned) {
    if (tensor.device.device_type == kDLTARVENN)
      cudaFree(owned);
    else
      std::free(owned);
  }
  if (managed && managed->deleter)
    managed->deleter(managed);
}

// Multiplies the dimensions with overflow checks, then by bits per element (lanes 0 counts as 1),
// and rounds up to whole bytes: shape {3, 5} of 4-bit elements is 15 elements, 60 bits, 8 bytes.
// No dimensions give one element; a zero dimension gives 0 bytes.
size_t tensor_bytes(const int64_t *shape, int32_t ndim, DLDataType dtype)
{
  if (ndim < 0 || ndim > kMaxDims)
    throw Error("bad number of dimensions " + std::to_string(ndim));
  if (ndim > 0 && !shape)
    throw Error("tensor without a shape");
  uint64_t count = 1;
  for (int32_t i = 0; i < ndim; i++) {
    if (shape[i] < 0)
      throw Error("negative dimension " + std::to_string(shape[i]));
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(shape[i]), &count))
      throw Error("tensor size overflows");
  }
  const uint64_t bits_per_element = static_cast<uint64_t>(dtype.bits) * (dtype.lanes ? dtype.lanes : 1);
  uint64_t bits = 0;
  // The second test keeps the +7 rounding below from wrapping.
  if (__builtin_mul_overflow(count, bits_per_element, &bits) || bits > UINT64_MAX - 7)
    throw Error("tensor size overflows");
  const uint64_t bytes = (bits + 7) / 8;
  // Only reachable where size_t is narrower than 64 bits.
  if (bytes > SIZE_MAX)
    throw Error("tensor size overflows");
  return static_cast<size_t>(bytes);
}

bool in_device_allocation(const void *data, size_t nbytes)
{
  // An empty range needs no allocation and passes without asking the driver.
  if (nbytes == 0)
    return true;
  CUdeviceptr base = 0;
  size_t size = 0;
  const auto p = reinterpret_cast<CUdeviceptr>(data);
  if (cuMemGetAddressRange(&base, &size, p) != CUDA_SUCCESS)
    return false;
  // p - base is the offset into the allocation: with base 1000, size 256 and p 1200, up to 56
  // bytes fit.
  return nbytes <= size - (p - base);
}

const DLTensor *NDArray::operator->() const
{
  if (!data_)
    throw Error("undefined array");
  return &data_->tensor;
}

ShapeTuple NDArray::Shape() const
{
  if (!data_)
    throw Error("undefined array");
  return data_->shape;
}

runtime::DataType NDArray::DataType() const
{
  if (!data_)
    throw Error("undefined array");
  return runtime::DataType(data_->tensor.dtype);
}

size_t NDArray::NumBytes() const
{
  // Unlike the accessors above, an undefined array reads as 0 bytes instead of throwing.
  return data_ ? data_->nbytes : 0;
}

void NDArray::CopyToBytes(void *data, size_t nbytes) const
{
  if (!data_)
    throw Error("CopyToBytes on an undefined array");
  if (nbytes > data_->nbytes)
    throw Error("CopyToBytes of " + std::to_string(nbytes) + " bytes from an array of " +
                std::to_string(data_->nbytes));
  // Returns before the destination check, so a NULL destination is accepted for a zero-byte copy.
  if (nbytes == 0)
    return;
  if (!data)
    throw Error("CopyToBytes to NULL");
  const DLTensor &t = data_->tensor;
  // Copies the first nbytes from where the tensor's data starts, honouring byte_offset.
  const char *src = static_cast<const char *>(t.data) + t.byte_offset;
  if (t.device.device_type == kDLTARVENN) {
    if (cudaMemcpy(data, src, nbytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
      const cudaError_t e = cudaGetLastError();
      throw Error(std::string("CopyToBytes: device copy failed: ") + cudaGetErrorString(e));
    }
  } else {
    std::memcpy(data, src, nbytes);
  }
}

NDArray NDArray::Empty(const ShapeTuple &shape, DLDataType dtype, Device dev, const char *mem_scope)
{
  if (mem_scope)
    throw Error(std::string("memory scope ") + mem_scope + " is not supported");
  if (shape.size() > static_cast<size_t>(kMaxDims))
    throw Error("too many dimensions");
  auto c = std::make_shared<Container>();
  c->shape = shape;
  c->nbytes = tensor_bytes(c->shape.data(), static_cast<int32_t>(c->shape.size()), dtype);
  // A zero-byte tensor still gets a one-byte block, so a successful Empty does not leave
  // tensor.data null.
  const size_t alloc = c->nbytes ? c->nbytes : 1;
  if (dev.device_type == kDLTARVENN) {
    on_device(dev.device_id, [&] {
      if (cudaMalloc(&c->owned, alloc) != cudaSuccess || cudaMemset(c->owned, 0, alloc) != cudaSuccess) {
        const cudaError_t e = cudaGetLastError();
        throw Error(std::string("device allocation of ") + std::to_string(alloc) +
                    " bytes failed: " + cudaGetErrorString(e));
      }
    });
  } else if (dev.device_type == kDLCPU) {
    if (dev.device_id != 0)
      throw Error("no CPU device " + std::to_string(dev.device_id));
    // Keeps the round-up below from wrapping; alloc 300, for example, becomes 512.
    if (alloc > SIZE_MAX - kHostAlign)
      throw Error("tensor size overflows");
    c->owned = std::aligned_alloc(kHostAlign, (alloc + kHostAlign - 1) / kHostAlign * kHostAlign);
    if (!c->owned)
      throw Error("host allocation of " + std::to_string(alloc) + " bytes failed");
    std::memset(c->owned, 0, alloc);
  } else {
    throw Error("unsupported device type " + std::to_string(dev.device_type));
  }
  c->tensor.data = c->owned;
  c->tensor.device = dev;
  c->tensor.ndim = static_cast<int32_t>(c->shape.size());
  c->tensor.dtype = dtype;
  c->tensor.shape = c->shape.data();
  c->tensor.strides = nullptr;
  c->tensor.byte_offset = 0;
  return NDArray(std::move(c));
}

NDArray NDArray::FromDLPack(DLManagedTensor *tensor)
{
  if (!tensor)
    throw Error("FromDLPack of NULL");
  const DLTensor &t = tensor->dl_tensor;
  auto c = std::make_shared<Container>();
  // Runs before the shape is copied: it rejects a bad ndim or a missing shape that assign would
  // otherwise read.
  c->nbytes = tensor_bytes(t.shape, t.ndim, t.dtype);
  c->shape.assign(t.shape, t.shape + t.ndim);
  if (t.strides) {
    // Only compact tensors: the models read them as dense row-major data.
    int64_t expected = 1;
    // Walks from the last dimension, where a compact stride is the product of the later
    // dimensions: shape {2, 3, 4} needs strides {12, 4, 1}; a dimension of size 1 may have any
    // stride.
    for (int32_t i = t.ndim - 1; i >= 0; i--) {
      if (c->shape[i] != 1 && t.strides[i] != expected)
        throw Error("FromDLPack of a non-compact tensor");
      expected *= c->shape[i];
    }
  }
  // The producer's data, dtype, device and byte_offset are borrowed as they are; shape now points
  // at the container's own copy and strides are dropped as compact.
  c->tensor = t;
  c->tensor.shape = c->shape.data();
  c->tensor.strides = nullptr;
  // Taken last: from here the container owes the producer its deleter call.
  c->managed = tensor->deleter ? tensor : nullptr;
  return NDArray(std::move(c));
}

} // namespace runtime
} // namespace tvm
