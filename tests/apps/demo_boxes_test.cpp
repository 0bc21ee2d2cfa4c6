/* The main job's box drawing: the borders land on the right pixels of the
 * luma and chroma planes, inside the frame, and nothing else changes. */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "demo_boxes.h"
#include "surface_fixture.h"

namespace {

// Checks demo_draw_boxes and demo_frame_boxes against frames small enough to test pixel by pixel:
// each case draws into slot 1 of a two-slot batch of flat YUV frames, then compares every luma and
// chroma sample with a plain model of the expected border. The same cases run for both the I420
// and the NV12 layout, so an indexing slip in either chroma layout shows up. The last test turns
// object metadata into boxes and checks the rounding, the scaling of the thickness and the colour.
constexpr guint kW = 24, kH = 16;
constexpr guint8 kY = 16, kU = 128, kV = 128;

// One slot's bytes, read with a luma plane of kW x kH followed by a chroma plane at half
// resolution in each direction.
struct Frame {
  std::vector<guint8> bytes;
  bool nv12;
  guint8 y(guint x, guint yy) const { return bytes[yy * kW + x]; }
  guint8 u(guint x, guint yy) const
  {
    // In NV12 the chroma plane is kW bytes per row with U at even bytes, so U of (5, 3) is at
    // kW*kH + 24 + 4 and V at + 5. In I420 the U plane is (kW/2) x (kH/2) and the V plane follows
    // it.
    return nv12 ? bytes[kW * kH + (yy / 2) * kW + (x & ~1u)] : bytes[kW * kH + (yy / 2) * (kW / 2) + x / 2];
  }
  guint8 v(guint x, guint yy) const
  {
    return nv12 ? bytes[kW * kH + (yy / 2) * kW + (x | 1u)]
                : bytes[kW * kH + (kW / 2) * (kH / 2) + (yy / 2) * (kW / 2) + x / 2];
  }
};

/* Slot 1 of a two-slot batch of black frames, with the boxes drawn. */
Frame draw(QvBufSurfaceColorFormat format, const std::vector<DemoBox> &boxes, gboolean *drawn)
{
  // Two slots so that the check on slot 0 shows that drawing stays inside the slot it was given.
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, kW, kH, format);
  const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
  for (guint slot = 0; slot < 2; ++slot)
    qvtest::write_slot(buf, slot, qvtest::flat_yuv420(kW, kH, kY, kU, kV, nv12));
  QvBufSurface *surface = qvtest::surface_of(buf);
  // Both slots count as filled, or slot 1 would be out of range.
  surface->numFilled = 2;
  *drawn = demo_draw_boxes(*surface, 1, boxes);
  EXPECT_EQ(qvtest::read_slot(buf, 0), qvtest::flat_yuv420(kW, kH, kY, kU, kV, nv12)) << "slot 0 untouched";
  Frame frame = {qvtest::read_slot(buf, 1), nv12};
  gst_buffer_unref(buf);
  return frame;
}

DemoBox box(gint left, gint top, gint width, gint height, guint thickness)
{
  // The colour is y 200, u 50, v 220, the values the border pixels are compared with.
  return {left, top, width, height, thickness, 200, 50, 220};
}

/* Which pixels a case expects drawn: the border of the even-cornered
 * rectangle [x0, x1) x [y0, y1) with thickness t. */
struct Expected {
  guint x0, y0, x1, y1, t;
  bool on_border(guint x, guint y) const
  {
    const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
    // A pixel is on the border when it lies in the rectangle and within t of any of its four
    // edges, so a t of half the side or more fills the box.
    return inside && (x < x0 + t || x >= x1 - t || y < y0 + t || y >= y1 - t);
  }
};

