/* CPU stand-in for the subset of the GPU JPEG decoder library the JPEG
 * decoder element calls, over libjpeg-turbo's TurboJPEG API.
 *
 * Every call completes before it returns; the CUDA stream argument is
 * accepted and ignored. Images decode at their native size: a call writes
 * exactly the rows and columns of the image into the planes it is given, at
 * their pitches, and nothing else. The samples are the JPEG's own (full
 * range); the IDCT, upsampling and colour conversion are libjpeg-turbo's. */
#ifndef QV_NVJPEG_H
#define QV_NVJPEG_H

#include <stddef.h>

#include "cuda_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_NVJPEG_API __attribute__((visibility("default")))

typedef enum {
  NVJPEG_STATUS_SUCCESS = 0,
  NVJPEG_STATUS_INVALID_PARAMETER = 1,
  NVJPEG_STATUS_BAD_JPEG = 2,
  NVJPEG_STATUS_NOT_SUPPORTED = 3,
  NVJPEG_STATUS_ALLOCATOR_FAILURE = 4,
  NVJPEG_STATUS_EXECUTION_FAILED = 5
} nvjpegStatus_t;

typedef enum {
  NVJPEG_BACKEND_DEFAULT = 0,
  NVJPEG_BACKEND_HYBRID = 1
} nvjpegBackend_t;

typedef enum {
  NVJPEG_OUTPUT_YUV = 1,  /* planar 4:2:0: Y, then U and V of (w/2)x(h/2) */
  NVJPEG_OUTPUT_Y = 2,    /* luma only */
  NVJPEG_OUTPUT_RGB = 3,  /* planar: R, G, B */
  NVJPEG_OUTPUT_BGR = 4,  /* planar: B, G, R */
  NVJPEG_OUTPUT_RGBI = 5, /* interleaved; not supported by the stand-in */
  NVJPEG_OUTPUT_BGRI = 6  /* interleaved; not supported by the stand-in */
} nvjpegOutputFormat_t;

typedef enum {
  NVJPEG_CSS_444 = 0,
  NVJPEG_CSS_422 = 1,
  NVJPEG_CSS_420 = 2,
  NVJPEG_CSS_440 = 3,
  NVJPEG_CSS_411 = 4,
  NVJPEG_CSS_GRAY = 5,
  NVJPEG_CSS_UNKNOWN = -1
} nvjpegChromaSubsampling_t;

#define NVJPEG_MAX_COMPONENT 4

/* The planes a decode writes: channel pointers and row pitches in bytes. */
typedef struct {
  unsigned char *channel[NVJPEG_MAX_COMPONENT];
  size_t pitch[NVJPEG_MAX_COMPONENT];
} nvjpegImage_t;

typedef struct {
  int (*dev_malloc)(void **, size_t);
  int (*dev_free)(void *);
} nvjpegDevAllocator_t;

typedef struct nvjpegHandle *nvjpegHandle_t;
typedef struct nvjpegJpegState *nvjpegJpegState_t;

/* The allocator may be NULL; the stand-in keeps its scratch in host memory. */
QV_NVJPEG_API nvjpegStatus_t nvjpegCreate(nvjpegBackend_t backend, nvjpegDevAllocator_t *dev_allocator,
                                          nvjpegHandle_t *handle);
QV_NVJPEG_API nvjpegStatus_t nvjpegDestroy(nvjpegHandle_t handle);

/* A decode state: one decoder and its scratch. Calls on one state must not
 * overlap; different states may be used from different threads. */
QV_NVJPEG_API nvjpegStatus_t nvjpegJpegStateCreate(nvjpegHandle_t handle, nvjpegJpegState_t *jpeg_handle);
QV_NVJPEG_API nvjpegStatus_t nvjpegJpegStateDestroy(nvjpegJpegState_t jpeg_handle);

/* Validates the batch set-up: batch_size and max_cpu_threads at least 1, a
 * known output format. */
QV_NVJPEG_API nvjpegStatus_t nvjpegDecodeBatchedInitialize(nvjpegHandle_t handle, nvjpegJpegState_t jpeg_handle,
                                                           int batch_size, int max_cpu_threads,
                                                           nvjpegOutputFormat_t output_format);

/* Reads the header only: component count, subsampling and the size of each
 * component (unused entries 0). Thread-safe on one handle. */
QV_NVJPEG_API nvjpegStatus_t nvjpegGetImageInfo(nvjpegHandle_t handle, const unsigned char *data, size_t length,
                                                int *nComponents, nvjpegChromaSubsampling_t *subsampling,
                                                int *widths, int *heights);

/* Decodes one image of w x h into destination:
 *   YUV   Y w x h; U and V (w/2) x (h/2), whatever the JPEG's subsampling
 *         (greyscale images get chroma 128);
 *   Y     luma w x h;
 *   RGB   three planes of w x h: R, G, B (BGR: B, G, R).
 * Invalid parameter for NULL arguments, an empty image, a missing channel or
 * a pitch shorter than its row; bad JPEG when the header cannot be read or
 * decoding fails; not supported for CMYK/YCCK images and the interleaved
 * formats. A truncated image decodes as far as its data goes: success. */
QV_NVJPEG_API nvjpegStatus_t nvjpegDecode(nvjpegHandle_t handle, nvjpegJpegState_t jpeg_handle,
                                          const unsigned char *data, size_t length,
                                          nvjpegOutputFormat_t output_format, nvjpegImage_t *destination,
                                          cudaStream_t stream);

#ifdef __cplusplus
}
#endif

#endif /* QV_NVJPEG_H */
