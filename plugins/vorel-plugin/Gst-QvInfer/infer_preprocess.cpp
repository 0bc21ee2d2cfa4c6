#include "infer_preprocess.h"

#include <cuda_runtime.h>
#include <qv_kernel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "infer_preprocess_rows.h"

/* The kernels are written per output row (infer_preprocess_rows.h): the two
 * source rows a network row reads are sampled at the columns it needs (4:2:0
 * pixels converted to R, G, B on the way, only those), then blended. A
 * thread keeps its last two sampled rows, so that the next network row
 * reuses them when it reads the same source rows; nothing the size of a
 * frame is ever made. */

namespace {

using qvpre::ColumnPlan;
using qvpre::Norm;
using qvpre::SampledRow;
using qvpre::SourceKind;

/* TRUE when x / s == x * (1 / s) for every float x: s is a power of two
 * whose inverse is a normal number. */
bool exact_inverse(float s)
{
  int exponent;
  return std::isnormal(s) && std::fabs(std::frexp(s, &exponent)) == 0.5f && std::isnormal(1.0f / s);
}

Norm make_norm(const OutputParams &o)
{
  Norm n{o.net_scale_factor,
         {o.offsets.x, o.offsets.y, o.offsets.z},
         {o.normalization_std.x, o.normalization_std.y, o.normalization_std.z},
         true,
         {1.0f, 1.0f, 1.0f},
         {0.0f, 0.0f, 0.0f}};
  for (unsigned c = 0; c < 3; ++c) {
    n.by_inverse = n.by_inverse && exact_inverse(n.std[c]);
    n.inverse[c] = 1.0f / n.std[c];
    n.outside[c] = -n.offset[c] / n.std[c];
  }
  return n;
}

/* What the kernels read: frames of source slots. */
struct Source {
  const uint8_t *slot;
  unsigned width, height;
  size_t slot_size;
  SourceKind kind;
  /* Planar reads: channel c's plane, in the model's order. */
  size_t plane[3];
  /* 4:2:0 reads: the channel R and B land in. */
  unsigned r_channel, b_channel;
  /* A number of this launch, never 0. */
  unsigned long launch;
};

/* Where the kernels write: channels values a pixel (3, or 1 for GRAY),
 * planar or interleaved. */
struct Dest {
  unsigned width, height;
  unsigned channels;
  bool interleaved;
  size_t frame_values() const { return static_cast<size_t>(channels) * width * height; }
  size_t pixel_stride() const { return interleaved ? channels : 1; }
  size_t channel_step() const { return interleaved ? 1 : static_cast<size_t>(width) * height; }
};

/* Row y of the frame at `frame` as the row kernels read it. */
qvpre::SourceRow source_row(const Source &s, const uint8_t *frame, unsigned channels, unsigned y)
{
  qvpre::SourceRow r{};
  r.kind = s.kind;
  r.channels = channels;
  r.frame = frame;
  r.width = s.width;
  r.height = s.height;
  r.row = y;
  r.last = static_cast<unsigned>(s.slot_size - 1);
  r.r_channel = s.r_channel;
  r.b_channel = s.b_channel;
  const size_t luma = static_cast<size_t>(s.width) * s.height;
  if (s.kind == SourceKind::kPlanes) {
    for (unsigned c = 0; c < channels; ++c)
      r.plane[c] = frame + s.plane[c] + static_cast<size_t>(y) * s.width;
    return r;
  }
  const bool nv12 = s.kind == SourceKind::kNv12;
  r.y = frame + static_cast<size_t>(y) * s.width;
  /* Chroma laid out per row needs an even width (each pair's chroma in one
   * place) and the row's last chroma read inside the slot. */
  r.regular = s.width % 2 == 0 && get_index_v(static_cast<unsigned>(luma), s.width, s.height, s.width - 1, y, nv12) <=
                                      r.last;
  if (r.regular) {
    r.u = frame + get_index_u(static_cast<unsigned>(luma), s.width, s.height, 0, y, nv12);
    r.v = frame + get_index_v(static_cast<unsigned>(luma), s.width, s.height, 0, y, nv12);
  }
  return r;
}

/* The last two source rows a thread sampled, for the next network row. */
class SampledRows {
public:
  /* Frame rows y0 and y1 sampled at the columns of plan, in launch
   * s.launch, into top and bottom. */
  void get(const Source &s, const uint8_t *frame, unsigned channels, const ColumnPlan &plan, unsigned y0,
           unsigned y1, const SampledRow *&top, const SampledRow *&bottom)
  {
    Entry *a = find(s.launch, frame, plan, y0);
    Entry *b = find(s.launch, frame, plan, y1);
    if (!a)
      a = fill(s, frame, channels, plan, y0, b);
    if (!b)
      b = fill(s, frame, channels, plan, y1, a);
    top = &a->row;
    bottom = &b->row;
  }

private:
  struct Entry {
    /* Rows are kept within one launch only: the next may find other pixels
     * at the same place. */
    unsigned long launch = 0;
    const uint8_t *frame = nullptr;
    unsigned y = 0;
    const ColumnPlan *plan = nullptr;
    unsigned long used = 0;
    std::vector<float> values;
    SampledRow row{};
  };

