/* Surfaces for the surface transform library's tests: slots in host memory
 * (what device memory is on the CUDA stand-in), sources sized exactly so the
 * sanitizers see any read past a slot, destinations followed by guard bytes
 * so a write past a slot shows. And the transform written out per pixel, as
 * the reference. */
#ifndef VOREL_TEST_TRANSFORM_FIXTURE_H
#define VOREL_TEST_TRANSFORM_FIXTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "vorel_bufsurftransform.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xA5;

/* Bytes a slot of this geometry takes in its format (RGB and GRAY8 packed
 * rows of pitch bytes when pitch is not 0, planar RGB otherwise). */
size_t slot_bytes(QvBufSurfaceColorFormat format, guint width, guint height, guint pitch = 0);

class TestSurface {
public:
  /* slots slots of width x height in format; pitch goes to planeParams;
   * data_size 0 means slot_bytes(). Destinations get guard bytes. */
  TestSurface(guint slots, guint width, guint height, QvBufSurfaceColorFormat format, bool destination,
              guint pitch = 0, size_t data_size = 0);
  TestSurface(const TestSurface &) = delete;
  TestSurface &operator=(const TestSurface &) = delete;

  QvBufSurface *get() { return &surface_; }
  QvBufSurfaceParams &slot(guint i) { return params_[i]; }
  Bytes bytes(guint i) const; /* the slot's dataSize bytes */
  void fill_random(unsigned seed);
  bool guards_intact() const;

private:
  std::vector<QvBufSurfaceParams> params_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<size_t> sizes_;
  bool destination_;
  QvBufSurface surface_;
};

/* What the transform must make of slot S (bytes src) region s in the
 * destination slot D (bytes dst, changed in place) region d, written out per
 * pixel from the formulas. */
void reference_transform(const Bytes &src, const QvBufSurfaceParams &S, const QvBufSurfTransformRect &s, Bytes &dst,
                         const QvBufSurfaceParams &D, const QvBufSurfTransformRect &d);

/* R, G, B of pixel (x, y) of an NV12 frame, from the formulas; chroma reads
 * past the frame's last byte read that byte. */
void reference_nv12_rgb(const Bytes &frame, guint w, guint h, guint x, guint y, uint8_t rgb[3]);

} // namespace qvtest

#endif
