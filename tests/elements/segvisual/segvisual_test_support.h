/* Helpers shared by the segmentation visualiser's tests: batches of frame
 * records carrying hand-made segmentation records, and painted slots read
 * back. */
#ifndef VOREL_TEST_SEGVISUAL_SUPPORT_H
#define VOREL_TEST_SEGVISUAL_SUPPORT_H

#include <glib.h>

#include <array>
#include <functional>
#include <vector>

#include "vorel_bufsurface.h"
#include "vorel_meta.h"

namespace qvtest {

typedef std::array<guint8, 3> Rgb;

/* The colour a class paints by the visualiser's table (get_color); classes
 * out of range paint black. */
Rgb class_colour(gint cls);

/* A batch record of n frame records (pad_index and batch_id i). */
QvBatchMeta *seg_batch(guint n);
/* Frame record i of batch. */
QvFrameMeta *nth_frame(QvBatchMeta *batch, guint i);

/* Attaches to frame a user record of kind type whose payload is a
 * QvInferSegmentationMeta of a w x h map, entry (x, y) = cls(x, y), with
 * unique_id. Without cls the map pointer is NULL. The payload and its map
 * are released with the batch. */
void add_seg_meta(QvBatchMeta *batch, QvFrameMeta *frame, guint w, guint h,
                  const std::function<gint(guint, guint)> &cls, gint unique_id = 0,
                  QvMetaType type = QVINFER_SEGMENTATION_META);

/* A planar RGB slot of w x h read back from the device. */
struct RgbSlot {
  guint width = 0, height = 0;
  std::vector<guint8> bytes;

  RgbSlot(const QvBufSurfaceParams &slot);
  Rgb at(guint x, guint y) const;
  /* Every pixel is c. */
  bool all(const Rgb &c) const;
};

} // namespace qvtest

#endif
