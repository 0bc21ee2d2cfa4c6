/* Work items of the inference stages and the object histories. */
#ifndef GST_QVINFER_BATCH_H
#define GST_QVINFER_BATCH_H

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "vorel_bufsurface.h"
#include "vorel_infer.h"
#include "vorel_meta.h"
#include "vorel_roi_meta.h"

struct GstQvInferObjectInfo {
  std::vector<QvInferAttribute> attributes;
  std::string label;
};

struct GstQvInferObjectHistory {
  gboolean under_inference = FALSE;
  QvOSD_RectParams last_inferred_coords{};
  gulong last_inferred_frame_num = 0;
  gulong last_accessed_frame_num = 0;
  GstQvInferObjectInfo cached_info;
};

struct GstQvInferFrame {
  gdouble scale_ratio_x = 0;
  gdouble scale_ratio_y = 0;
  guint offset_left = 0;
  guint offset_top = 0;
  guint roi_left = 0;
  guint roi_top = 0;
  QvObjectMeta *obj_meta = nullptr;
  QvFrameMeta *frame_meta = nullptr;
  QvRoiMeta *roi_meta = nullptr;
  guint batch_index = 0;
  gulong frame_num = 0;
  QvBufSurfaceParams *input_surf_params = nullptr;
  gpointer converted_frame_ptr = nullptr;
  std::weak_ptr<GstQvInferObjectHistory> history;
};

struct GstQvInferBatch {
  GstBuffer *in_buf = nullptr;
  GstBuffer *conv_buf = nullptr;
  GList *meta_list = nullptr;
  std::vector<GstQvInferFrame> frames;
  GstBuffer *inferOutputBuf = nullptr;
  gboolean push_buffer = FALSE;
};

#endif /* GST_QVINFER_BATCH_H */
