/* GPU pre-processing of the inference element: 8-bit source slots (RGB
 * planes, NV12 or I420) become the float tensor the network reads, scaled to
 * the network size (whole frames, or object crops centred in the network
 * picture), normalised per channel as (value * scale - offset) / std, planar
 * or interleaved.
 *
 * Channel order: RGB models get R, G, B and BGR models B, G, R from every
 * source format; GRAY models read the R plane of RGB slots and the Y plane of
 * 4:2:0 slots. Source frame f lies f * slot_size bytes after the first. */
#ifndef GST_QVINFER_PREPROCESS_H
#define GST_QVINFER_PREPROCESS_H

#include <glib.h>

#include <cstddef>

#include "infer_params.h"
#include "vorel_bufsurface.h"
#include "vorel_meta.h"

/* The source slots. */
struct InputParams {
  guint width = 0;
  guint height = 0;
  guint8 order = 0; /* 0 planar */
  QvBufSurfaceColorFormat color_format = QVBUF_COLOR_FORMAT_INVALID;
  /* Bytes from one source slot to the next. */
  size_t slot_size = 0;
};

/* The network input. */
struct OutputParams {
  guint width = 0;
  guint height = 0;
  guint8 order = 0; /* 0 planar channel planes, 1 interleaved */
  guint8 network_mode = 0;
  guint8 model_color_format = 0; /* 0 RGB, 1 BGR, 2 GRAY */
  bool keep_aspect = true;
  float net_scale_factor = 1.0f;
  QVGVector3_f offsets = {0.0f, 0.0f, 0.0f};
  QVGVector3_f normalization_std = {1.0f, 1.0f, 1.0f};
  bool symmetric_padding = false;
};

enum ChannelConvType { CHW2CHW = 0, HWC2HWC = 1, CHW2HWC = 2, HWC2CHW = 3 };

/* Where a whole frame lies in the network picture. The pre-processor samples
 * with resize_ratio (source pixels per network pixel) and moves the scaled
 * picture (resize_width x resize_height) by offset_left/top when padding is
 * symmetric; a unit maps frame x to network x * scale_ratio_x + offset_left. */
struct QvFrameGeometry {
  float resize_ratio_w, resize_ratio_h;
  guint resize_width, resize_height;
  double scale_ratio_x, scale_ratio_y;
  guint offset_left, offset_top;
};

QvFrameGeometry qv_frame_geometry(guint src_width, guint src_height, guint net_width, guint net_height,
                                  bool keep_aspect, bool symmetric_padding);

/* An object box clipped to its frame, and how a crop samples it: network
 * column x shows box column (x + 0.5 - trunc(W / 2)) * rx + trunc(bw / 2) - 0.5,
 * rows likewise. */
struct QvCropGeometry {
  bool empty;        /* nothing of the box lies inside the frame */
  float left, top;   /* clipped box */
  float width, height;
  int l, t, bw, bh;  /* truncated */
  float rx, ry;      /* box pixels per network pixel */
};

QvCropGeometry qv_crop_geometry(const Qv_BboxInfo &box, guint src_width, guint src_height, guint net_width,
                                guint net_height, bool keep_aspect);

/* The mapping of an object unit: frame x (relative to the object's box) =
 * (network x - offset_left) / scale_ratio_x + roi_left. */
struct QvCropMapping {
  double scale_ratio_x, scale_ratio_y;
  guint offset_left, offset_top;
  guint roi_left, roi_top;
};

QvCropMapping qv_crop_mapping(const QvCropGeometry &crop, const QvOSD_RectParams &object_rect, guint net_width,
                              guint net_height);

/* TRUE for the source formats the kernels read. */
bool qv_preprocess_supports(QvBufSurfaceColorFormat format);

/* Bytes a source slot of format must hold (64-bit). */
guint64 qv_preprocess_slot_bytes(QvBufSurfaceColorFormat format, guint width, guint height);

class CQvPreprocess {
public:
  CQvPreprocess();
  ~CQvPreprocess();
  CQvPreprocess(const CQvPreprocess &) = delete;
  CQvPreprocess &operator=(const CQvPreprocess &) = delete;

  /* Frame set-up (bProcessFrame non-zero) or object set-up for at most
   * batchSize objects a call. */
  void set_preprocess_params(const InputParams &input, const OutputParams &output, int bProcessFrame,
                             guint batchSize);

  /* numFrames consecutive source slots from input into pool slots from
   * output; every value of the pool slots is written (cleared first). */
  void qv_preprocess_frame(const void *input, void *output, guint numFrames);

  /* The objects of meta_list (QvObjectMeta*, at most the set-up's batch
   * size), cropped from the source frame at input, into consecutive pool
   * slots from output. */
  void qv_preprocess_object(const void *input, void *output, GList *meta_list);

  const InputParams &input() const { return input_params; }
  const OutputParams &output() const { return output_params; }
  QvFrameGeometry frame_geometry() const;

private:
  InputParams input_params;
  OutputParams output_params;
  ChannelConvType channel_conv_type = CHW2CHW;
  guint8 output_pixel_size = 4;
  float resize_ratio_w = 1.0f;
  float resize_ratio_h = 1.0f;
  guint resize_width = 0;
  guint resize_height = 0;
  guint object_capacity = 0;
  float *bbox_host = nullptr;
  float *bbox_dev = nullptr;
  float *bbox_ratio_host = nullptr;
  float *bbox_ratio_dev = nullptr;
};

#endif /* GST_QVINFER_PREPROCESS_H */
