/* Region record of the pre-process batch metadata. */
#ifndef VOREL_ROI_META_H
#define VOREL_ROI_META_H

#include "vorel_bufsurface.h"
#include "vorel_meta.h"

struct _QvRoiMeta {
  QvOSD_RectParams roi;
  guint roi_polygon[8][2];
  QvBufSurfaceParams *converted_buffer;
  QvFrameMeta *frame_meta;
  gdouble scale_ratio_x;
  gdouble scale_ratio_y;
  gdouble offset_left;
  gdouble offset_top;
  QvClassifierMetaList *classifier_meta_list;
  QvUserMetaList *roi_user_meta_list;
  QvObjectMeta *object_meta;
};

#endif /* VOREL_ROI_META_H */
