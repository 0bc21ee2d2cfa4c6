/* CPU stand-in for the subset of the CV-CUDA C interface the tiler calls:
 * batched RGB8 image tensors and the linear resize operator.
 *
 * A tensor holds N images of W x H pixels of three interleaved bytes (R, G,
 * B) in NHWC layout: row r of image i starts at base + i * sampleStride +
 * r * rowStride. Its memory is device memory of the CUDA stand-in (so host
 * memory), contents undefined after construction. The resize writes every
 * destination image as the linear scaling of the source image with the same
 * index (cv::resize with INTER_LINEAR: half-pixel centres, replicated
 * border, rounded and saturated; no antialiasing of strong shrinks). It
 * runs synchronously on submission: streams are tokens.
 *
 * Every call returns NVCV_SUCCESS or an error status; a failure also sets
 * the calling thread's last error, read with nvcvGetLastErrorMessage. A
 * handle is used by one thread at a time. */
#ifndef QV_CVRESIZE_H
#define QV_CVRESIZE_H

#include <stdint.h>

#include "cuda_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_CVRESIZE_API __attribute__((visibility("default")))

typedef enum {
  NVCV_SUCCESS = 0,
  NVCV_ERROR_INVALID_ARGUMENT = 1,
  NVCV_ERROR_INVALID_IMAGE_FORMAT = 2,
  NVCV_ERROR_OUT_OF_MEMORY = 3,
  NVCV_ERROR_INTERNAL = 4
} NVCVStatus;

/* Pixel formats of tensor images. */
typedef enum {
  NVCV_IMAGE_FORMAT_NONE = 0,
  NVCV_IMAGE_FORMAT_RGB8 = 1 /* three interleaved bytes R, G, B */
} NVCVImageFormat;

typedef enum {
  NVCV_INTERP_LINEAR = 1
} NVCVInterpolationType;

/* What a tensor of numImages images needs, from
 * nvcvTensorCalcRequirementsForImages. Strides and sizes in bytes. */
typedef struct {
  int32_t numImages, width, height;
  NVCVImageFormat format;
  int64_t baseAlign; /* of the first byte */
  int64_t rowStride; /* at least 3 * width, a multiple of the row alignment */
  int64_t sampleStride; /* height * rowStride */
  int64_t size; /* numImages * sampleStride */
} NVCVTensorRequirements;

/* Exported tensor memory. layout names the dimensions of shape and stride
 * from the outermost ("NHWC"); a dimension the layout lacks has no stride. */
typedef struct {
  char layout[8];
  NVCVImageFormat format;
  int32_t rank;
  int64_t shape[4];
  int64_t stride[4];
  void *basePtr;
} NVCVTensorData;

typedef struct NVCVTensor *NVCVTensorHandle;
typedef struct NVCVOperator *NVCVOperatorHandle;
/* Only the default allocator (NULL) exists. */
typedef struct NVCVAllocator *NVCVAllocatorHandle;

/* Requirements of numImages images of width x height in format. baseAlign
 * and rowAlign are powers of two up to 256, or 0 for the defaults (256 and
 * 32). */
QV_CVRESIZE_API NVCVStatus nvcvTensorCalcRequirementsForImages(int32_t numImages, int32_t width, int32_t height,
                                                               NVCVImageFormat format, int32_t baseAlign,
                                                               int32_t rowAlign, NVCVTensorRequirements *reqs);
/* A tensor of reqs with one reference, memory from allocator (NULL). */
QV_CVRESIZE_API NVCVStatus nvcvTensorConstruct(const NVCVTensorRequirements *reqs, NVCVAllocatorHandle allocator,
                                               NVCVTensorHandle *handle);
QV_CVRESIZE_API NVCVStatus nvcvTensorExportData(NVCVTensorHandle handle, NVCVTensorData *data);
/* Drops one reference (the tensor and its memory go with the last);
 * newRefCount, when not NULL, receives the references left. */
QV_CVRESIZE_API NVCVStatus nvcvTensorDecRef(NVCVTensorHandle handle, int32_t *newRefCount);

QV_CVRESIZE_API NVCVStatus cvcudaResizeCreate(NVCVOperatorHandle *handle);
/* Resizes every image of in into the image of out with the same index. Both
 * RGB8, the same image count, linear interpolation. */
QV_CVRESIZE_API NVCVStatus cvcudaResizeSubmit(NVCVOperatorHandle handle, cudaStream_t stream, NVCVTensorHandle in,
                                              NVCVTensorHandle out, NVCVInterpolationType interpolation);
QV_CVRESIZE_API void nvcvOperatorDestroy(NVCVOperatorHandle handle);

/* The status of the calling thread's last failure, its message copied
 * NUL-terminated into msgBuffer (at most lenBuffer bytes; none when NULL);
 * then the thread's last error is cleared. NVCV_SUCCESS and "" when there
 * was none. */
QV_CVRESIZE_API NVCVStatus nvcvGetLastErrorMessage(char *msgBuffer, int32_t lenBuffer);

/* Stand-in only: the next count resize submissions of the process fail with
 * NVCV_ERROR_INTERNAL, as a device fault would, so that callers' error
 * paths can be tested. */
QV_CVRESIZE_API void qvcvresize_fail_next_submits(unsigned count);

#ifdef __cplusplus
}
#endif

#endif /* QV_CVRESIZE_H */
