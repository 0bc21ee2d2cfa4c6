/* CUDA runtime and driver subset on the CPU: device memory is aligned host
 * memory, tracked in a registry so that copies into device memory are
 * bounds-checked and tests can see leaks. */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "cuda.h"
#include "cuda_runtime.h"

namespace {

constexpr size_t kAlign = 256;
constexpr int kMaxDevices = 64;

struct Block {
  size_t size;
  int device;
};

struct Registry {
  std::mutex lock;
  std::map<uintptr_t, Block> device;  // start address -> block
  std::set<void *> host;              // cudaHostAlloc blocks
  std::set<cudaStream_t> streams;
  size_t device_bytes = 0;
};

Registry &registry()
{
  static Registry *r = new Registry;  // never destroyed: frees may run during exit
  return *r;
}

int device_count()
{
  static const int count = [] {
    const char *env = std::getenv("QV_CUDA_DEVICE_COUNT");
    if (!env || !*env)
      return 1;
    char *end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end != '\0' || v < 0 || v > kMaxDevices)
      return 1;
    return static_cast<int>(v);
  }();
  return count;
}

/* Calls of cudaMalloc until the injected failure; 0: none armed. */
std::atomic<unsigned> g_fail_countdown{0};

bool injected_failure()
{
  unsigned n = g_fail_countdown.load();
  while (n != 0 && !g_fail_countdown.compare_exchange_weak(n, n - 1)) {
  }
  return n == 1;
}

thread_local int t_device = 0;
thread_local cudaError_t t_last_error = cudaSuccess;
thread_local std::vector<CUcontext> t_ctx_stack;

cudaError_t fail(cudaError_t e)
{
  t_last_error = e;
  return e;
}

/* True when [p, p + n) lies inside one live device block. */
bool in_device_block(Registry &r, const void *p, size_t n)
{
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.device.upper_bound(a);
  if (it == r.device.begin())
    return false;
  --it;
  const uintptr_t off = a - it->first;
  return off <= it->second.size && n <= it->second.size - off;
}

bool device_range_ok(const void *p, size_t n)
{
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return in_device_block(r, p, n);
}

bool stream_ok(cudaStream_t s)
{
  if (s == nullptr)
    return true;
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.streams.count(s) != 0;
}

/* One primary context per device; the handle encodes the device. */
CUcontext context_of(int device)
{
  return reinterpret_cast<CUcontext>(static_cast<uintptr_t>(device + 1));
}

} // namespace

extern "C" {

cudaError_t cudaGetDeviceCount(int *count)
{
  if (!count)
    return fail(cudaErrorInvalidValue);
  *count = device_count();
  return device_count() > 0 ? cudaSuccess : fail(cudaErrorNoDevice);
}

cudaError_t cudaSetDevice(int device)
{
  if (device < 0 || device >= device_count())
    return fail(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device)
{
  if (!device)
    return fail(cudaErrorInvalidValue);
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void **devPtr, size_t size)
{
  if (!devPtr)
    return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (device_count() == 0)
    return fail(cudaErrorNoDevice);
  if (injected_failure())
    return fail(cudaErrorMemoryAllocation);
  if (size == 0)
    return cudaSuccess;
  if (size > SIZE_MAX - kAlign)
    return fail(cudaErrorMemoryAllocation);
  void *p = std::aligned_alloc(kAlign, (size + kAlign - 1) / kAlign * kAlign);
  if (!p)
    return fail(cudaErrorMemoryAllocation);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.device[reinterpret_cast<uintptr_t>(p)] = Block{size, t_device};
  r.device_bytes += size;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void *devPtr)
{
  if (!devPtr)
    return cudaSuccess;
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.device.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.device.end())
      return fail(cudaErrorInvalidValue);
    r.device_bytes -= it->second.size;
    r.device.erase(it);
  }
  std::free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags)
{
  if (!pHost || flags > (cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined))
    return fail(cudaErrorInvalidValue);
  *pHost = nullptr;
  if (size > SIZE_MAX - kAlign)
    return fail(cudaErrorMemoryAllocation);
  void *p = std::aligned_alloc(kAlign, (std::max<size_t>(size, 1) + kAlign - 1) / kAlign * kAlign);
  if (!p)
    return fail(cudaErrorMemoryAllocation);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.host.insert(p);
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void *ptr)
{
  if (!ptr)
    return cudaSuccess;
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.host.erase(ptr) == 0)
      return fail(cudaErrorInvalidValue);
  }
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind)
{
  return cudaMemcpy2D(dst, count, src, count, count, 1, kind);
}

cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind)
{
  if (width == 0 || height == 0)
    return cudaSuccess;
  if (!dst || !src)
    return fail(cudaErrorInvalidValue);
  bool src_dev, dst_dev;
  switch (kind) {
  case cudaMemcpyHostToHost: src_dev = false; dst_dev = false; break;
  case cudaMemcpyHostToDevice: src_dev = false; dst_dev = true; break;
  case cudaMemcpyDeviceToHost: src_dev = true; dst_dev = false; break;
  case cudaMemcpyDeviceToDevice: src_dev = true; dst_dev = true; break;
  default: return fail(cudaErrorInvalidMemcpyDirection);
  }
  if (width > dpitch || width > spitch)
    return fail(cudaErrorInvalidPitchValue);
  /* Bytes from the first to the last byte touched on each side. */
  auto span = [&](size_t pitch, size_t *bytes) {
    if (height - 1 > (SIZE_MAX - width) / pitch)
      return false;
    *bytes = (height - 1) * pitch + width;
    return true;
  };
  size_t src_span = 0, dst_span = 0;
  if (!span(spitch, &src_span) || !span(dpitch, &dst_span))
    return fail(cudaErrorInvalidValue);
  /* A real device faults (or corrupts a neighbour) on a copy past its
   * block; here it is refused, so overruns show up as errors. */
  if ((src_dev && !device_range_ok(src, src_span)) || (dst_dev && !device_range_ok(dst, dst_span)))
    return fail(cudaErrorInvalidValue);
  for (size_t r = 0; r < height; ++r)
    std::memmove(static_cast<char *>(dst) + r * dpitch, static_cast<const char *>(src) + r * spitch, width);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream)
{
  if (!stream_ok(stream))
    return fail(cudaErrorInvalidResourceHandle);
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void *devPtr, int value, size_t count)
{
  if (count == 0)
    return cudaSuccess;
  if (!devPtr || !device_range_ok(devPtr, count))
    return fail(cudaErrorInvalidValue);
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned int flags)
{
  if (!pStream || flags > cudaStreamNonBlocking)
    return fail(cudaErrorInvalidValue);
  /* A stream is only a handle: work completes when it is issued. */
  cudaStream_t s = reinterpret_cast<cudaStream_t>(new char);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.streams.insert(s);
  *pStream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t *pStream)
{
  return cudaStreamCreateWithFlags(pStream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
  if (!stream)
    return fail(cudaErrorInvalidResourceHandle);
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.streams.erase(stream) == 0)
      return fail(cudaErrorInvalidResourceHandle);
  }
  delete reinterpret_cast<char *>(stream);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
  return stream_ok(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaDeviceSynchronize(void)
{
  return cudaSuccess;
}

cudaError_t cudaGetLastError(void)
{
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

const char *cudaGetErrorString(cudaError_t error)
{
  switch (error) {
  case cudaSuccess: return "no error";
  case cudaErrorInvalidValue: return "invalid argument";
  case cudaErrorMemoryAllocation: return "out of memory";
  case cudaErrorInitializationError: return "initialization error";
  case cudaErrorInvalidPitchValue: return "invalid pitch argument";
  case cudaErrorInvalidDevicePointer: return "invalid device pointer";
  case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
  case cudaErrorNoDevice: return "no CUDA-capable device is detected";
  case cudaErrorInvalidDevice: return "invalid device ordinal";
  case cudaErrorInvalidResourceHandle: return "invalid resource handle";
  case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

size_t qvcuda_live_device_allocations(void)
{
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.device.size();
}

void qvcuda_fail_device_allocation(unsigned n)
{
  g_fail_countdown.store(n);
}

size_t qvcuda_live_device_bytes(void)
{
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.device_bytes;
}

/* Driver API: a context is the primary context of one device; pushing one
 * makes its device current for the thread, popping restores the one below. */

CUresult cuCtxGetCurrent(CUcontext *pctx)
{
  if (!pctx)
    return CUDA_ERROR_INVALID_VALUE;
  *pctx = t_ctx_stack.empty() ? context_of(t_device) : t_ctx_stack.back();
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx)
{
  const uintptr_t v = reinterpret_cast<uintptr_t>(ctx);
  if (v == 0 || v > static_cast<uintptr_t>(device_count()))
    return CUDA_ERROR_INVALID_CONTEXT;
  t_ctx_stack.push_back(ctx);
  t_device = static_cast<int>(v - 1);
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext *pctx)
{
  if (t_ctx_stack.empty())
    return CUDA_ERROR_INVALID_CONTEXT;
  if (pctx)
    *pctx = t_ctx_stack.back();
  t_ctx_stack.pop_back();
  if (!t_ctx_stack.empty())
    t_device = static_cast<int>(reinterpret_cast<uintptr_t>(t_ctx_stack.back()) - 1);
  return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize(void)
{
  return CUDA_SUCCESS;
}

CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount)
{
  return cudaMemcpy(reinterpret_cast<void *>(dstDevice), reinterpret_cast<const void *>(srcDevice), ByteCount,
                    cudaMemcpyDeviceToDevice) == cudaSuccess
             ? CUDA_SUCCESS
             : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemGetAddressRange_v2(CUdeviceptr *pbase, size_t *psize, CUdeviceptr dptr)
{
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.device.upper_bound(dptr);
  if (it == r.device.begin())
    return CUDA_ERROR_INVALID_VALUE;
  --it;
  // An address one past the end belongs to no allocation.
  if (dptr - it->first >= it->second.size)
    return CUDA_ERROR_INVALID_VALUE;
  if (pbase)
    *pbase = it->first;
  if (psize)
    *psize = it->second.size;
  return CUDA_SUCCESS;
}

} // extern "C"
