/*
 * Tests a CUDA runtime and driver interface whose device count comes from QV_CUDA_DEVICE_COUNT and
 * whose device memory the host can read and write directly, as the memcmp calls on device pointers
 * show. Allocations are tracked in a registry that the tests read through
 * qvcuda_live_device_allocations and use to check that copies and fills stay inside a block. The
 * tests share one process, so each frees what it allocates, counts relative to what was live
 * before it, puts device 0 back after changing it, and reads cudaGetLastError at its end so the
 * next test starts with no pending error.
 */
#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// atoi yields 0 for text that is no number; without the variable one device is expected.
int expected_devices()
{
  const char *env = std::getenv("QV_CUDA_DEVICE_COUNT");
  return env ? std::atoi(env) : 1;
}

TEST(DeviceSelection, CountFollowsTheEnvironment)
{
  int n = -1;
  ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, expected_devices());
  // A null output is refused and leaves that error as the last one; the first read returns it and
  // resets it to success.
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the last error clears it";
}

TEST(DeviceSelection, MissingDeviceFailsAndKeepsTheCurrentOne)
{
  const int n = expected_devices();
  // n - 1 is the highest valid ordinal; n and -1 lie outside, and their refusals must leave n - 1
  // current.
  ASSERT_EQ(cudaSetDevice(n - 1), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(n), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device ordinal");
  int cur = -1;
  ASSERT_EQ(cudaGetDevice(&cur), cudaSuccess);
  EXPECT_EQ(cur, n - 1);
  cudaSetDevice(0);
}

TEST(DeviceSelection, CurrentDeviceIsPerThread)
{
  if (expected_devices() < 2)
    GTEST_SKIP() << "needs QV_CUDA_DEVICE_COUNT >= 2";
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int other = -1;
  // A new thread starts on device 0, not on the 1 just chosen here.
  std::thread([&] { cudaGetDevice(&other); }).join();
  EXPECT_EQ(other, 0);
  int cur = -1;
  cudaGetDevice(&cur);
  EXPECT_EQ(cur, 1);
  cudaSetDevice(0);
}

TEST(Memory, CopiesOfEveryKindAndTheRegistry)
{
  // Earlier tests may still hold blocks, so the count is checked as a difference.
  const size_t live = qvcuda_live_device_allocations();
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
  // Device blocks start on 256-byte boundaries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(qvcuda_live_device_allocations(), live + 2);

  std::vector<unsigned char> host(1000), back(1000, 0), h2(1000, 0);
  for (size_t i = 0; i < host.size(); ++i)
    host[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(cudaMemcpy(a, host.data(), 1000, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  // The copy is queued on a non-blocking stream, so b is read only after the stream is
  // synchronised.
  ASSERT_EQ(cudaMemcpyAsync(b, a, 1000, cudaMemcpyDeviceToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), b, 1000, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, host);
  // A null stream is accepted, here for a copy between two host buffers.
  ASSERT_EQ(cudaMemcpyAsync(h2.data(), back.data(), 1000, cudaMemcpyHostToHost, nullptr), cudaSuccess);
  EXPECT_EQ(h2, host);

  // Fills bytes 10 through 29; bytes 9 and 30 must keep their earlier values, which bounds the
  // fill on both sides.
  ASSERT_EQ(cudaMemset(static_cast<char *>(a) + 10, 0xAB, 20), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), a, 1000, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[9], host[9]);
  EXPECT_EQ(back[10], 0xAB);
  EXPECT_EQ(back[29], 0xAB);
  EXPECT_EQ(back[30], host[30]);

  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // A destroyed handle is refused both for a second destroy and as the stream of a copy.
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpyAsync(b, a, 10, cudaMemcpyDeviceToDevice, s), cudaErrorInvalidResourceHandle);

  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  // Freeing a block twice is refused, freeing null succeeds, and the registry count returns to its
  // starting value.
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "double free is refused";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
  cudaGetLastError();
}

TEST(Memory, CopiesOutsideADeviceBlockAreRefused)
{
  void *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  unsigned char host[128] = {};
  struct Case {
    void *dst;
    const void *src;
    size_t n;
    cudaMemcpyKind kind;
  } cases[] = {
      {d, host, 65, cudaMemcpyHostToDevice},
      {static_cast<char *>(d) + 60, host, 5, cudaMemcpyHostToDevice},
      {host, d, 65, cudaMemcpyDeviceToHost},
      {d, host, 10, cudaMemcpyDeviceToDevice},  // host memory as a device source
      {host, host + 64, 10, cudaMemcpyDeviceToHost},
  };
  // In order: 65 bytes into a 64-byte block, 5 bytes from offset 60 ending at 65, 65 bytes read
  // out of it, host memory given as a device source, and two host buffers under a device-to-host
  // kind; each is refused and sets the last error.
  for (const Case &c : cases) {
    EXPECT_NE(cudaMemcpy(c.dst, c.src, c.n, c.kind), cudaSuccess);
    EXPECT_NE(cudaGetLastError(), cudaSuccess);
  }
  // 64 bytes from offset 1 end one byte past the block, while 4 bytes from offset 60 end exactly
  // at 64 and are allowed.
  EXPECT_EQ(cudaMemset(static_cast<char *>(d) + 1, 0, 64), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(static_cast<char *>(d) + 60, host, 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaFree(d);
  cudaGetLastError();
}

TEST(Memory, PitchedCopiesStayInsideTheirRows)
{
  void *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 3 * 8), cudaSuccess);  // three rows of pitch 8
  ASSERT_EQ(cudaMemset(d, 0, 24), cudaSuccess);
  const unsigned char host[3 * 5] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Three 5-byte rows go into rows 8 bytes apart; the 3 bytes after each row keep the zeros
  // written before.
  ASSERT_EQ(cudaMemcpy2D(d, 8, host, 5, 5, 3, cudaMemcpyHostToDevice), cudaSuccess);
  unsigned char back[24];
  ASSERT_EQ(cudaMemcpy(back, d, 24, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 8; ++c)
      EXPECT_EQ(back[r * 8 + c], c < 5 ? host[r * 5 + c] : 0) << r << "," << c;
  unsigned char rows[3 * 5] = {};
  // The reverse copy packs the rows back to a pitch of 5, matching the source exactly.
  ASSERT_EQ(cudaMemcpy2D(rows, 5, d, 8, 5, 3, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(0, memcmp(rows, host, sizeof rows));
  // The last row would end past the block; a row wider than its pitch.
  EXPECT_EQ(cudaMemcpy2D(d, 10, host, 5, 5, 3, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // Pitch 10 makes the third row span bytes 20 to 24 of a 24-byte block, which gives invalid
  // value; pitch 4 below a width of 5 gives its own pitch error.
  EXPECT_EQ(cudaMemcpy2D(d, 4, host, 5, 5, 3, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
  cudaFree(d);
  cudaGetLastError();
}

TEST(Memory, HostAllocationsAndHugeRequests)
{
  void *h = nullptr;
  ASSERT_EQ(cudaHostAlloc(&h, 100, cudaHostAllocPortable | cudaHostAllocMapped), cudaSuccess);
  // Host allocations are plain host memory that can be written directly; a second free of it is
  // refused.
  std::memset(h, 1, 100);
  EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(h), cudaErrorInvalidValue);
  void *d = reinterpret_cast<void *>(1);
  // A SIZE_MAX request fails and nulls d, which started at 1; a zero-byte request succeeds but
  // also yields null.
  EXPECT_EQ(cudaMalloc(&d, SIZE_MAX), cudaErrorMemoryAllocation);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(cudaMalloc(&d, 0), cudaSuccess);
  EXPECT_EQ(d, nullptr);
  cudaGetLastError();
}

TEST(Memory, InjectedAllocationFailure)
{
  const size_t live = qvcuda_live_device_allocations();
  // With 2, the second allocation after the call fails while the first and third succeed; calling
  // with 1 and then 0 must leave the next allocation succeeding.
  qvcuda_fail_device_allocation(2);
  void *a = nullptr, *b = reinterpret_cast<void *>(1), *c = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 64), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 64), cudaSuccess);
  qvcuda_fail_device_allocation(1);
  qvcuda_fail_device_allocation(0);
  void *d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  cudaFree(a);
  cudaFree(c);
  cudaFree(d);
  // b is not freed because the failure left it null, so three frees bring the count back.
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

TEST(Driver, ContextStackSelectsTheDevice)
{
  if (expected_devices() < 2)
    GTEST_SKIP() << "needs QV_CUDA_DEVICE_COUNT >= 2";
  CUcontext ctx0 = nullptr, ctx1 = nullptr, popped = nullptr;
  // Choosing a device through the runtime makes that device's context current, so each device's
  // context is read this way.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cuCtxGetCurrent(&ctx1), CUDA_SUCCESS);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cuCtxGetCurrent(&ctx0), CUDA_SUCCESS);
  EXPECT_NE(ctx0, ctx1);
  // Pushing device 1's context switches the runtime's current device to 1.
  ASSERT_EQ(cuCtxPushCurrent_v2(ctx1), CUDA_SUCCESS);
  int dev = -1;
  cudaGetDevice(&dev);
  EXPECT_EQ(dev, 1);
  ASSERT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, ctx1);
  // Only the pushed context was on the stack, so a second pop fails; pushing null is refused too.
  EXPECT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxPushCurrent_v2(nullptr), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  cudaSetDevice(0);
}

TEST(Driver, DeviceToDeviceCopy)
{
  void *a = nullptr, *b = nullptr;
  cudaMalloc(&a, 16);
  cudaMalloc(&b, 16);
  cudaMemset(a, 7, 16);
  // Runtime pointers are used as driver device pointers as they are; 17 bytes overruns both
  // 16-byte blocks.
  ASSERT_EQ(cuMemcpyDtoD_v2(reinterpret_cast<CUdeviceptr>(b), reinterpret_cast<CUdeviceptr>(a), 16), CUDA_SUCCESS);
  unsigned char out[16];
  cudaMemcpy(out, b, 16, cudaMemcpyDeviceToHost);
  EXPECT_EQ(out[15], 7);
  EXPECT_EQ(cuMemcpyDtoD_v2(reinterpret_cast<CUdeviceptr>(b), reinterpret_cast<CUdeviceptr>(a), 17),
            CUDA_ERROR_INVALID_VALUE);
  cudaFree(a);
  cudaFree(b);
  cudaGetLastError();
}

TEST(Driver, AddressRangeOfAnAllocation)
{
  void *a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
  const auto base = reinterpret_cast<CUdeviceptr>(a);
  CUdeviceptr found = 0;
  size_t size = 0;
  // The first, a middle and the last byte all resolve to the block's base and its 100-byte size.
  for (CUdeviceptr p : {base, base + 50, base + 99}) {
    ASSERT_EQ(cuMemGetAddressRange(&found, &size, p), CUDA_SUCCESS);
    EXPECT_EQ(found, base);
    EXPECT_EQ(size, 100u);
  }
  // One byte past the end, a host stack address and a freed block are all refused, the last two
  // even with null outputs.
  EXPECT_EQ(cuMemGetAddressRange(&found, &size, base + 100), CUDA_ERROR_INVALID_VALUE);
  int host = 0;
  EXPECT_EQ(cuMemGetAddressRange(nullptr, nullptr, reinterpret_cast<CUdeviceptr>(&host)), CUDA_ERROR_INVALID_VALUE);
  cudaFree(a);
  EXPECT_EQ(cuMemGetAddressRange(nullptr, nullptr, base), CUDA_ERROR_INVALID_VALUE);
}

} // namespace

namespace {

TEST(Memory, MappedHostMemoryIsAddressedByTheDevice)
{
  void *h = nullptr, *d = nullptr, *plain = nullptr;
  ASSERT_EQ(cudaHostAlloc(&h, 4096, cudaHostAllocMapped), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&plain, 4096, cudaHostAllocDefault), cudaSuccess);
  // For mapped host memory the device pointer equals the host pointer, offsets included.
  ASSERT_EQ(cudaHostGetDevicePointer(&d, h, 0), cudaSuccess);
  EXPECT_EQ(cudaHostGetDevicePointer(&d, static_cast<char *>(h) + 100, 0), cudaSuccess);
  EXPECT_EQ(d, static_cast<char *>(h) + 100);
  void *none = reinterpret_cast<void *>(1);
  // Host memory allocated without the mapped flag has no device pointer, and the output is set to
  // null; flags other than 0 are refused.
  EXPECT_EQ(cudaHostGetDevicePointer(&none, plain, 0), cudaErrorInvalidValue) << "not mapped";
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(cudaHostGetDevicePointer(&none, h, 1), cudaErrorInvalidValue);
  /* Device copies and fills reach it, and stop at its end. */
  void *dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev, 7, 4096), cudaSuccess);
  // Mapped host memory is accepted as the destination of a device-to-device copy, up to its 4096
  // bytes but not one byte further; unmapped host memory is refused.
  ASSERT_EQ(cudaMemcpy(h, dev, 4096, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(static_cast<unsigned char *>(h)[4095], 7);
  EXPECT_EQ(cudaMemset(h, 1, 4097), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(plain, dev, 16, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
  cudaFree(dev);
  cudaFreeHost(h);
  cudaFreeHost(plain);
  cudaGetLastError();
}

/* Large copies and fills are split over threads: every byte must still
 * land where it belongs, overlapping copies included. */
TEST(Memory, LargeCopiesAndFillsGiveEveryByte)
{
  // An odd size, so splitting over threads leaves an uneven remainder; the pattern also shifts
  // every 4 KiB, so a chunk copied to the wrong offset shows.
  const size_t n = (8u << 20) + 12345;
  std::vector<unsigned char> host(n);
  for (size_t i = 0; i < n; ++i)
    host[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  void *d = nullptr;
  // The 4096 spare bytes make room for the shifted copy below.
  ASSERT_EQ(cudaMalloc(&d, n + 4096), cudaSuccess);
  auto *dev = static_cast<unsigned char *>(d);
  ASSERT_EQ(cudaMemcpy(dev, host.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(std::memcmp(dev, host.data(), n), 0);
  /* Overlapping, forwards by 4096 bytes. */
  ASSERT_EQ(cudaMemcpy(dev + 4096, dev, n, cudaMemcpyDeviceToDevice), cudaSuccess);
  // With the destination after an overlapping source, a plain front-to-back copy would overwrite
  // source bytes before reading them; the result must equal the original data.
  EXPECT_EQ(std::memcmp(dev + 4096, host.data(), n), 0);
  /* Pitched: 3000 rows of 2000 bytes out of rows 2048 apart. */
  std::vector<unsigned char> rows(3000 * 2000);
  // The last row starts at 2999 * 2048 = 6141952 and ends well inside the 8400953 bytes written;
  // every 111th row is checked.
  ASSERT_EQ(cudaMemcpy2D(rows.data(), 2000, dev, 2048, 2000, 3000, cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t r = 0; r < 3000; r += 111)
    EXPECT_EQ(std::memcmp(rows.data() + r * 2000, dev + r * 2048, 2000), 0) << r;
  ASSERT_EQ(cudaMemset(dev, 0x5a, n), cudaSuccess);
  EXPECT_EQ(dev[0], 0x5a);
  EXPECT_EQ(dev[n - 1], 0x5a);
  EXPECT_EQ(std::count(dev, dev + n, 0x5a), static_cast<ptrdiff_t>(n));
  /* Zeroing a large range (pages may be handed back): zeros inside, the
   * bytes around it kept. */
  ASSERT_EQ(cudaMemset(dev + 17, 0, n - 100), cudaSuccess);
  // 17 + (n - 100) = n - 83, so bytes 16 and n - 83 are the nearest ones outside the zeroed range.
  EXPECT_EQ(dev[16], 0x5a);
  EXPECT_EQ(dev[n - 83], 0x5a);
  EXPECT_EQ(std::count(dev + 17, dev + n - 83, 0), static_cast<ptrdiff_t>(n - 100));
  cudaFree(d);
}

/* Frame-sized blocks are pages of their own: freed ones go back to the
 * system, but for the last few (at most 16 MiB) kept for reuse, whichever
 * thread made them. Taken from malloc they would stay in the arena of the
 * thread that made them, and a long run whose queues deepen under load
 * would only ever raise those arenas. */
TEST(Memory, FreedFrameBlocksGoBackToTheSystem)
{
  struct Case {
    const char *what;
    size_t bytes;
    bool host;
  };
  const Case cases[] = {
      {"the smallest block of its own", 128u << 10, false},
      {"a 640x360 4:2:0 frame", 640 * 360 * 3 / 2, false},
      {"a 1080p 4:2:0 frame", 1920 * 1080 * 3 / 2, false},
      {"a 640x360 mapped host frame", 640 * 360 * 3 / 2, true},
  };
  // Each case frees 24 MiB in whole blocks: 192 of the 128 KiB blocks, or 8 blocks of a 1080p
  // frame of 3110400 bytes.
  constexpr size_t kFreed = 24u << 20, kKeptAtMost = 16u << 20;
  /* As in a long run: once a large block has been freed, malloc serves the
   * sizes below it from the threads' arenas instead of mapping them
   * (volatile: the pair must not be optimised away). */
  void *volatile large = std::malloc(8u << 20);
  std::free(large);
  // Used to round each block's address down to its page for mincore.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const Case &c : cases) {
    const size_t n = kFreed / c.bytes;
    std::vector<void *> blocks(n, nullptr), after(n, nullptr);
    bool made = true;
    /* Made on one thread, freed on another, each with a small allocation
     * of the maker's after it, as a decoder's pictures are. */
    std::thread([&] {
      // Once an allocation fails, made stays false and later ones are skipped, leaving their slots
      // null.
      for (size_t i = 0; i < n; ++i) {
        made = made && (c.host ? cudaHostAlloc(&blocks[i], c.bytes, cudaHostAllocMapped)
                               : cudaMalloc(&blocks[i], c.bytes)) == cudaSuccess;
        after[i] = std::malloc(64);
      }
    }).join();
    ASSERT_TRUE(made) << c.what;
    for (void *p : blocks) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << c.what;
      // Writing every byte makes the pages resident, so a block still mapped after its free shows
      // up in mincore.
      std::memset(p, 0xab, c.bytes);
      EXPECT_EQ(c.host ? cudaFreeHost(p) : cudaFree(p), cudaSuccess) << c.what;
    }
    size_t still_mapped = 0;
    for (void *p : blocks) {
      unsigned char resident = 0;
      // mincore succeeding on a freed block's first page means the block is still mapped and
      // counts in full; ENOMEM means it was unmapped.
      if (mincore(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) / page * page), 1, &resident) == 0)
        still_mapped += c.bytes;
      else
        EXPECT_EQ(errno, ENOMEM) << c.what;
    }
    // At most 16 MiB of the 24 MiB may stay mapped for reuse.
    EXPECT_LE(still_mapped, kKeptAtMost) << c.what << ": " << n << " blocks freed";
    // The maker's small allocations are freed only after the check, so they kept its arena in use
    // the whole time.
    for (void *p : after)
      std::free(p);
  }
}

} // namespace
