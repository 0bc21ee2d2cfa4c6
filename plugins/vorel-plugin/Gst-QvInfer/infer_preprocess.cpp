#include "infer_preprocess.h"

#include <cuda_runtime.h>
#include <qv_kernel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "colour_formulas.h"

namespace {

/* Source frames converted from 4:2:0 are handled 11 to a grid layer. */
constexpr unsigned kGridStride = 11;

/* Per-channel normalisation: (v * scale - offset[c]) / std[c]. */
struct Norm {
  float scale;
  float offset[3];
  float std[3];
};

Norm make_norm(const OutputParams &o)
{
  return Norm{o.net_scale_factor,
              {o.offsets.x, o.offsets.y, o.offsets.z},
              {o.normalization_std.x, o.normalization_std.y, o.normalization_std.z}};
}

QV_DEVICE inline float clamp_byte(float v)
{
  v = v < 0.0f ? 0.0f : v;
  return v > 255.0f ? 255.0f : v;
}

QV_DEVICE inline float normalise(const Norm &n, unsigned c, float v)
{
  return (v * n.scale - n.offset[c]) / n.std[c];
}

QV_DEVICE inline float outside_value(const Norm &n, unsigned c)
{
  return -n.offset[c] / n.std[c];
}

/* The bilinear sum over the four neighbours, in this order. */
QV_DEVICE inline float bilinear(float fx, float fy, float p00, float p10, float p01, float p11)
{
  const float w00 = (1.0f - fx) * (1.0f - fy);
  const float w10 = fx * (1.0f - fy);
  const float w01 = fy * (1.0f - fx);
  const float w11 = fx * fy;
  return ((w00 * p00 + w10 * p10) + w01 * p01) + w11 * p11;
}

/* Source planes of a run of frames: channel c of frame z reads
 * base + z * frame_stride + plane[c]. */
struct Planes {
  const uint8_t *base;
  size_t frame_stride;
  size_t plane[3];
};

/* Where the kernels write: channels values a pixel (3, or 1 for GRAY),
 * planar or interleaved, the picture moved by (dx, dy). */
struct Dest {
  float *base;
  unsigned width, height;
  unsigned channels;
  bool interleaved;
  unsigned dx, dy;
};

QV_DEVICE inline float *dest_pixel(const Dest &d, unsigned x, unsigned y, unsigned z)
{
  const size_t frame = static_cast<size_t>(z) * d.channels * d.width * d.height;
  const size_t pixel = static_cast<size_t>(y + d.dy) * d.width + (x + d.dx);
  return d.base + frame + (d.interleaved ? pixel * d.channels : pixel);
}

/* Distance between two channels of a pixel in the destination. */
QV_DEVICE inline size_t dest_channel_step(const Dest &d)
{
  return d.interleaved ? 1 : static_cast<size_t>(d.width) * d.height;
}

/* Whole frames (resizeBilinearInterp, resizeBilinearInterpAndChannelConv and
 * the one-channel nv12resizeBilinearInterp in one body): output pixel
 * (x, y) of frame z. */
struct FrameResize {
  Planes src;
  Dest dst;
  unsigned sw, sh;
  float ratio_w, ratio_h;
  Norm norm;

  QV_DEVICE inline void operator()(unsigned x, unsigned y, unsigned z) const
  {
    if (x + dst.dx >= dst.width || y + dst.dy >= dst.height)
      return;
    float *out = dest_pixel(dst, x, y, z);
    const size_t step = dest_channel_step(dst);
    const float sx = (static_cast<float>(x) + 0.5f) * ratio_w - 0.5f;
    const float sy = (static_cast<float>(y) + 0.5f) * ratio_h - 0.5f;
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    if (x0 < 0 || x0 > static_cast<int>(sw) - 1 || y0 < 0 || y0 > static_cast<int>(sh) - 1) {
      for (unsigned c = 0; c < dst.channels; ++c)
        out[c * step] = outside_value(norm, c);
      return;
    }
    const int x1 = std::min(x0 + 1, static_cast<int>(sw) - 1);
    const int y1 = std::min(y0 + 1, static_cast<int>(sh) - 1);
    const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
    const size_t r0 = static_cast<size_t>(y0) * sw, r1 = static_cast<size_t>(y1) * sw;
    const uint8_t *frame = src.base + static_cast<size_t>(z) * src.frame_stride;
    for (unsigned c = 0; c < dst.channels; ++c) {
      const uint8_t *p = frame + src.plane[c];
      const float v = clamp_byte(bilinear(fx, fy, p[r0 + x0], p[r0 + x1], p[r1 + x0], p[r1 + x1]));
      out[c * step] = normalise(norm, c, v);
    }
  }
};

/* Object crops (cropResizeNormalize and the one-channel
 * nv12cropResizeNormalize): output pixel (x, y) of object z, whose clipped
 * box and ratios are in boxes[4z..] and ratios[2z..]. */
struct CropResize {
  const uint8_t *frame;
  size_t plane[3];
  const float *boxes;
  const float *ratios;
  unsigned sw;
  Dest dst;
  Norm norm;

