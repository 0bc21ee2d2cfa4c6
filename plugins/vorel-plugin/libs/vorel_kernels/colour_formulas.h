/* BT.601 limited-range colour formulas shared by all code that converts
 * between YUV and RGB (the converter's kernels, the inference pre-processing,
 * the surface transform library, the demo's box colours).
 *
 * YUV to RGB is single precision with the terms in one fixed order; RGB to
 * YUV is the usual integer approximation with a flooring shift. Every
 * kernel must get bit-identical results, so targets that include this header
 * compile with -ffp-contract=off (link vorel_kernels): a fused
 * multiply-add would round differently from the two-step sum. */
#ifndef VOREL_COLOUR_FORMULAS_H
#define VOREL_COLOUR_FORMULAS_H

#include <qv_kernel.h>

#include <cstdint>

/* A float result truncated toward zero, then clamped to a byte. The
 * formulas below stay within a few hundred for byte inputs, far inside the
 * int range the truncation needs. */
QV_DEVICE static inline uint8_t qv_trunc_clamp_u8(float v)
{
  int i = static_cast<int>(v);
  i = i < 0 ? 0 : i;
  i = i > 255 ? 255 : i;
  return static_cast<uint8_t>(i);
}

/* The luma term, computed once and shared by the three channels. */
QV_DEVICE static inline float qv_luma_scaled(float y)
{
  return y * 1.164f;
}

QV_DEVICE static inline uint8_t qv_yuv_to_r(float y_scaled, float u, float v)
{
  (void)u;
  return qv_trunc_clamp_u8(y_scaled + 1.596f * v - 222.912f);
}

QV_DEVICE static inline uint8_t qv_yuv_to_g(float y_scaled, float u, float v)
{
  return qv_trunc_clamp_u8(y_scaled - 0.392f * u - 0.812f * v + 135.488f);
}

QV_DEVICE static inline uint8_t qv_yuv_to_b(float y_scaled, float u, float v)
{
  (void)v;
  return qv_trunc_clamp_u8(y_scaled + 2.016f * u - 276.672f);
}

/* >> on a negative int floors (arithmetic shift), as the formulas expect. */
QV_DEVICE static inline uint8_t qv_rgb_to_y(int r, int g, int b)
{
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

QV_DEVICE static inline uint8_t qv_rgb_to_u(int r, int g, int b)
{
  return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

QV_DEVICE static inline uint8_t qv_rgb_to_v(int r, int g, int b)
{
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

#endif /* VOREL_COLOUR_FORMULAS_H */
