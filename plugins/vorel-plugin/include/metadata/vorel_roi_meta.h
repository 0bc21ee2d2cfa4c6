/* A region of interest of the pre-process metadata (vorel_preprocess_meta.h):
 * one network unit cut from a frame by an upstream pre-processing element.
 * The inference element reads it in tensor-input mode and attaches its
 * classifier and segmentation results to it. */
#ifndef VOREL_ROI_META_H
#define VOREL_ROI_META_H

#include <glib.h>

#include "vorel_bufsurface.h"
#include "vorel_meta.h"

G_BEGIN_DECLS

struct _QvRoiMeta {
  /* The region, in frame coordinates. */
  QvOSD_RectParams roi;
  guint roi_polygon[8][2];
  QvBufSurfaceParams *converted_buffer;
  QvFrameMeta *frame_meta;
  /* Region coordinates to the unit's tensor: tensor x = region x *
   * scale_ratio_x + offset_left, likewise for y. */
  gdouble scale_ratio_x;
  gdouble scale_ratio_y;
  gdouble offset_left;
  gdouble offset_top;
  QvClassifierMetaList *classifier_meta_list;
  QvUserMetaList *roi_user_meta_list;
  /* The object the region was cut around, or NULL. */
  QvObjectMeta *object_meta;
};

G_END_DECLS

#endif /* VOREL_ROI_META_H */