TEST(DemoBoxes, BordersLandOnTheirPixelsInBothLayouts)
{
  const struct {
    const char *name;
    DemoBox box;
    Expected want;
  } cases[] = {
      {"inside, even corners", box(4, 2, 10, 8, 2), {4, 2, 14, 10, 2}},
      {"odd corners widen to the chroma grid", box(5, 3, 9, 7, 1), {4, 2, 14, 10, 2}},
      {"clipped at the right and bottom", box(18, 10, 40, 40, 2), {18, 10, 24, 16, 2}},
      {"clipped at the left and top", box(-6, -4, 12, 10, 4), {0, 0, 6, 6, 4}},
      {"thicker than the box fills it", box(8, 8, 4, 4, 8), {8, 8, 12, 12, 4}},
  };
  for (QvBufSurfaceColorFormat format : {QVBUF_COLOR_FORMAT_YUV420, QVBUF_COLOR_FORMAT_NV12}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == QVBUF_COLOR_FORMAT_NV12 ? " (NV12)" : " (I420)"));
      gboolean drawn = FALSE;
      const Frame f = draw(format, {c.box}, &drawn);
      EXPECT_TRUE(drawn);
      for (guint y = 0; y < kH; ++y) {
        for (guint x = 0; x < kW; ++x) {
          const bool on = c.want.on_border(x, y);
          ASSERT_EQ(f.y(x, y), on ? 200 : kY) << x << "," << y;
          ASSERT_EQ(f.u(x, y), on ? 50 : kU) << x << "," << y;
          ASSERT_EQ(f.v(x, y), on ? 220 : kV) << x << "," << y;
        }
      }
    }
  }
}

TEST(DemoBoxes, NothingToDrawOrNowhereToDrawIt)
{
  const struct {
    const char *name;
    QvBufSurfaceColorFormat format;
    std::vector<DemoBox> boxes;
    gboolean drawn;
  } cases[] = {
      {"empty box", QVBUF_COLOR_FORMAT_YUV420, {box(4, 4, 0, 6, 2)}, TRUE},
      {"entirely outside", QVBUF_COLOR_FORMAT_NV12, {box(30, 2, 5, 5, 2), box(2, -20, 5, 5, 2)}, TRUE},
      {"planar RGB slot", QVBUF_COLOR_FORMAT_RGB, {box(4, 4, 6, 6, 2)}, FALSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, kW, kH, c.format);
    qvtest::fill_slot(buf, 0, 77);
    const std::vector<guint8> before = qvtest::read_slot(buf, 0);
    EXPECT_EQ(demo_draw_boxes(*qvtest::surface_of(buf), 0, c.boxes), c.drawn);
    // Slot 1 does not exist in a one-slot batch, so the call must return FALSE for every case.
    EXPECT_EQ(demo_draw_boxes(*qvtest::surface_of(buf), 1, c.boxes), FALSE) << "no slot 1";
    EXPECT_EQ(qvtest::read_slot(buf, 0), before);
    gst_buffer_unref(buf);
  }
}

TEST(DemoBoxes, FrameBoxesTakeTheMetadataColourAndWidenWithTheFrame)
{
  QvBatchMeta *batch = qv_create_batch_meta(1);
  QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
  QvObjectMeta *object = qv_acquire_obj_meta_from_pool(batch);
  // The sides are truncated toward zero (10.7 to 10, 30.9 to 30).
  object->rect_params = {10.7f, 20.2f, 30.9f, 40.0f, 3, {1.0, 0.0, 0.0, 1.0}, 0, 0, {}, 0, 0};
  qv_add_obj_meta_to_frame(frame, object, nullptr);
  QvObjectMeta *broken = qv_acquire_obj_meta_from_pool(batch);
  // The NaN side marks this object as the one to be skipped.
  broken->rect_params.left = NAN;
  qv_add_obj_meta_to_frame(frame, broken, nullptr);
  qv_add_frame_meta_to_batch(batch, frame);

  for (guint width : {640u, 1920u}) {
    const std::vector<DemoBox> boxes = demo_frame_boxes(frame, width);
    ASSERT_EQ(boxes.size(), 1u) << "a box with a non-finite side is skipped";
    EXPECT_EQ(boxes[0].left, 10);
    EXPECT_EQ(boxes[0].top, 20);
    EXPECT_EQ(boxes[0].width, 30);
    EXPECT_EQ(boxes[0].height, 40);
    // The thickness scales with width / 640, so 3 becomes 3 * 1920 / 640 = 9.
    EXPECT_EQ(boxes[0].thickness, width == 640 ? 3u : 9u);
    /* Red in BT.601 limited range. */
    EXPECT_EQ(boxes[0].y, 82);
    EXPECT_EQ(boxes[0].u, 90);
    EXPECT_EQ(boxes[0].v, 240);
  }
  qv_destroy_batch_meta(batch);
}

} // namespace
