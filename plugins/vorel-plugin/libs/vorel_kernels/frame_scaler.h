/* The frame scaler: bilinear resampling of one 4:2:0 frame (the muxer's
 * scaling into batch slots, the tiler's into tiles). */
#ifndef VOREL_FRAME_SCALER_H
#define VOREL_FRAME_SCALER_H

#include <cuda_runtime.h>
#include <glib.h>

#include "vorel_bufsurface.h"

/* Frames wider or higher than this are refused: the scaler stages rows of
 * the output width per thread, and positions are 32-bit floats. */
#define QV_RESIZE_MAX_DIMENSION (1u << 16)

/* Scales the 4:2:0 frame at input (src_width x src_height, packed rows, Y
 * plane first) into output (resize_width x resize_height). The ratios are
 * source pixels per output pixel; output pixels that map outside the source
 * are black. NV12 when format is QVBUF_COLOR_FORMAT_NV12, otherwise I420.
 * Reads at most floor(1.5 * src_width * src_height) bytes of input. Returns
 * the launch status; a size of 0 or beyond QV_RESIZE_MAX_DIMENSION gives
 * cudaErrorInvalidValue and touches nothing. */
cudaError_t qv_resize_frame_cuda(void *input, void *output, QvBufSurfaceColorFormat format, guint src_width,
                                 guint src_height, guint resize_width, guint resize_height, float resize_ratio_w,
                                 float resize_ratio_h, cudaStream_t stream);

/* The scaler's builds: the portable one and, on x86-64, ones for AVX2 and
 * AVX-512 (with its byte permutations); by default the widest the CPU has.
 * Every build gives the same bytes. */
typedef enum {
  QV_RESIZE_PATH_AUTO,
  QV_RESIZE_PATH_PORTABLE,
  QV_RESIZE_PATH_AVX2,
  QV_RESIZE_PATH_AVX512,
} QvResizePath;

/* Makes later scaling use path (AUTO: the widest again); FALSE, changing
 * nothing, when this CPU or build lacks it. For tests and benchmarks. */
gboolean qv_resize_frame_use_path(QvResizePath path);

#endif /* VOREL_FRAME_SCALER_H */
