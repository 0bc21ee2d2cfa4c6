/* CPU stand-in for the subset of the CUDA runtime API the elements call.
 *
 * Device memory is host memory (256-byte aligned), every call completes
 * before it returns (so every synchronize is trivially satisfied) and the
 * current device is per thread, as on real hardware. One device is offered;
 * the environment variable QV_CUDA_DEVICE_COUNT (1 to 64) offers more, so
 * that wrong-GPU paths can be exercised. Device memory is limited to
 * QV_CUDA_DEVICE_MEMORY bytes (a K, M or G suffix allowed), by default half of
 * the machine's physical memory: cudaMalloc beyond it fails with
 * cudaErrorMemoryAllocation. Host memory allocated with cudaHostAllocMapped
 * is addressed by the device at the same address. */
#ifndef QV_CUDA_RUNTIME_H
#define QV_CUDA_RUNTIME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_CUDA_API __attribute__((visibility("default")))

typedef enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorLaunchFailure = 719
} cudaError_t;

typedef enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3
} cudaMemcpyKind;

typedef struct CUstream_st *cudaStream_t;

#define cudaHostAllocDefault 0x00u
#define cudaHostAllocPortable 0x01u
#define cudaHostAllocMapped 0x02u
#define cudaHostAllocWriteCombined 0x04u

#define cudaStreamDefault 0x00u
#define cudaStreamNonBlocking 0x01u

QV_CUDA_API cudaError_t cudaSetDevice(int device);
QV_CUDA_API cudaError_t cudaGetDevice(int *device);
QV_CUDA_API cudaError_t cudaGetDeviceCount(int *count);

QV_CUDA_API cudaError_t cudaMalloc(void **devPtr, size_t size);
QV_CUDA_API cudaError_t cudaFree(void *devPtr);
/* Device memory still to be had and the device's amount: the budget less
 * what the process holds, and the budget. */
QV_CUDA_API cudaError_t cudaMemGetInfo(size_t *free, size_t *total);
QV_CUDA_API cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags);
QV_CUDA_API cudaError_t cudaFreeHost(void *ptr);
/* The device address of mapped host memory (flags 0). */
QV_CUDA_API cudaError_t cudaHostGetDevicePointer(void **pDevice, void *pHost, unsigned int flags);

QV_CUDA_API cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind);
/* height rows of width bytes, rows dpitch apart at dst and spitch at src. */
QV_CUDA_API cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                                     size_t height, cudaMemcpyKind kind);
QV_CUDA_API cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                                        cudaStream_t stream);
QV_CUDA_API cudaError_t cudaMemset(void *devPtr, int value, size_t count);

QV_CUDA_API cudaError_t cudaStreamCreate(cudaStream_t *pStream);
QV_CUDA_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned int flags);
QV_CUDA_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
QV_CUDA_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
QV_CUDA_API cudaError_t cudaDeviceSynchronize(void);

QV_CUDA_API cudaError_t cudaGetLastError(void);
QV_CUDA_API const char *cudaGetErrorString(cudaError_t error);

/* Stand-in only: the live device allocations (cudaMalloc without cudaFree)
 * of the whole process, for tests that assert nothing leaks. */
QV_CUDA_API size_t qvcuda_live_device_allocations(void);
QV_CUDA_API size_t qvcuda_live_device_bytes(void);
/* Stand-in only: the n-th cudaMalloc from now (n >= 1), in whichever
 * thread, fails with cudaErrorMemoryAllocation; 0 disarms. For tests of
 * allocation-failure paths. */
QV_CUDA_API void qvcuda_fail_device_allocation(unsigned n);

#ifdef __cplusplus
}
#endif

#endif /* QV_CUDA_RUNTIME_H */
