/* One pixel of a 4:2:0 frame converted to RGB: the read side shared by every
 * kernel that turns I420 or NV12 into an RGB layout (the converter's, the
 * surface transform library's). Colour arithmetic: colour_formulas.h. */
#ifndef VOREL_YUV_RGB_PIXEL_H
#define VOREL_YUV_RGB_PIXEL_H

#include <cstddef>
#include <cstdint>

#include "colour_formulas.h"
#include "vorel_bufsurface.h"

struct QvRgbPixel {
  uint8_t r, g, b;
};

/* Pixel (x, y) of a width x height frame: a Y plane of luma bytes, then the
 * chroma (interleaved when nv12); last is the index of the frame's last byte.
 * Chroma reads are clamped to it: with an odd height the last row's samples
 * would lie past the frame. Even sizes never reach the clamp. */
QV_DEVICE static inline QvRgbPixel qv_yuv420_pixel_to_rgb(const uint8_t *frame, guint width, guint height, guint luma,
                                                          guint last, guint x, guint y, gboolean nv12)
{
  const guint iu = get_index_u(luma, width, height, x, y, nv12);
  const guint iv = get_index_v(luma, width, height, x, y, nv12);
  const float ys = qv_luma_scaled(frame[static_cast<size_t>(y) * width + x]);
  const float u = frame[iu < last ? iu : last];
  const float v = frame[iv < last ? iv : last];
  return {qv_yuv_to_r(ys, u, v), qv_yuv_to_g(ys, u, v), qv_yuv_to_b(ys, u, v)};
}

/* Pixels (2k, y) and (2k + 1, y) of an even-sized 4:2:0 frame (no clamp
 * needed) share one chroma sample: one read serves both, so a row of pairs
 * reads its chroma contiguously and the CPU vectorises it (a per-pixel x / 2
 * index does not). Same results as qv_yuv420_pixel_to_rgb. */
QV_DEVICE static inline void qv_yuv420_pair_to_rgb(const uint8_t *frame, guint width, guint luma, guint k, guint y,
                                                   bool nv12, QvRgbPixel px[2])
{
  const size_t x0 = 2 * static_cast<size_t>(k);
  const size_t row = static_cast<size_t>(y) * width;
  const size_t chroma_row = static_cast<size_t>(y >> 1) * (nv12 ? width : width / 2);
  const size_t u_at = luma + chroma_row + (nv12 ? x0 : k);
  const size_t v_at = nv12 ? u_at + 1 : u_at + luma / 4;
  const float u = frame[u_at], v = frame[v_at];
  for (size_t i = 0; i < 2; ++i) {
    const float ys = qv_luma_scaled(frame[row + x0 + i]);
    px[i] = {qv_yuv_to_r(ys, u, v), qv_yuv_to_g(ys, u, v), qv_yuv_to_b(ys, u, v)};
  }
}

#endif /* VOREL_YUV_RGB_PIXEL_H */