  Entry *find(unsigned long launch, const uint8_t *frame, const ColumnPlan &plan, unsigned y)
  {
    for (Entry &e : entries_)
      if (e.launch == launch && e.frame == frame && e.y == y && e.plan == &plan) {
        e.used = ++clock_;
        return &e;
      }
    return nullptr;
  }

  /* Samples row y into the least recently used entry other than keep. */
  Entry *fill(const Source &s, const uint8_t *frame, unsigned channels, const ColumnPlan &plan, unsigned y,
              const Entry *keep)
  {
    Entry *e = &entries_[0] == keep                                       ? &entries_[1]
               : &entries_[1] == keep                                     ? &entries_[0]
               : entries_[0].used <= entries_[1].used ? &entries_[0]
                                                      : &entries_[1];
    e->launch = s.launch;
    e->frame = frame;
    e->y = y;
    e->plan = &plan;
    e->used = ++clock_;
    const size_t n = plan.padded;
    if (e->values.size() < 6 * n)
      e->values.resize(6 * n);
    for (unsigned c = 0; c < 3; ++c) {
      e->row.left[c] = e->values.data() + 2 * c * n;
      e->row.right[c] = e->row.left[c] + n;
    }
    qvpre::row_kernels().sample(source_row(s, frame, channels, y), plan, e->row);
    return e;
  }

