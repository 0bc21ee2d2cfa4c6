/* CUDA runtime and driver subset on the CPU: device memory is aligned host
 * memory, tracked in a registry so that copies into device memory are
 * bounds-checked and tests can see leaks. */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cuda.h"
#include "cuda_runtime.h"
#include "qv_kernel.h"

namespace {

constexpr size_t kAlign = 256;
constexpr int kMaxDevices = 64;

struct Block {
  size_t size;
  int device;
};

/* Blocks of at least this size (malloc's own first mapping threshold) are
 * mapped from the system, and freed ones go back to it (but for the few kept
 * below). From malloc, frames of one thread freed by another stay in that
 * thread's arena as holes the next small allocations split, and a starved
 * pipeline's deeper queues then raise every arena for good. */
constexpr size_t kMappedBytes = 128u << 10;
/* cudaMemset to 0 of at least this many bytes of a mapped block hands its
 * pages back instead of writing them (they read as zero), so zero-filling a
 * new pool of frames costs nothing (a 720p 4:2:0 frame is 1.4 MB). */
constexpr size_t kZeroByDropBytes = 1u << 20;
constexpr size_t kHugePage = 2u << 20;
/* Freed mapped blocks kept for the next block of the same length, so code
 * that takes and frees a block a frame makes no system call and no page
 * fault a frame; few and small enough that what a burst frees does not
 * stay. */
constexpr size_t kKeptBlocks = 4;
constexpr size_t kKeptBytes = 16u << 20;

struct KeptBlock {
  uintptr_t start;
  size_t length; /* whole pages */
  bool huge;
};

struct Registry {
  std::mutex lock;
  std::map<uintptr_t, Block> device;  // start address -> block
  std::map<uintptr_t, size_t> host;   // cudaHostAlloc blocks: start -> size
  std::set<uintptr_t> mapped;         // those the device may address
  std::set<cudaStream_t> streams;
  std::map<uintptr_t, size_t> system_mapped; // blocks from mmap: start -> length
  std::deque<KeptBlock> kept;                // freed mapped blocks, oldest first
  size_t kept_bytes = 0;
  size_t device_bytes = 0;
};

/* Copies and fills of at least this many bytes run on several threads, one
 * for every kCopyItemBytes, in items of that size; smaller ones on the
 * calling thread. */
constexpr size_t kParallelCopyBytes = 512u << 10;
constexpr size_t kCopyItemBytes = 256u << 10;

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

Registry &registry();

size_t whole_pages(size_t size)
{
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

/* Memory for a block of size bytes, 256-byte aligned; NULL on failure. */
void *block_alloc(size_t size)
{
  if (size < kMappedBytes)
    return std::aligned_alloc(kAlign, (std::max<size_t>(size, 1) + kAlign - 1) / kAlign * kAlign);
  /* A block that can hold a huge page is placed on a huge-page boundary and
   * offered huge pages: a frame pool's first touch then takes one fault per
   * 2 MiB instead of one per page. */
  const bool huge = size >= kHugePage;
  const size_t length = whole_pages(size);
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.kept.rbegin(); it != r.kept.rend(); ++it) {
      if (it->length != length || it->huge != huge)
        continue;
      const uintptr_t start = it->start;
      r.kept_bytes -= length;
      r.kept.erase(std::next(it).base());
      r.system_mapped[start] = size;
      return reinterpret_cast<void *>(start);
    }
  }
  const size_t span = huge ? length + kHugePage : length;
  void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = huge ? (start + kHugePage - 1) / kHugePage * kHugePage : start;
  const uintptr_t end = aligned + length;
  if (aligned > start)
    munmap(raw, aligned - start);
  if (start + span > end)
    munmap(reinterpret_cast<void *>(end), start + span - end);
  void *p = reinterpret_cast<void *>(aligned);
  if (huge)
    madvise(p, length, MADV_HUGEPAGE); /* a hint: without it, plain pages */
  std::lock_guard<std::mutex> g(r.lock);
  r.system_mapped[aligned] = size;
  return p;
}

