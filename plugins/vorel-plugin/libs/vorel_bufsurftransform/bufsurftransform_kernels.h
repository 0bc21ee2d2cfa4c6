/* The GPU side of the surface transform library: one region of one source
 * slot scaled into one region of one destination slot. Exported under plain
 * names; the interface (bufsurftransform.cpp) checks every argument before
 * it calls them. */
#ifndef VOREL_BUFSURFTRANSFORM_KERNELS_H
#define VOREL_BUFSURFTRANSFORM_KERNELS_H

#include <cstddef>

#include "vorel_bufsurftransform.h"

/* Bytes a destination pixel takes: 3 for (packed) RGB, 1 for GRAY8, 0 for a
 * format the library leaves untouched. */
static inline size_t qv_transform_dst_bpp(QvBufSurfaceColorFormat format)
{
  return format == QVBUF_COLOR_FORMAT_RGB ? 3 : format == QVBUF_COLOR_FORMAT_GRAY8 ? 1 : 0;
}

/* Row pitch of a destination slot: planeParams.pitch[0], or packed rows when
 * the caller left it 0 (no allocator fills it). */
static inline size_t qv_transform_dst_pitch(const QvBufSurfaceParams *slot, size_t bpp)
{
  const size_t pitch = slot->planeParams.pitch[0];
  return pitch ? pitch : static_cast<size_t>(slot->width) * bpp;
}

/* One checked slot pair, as qv_transform_cuda takes it. */
struct QvTransformSlot {
  const void *input; /* the source region's first pixel */
  void *output;      /* the destination region's first pixel */
  QvBufSurfTransformRect srcRect, destRect;
  const QvBufSurfaceParams *src, *dst;
  float ratio_x, ratio_y;
};

/* Transforms n checked slots in one launch on stream (an NV12 source of an
 * RGB destination converted on the way, into per-thread scratch). Returns
 * the failure of the launch or of scratch memory. */
cudaError_t qv_transform_slots(const QvTransformSlot *slots, size_t n, cudaStream_t stream);

extern "C" {

/* Scales srcRect of the source slot (whose first pixel is at input) into
 * destRect of the destination slot (whose first pixel is at output) on
 * stream: packed R, G, B for an RGB destination, the first source plane for
 * GRAY8, nothing for other formats. An NV12 source of an RGB destination is
 * converted to planar RGB first. The arguments must have passed the
 * interface's checks. One slot of qv_transform_slots. */
VOREL_BUFSURFTRANSFORM_EXPORT cudaError_t qv_transform_cuda(const void *input, void *output,
                                                            QvBufSurfTransformRect srcRect,
                                                            QvBufSurfTransformRect destRect,
                                                            QvBufSurfaceParams srcSurfParams,
                                                            QvBufSurfaceParams destSurfParams, float ratio_x,
                                                            float ratio_y, cudaStream_t stream);

/* Converts numFrame NV12 frames of src_width x src_height into planar R, G,
 * B frames on stream, without waiting. Input frame f starts at
 * 3 * w * h * f / 2, output frame f at 3 * w * h * f. */
VOREL_BUFSURFTRANSFORM_EXPORT cudaError_t qv_preprocess_convert(const void *input, void *output, int numFrame,
                                                                unsigned src_width, unsigned src_height,
                                                                cudaStream_t stream);
}

#endif /* VOREL_BUFSURFTRANSFORM_KERNELS_H */
