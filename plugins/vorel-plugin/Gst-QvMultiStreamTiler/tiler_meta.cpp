/* Products and sums of the moved boxes are single-precision fused
 * multiply-adds (fmaf), the rest plain products: this file is built without
 * contraction so the results do not depend on compiler flags. */
#include "tiler_meta.h"

#include <cmath>

namespace {

/* Origin and scale of one tile. */
struct TileMove {
  float sx, sy, x, y;
};

void move_box(float &left, float &top, float &width, float &height, const TileMove &m)
{
  left = std::fmaf(left, m.sx, m.x);
  top = std::fmaf(top, m.sy, m.y);
  width = width * m.sx;
  height = height * m.sy;
}

/* Unsigned truncation, saturated: an offset scaled far beyond the picture
 * must not become an undefined conversion. */
unsigned int to_offset(float v)
{
  if (!(v > 0.0f))
    return 0;
  if (v >= 4294967296.0f)
    return G_MAXUINT;
  return static_cast<unsigned int>(v);
}

/* Fills n from o moved by m; the text moves from o to n. */
void copy_object(QvObjectMeta *n, QvObjectMeta *o, const TileMove &m)
{
  n->rect_params = o->rect_params;
  move_box(n->rect_params.left, n->rect_params.top, n->rect_params.width, n->rect_params.height, m);

  n->text_params = o->text_params;
  o->text_params.display_text = nullptr;
  n->text_params.x_offset = to_offset(std::fmaf(static_cast<float>(o->text_params.x_offset), m.sx, m.x));
  n->text_params.y_offset = to_offset(std::fmaf(static_cast<float>(o->text_params.y_offset), m.sy, m.y));

  qv_copy_classification_list(o->classifier_meta_list, n);
  n->object_id = o->object_id;

  n->detector_bbox_info = o->detector_bbox_info;
  move_box(n->detector_bbox_info.left, n->detector_bbox_info.top, n->detector_bbox_info.width,
           n->detector_bbox_info.height, m);
}

} // namespace

gboolean qv_tiler_rebuild_batch_meta(QvBatchMeta *batch, const QvTilerPlacement &p)
{
  if (!batch || p.columns == 0 || p.frame_width == 0 || p.frame_height == 0)
    return FALSE;
  qv_acquire_meta_lock(batch);
  QvFrameMeta *tiled = qv_acquire_frame_meta_from_pool(batch);
  if (!tiled) {
    qv_release_meta_lock(batch);
    return FALSE;
  }
  tiled->batch_id = 0;
  tiled->frame_num = 0;

  const float sx = static_cast<float>(p.tile_width) / static_cast<float>(p.frame_width);
  const float sy = static_cast<float>(p.tile_height) / static_cast<float>(p.frame_height);
  guint k = 0;
  for (GList *fl = batch->frame_meta_list, *next_frame; fl; fl = next_frame, ++k) {
    next_frame = fl->next;
    auto *frame = static_cast<QvFrameMeta *>(fl->data);
    /* Frames beyond the grid land below the picture, as their tiles would. */
    const TileMove move = {sx, sy, static_cast<float>(static_cast<guint64>(k % p.columns) * p.tile_width),
                           static_cast<float>(static_cast<guint64>(k / p.columns) * p.tile_height)};
    for (GList *ol = frame->obj_meta_list, *next_object; ol; ol = next_object) {
      next_object = ol->next;
      auto *old_object = static_cast<QvObjectMeta *>(ol->data);
      if (QvObjectMeta *copy = qv_acquire_obj_meta_from_pool(batch)) {
        copy_object(copy, old_object, move);
        qv_add_obj_meta_to_frame(tiled, copy, nullptr);
      }
      qv_remove_obj_meta_from_frame(frame, old_object);
    }
    qv_remove_frame_meta_from_batch(batch, frame);
  }
  qv_add_frame_meta_to_batch(batch, tiled);
  qv_release_meta_lock(batch);
  return TRUE;
}