  QV_DEVICE inline void operator()(unsigned x, unsigned y, unsigned z) const
  {
    if (!(x < dst.width && y < dst.height))
      return;
    float *out = dest_pixel(dst, x, y, z);
    const size_t step = dest_channel_step(dst);
    const float *box = boxes + 4 * static_cast<size_t>(z);
    const int l = static_cast<int>(box[0]), t = static_cast<int>(box[1]);
    const int bw = static_cast<int>(box[2]), bh = static_cast<int>(box[3]);
    const float rx = ratios[2 * static_cast<size_t>(z)], ry = ratios[2 * static_cast<size_t>(z) + 1];
    const float sx = ((static_cast<float>(x) + 0.5f) - static_cast<float>(dst.width / 2)) * rx +
                     static_cast<float>(bw / 2) - 0.5f;
    const float sy = ((static_cast<float>(y) + 0.5f) - static_cast<float>(dst.height / 2)) * ry +
                     static_cast<float>(bh / 2) - 0.5f;
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    if (!(x0 >= 0 && x0 < bw && y0 >= 0 && y0 < bh)) {
      for (unsigned c = 0; c < dst.channels; ++c)
        out[c * step] = outside_value(norm, c);
      return;
    }
    const int x1 = static_cast<int>(std::min(box[2] - 1.0f, static_cast<float>(x0 + 1)));
    const int y1 = static_cast<int>(std::min(box[3] - 1.0f, static_cast<float>(y0 + 1)));
    const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
    const uint8_t *origin = frame + static_cast<size_t>(t) * sw + l;
    const size_t r0 = static_cast<size_t>(y0) * sw, r1 = static_cast<size_t>(y1) * sw;
    for (unsigned c = 0; c < dst.channels; ++c) {
      const uint8_t *p = origin + plane[c];
      const float v = clamp_byte(bilinear(fx, fy, p[r0 + x0], p[r0 + x1], p[r1 + x0], p[r1 + x1]));
      out[c * step] = normalise(norm, c, v);
    }
  }
};

/* 4:2:0 frames (NV12, or I420 with nv12 FALSE) to three byte planes: R in
 * plane 0 with format TRUE, B in plane 0 with format FALSE. Source frame f
 * at f * slot_size; chroma reads stay inside the slot. Each grid layer
 * covers kGridStride frames. */
struct Nv12ToPlanes {
  uint8_t *d_Res;
  const uint8_t *d_ImageYUVArr;
  unsigned iWidth, iHeight, iBatchSize;
  size_t slot_size;
  bool format;
  bool nv12;

