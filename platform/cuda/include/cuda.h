/* CPU stand-in for the subset of the CUDA driver API the decoders call:
 * per-thread context stacks over the runtime's devices and device-to-device
 * copies, and the extent of a device allocation. Each device has one primary
 * context. */
#ifndef QV_CUDA_DRIVER_H
#define QV_CUDA_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "cuda_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cudaError_enum {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_READY = 600,
  CUDA_ERROR_NOT_PERMITTED = 800,
  CUDA_ERROR_NOT_SUPPORTED = 801
} CUresult;

typedef struct CUctx_st *CUcontext;
typedef uintptr_t CUdeviceptr;

QV_CUDA_API CUresult cuCtxGetCurrent(CUcontext *pctx);
QV_CUDA_API CUresult cuCtxPushCurrent_v2(CUcontext ctx);
QV_CUDA_API CUresult cuCtxPopCurrent_v2(CUcontext *pctx);
QV_CUDA_API CUresult cuCtxSynchronize(void);
QV_CUDA_API CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount);
/* Start and size of the live device allocation that contains dptr;
 * CUDA_ERROR_INVALID_VALUE when none does. Either output may be NULL. */
QV_CUDA_API CUresult cuMemGetAddressRange_v2(CUdeviceptr *pbase, size_t *psize, CUdeviceptr dptr);

#define cuCtxPushCurrent cuCtxPushCurrent_v2
#define cuCtxPopCurrent cuCtxPopCurrent_v2
#define cuMemcpyDtoD cuMemcpyDtoD_v2
#define cuMemGetAddressRange cuMemGetAddressRange_v2

#ifdef __cplusplus
}
#endif

#endif /* QV_CUDA_DRIVER_H */