void block_free(void *p)
{
  Registry &r = registry();
  std::vector<KeptBlock> unmapped;
  bool was_mapped = false;
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.system_mapped.find(reinterpret_cast<uintptr_t>(p));
    if (it != r.system_mapped.end()) {
      was_mapped = true;
      const KeptBlock b{it->first, whole_pages(it->second), it->second >= kHugePage};
      r.system_mapped.erase(it);
      r.kept.push_back(b);
      r.kept_bytes += b.length;
      while (r.kept.size() > kKeptBlocks || r.kept_bytes > kKeptBytes) {
        unmapped.push_back(r.kept.front());
        r.kept_bytes -= r.kept.front().length;
        r.kept.pop_front();
      }
    }
  }
  if (!was_mapped)
    std::free(p);
  for (const KeptBlock &b : unmapped)
    munmap(reinterpret_cast<void *>(b.start), b.length);
}

/* The whole pages of [p, p + n) inside one mapped block: [*first, *last). */
bool mapped_pages(const void *p, size_t n, uintptr_t *first, uintptr_t *last)
{
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.system_mapped.upper_bound(a);
  if (it == r.system_mapped.begin())
    return false;
  --it;
  if (a - it->first >= it->second || n > it->second - (a - it->first))
    return false;
  *first = (a + page - 1) / page * page;
  *last = (a + n) / page * page;
  return *first < *last;
}

/* "123", "64K", "512M", "2G": bytes; 0 for anything else. */
size_t parse_bytes(const char *text)
{
  /* strtoull would take "-1" as the largest value and skip blanks. */
  if (*text < '0' || *text > '9')
    return 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text)
    return 0;
  unsigned shift = 0;
  switch (*end) {
  case '\0': break;
  case 'K': case 'k': shift = 10; ++end; break;
  case 'M': case 'm': shift = 20; ++end; break;
  case 'G': case 'g': shift = 30; ++end; break;
  default: return 0;
  }
  if (*end != '\0' || v > (SIZE_MAX >> shift))
    return 0;
  return static_cast<size_t>(v) << shift;
}

/* The device memory a process may hold: QV_CUDA_DEVICE_MEMORY, else half
 * of the machine's physical memory. A device has a fixed amount; without a
 * bound an absurd frame size would only end at the out-of-memory killer. */