  QV_DEVICE inline void operator()(unsigned x, unsigned y, unsigned layer) const
  {
    const unsigned luma = iWidth * iHeight;
    const unsigned last = static_cast<unsigned>(slot_size - 1);
    const unsigned p = y * iWidth + x;
    const unsigned iu = std::min(get_index_u(luma, iWidth, iHeight, x, y, nv12), last);
    const unsigned iv = std::min(get_index_v(luma, iWidth, iHeight, x, y, nv12), last);
    const size_t plane = luma;
    for (unsigned i = 0; i < kGridStride; ++i) {
      const unsigned f = layer * kGridStride + i;
      if (f > iBatchSize - 1)
        break;
      const uint8_t *in = d_ImageYUVArr + f * slot_size;
      uint8_t *out = d_Res + static_cast<size_t>(f) * 3 * plane;
      const float ys = qv_luma_scaled(in[p]);
      const float u = in[iu], v = in[iv];
      out[(format ? 0 : 2) * plane + p] = qv_yuv_to_r(ys, u, v);
      out[plane + p] = qv_yuv_to_g(ys, u, v);
      out[(format ? 2 : 0) * plane + p] = qv_yuv_to_b(ys, u, v);
    }
  }
};

bool is_420(QvBufSurfaceColorFormat f)
{
  return f == QVBUF_COLOR_FORMAT_NV12 || f == QVBUF_COLOR_FORMAT_YUV420;
}

/* Converts numFrame 4:2:0 source slots into a new device buffer of three
 * planes a frame, in the model's channel order; NULL when it cannot be made. */
uint8_t *convert_420(const InputParams &in, const uint8_t *input, unsigned numFrame, bool rgb_first)
{
  const size_t bytes = static_cast<size_t>(numFrame) * 3 * in.width * in.height;
  void *planes = nullptr;
  if (cudaMalloc(&planes, bytes) != cudaSuccess)
    return nullptr;
  const Nv12ToPlanes kernel = {static_cast<uint8_t *>(planes), input, in.width, in.height, numFrame,
                               in.slot_size, rgb_first, in.color_format == QVBUF_COLOR_FORMAT_NV12};
  qvcuda::launch_2d(in.width, in.height, (numFrame + kGridStride - 1) / kGridStride, nullptr, kernel);
  return static_cast<uint8_t *>(planes);
}

/* Plane offsets of channel 0, 1, 2 in a three-plane frame of w x h bytes,
 * in the order the model wants (BGR reverses them). */
void plane_order(size_t plane_bytes, bool reverse, size_t plane[3])
{
  for (unsigned c = 0; c < 3; ++c)
    plane[c] = (reverse ? 2 - c : c) * plane_bytes;
}

} // namespace

QvFrameGeometry qv_frame_geometry(guint src_width, guint src_height, guint net_width, guint net_height,
                                  bool keep_aspect, bool symmetric_padding)
{
  QvFrameGeometry g{};
  g.resize_ratio_w = static_cast<float>(src_width) / static_cast<float>(net_width);
  g.resize_ratio_h = static_cast<float>(src_height) / static_cast<float>(net_height);
  float scale_x = static_cast<float>(net_width) / static_cast<float>(src_width);
  float scale_y = static_cast<float>(net_height) / static_cast<float>(src_height);
  if (keep_aspect) {
    g.resize_ratio_w = g.resize_ratio_h = std::max(g.resize_ratio_w, g.resize_ratio_h);
    scale_x = scale_y = std::min(scale_x, scale_y);
  }
  g.resize_width = static_cast<guint>(static_cast<float>(src_width) / g.resize_ratio_w);
  g.resize_height = static_cast<guint>(static_cast<float>(src_height) / g.resize_ratio_h);
  g.scale_ratio_x = scale_x;
  g.scale_ratio_y = scale_y;
  /* The units take the shift the pre-processor applies: that is where the
   * picture lies. */
  if (symmetric_padding) {
    g.offset_left = g.resize_width < net_width ? (net_width - g.resize_width) / 2 : 0;
    g.offset_top = g.resize_height < net_height ? (net_height - g.resize_height) / 2 : 0;
  }
  return g;
}

QvCropGeometry qv_crop_geometry(const Qv_BboxInfo &box, guint src_width, guint src_height, guint net_width,
                                guint net_height, bool keep_aspect)
{
  QvCropGeometry c{};
  c.empty = true;
  if (!std::isfinite(box.left) || !std::isfinite(box.top) || !std::isfinite(box.width) ||
      !std::isfinite(box.height))
    return c;
  const float left = std::max(box.left, 0.0f), top = std::max(box.top, 0.0f);
  const float right = std::min(box.left + box.width, static_cast<float>(src_width));
  const float bottom = std::min(box.top + box.height, static_cast<float>(src_height));
  if (!(right > left && bottom > top))
    return c;
  c.empty = false;
  c.left = left;
  c.top = top;
  c.width = right - left;
  c.height = bottom - top;
  c.l = static_cast<int>(c.left);
  c.t = static_cast<int>(c.top);
  c.bw = static_cast<int>(c.width);
  c.bh = static_cast<int>(c.height);
  c.rx = c.width / static_cast<float>(net_width);
  c.ry = c.height / static_cast<float>(net_height);
  if (keep_aspect)
    c.rx = c.ry = std::max(c.rx, c.ry);
  return c;
}

