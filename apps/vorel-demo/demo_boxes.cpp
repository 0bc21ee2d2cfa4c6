/*
 * Turns each frame's object rectangles into boxes and paints their borders into the planar YUV
 * frames of a batch surface. demo_frame_boxes reads a frame's object metadata list, skips
 * non-finite rectangles, clamps the coordinates, scales the border thickness with the frame width
 * and converts the border colour to Y, U and V bytes. demo_draw_boxes then clips each box to the
 * frame on even coordinates and splits its border into four edge rectangles. It writes each edge
 * into the luma plane and, at half size, into the chroma plane or planes, through fill_rect's
 * host-to-device copies.
 */
#include "demo_boxes.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>

#include "colour_formulas.h"

namespace {

/* A frame of 640 pixels keeps the metadata's border width; wider frames get
 * proportionally wider borders. */
constexpr guint kReferenceWidth = 640;

int to_byte(double fraction)
{
  // Clamping first keeps out-of-range colour parts inside 0..255: 0.5 gives lround(127.5) = 128,
  // and 1.3 gives 255.
  return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0));
}

/* Fills a w x h rectangle at (x, y) of a plane of the given pitch with
 * pattern (bpp bytes a pixel) through one host-to-device copy. */
bool fill_rect(guint8 *plane, size_t pitch, guint x, guint y, guint w, guint h, const guint8 *pattern, guint bpp)
{
  if (w == 0 || h == 0)
    return true;
  // The rectangle is built packed on the host as w*h copies of the pattern, so the source pitch of
  // the 2D copy equals its row width of w*bpp bytes.
  std::vector<guint8> rows(static_cast<size_t>(w) * h * bpp);
  for (size_t i = 0; i < rows.size(); i += bpp)
    std::copy(pattern, pattern + bpp, rows.begin() + i);
  // The destination starts y rows of pitch bytes down and x pixels of bpp bytes across.
  return cudaMemcpy2D(plane + y * pitch + static_cast<size_t>(x) * bpp, pitch, rows.data(),
                      static_cast<size_t>(w) * bpp, static_cast<size_t>(w) * bpp, h,
                      cudaMemcpyHostToDevice) == cudaSuccess;
}

struct Rect {
  guint x, y, w, h;
};

} // namespace

std::vector<DemoBox> demo_frame_boxes(const QvFrameMeta *frame, guint frame_width)
{
  std::vector<DemoBox> boxes;
  for (QvObjectMetaList *o = frame->obj_meta_list; o; o = o->next) {
    const QvOSD_RectParams &r = static_cast<QvObjectMeta *>(o->data)->rect_params;
    // Casting a NaN or infinite float to an integer is undefined, so such objects get no box.
    if (!std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.width) || !std::isfinite(r.height))
      continue;
    const guint border = std::max(1u, r.border_width);
    DemoBox box;
    box.left = static_cast<gint>(std::clamp(r.left, -1e6f, 1e6f));
    box.top = static_cast<gint>(std::clamp(r.top, -1e6f, 1e6f));
    box.width = static_cast<gint>(std::clamp(r.width, 0.0f, 1e6f));
    box.height = static_cast<gint>(std::clamp(r.height, 0.0f, 1e6f));
    // A border width of 0 becomes 1, and the result is never under 2. Frames wider than 640 scale
    // it: border 3 on a 1920-wide frame gives 3*1920/640 = 9, while a 320-wide frame keeps 3.
    box.thickness = std::max(2u, border * std::max(kReferenceWidth, frame_width) / kReferenceWidth);
    const int red = to_byte(r.border_color.red), green = to_byte(r.border_color.green),
              blue = to_byte(r.border_color.blue);
    box.y = qv_rgb_to_y(red, green, blue);
    box.u = qv_rgb_to_u(red, green, blue);
    box.v = qv_rgb_to_v(red, green, blue);
    boxes.push_back(box);
  }
  return boxes;
}

gboolean demo_draw_boxes(const QvBufSurface &surface, guint slot, const std::vector<DemoBox> &boxes)
{
  if (slot >= surface.batchSize)
    return FALSE;
  const QvBufSurfaceParams &frame = surface.surfaceList[slot];
  const bool nv12 = frame.colorFormat == QVBUF_COLOR_FORMAT_NV12;
  if (!nv12 && frame.colorFormat != QVBUF_COLOR_FORMAT_YUV420)
    return FALSE;
  // The clipping bounds are rounded down to even, but the plane offsets and pitches below use the
  // full width and height.
  const guint width = frame.width & ~1u, height = frame.height & ~1u;
  const size_t luma_bytes = static_cast<size_t>(frame.width) * frame.height;
  auto *luma = static_cast<guint8 *>(frame.dataPtr);
  guint8 *chroma = luma + luma_bytes;
  const size_t chroma_plane = static_cast<size_t>(frame.width / 2) * (frame.height / 2);
  // The buffer must hold the luma plane and two quarter-size chroma planes, which for NV12 is one
  // interleaved plane of the same size.
  if (frame.dataSize < luma_bytes + 2 * chroma_plane)
    return FALSE;

  bool ok = true;
  for (const DemoBox &box : boxes) {
    /* Even corners inside the frame: every luma pair has its chroma sample. */
    const gint64 x0 = std::clamp<gint64>(box.left, 0, width) & ~1, y0 = std::clamp<gint64>(box.top, 0, height) & ~1;
    // The right and bottom bounds are exclusive, and the +1 keeps the last column before rounding
    // down. For left 10 and width 5, x1 = 16 and w = 6; without it x1 would be 14.
    const gint64 x1 = std::clamp<gint64>(gint64{box.left} + box.width + 1, 0, width) & ~1;
    const gint64 y1 = std::clamp<gint64>(gint64{box.top} + box.height + 1, 0, height) & ~1;
    if (x1 <= x0 || y1 <= y0)
      continue;
    const guint w = static_cast<guint>(x1 - x0), h = static_cast<guint>(y1 - y0);
    // The thickness is rounded up to even, so 3 becomes 4, and it is capped by w and h so every
    // edge stays inside the box.
    const guint t = std::min({(box.thickness + 1) & ~1u, w, h});
    const guint x = static_cast<guint>(x0), y = static_cast<guint>(y0);
    // The order is top, bottom, left and right; the side edges overlap the top and bottom ones at
    // the corners.
    const Rect edges[4] = {{x, y, w, t}, {x, y + h - t, w, t}, {x, y, t, h}, {x + w - t, y, t, h}};
    for (const Rect &e : edges) {
      ok &= fill_rect(luma, frame.width, e.x, e.y, e.w, e.h, &box.y, 1);
      // All edge values are even, so halving them loses nothing.
      const Rect c = {e.x / 2, e.y / 2, e.w / 2, e.h / 2};
      if (nv12) {
        const guint8 uv[2] = {box.u, box.v};
        // NV12 chroma is one interleaved UV plane with the luma pitch, so each chroma pixel is the
        // 2-byte pair.
        ok &= fill_rect(chroma, frame.width, c.x, c.y, c.w, c.h, uv, 2);
      } else {
        // I420 has separate U and V planes of half the pitch, with V right after U.
        ok &= fill_rect(chroma, frame.width / 2, c.x, c.y, c.w, c.h, &box.u, 1);
        ok &= fill_rect(chroma + chroma_plane, frame.width / 2, c.x, c.y, c.w, c.h, &box.v, 1);
      }
    }
  }
  // A failed copy does not stop the later edges or boxes; only the combined result is returned.
  return ok;
}