  Entry entries_[2];
  unsigned long clock_ = 0;
};

thread_local SampledRows t_sampled;

/* TRUE when network rows sampled at `ratio` source rows apart never read
 * a source row another one reads: then nothing sampled is kept. */
bool rows_apart(float ratio)
{
  return ratio >= 2.0f;
}

/* Asks for bytes [from, to] of row ahead of their use. */
void prefetch_span(const uint8_t *row, int32_t from, int32_t to)
{
  const uintptr_t line = 64;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(row + from) & ~(line - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(row + to);
  for (uintptr_t p = begin; p <= end; p += line)
    __builtin_prefetch(reinterpret_cast<const void *>(p));
}

/* Asks for the source row y (the bytes plan reads) ahead of its use: rows
 * read far apart are not fetched ahead by the hardware, which waits for
 * each new row from memory. */
void prefetch_row(const Source &s, const uint8_t *frame, unsigned channels, const ColumnPlan &plan, unsigned y)
{
  if (plan.cols == 0)
    return;
  const qvpre::SourceRow r = source_row(s, frame, channels, y);
  if (s.kind == SourceKind::kPlanes) {
    for (unsigned c = 0; c < channels; ++c)
      prefetch_span(r.plane[c], plan.first, plan.last);
    return;
  }
  prefetch_span(r.y, plan.first, plan.last);
  if (!r.regular)
    return;
  if (s.kind == SourceKind::kNv12) {
    prefetch_span(r.u, plan.first & ~1, plan.last | 1);
    return;
  }
  prefetch_span(r.u, plan.first / 2, plan.last / 2);
  prefetch_span(r.v, plan.first / 2, plan.last / 2);
}

/* Writes plan.cols values of one row of every channel (row[c * channel_step]
 * onward): the samples of frame rows y0 and y1, or the outside value where
 * the row lies outside. `apart`: no other network row reads y0 or y1. */
void write_row(const Source &s, const uint8_t *frame, const Dest &d, const Norm &norm, const ColumnPlan &plan,
               bool inside_y, unsigned y0, unsigned y1, float fy, bool apart, float *row)
{
  const size_t stride = d.pixel_stride(), step = d.channel_step();
  if (!inside_y || plan.cols == 0) {
    for (unsigned c = 0; c < d.channels; ++c)
      for (unsigned x = 0; x < plan.cols; ++x)
        row[c * step + x * stride] = norm.outside[c];
    return;
  }
  float *const out[3] = {row, row + step, row + 2 * step};
  const qvpre::RowKernels &k = qvpre::row_kernels();
  if (apart && stride == 1 && k.sample_blend &&
      k.sample_blend(source_row(s, frame, d.channels, y0), source_row(s, frame, d.channels, y1), fy, plan, norm, out))
    return;
  const SampledRow *top, *bottom;
  t_sampled.get(s, frame, d.channels, plan, y0, y1, top, bottom);
  k.blend(*top, *bottom, fy, plan, norm, d.channels, out, static_cast<unsigned>(stride));
}

/* Sampling positions of the frame kernels along one axis: for output
 * position i, s = (i + 0.5) * ratio - 0.5, corners trunc(s) and
 * min(trunc(s) + 1, size - 1), the fraction, and whether trunc(s) lies in
 * the source. */
struct Axis {
  std::vector<int32_t> i0, i1;
  std::vector<float> frac;
  std::vector<uint8_t> inside;

  Axis(unsigned n, float ratio, unsigned size) : i0(n), i1(n), frac(n), inside(n)
  {
    for (unsigned i = 0; i < n; ++i) {
      const float s = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
      const int c0 = static_cast<int>(s);
      inside[i] = c0 >= 0 && c0 <= static_cast<int>(size) - 1;
      i0[i] = inside[i] ? c0 : 0;
      i1[i] = inside[i] ? std::min(c0 + 1, static_cast<int>(size) - 1) : 0;
      frac[i] = s - static_cast<float>(c0);
    }
  }
};

/* Whole frames (resizeBilinearInterp, resizeBilinearInterpAndChannelConv and
 * the one-channel nv12resizeBilinearInterp in one body): output row Y of
 * frame z a call. The scaled picture covers cols x rows pixels from
 * (dx, dy); every other value is 0, as if the output had been cleared before
 * the kernel ran. */
struct FrameResize {
  Source src;
  Dest dst;
  float *output;
  unsigned dx, dy, cols, rows;
  const ColumnPlan *plan;
  const Axis *ys;
  bool apart;
  Norm norm;

  void operator()(unsigned Y, unsigned z) const
  {
    float *row = output + z * dst.frame_values() + static_cast<size_t>(Y) * dst.width * dst.pixel_stride();
    const size_t stride = dst.pixel_stride(), step = dst.channel_step();
    const bool picture_row = Y >= dy && Y < dy + rows;
    auto zero = [&](unsigned from, unsigned to) {
      for (unsigned c = 0; c < dst.channels; ++c)
        for (unsigned X = from; X < to; ++X)
          row[c * step + X * stride] = 0.0f;
    };
    if (!picture_row) {
      zero(0, dst.width);
      return;
    }
    zero(0, dx);
    zero(dx + cols, dst.width);
    const unsigned y = Y - dy;
    if (apart && y + 1 < rows && ys->inside[y + 1]) {
      prefetch_row(src, src.slot + z * src.slot_size, dst.channels, *plan, ys->i0[y + 1]);
      prefetch_row(src, src.slot + z * src.slot_size, dst.channels, *plan, ys->i1[y + 1]);
    }
    write_row(src, src.slot + z * src.slot_size, dst, norm, *plan, ys->inside[y], ys->i0[y], ys->i1[y],
              ys->frac[y], apart, row + dx * stride);
  }
};

/* Object crops (cropResizeNormalize and the one-channel
 * nv12cropResizeNormalize): output row y of object z a call, whose clipped
 * box is boxes[4z..], its ratios ratios[2z..] and its columns plans[z].
 * Every value of the object's slot is written. */
struct CropResize {
  Source src;
  Dest dst;
  float *output;
  const float *boxes;
  const float *ratios;
  const ColumnPlan *plans;
  Norm norm;

  void operator()(unsigned y, unsigned z) const
  {
    const float *box = boxes + 4 * static_cast<size_t>(z);
    const int t = static_cast<int>(box[1]), bh = static_cast<int>(box[3]);
    const float ry = ratios[2 * static_cast<size_t>(z) + 1];
    const float sy = ((static_cast<float>(y) + 0.5f) - static_cast<float>(dst.height / 2)) * ry +
                     static_cast<float>(bh / 2) - 0.5f;
    const int r0 = static_cast<int>(sy);
    const bool inside_y = r0 >= 0 && r0 < bh;
    const int r1 = inside_y ? static_cast<int>(std::min(box[3] - 1.0f, static_cast<float>(r0 + 1))) : 0;
    float *row = output + z * dst.frame_values() + static_cast<size_t>(y) * dst.width * dst.pixel_stride();
    write_row(src, src.slot, dst, norm, plans[z], inside_y, static_cast<unsigned>(t + (inside_y ? r0 : 0)),
              static_cast<unsigned>(t + r1), sy - static_cast<float>(r0), rows_apart(ry), row);
  }
};

/* The columns an object's crop samples in every row: box column
 * ((x + 0.5) - trunc(W / 2)) * rx + trunc(bw / 2) - 0.5, from the box's
 * left edge. */
void crop_columns(ColumnPlan &plan, const float *box, float rx, unsigned net_width, unsigned src_width,
                  SourceKind kind)
{
  const int l = static_cast<int>(box[0]), bw = static_cast<int>(box[2]);
  const unsigned W = net_width;
  std::vector<int32_t> x0(W), x1(W);
  std::vector<float> fx(W);
  std::vector<uint8_t> inside(W);
  for (unsigned x = 0; x < W; ++x) {
    const float sx =
        ((static_cast<float>(x) + 0.5f) - static_cast<float>(W / 2)) * rx + static_cast<float>(bw / 2) - 0.5f;
    const int c0 = static_cast<int>(sx);
    inside[x] = c0 >= 0 && c0 < bw;
    x0[x] = l + (inside[x] ? c0 : 0);
    x1[x] = l + (inside[x] ? static_cast<int>(std::min(box[2] - 1.0f, static_cast<float>(c0 + 1))) : 0);
    fx[x] = sx - static_cast<float>(c0);
  }
  plan.build(W, x0.data(), x1.data(), fx.data(), inside.data(), src_width, kind);
}

bool is_420(QvBufSurfaceColorFormat f)
{
  return f == QVBUF_COLOR_FORMAT_NV12 || f == QVBUF_COLOR_FORMAT_YUV420;
}

/* The source description of slots of in, for the model's channels: RGB
 * models get R, G, B, BGR models B, G, R, GRAY models plane 0 (R of RGB
 * slots, Y of 4:2:0 slots). */
Source source_of(const InputParams &in, const OutputParams &out, const void *input)
{
  Source s{};
  s.slot = static_cast<const uint8_t *>(input);
  s.width = in.width;
  s.height = in.height;
  s.slot_size = in.slot_size;
  const bool gray = out.model_color_format == 2, bgr = out.model_color_format == 1;
  s.kind = gray || !is_420(in.color_format)                ? SourceKind::kPlanes
           : in.color_format == QVBUF_COLOR_FORMAT_NV12 ? SourceKind::kNv12
                                                        : SourceKind::kI420;
  const size_t plane = static_cast<size_t>(in.width) * in.height;
  for (unsigned c = 0; c < 3; ++c)
    s.plane[c] = (bgr ? 2 - c : c) * plane;
  s.r_channel = bgr ? 2 : 0;
  s.b_channel = bgr ? 0 : 2;
  static std::atomic<unsigned long> launches{0};
  s.launch = ++launches;
  return s;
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
  FrameResize kernel{};
  kernel.dst = {out.width, out.height, gray ? 1u : 3u, !gray && channel_conv_type == CHW2HWC};
  kernel.output = static_cast<float *>(output);
  if (numFrames == 0)
    return;
  if (!qv_preprocess_supports(in.color_format) || out.model_color_format > 2) {
    cudaMemset(output, 0, numFrames * kernel.dst.frame_values() * output_pixel_size);
    return;
  }
  const QvFrameGeometry g = frame_geometry();
  kernel.src = source_of(in, out, input);
  kernel.norm = make_norm(out);
  kernel.dx = out.symmetric_padding ? g.offset_left : 0;
  kernel.dy = out.symmetric_padding ? g.offset_top : 0;
  /* Tiles cover the scaled picture rounded up to whole tiles, up to the
   * output's edge. */
  const unsigned tiles_x = static_cast<unsigned>((static_cast<float>(in.width) / resize_ratio_w + 63.0f) / 64.0f);
  const unsigned tiles_y = static_cast<unsigned>((static_cast<float>(in.height) / resize_ratio_h + 63.0f) / 64.0f);
  kernel.cols = std::min<unsigned>(std::min<unsigned>(out.width, tiles_x * QV_KERNEL_TILE), out.width - kernel.dx);
  kernel.rows = std::min<unsigned>(std::min<unsigned>(out.height, tiles_y * QV_KERNEL_TILE), out.height - kernel.dy);
  const Axis xs(kernel.cols, resize_ratio_w, in.width), ys(kernel.rows, resize_ratio_h, in.height);
  ColumnPlan plan;
  plan.build(kernel.cols, xs.i0.data(), xs.i1.data(), xs.frac.data(), xs.inside.data(), in.width, kernel.src.kind);
  kernel.plan = &plan;
  kernel.ys = &ys;
  kernel.apart = rows_apart(resize_ratio_h);
  /* Row-shaped: bands of rows are the work items, threads sized by the
   * output's pixels, so a batch spreads over the launch pool. */
  qvcuda::launch_rows(out.width, out.height, numFrames, nullptr, kernel);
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
  kernel.src = source_of(in, out, input);
  kernel.dst = {out.width, out.height, gray ? 1u : 3u, !gray && out.order == 1};
  kernel.output = static_cast<float *>(output);
  kernel.boxes = bbox_dev;
  kernel.ratios = bbox_ratio_dev;
  kernel.norm = make_norm(out);
  std::vector<ColumnPlan> plans(count);
  for (guint i = 0; i < count; ++i)
    crop_columns(plans[i], bbox_host + 4 * static_cast<size_t>(i), bbox_ratio_host[2 * static_cast<size_t>(i)],
                 out.width, in.width, kernel.src.kind);
  kernel.plans = plans.data();
  qvcuda::launch_rows(out.width, out.height, count, nullptr, kernel);
}