QvCropMapping qv_crop_mapping(const QvCropGeometry &crop, const QvOSD_RectParams &object_rect, guint net_width,
                              guint net_height)
{
  QvCropMapping m{};
  if (crop.empty)
    return m;
  m.scale_ratio_x = 1.0 / crop.rx;
  m.scale_ratio_y = 1.0 / crop.ry;
  const double left = static_cast<double>(net_width / 2) - static_cast<double>(crop.bw / 2) / crop.rx;
  const double top = static_cast<double>(net_height / 2) - static_cast<double>(crop.bh / 2) / crop.ry;
  m.offset_left = left > 0.0 ? static_cast<guint>(left) : 0;
  m.offset_top = top > 0.0 ? static_cast<guint>(top) : 0;
  const double roi_left = static_cast<double>(crop.l) - object_rect.left;
  const double roi_top = static_cast<double>(crop.t) - object_rect.top;
  m.roi_left = roi_left > 0.0 ? static_cast<guint>(roi_left) : 0;
  m.roi_top = roi_top > 0.0 ? static_cast<guint>(roi_top) : 0;
  return m;
}

bool qv_preprocess_supports(QvBufSurfaceColorFormat format)
{
  return format == QVBUF_COLOR_FORMAT_RGB || is_420(format);
}

guint64 qv_preprocess_slot_bytes(QvBufSurfaceColorFormat format, guint width, guint height)
{
  const guint64 luma = static_cast<guint64>(width) * height;
  if (format == QVBUF_COLOR_FORMAT_RGB)
    return 3 * luma;
  if (is_420(format))
    return 3 * luma / 2;
  return 0;
}

CQvPreprocess::CQvPreprocess() = default;

CQvPreprocess::~CQvPreprocess()
{
  g_free(bbox_host);
  g_free(bbox_ratio_host);
  cudaFree(bbox_dev);
  cudaFree(bbox_ratio_dev);
}

void CQvPreprocess::set_preprocess_params(const InputParams &input, const OutputParams &output, int bProcessFrame,
                                          guint batchSize)
{
  input_params = input;
  output_params = output;
  if (input.order == 0)
    channel_conv_type = output.order == 0 ? CHW2CHW : CHW2HWC;
  else
    channel_conv_type = output.order == 0 ? HWC2CHW : HWC2HWC;
  output_pixel_size = 4;
  if (bProcessFrame) {
    const QvFrameGeometry g = frame_geometry();
    resize_ratio_w = g.resize_ratio_w;
    resize_ratio_h = g.resize_ratio_h;
    resize_width = g.resize_width;
    resize_height = g.resize_height;
    return;
  }
  resize_width = output.width;
  resize_height = output.height;
  if (batchSize > object_capacity) {
    g_free(bbox_host);
    g_free(bbox_ratio_host);
    cudaFree(bbox_dev);
    cudaFree(bbox_ratio_dev);
    bbox_host = g_new0(float, static_cast<size_t>(batchSize) * 4);
    bbox_ratio_host = g_new0(float, static_cast<size_t>(batchSize) * 2);
    bbox_dev = nullptr;
    bbox_ratio_dev = nullptr;
    cudaMalloc(reinterpret_cast<void **>(&bbox_dev), sizeof(float) * 4 * batchSize);
    cudaMalloc(reinterpret_cast<void **>(&bbox_ratio_dev), sizeof(float) * 2 * batchSize);
    object_capacity = bbox_dev && bbox_ratio_dev ? batchSize : 0;
  }
}

QvFrameGeometry CQvPreprocess::frame_geometry() const
{
  return qv_frame_geometry(input_params.width, input_params.height, output_params.width, output_params.height,
                           output_params.keep_aspect, output_params.symmetric_padding);
}