size_t device_budget()
{
  static const size_t budget = [] {
    const char *env = std::getenv("QV_CUDA_DEVICE_MEMORY");
    if (env && *env) {
      const size_t v = parse_bytes(env);
      if (v != 0)
        return v;
      std::fprintf(stderr,
                   "QV_CUDA_DEVICE_MEMORY=\"%s\" is not a size (bytes with an optional K, M or G suffix, more "
                   "than 0); using half of the physical memory\n",
                   env);
    }
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
      return SIZE_MAX;
    return static_cast<size_t>(pages) / 2 * static_cast<size_t>(page);
  }();
  return budget;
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

/* True when [p, p + n) lies inside one live device block, or inside a
 * mapped host block (which the device addresses at the same address). */
bool in_device_block(Registry &r, const void *p, size_t n)
{
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = r.device.upper_bound(a);
  if (it != r.device.begin()) {
    --it;
    const uintptr_t off = a - it->first;
    if (off <= it->second.size && n <= it->second.size - off)
      return true;
  }
  auto h = r.host.upper_bound(a);
  if (h == r.host.begin())
    return false;
  --h;
  const uintptr_t off = a - h->first;
  return r.mapped.count(h->first) && off <= h->second && n <= h->second - off;
}

/* height rows of width bytes; several threads for large copies of
 * separate ranges. */
void copy_rows(char *dst, size_t dpitch, const char *src, size_t spitch, size_t width, size_t height,
               size_t dst_span, size_t src_span)
{
  const size_t total = width * height;
  const bool apart = dst + dst_span <= src || src + src_span <= dst;
  if (total < kParallelCopyBytes || !apart) {
    for (size_t r = 0; r < height; ++r)
      std::memmove(dst + r * dpitch, src + r * spitch, width);
    return;
  }
  struct Ctx {
    char *dst;
    const char *src;
    size_t dpitch, spitch, width, height, rows_per_item, bytes_per_item;
  } ctx = {dst, src, dpitch, spitch, width, height, 0, 0};
  size_t items;
  if (height == 1) {
    ctx.bytes_per_item = kCopyItemBytes;
    items = (width + kCopyItemBytes - 1) / kCopyItemBytes;
  } else {
    ctx.rows_per_item = std::max<size_t>(1, kCopyItemBytes / width);
    items = (height + ctx.rows_per_item - 1) / ctx.rows_per_item;
  }
  qvcuda_launch_parallel(
      items,
      [](void *p, size_t begin, size_t end) {
        const Ctx &c = *static_cast<const Ctx *>(p);
        for (size_t i = begin; i < end; ++i) {
          if (c.height == 1) {
            const size_t off = i * c.bytes_per_item;
            std::memcpy(c.dst + off, c.src + off, std::min(c.bytes_per_item, c.width - off));
            continue;
          }
          const size_t last = std::min(c.height, (i + 1) * c.rows_per_item);
          for (size_t r = i * c.rows_per_item; r < last; ++r)
            std::memcpy(c.dst + r * c.dpitch, c.src + r * c.spitch, c.width);
        }
      },
      &ctx, nullptr, total / kCopyItemBytes);
}

void fill(char *dst, int value, size_t count)
{
  uintptr_t first, last;
  if (value == 0 && count >= kZeroByDropBytes && mapped_pages(dst, count, &first, &last)) {
    /* Pages handed back read as zero from then on. */
    char *a = reinterpret_cast<char *>(first), *b = reinterpret_cast<char *>(last);
    if (madvise(a, static_cast<size_t>(b - a), MADV_DONTNEED) == 0) {
      std::memset(dst, 0, static_cast<size_t>(a - dst));
      std::memset(b, 0, static_cast<size_t>(dst + count - b));
      return;
    }
  }
  if (count < kParallelCopyBytes) {
    std::memset(dst, value, count);
    return;
  }
  struct Ctx {
    char *dst;
    int value;
    size_t count;
  } ctx = {dst, value, count};
  qvcuda_launch_parallel(
      (count + kCopyItemBytes - 1) / kCopyItemBytes,
      [](void *p, size_t begin, size_t end) {
        const Ctx &c = *static_cast<const Ctx *>(p);
        for (size_t i = begin; i < end; ++i) {
          const size_t off = i * kCopyItemBytes;
          std::memset(c.dst + off, c.value, std::min(kCopyItemBytes, c.count - off));
        }
      },
      &ctx, nullptr, count / kCopyItemBytes);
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
  Registry &r = registry();
  {
    /* Counted before the memory exists, so concurrent calls cannot pass
     * the budget together. */
    std::lock_guard<std::mutex> g(r.lock);
    if (size > device_budget() - std::min(device_budget(), r.device_bytes))
      return fail(cudaErrorMemoryAllocation);
    r.device_bytes += size;
  }
  void *p = block_alloc(size);
  std::lock_guard<std::mutex> g(r.lock);
  if (!p) {
    r.device_bytes -= size;
    return fail(cudaErrorMemoryAllocation);
  }
  r.device[reinterpret_cast<uintptr_t>(p)] = Block{size, t_device};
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
  block_free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t *free, size_t *total)
{
  if (!free || !total)
    return fail(cudaErrorInvalidValue);
  if (device_count() == 0)
    return fail(cudaErrorNoDevice);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  *total = device_budget();
  *free = *total - std::min(*total, r.device_bytes);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags)
{
  if (!pHost || flags > (cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined))
    return fail(cudaErrorInvalidValue);
  *pHost = nullptr;
  if (size > SIZE_MAX - kAlign)
    return fail(cudaErrorMemoryAllocation);
  void *p = block_alloc(size);
  if (!p)
    return fail(cudaErrorMemoryAllocation);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.host[reinterpret_cast<uintptr_t>(p)] = size;
  if (flags & cudaHostAllocMapped)
    r.mapped.insert(reinterpret_cast<uintptr_t>(p));
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void **pDevice, void *pHost, unsigned int flags)
{
  if (!pDevice || flags != 0)
    return fail(cudaErrorInvalidValue);
  *pDevice = nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  const uintptr_t a = reinterpret_cast<uintptr_t>(pHost);
  auto h = r.host.upper_bound(a);
  if (h == r.host.begin())
    return fail(cudaErrorInvalidValue);
  --h;
  if (!r.mapped.count(h->first) || a - h->first >= std::max<size_t>(h->second, 1))
    return fail(cudaErrorInvalidValue);
  /* One address space: the device sees mapped host memory where it is. */
  *pDevice = pHost;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void *ptr)
{
  if (!ptr)
    return cudaSuccess;
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.host.erase(reinterpret_cast<uintptr_t>(ptr)) == 0)
      return fail(cudaErrorInvalidValue);
    r.mapped.erase(reinterpret_cast<uintptr_t>(ptr));
  }
  block_free(ptr);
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
  copy_rows(static_cast<char *>(dst), dpitch, static_cast<const char *>(src), spitch, width, height, dst_span,
            src_span);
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
  fill(static_cast<char *>(devPtr), value, count);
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
