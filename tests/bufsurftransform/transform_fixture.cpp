/*
 * Builds host-memory surfaces for the transform tests and computes their expected output pixel by
 * pixel. TestSurface gives each slot its own block, sized by slot_bytes or by the caller, filled
 * with 0x11 and, for destinations, followed by kGuardBytes of kGuard; bytes() and guards_intact()
 * read those two parts back. reference_transform resamples a source region bilinearly, converting
 * NV12 per source pixel through reference_nv12_rgb first, and writes only the destination region.
 */
#include "transform_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qvtest {

size_t slot_bytes(QvBufSurfaceColorFormat format, guint width, guint height, guint pitch)
{
  const size_t luma = size_t(width) * height;
  switch (format) {
  case QVBUF_COLOR_FORMAT_NV12:
  case QVBUF_COLOR_FORMAT_YUV420:
    return 3 * luma / 2;
  case QVBUF_COLOR_FORMAT_RGB:
    // Pitch applies only to the packed formats; NV12 and I420 take three halves of the luma bytes,
    // rounded down, e.g. 37x29 gives 1609.
    return pitch ? size_t(pitch) * height : 3 * luma;
  case QVBUF_COLOR_FORMAT_GRAY8:
    return pitch ? size_t(pitch) * height : luma;
  default:
    return 4 * luma;
  }
}

TestSurface::TestSurface(guint slots, guint width, guint height, QvBufSurfaceColorFormat format, bool destination,
                         guint pitch, size_t data_size)
    : params_(slots), destination_(destination)
{
  // A nonzero data_size replaces the format's size, which lets cases build slots too small for
  // their frame.
  const size_t size = data_size ? data_size : slot_bytes(format, width, height, pitch);
  const size_t total = size + (destination ? kGuardBytes : 0);
  for (guint i = 0; i < slots; ++i) {
    blocks_.emplace_back(new uint8_t[total]);
    sizes_.push_back(size);
    std::memset(blocks_.back().get(), 0x11, size);
    std::memset(blocks_.back().get() + size, kGuard, total - size);
    QvBufSurfaceParams &p = params_[i];
    std::memset(&p, 0, sizeof(p));
    p.width = width;
    p.height = height;
    p.colorFormat = format;
    // dataSize leaves out the guard, so the library sees the guard bytes as lying past the slot.
    p.dataSize = static_cast<guint>(size);
    p.dataPtr = blocks_.back().get();
    p.planeParams.pitch[0] = pitch;
  }
  std::memset(&surface_, 0, sizeof(surface_));
  surface_.batchSize = slots;
  surface_.numFilled = slots;
  surface_.isContiguous = FALSE;
  surface_.memType = QVBUF_MEM_CUDA_DEVICE;
  surface_.surfaceList = params_.data();
}

Bytes TestSurface::bytes(guint i) const
{
  return Bytes(blocks_[i].get(), blocks_[i].get() + sizes_[i]);
}

void TestSurface::fill_random(unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  // One generator runs across all slots in turn, so the slots get different bytes; guard bytes are
  // left alone.
  for (size_t i = 0; i < blocks_.size(); ++i)
    for (size_t b = 0; b < sizes_[i]; ++b)
      blocks_[i][b] = static_cast<uint8_t>(dist(gen));
}

bool TestSurface::guards_intact() const
{
  if (!destination_)
    return true;
  for (size_t i = 0; i < blocks_.size(); ++i)
    for (size_t b = 0; b < kGuardBytes; ++b)
      if (blocks_[i][sizes_[i] + b] != kGuard)
        return false;
  return true;
}

namespace {

uint8_t to_byte(float v)
{
  // Truncates toward zero, then clamps: 254.916 gives 254, and -63.75 gives -63, then 0.
  const int i = static_cast<int>(v);
  return static_cast<uint8_t>(std::clamp(i, 0, 255));
}

/* Source column or row of destination column or row i. */
void tap(guint i, float ratio, guint size, size_t &near, size_t &far, float &d)
{
  // Matches pixel centres. With ratio 0.5, i = 0 gives -0.25; the cast truncates toward zero, so
  // near is 0 and d is -0.25, a weight outside 0..1 whose result to_byte clamps. far stops at the
  // last column.
  const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
  near = static_cast<size_t>(static_cast<long>(f));
  d = f - static_cast<float>(near);
  far = std::min<size_t>(near + 1, size - 1);
}

} // namespace

void reference_nv12_rgb(const Bytes &frame, guint w, guint h, guint x, guint y, uint8_t rgb[3])
{
  const size_t luma = size_t(w) * h, last = 3 * luma / 2 - 1;
  // x & ~1u picks the even column of the U,V pair; in a 5x3 frame, pixel (4,2) gives 15+5+4 = 24,
  // which is clamped to the last byte, 21.
  const size_t u_at = std::min(luma + size_t(y / 2) * w + (x & ~1u), last);
  const size_t v_at = std::min(u_at + 1, last);
  const float Y = frame[size_t(y) * w + x], U = frame[u_at], V = frame[v_at];
  rgb[0] = to_byte(1.164f * Y + 1.596f * V - 222.912f);
  rgb[1] = to_byte(1.164f * Y - 0.392f * U - 0.812f * V + 135.488f);
  rgb[2] = to_byte(1.164f * Y + 2.016f * U - 276.672f);
}

void reference_transform(const Bytes &src, const QvBufSurfaceParams &S, const QvBufSurfTransformRect &s, Bytes &dst,
                         const QvBufSurfaceParams &D, const QvBufSurfTransformRect &d)
{
  const bool rgb = D.colorFormat == QVBUF_COLOR_FORMAT_RGB;
  const size_t bpp = rgb ? 3 : 1;
  const size_t pitch = D.planeParams.pitch[0] ? D.planeParams.pitch[0] : D.width * bpp;
  const size_t plane = size_t(S.width) * S.height;
  /* Sample k of source pixel (x, y) of the region. */
  auto sample = [&](size_t k, size_t x, size_t y) -> float {
    const guint sx = guint(s.left + x), sy = guint(s.top + y);
    // Only NV12 into RGB converts; every other pair reads plane k directly, so a GRAY8 destination
    // takes the first plane of any source.
    if (rgb && S.colorFormat == QVBUF_COLOR_FORMAT_NV12) {
      uint8_t c[3];
      reference_nv12_rgb(src, S.width, S.height, sx, sy, c);
      return c[k];
    }
    return src[k * plane + size_t(sy) * S.width + sx];
  };
  const float rx = float(s.width) / float(d.width), ry = float(s.height) / float(d.height);
  for (guint y = 0; y < d.height; ++y)
    for (guint x = 0; x < d.width; ++x) {
      size_t x0, x1, y0, y1;
      float dx, dy;
      tap(x, rx, s.width, x0, x1, dx);
      tap(y, ry, s.height, y0, y1, dy);
      for (size_t k = 0; k < bpp; ++k) {
        float v = (1 - dx) * (1 - dy) * sample(k, x0, y0);
        v = v + dx * (1 - dy) * sample(k, x1, y0);
        v = v + dy * (1 - dx) * sample(k, x0, y1);
        v = v + dx * dy * sample(k, x1, y1);
        // Rows step by the destination pitch, with 0 meaning width*bpp, so the padding after each
        // row is never written.
        dst[(d.top + y) * pitch + (d.left + x) * bpp + k] = to_byte(v);
      }
    }
}

} // namespace qvtest