void CQvPreprocess::qv_preprocess_frame(const void *input, void *output, guint numFrames)
{
  const InputParams &in = input_params;
  const OutputParams &out = output_params;
  const bool gray = out.model_color_format == 2;
  const unsigned channels = gray ? 1 : 3;
  const size_t slot_values = static_cast<size_t>(out.width) * out.height * channels;
  cudaMemset(output, 0, numFrames * slot_values * output_pixel_size);
  if (numFrames == 0 || !qv_preprocess_supports(in.color_format) || out.model_color_format > 2)
    return;

  const QvFrameGeometry g = frame_geometry();
  FrameResize kernel{};
  kernel.dst = {static_cast<float *>(output), out.width, out.height, channels,
                !gray && channel_conv_type == CHW2HWC,
                out.symmetric_padding ? g.offset_left : 0u, out.symmetric_padding ? g.offset_top : 0u};
  kernel.sw = in.width;
  kernel.sh = in.height;
  kernel.ratio_w = resize_ratio_w;
  kernel.ratio_h = resize_ratio_h;
  kernel.norm = make_norm(out);

  uint8_t *converted = nullptr;
  const size_t plane_bytes = static_cast<size_t>(in.width) * in.height;
  if (gray || in.color_format == QVBUF_COLOR_FORMAT_RGB) {
    /* GRAY reads plane 0: R of RGB slots, Y of 4:2:0 ones. */
    kernel.src.base = static_cast<const uint8_t *>(input);
    kernel.src.frame_stride = in.slot_size;
    plane_order(plane_bytes, out.model_color_format == 1, kernel.src.plane);
  } else {
    converted = convert_420(in, static_cast<const uint8_t *>(input), numFrames, out.model_color_format == 0);
    if (!converted)
      return;
    kernel.src.base = converted;
    kernel.src.frame_stride = 3 * plane_bytes;
    plane_order(plane_bytes, false, kernel.src.plane);
  }

  /* Tiles cover the scaled picture, rounded up to whole tiles. */
  const unsigned tiles_x =
      static_cast<unsigned>((static_cast<float>(in.width) / resize_ratio_w + 63.0f) / 64.0f);
  const unsigned tiles_y =
      static_cast<unsigned>((static_cast<float>(in.height) / resize_ratio_h + 63.0f) / 64.0f);
  const unsigned cover_w = std::min<unsigned>(out.width, tiles_x * QV_KERNEL_TILE);
  const unsigned cover_h = std::min<unsigned>(out.height, tiles_y * QV_KERNEL_TILE);
  qvcuda::launch_2d(cover_w, cover_h, numFrames, nullptr, kernel);
  cudaFree(converted);
}

void CQvPreprocess::qv_preprocess_object(const void *input, void *output, GList *meta_list)
{
  const InputParams &in = input_params;
  const OutputParams &out = output_params;
  guint count = 0;
  for (GList *l = meta_list; l && count < object_capacity; l = l->next) {
    const auto *obj = static_cast<const QvObjectMeta *>(l->data);
    const QvCropGeometry c =
        qv_crop_geometry(obj->detector_bbox_info, in.width, in.height, out.width, out.height, out.keep_aspect);
    float *box = bbox_host + 4 * static_cast<size_t>(count);
    float *ratio = bbox_ratio_host + 2 * static_cast<size_t>(count);
    /* An empty box samples nothing: its slot holds the outside value. */
    box[0] = c.empty ? 0.0f : c.left;
    box[1] = c.empty ? 0.0f : c.top;
    box[2] = c.empty ? 0.0f : c.width;
    box[3] = c.empty ? 0.0f : c.height;
    ratio[0] = c.rx;
    ratio[1] = c.ry;
    ++count;
  }
  if (count == 0 || !qv_preprocess_supports(in.color_format) || out.model_color_format > 2)
    return;
  cudaMemcpy(bbox_dev, bbox_host, sizeof(float) * 4 * count, cudaMemcpyHostToDevice);
  cudaMemcpy(bbox_ratio_dev, bbox_ratio_host, sizeof(float) * 2 * count, cudaMemcpyHostToDevice);

  const bool gray = out.model_color_format == 2;
  CropResize kernel{};
  kernel.boxes = bbox_dev;
  kernel.ratios = bbox_ratio_dev;
  kernel.sw = in.width;
  kernel.dst = {static_cast<float *>(output), out.width, out.height, gray ? 1u : 3u, !gray && out.order == 1, 0, 0};
  kernel.norm = make_norm(out);

  uint8_t *converted = nullptr;
  const size_t plane_bytes = static_cast<size_t>(in.width) * in.height;
  if (gray || in.color_format == QVBUF_COLOR_FORMAT_RGB) {
    kernel.frame = static_cast<const uint8_t *>(input);
    plane_order(plane_bytes, out.model_color_format == 1, kernel.plane);
  } else {
    converted = convert_420(in, static_cast<const uint8_t *>(input), 1, out.model_color_format == 0);
    if (!converted)
      return;
    kernel.frame = converted;
    plane_order(plane_bytes, false, kernel.plane);
  }
  qvcuda::launch_2d(out.width, out.height, count, nullptr, kernel);
  cudaFree(converted);
}
