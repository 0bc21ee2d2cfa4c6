/*
 * Builds segmentation test inputs and reads painted output back. seg_batch makes a batch of frame
 * records, and add_seg_meta hangs a segmentation payload on one of them; the payload's release
 * callback frees it together with the batch. class_colour looks a class up in the table get_color
 * fills. RgbSlot copies a planar RGB slot off the device so that at() and all() can check its
 * pixels.
 */
#include "segvisual_test_support.h"

#include <gtest/gtest.h>

#include "gst_vorel_infer.h"
#include "segvisual_render.h"
#include "surface_fixture.h"

namespace qvtest {

namespace {

void release_seg_payload(gpointer data, gpointer)
{
  // data is the QvUserMeta itself, and the payload hangs off user_meta_data. g_free ignores a NULL
  // class_map, which add_seg_meta leaves when no cls is given.
  auto *seg = static_cast<QvInferSegmentationMeta *>(static_cast<QvUserMeta *>(data)->user_meta_data);
  g_free(seg->class_map);
  g_free(seg);
}

} // namespace

Rgb class_colour(gint cls)
{
  // Filled once, on the first call, and shared by every later call.
  static const std::vector<guint8> table = [] {
    std::vector<guint8> t(QV_SEGVISUAL_COLOR_TABLE_BYTES, 0);
    get_color(t.data());
    return t;
  }();
  if (cls < 0 || cls > 1000)
    return {0, 0, 0};
  // Entries are 4 bytes apart and only the first three are returned, so class 2 reads bytes 8 to
  // 10.
  const guint8 *e = &table[4 * static_cast<gsize>(cls)];
  return {e[0], e[1], e[2]};
}

QvBatchMeta *seg_batch(guint n)
{
  QvBatchMeta *batch = qv_create_batch_meta(n);
  for (guint i = 0; i < n; ++i) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    frame->pad_index = i;
    frame->batch_id = i;
    qv_add_frame_meta_to_batch(batch, frame);
  }
  return batch;
}

QvFrameMeta *nth_frame(QvBatchMeta *batch, guint i)
{
  return static_cast<QvFrameMeta *>(g_list_nth_data(batch->frame_meta_list, i));
}

void add_seg_meta(QvBatchMeta *batch, QvFrameMeta *frame, guint w, guint h,
                  const std::function<gint(guint, guint)> &cls, gint unique_id, QvMetaType type)
{
  auto *seg = g_new0(QvInferSegmentationMeta, 1);
  seg->classes = 4;
  seg->width = w;
  seg->height = h;
  seg->unique_id = unique_id;
  if (cls) {
    /* One entry at least: an empty map still has an address. */
    seg->class_map = g_new0(gint, std::max<gsize>(1, gsize(w) * h));
    // Row-major, with the product taken in gsize: for w = 3, entry (1, 2) lands at index 7.
    for (guint y = 0; y < h; ++y)
      for (guint x = 0; x < w; ++x)
        seg->class_map[gsize(y) * w + x] = cls(x, y);
  }
  QvUserMeta *user = qv_acquire_user_meta_from_pool(batch);
  // ASSERT_NE in a void function returns from add_seg_meta only; the calling test goes on.
  ASSERT_NE(user, nullptr);
  user->base_meta.meta_type = type;
  user->base_meta.copy_func = nullptr;
  user->base_meta.release_func = release_seg_payload;
  user->user_meta_data = seg;
  qv_add_user_meta_to_frame(frame, user);
}

RgbSlot::RgbSlot(const QvBufSurfaceParams &slot) : width(slot.width), height(slot.height)
{
  EXPECT_EQ(slot.colorFormat, QVBUF_COLOR_FORMAT_RGB);
  bytes = read_bytes(slot.dataPtr, gsize(3) * width * height);
}

Rgb RgbSlot::at(guint x, guint y) const
{
  const gsize plane = gsize(width) * height, p = gsize(y) * width + x;
  // The three planes of width x height bytes follow each other: with 4 x 2, pixel (1, 1) is p = 5
  // and reads bytes 5, 13 and 21.
  return {bytes[p], bytes[plane + p], bytes[2 * plane + p]};
}

bool RgbSlot::all(const Rgb &c) const
{
  for (guint y = 0; y < height; ++y)
    for (guint x = 0; x < width; ++x)
      if (at(x, y) != c)
        return false;
  return true;
}

} // namespace qvtest
