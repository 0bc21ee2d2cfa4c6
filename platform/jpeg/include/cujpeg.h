/* CPU stand-in for the GPU stack's JPEG encoder, over libjpeg-turbo's
 * TurboJPEG API. It shares the status codes of the decoder stand-in.
 *
 * Frames are raw 4:2:0 pictures lying one after another in (device)
 * memory; each is encoded to a baseline 4:2:0 JPEG file in host memory. */
#ifndef QV_CUJPEG_H
#define QV_CUJPEG_H

#include <stdbool.h>
#include <stdint.h>

#include "nvjpeg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One frame to encode. */
typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t frame_format; /* 0: I420, 1: NV12 */
  uint32_t frame_rate;   /* not used */
  uint32_t image_format; /* 0: JPEG */
  uint32_t buffer_size;  /* bytes of the frame in the source */
  uint32_t quality;      /* 1 to 100 */
  char savepath[256];    /* not used: the stand-in never writes files */
} jpegEncParam_t;

/* One encoded frame: a complete JPEG file from malloc (release with free). */
typedef struct {
  unsigned char *jpegBuff;
  uint32_t buffer_size;
} jpegEncOutPut_t;

#ifdef __cplusplus
static_assert(sizeof(jpegEncParam_t) == 284, "jpegEncParam_t is 284 bytes");
static_assert(sizeof(jpegEncOutPut_t) == 2 * sizeof(void *), "jpegEncOutPut_t is a pointer and a padded count");
#else
_Static_assert(sizeof(jpegEncParam_t) == 284, "jpegEncParam_t is 284 bytes");
_Static_assert(sizeof(jpegEncOutPut_t) == 2 * sizeof(void *), "jpegEncOutPut_t is a pointer and a padded count");
#endif

typedef struct CUJpegEncoder *CUJpegEnc;

/* A new encoder; calls on one encoder are serialised. */
QV_NVJPEG_API nvjpegStatus_t cujpegCreateEncoderHandle(CUJpegEnc *handle);

/* Encodes count frames: frame i starts at src plus the buffer_size of the
 * frames before it, is described by param[i] and its JPEG file goes to
 * output[i]. Nothing beyond a frame's buffer_size is read.
 *
 * Invalid parameter for a NULL handle, src, param or output, or a frame with
 * no size, a buffer_size under 3*w*h/2, an unknown frame or image format or
 * a quality outside 1 to 100; not supported when write_file is true. count 0
 * returns success and touches nothing. On any failure every output record
 * is left NULL and 0. */
QV_NVJPEG_API nvjpegStatus_t cujpegDoEncoderPipeline(CUJpegEnc handle, const void *src,
                                                     const jpegEncParam_t *param, jpegEncOutPut_t *output,
                                                     uint32_t count, bool write_file);

/* NULL gives invalid parameter. */
QV_NVJPEG_API nvjpegStatus_t cujpegDestroyEncoderHandle(CUJpegEnc handle);

#ifdef __cplusplus
}
#endif

#endif /* QV_CUJPEG_H */
