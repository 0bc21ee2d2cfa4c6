#include "infer_preprocess.h"

#include <cuda_runtime.h>
#include <qv_kernel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "colour_formulas.h"

/* The kernels are written per output row: a scalar loop gathers each output
 * pixel's four source neighbours into contiguous rows, and a vectorised loop
 * does the arithmetic of the per-pixel kernel on them, operation for
 * operation. 4:2:0 sources are converted to R, G, B one source row at a
 * time, only the rows sampled (the values a converted copy of the frame would
 * hold): no converted frame is ever made, so nothing is allocated per call. */

namespace {

/* Per-channel normalisation: (v * scale - offset[c]) / std[c]. */
struct Norm {
  float scale;
  float offset[3];
  float std[3];
  /* Every std is a power of two (1 by default): dividing by it gives the
   * very bits of multiplying by its inverse, which is far cheaper. */
  bool by_inverse;
  float inverse[3];
};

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
         {1.0f, 1.0f, 1.0f}};
  for (unsigned c = 0; c < 3; ++c) {
    n.by_inverse = n.by_inverse && exact_inverse(n.std[c]);
    n.inverse[c] = 1.0f / n.std[c];
  }
  return n;
}

/* The normalised value of v: the division, or the multiplication by the
 * exact inverse where that gives the same bits. */
template <bool ByInverse>
QV_DEVICE inline float normalise(float v, float scale, float offset, float std_dev, float inverse)
{
  return ByInverse ? (v * scale - offset) * inverse : (v * scale - offset) / std_dev;
}

QV_DEVICE inline float clamp_byte(float v)
{
  v = v < 0.0f ? 0.0f : v;
  return v > 255.0f ? 255.0f : v;
}

QV_DEVICE inline float outside_value(float offset, float std_dev)
{
  return -offset / std_dev;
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

/* x86-64 CPUs with AVX2 or AVX-512 get builds of the row functions with
 * wider vectors, chosen at load time; the float operations and their order
 * stay the same (contraction is off). */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_PREPROCESS_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define QV_PREPROCESS_CLONES
#endif

/* Gathering through an index table does not vectorise well: such loops stay
 * scalar and fill contiguous rows for the arithmetic. */
#define QV_SCALAR_LOOP __attribute__((noinline, optimize("no-tree-vectorize")))

/* Where the output pixels of one row take their samples: per column the two
 * source columns, the fraction and whether the column is inside; for the
 * row, the two source rows, the fraction and whether it is inside. Source
 * positions are relative to `origin` (the frame, or an object box). */
struct RowSamples {
  const int *x0;
  const int *x1;
  const float *fx;
  const unsigned char *inside_x;
  int y0, y1;
  float fy;
};

/* The neighbours of one output row, gathered per column and channel as two
 * byte pairs: top (columns x0, x1 of the upper source row) and bottom (of
 * the lower), the left neighbour in the low byte. One set per calling
 * thread, grown once. */
struct Neighbours {
  uint16_t *top[3];
  uint16_t *bottom[3];
};

Neighbours neighbour_rows(unsigned cols)
{
  thread_local std::vector<uint16_t> rows;
  if (rows.size() < 6 * static_cast<size_t>(cols))
    rows.resize(6 * static_cast<size_t>(cols));
  Neighbours n;
  for (unsigned c = 0; c < 3; ++c) {
    n.top[c] = rows.data() + 2 * c * static_cast<size_t>(cols);
    n.bottom[c] = n.top[c] + cols;
  }
  return n;
}

QV_DEVICE inline uint16_t byte_pair(uint8_t left, uint8_t right)
{
  return static_cast<uint16_t>(left | right << 8);
}

/* Two neighbouring bytes as one pair, with one load. */
QV_DEVICE inline uint16_t load_pair(const uint8_t *p)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t pair;
  __builtin_memcpy(&pair, p, sizeof pair);
  return pair;
#else
  return byte_pair(p[0], p[1]);
#endif
}

/* The neighbours of each column in Channels byte planes: rows top[c] and
 * bottom[c] at columns x0 and x1 (one pair load where x1 is the next
 * column), into t[c] and b[c]. */
template <unsigned Channels>
QV_SCALAR_LOOP void gather_planes(const uint8_t *const *top, const uint8_t *const *bottom, const int *__restrict x0,
                                  const int *__restrict x1, uint16_t *const *t, uint16_t *const *b, unsigned cols)
{
  for (unsigned x = 0; x < cols; ++x) {
    const int a = x0[x], n = x1[x];
    if (n == a + 1) {
      for (unsigned c = 0; c < Channels; ++c) {
        t[c][x] = load_pair(top[c] + a);
        b[c][x] = load_pair(bottom[c] + a);
      }
    } else {
      for (unsigned c = 0; c < Channels; ++c) {
        t[c][x] = byte_pair(top[c][a], top[c][n]);
        b[c][x] = byte_pair(bottom[c][a], bottom[c][n]);
      }
    }
  }
}

/* The four neighbours of each column from two rows of R, G, B words: rows
 * top and bottom at columns x0 and x1, one word array per corner, so that
 * the arithmetic reads whole 32-bit lanes. Scalar loads beat gathers here. */
QV_SCALAR_LOOP void gather_rgbx(const uint32_t *__restrict top, const uint32_t *__restrict bottom,
                                      const int *__restrict x0, const int *__restrict x1,
                                      uint32_t *__restrict tl, uint32_t *__restrict tr, uint32_t *__restrict bl,
                                      uint32_t *__restrict br, unsigned cols)
{
  for (unsigned x = 0; x < cols; ++x) {
    const int a = x0[x], n = x1[x];
    tl[x] = top[a];
    tr[x] = top[n];
    bl[x] = bottom[a];
    br[x] = bottom[n];
  }
}

/* Byte c of an R, G, B word. */
QV_DEVICE inline float sample(uint32_t word, unsigned c)
{
  return static_cast<float>((word >> (8 * c)) & 0xff);
}

/* The three channels of one output row from gathered R, G, B words: every
 * value of the per-pixel kernel, Stride floats apart; out[0..2] are the rows
 * of R, G and B. */
template <unsigned Stride, bool ByInverse>
QV_PREPROCESS_CLONES void interpolate_rgbx_row(const uint32_t *__restrict tl, const uint32_t *__restrict tr,
                                               const uint32_t *__restrict bl, const uint32_t *__restrict br,
                                               const float *__restrict fx, const unsigned char *__restrict inside_x,
                                               float fy, float scale, const float offset[3], const float std_dev[3],
                                               const float inverse[3], float *__restrict out_r,
                                               float *__restrict out_g, float *__restrict out_b, unsigned cols)
{
  const float o0 = offset[0], o1 = offset[1], o2 = offset[2], s0 = std_dev[0], s1 = std_dev[1], s2 = std_dev[2];
  const float i0 = inverse[0], i1 = inverse[1], i2 = inverse[2];
  const float out0 = outside_value(o0, s0), out1 = outside_value(o1, s1), out2 = outside_value(o2, s2);
  for (unsigned x = 0; x < cols; ++x) {
    const uint32_t a = tl[x], b = tr[x], c = bl[x], d = br[x];
    const float vr = clamp_byte(bilinear(fx[x], fy, sample(a, 0), sample(b, 0), sample(c, 0), sample(d, 0)));
    const float vg = clamp_byte(bilinear(fx[x], fy, sample(a, 1), sample(b, 1), sample(c, 1), sample(d, 1)));
    const float vb = clamp_byte(bilinear(fx[x], fy, sample(a, 2), sample(b, 2), sample(c, 2), sample(d, 2)));
    const bool in = inside_x[x];
    out_r[x * Stride] = in ? normalise<ByInverse>(vr, scale, o0, s0, i0) : out0;
    out_g[x * Stride] = in ? normalise<ByInverse>(vg, scale, o1, s1, i1) : out1;
    out_b[x * Stride] = in ? normalise<ByInverse>(vb, scale, o2, s2, i2) : out2;
  }
}

/* The chroma of pairs of pixels, one sample per pixel: U at u_row[k] and V
 * at v_row[k] (I420) serve pixels 2k and 2k + 1, so pair k of the output
 * holds that byte twice. */
QV_PREPROCESS_CLONES void spread_chroma(const uint8_t *__restrict u_row, const uint8_t *__restrict v_row,
                                        uint16_t *__restrict u, uint16_t *__restrict v, unsigned pairs)
{
  for (unsigned k = 0; k < pairs; ++k) {
    u[k] = static_cast<uint16_t>(u_row[k] * 0x101u);
    v[k] = static_cast<uint16_t>(v_row[k] * 0x101u);
  }
}

/* The same from NV12's interleaved U, V bytes: each pair read as one
 * 16-bit word (U in the low byte), which vectorises far better than two
 * byte streams of stride 2. */
QV_PREPROCESS_CLONES void spread_interleaved_chroma(const uint8_t *__restrict uv_row, uint16_t *__restrict u,
                                                    uint16_t *__restrict v, unsigned pairs)
{
  for (unsigned k = 0; k < pairs; ++k) {
    uint16_t w;
    __builtin_memcpy(&w, uv_row + 2 * static_cast<size_t>(k), sizeof w);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const unsigned lo = w & 0xffu, hi = w >> 8;
#else
    const unsigned lo = w >> 8, hi = w & 0xffu;
#endif
    u[k] = static_cast<uint16_t>(lo * 0x101u);
    v[k] = static_cast<uint16_t>(hi * 0x101u);
  }
}

/* Pixels of one row to R, G, B from their Y, U and V (the per-pixel
 * conversion), one 32-bit word each: R in the low byte, then G and B. */
QV_DEVICE inline uint32_t rgbx(float ys, float u, float v)
{
  return qv_yuv_to_r(ys, u, v) | static_cast<uint32_t>(qv_yuv_to_g(ys, u, v)) << 8 |
         static_cast<uint32_t>(qv_yuv_to_b(ys, u, v)) << 16;
}

QV_PREPROCESS_CLONES void yuv_to_rgbx_row(const uint8_t *__restrict y, const uint8_t *__restrict u,
                                          const uint8_t *__restrict v, uint32_t *__restrict out, unsigned n)
{
  for (unsigned x = 0; x < n; ++x)
    out[x] = rgbx(qv_luma_scaled(y[x]), u[x], v[x]);
}

/* A 4:2:0 frame (NV12, or I420 with nv12 FALSE) of one slot. */
struct Yuv420 {
  const uint8_t *frame;
  unsigned width, height;
  unsigned last; /* the slot's last byte: chroma reads stay inside */
  bool nv12;

  /* Pixel x of row y, the formula of every pixel. */
  uint32_t pixel(unsigned x, unsigned y) const
  {
    const unsigned luma = width * height;
    const float ys = qv_luma_scaled(frame[static_cast<size_t>(y) * width + x]);
    const float u = frame[std::min(get_index_u(luma, width, height, x, y, nv12), last)];
    const float v = frame[std::min(get_index_v(luma, width, height, x, y, nv12), last)];
    return rgbx(ys, u, v);
  }

  /* Pixels [x_begin, x_end) of row y into out from index 0. */
  void convert_row(unsigned y, unsigned x_begin, unsigned x_end, uint32_t *out) const
  {
    const unsigned luma = width * height;
    unsigned x = x_begin;
    /* An even width keeps each pair's chroma in one place; the row's last
     * sample tells whether any chroma read needs the clamp. */
    if (width % 2 == 0 && get_index_v(luma, width, height, width - 1, y, nv12) <= last) {
      if (x % 2 != 0 && x < x_end) {
        out[0] = pixel(x, y);
        ++x;
      }
      const unsigned pairs = (x_end - std::min(x, x_end)) / 2;
      const unsigned u_at = get_index_u(luma, width, height, x, y, nv12);
      const unsigned v_at = get_index_v(luma, width, height, x, y, nv12);
      thread_local std::vector<uint16_t> chroma;
      if (chroma.size() < 2 * static_cast<size_t>(pairs))
        chroma.resize(2 * static_cast<size_t>(pairs));
      uint16_t *u = chroma.data(), *v = u + pairs;
      if (nv12)
        spread_interleaved_chroma(frame + u_at, u, v, pairs);
      else
        spread_chroma(frame + u_at, frame + v_at, u, v, pairs);
      /* Bytes of the pairs, in memory order: each sample twice. */
      yuv_to_rgbx_row(frame + static_cast<size_t>(y) * width + x, reinterpret_cast<const uint8_t *>(u),
                      reinterpret_cast<const uint8_t *>(v), out + (x - x_begin), 2 * pairs);
      x += 2 * pairs;
    }
    for (; x < x_end; ++x)
      out[x - x_begin] = pixel(x, y);
  }
};

/* One channel of one output row from its gathered neighbours: every value
 * of the per-pixel kernel, Stride floats apart. */
template <unsigned Stride, bool ByInverse>
QV_PREPROCESS_CLONES void interpolate_row(const uint16_t *__restrict top, const uint16_t *__restrict bottom,
                                          const float *__restrict fx, const unsigned char *__restrict inside_x,
                                          float fy, float scale, float offset, float std_dev, float inverse,
                                          float *__restrict out, unsigned cols)
{
  const float outside = outside_value(offset, std_dev);
  for (unsigned x = 0; x < cols; ++x) {
    const float p00 = top[x] & 0xff, p10 = top[x] >> 8, p01 = bottom[x] & 0xff, p11 = bottom[x] >> 8;
    const float v = clamp_byte(bilinear(fx[x], fy, p00, p10, p01, p11));
    out[x * Stride] = inside_x[x] ? normalise<ByInverse>(v, scale, offset, std_dev, inverse) : outside;
  }
}

/* What the kernels read: a frame of a source slot, addressed from origin
 * (the frame's first pixel, or an object box's). */
struct Source {
  const uint8_t *slot;
  unsigned width, height;
  size_t slot_size;
  /* 4:2:0 slots converted on the fly (not for GRAY models). */
  bool yuv;
  bool nv12;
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

/* Two rows of a 4:2:0 frame converted to R, G, B bytes, kept per calling
 * thread so that the next output row reuses them when it samples the same
 * source rows. */
class ConvertedRows {
public:
  /* Frame row y over columns [x_begin, x_begin + span) as R, G, B words,
   * in launch `launch`. */
  const uint32_t *get(const Yuv420 &f, unsigned long launch, unsigned y, unsigned x_begin, unsigned span)
  {
    for (Entry &e : entries_)
      if (e.launch == launch && e.frame == f.frame && e.y == y && e.x_begin == x_begin && e.span == span)
        return e.words.data();
    Entry &e = entries_[next_];
    next_ = 1 - next_;
    e.launch = launch;
    e.frame = f.frame;
    e.y = y;
    e.x_begin = x_begin;
    e.span = span;
    if (e.words.size() < span)
      e.words.resize(span);
    f.convert_row(y, x_begin, x_begin + span, e.words.data());
    return e.words.data();
  }

private:
  struct Entry {
    /* Rows are kept within one launch only: the next may find other pixels
     * at the same place. */
    unsigned long launch = 0;
    const uint8_t *frame = nullptr;
    unsigned y = 0, x_begin = 0, span = 0;
    std::vector<uint32_t> words;
  };
  Entry entries_[2];
  unsigned next_ = 0;
};

thread_local ConvertedRows t_converted;

/* Writes cols values of one row of every channel (row[c * channel_step]
 * onward): the picture's samples, or the outside value where the row lies
 * outside. (ox, oy) is the origin of the sample positions in the frame, and
 * span the columns from ox the samples may read. */
void write_row(const Source &s, const Dest &d, const Norm &norm, const RowSamples &rs, bool inside_y, unsigned ox,
               unsigned oy, unsigned span, float *row, unsigned cols)
{
  const size_t stride = d.pixel_stride(), step = d.channel_step();
  if (!inside_y || span == 0) {
    for (unsigned c = 0; c < d.channels; ++c) {
      const float outside = outside_value(norm.offset[c], norm.std[c]);
      for (unsigned x = 0; x < cols; ++x)
        row[c * step + x * stride] = outside;
    }
    return;
  }
  if (s.yuv) {
    /* The frame's conversion to R, G, B, on the two rows sampled. */
    const Yuv420 f = {s.slot, s.width, s.height, static_cast<unsigned>(s.slot_size - 1), s.nv12};
    const uint32_t *rgb0 = t_converted.get(f, s.launch, oy + rs.y0, ox, span);
    const uint32_t *rgb1 = t_converted.get(f, s.launch, oy + rs.y1, ox, span);
    thread_local std::vector<uint32_t> corners;
    if (corners.size() < 4 * static_cast<size_t>(cols))
      corners.resize(4 * static_cast<size_t>(cols));
    uint32_t *tl = corners.data(), *tr = tl + cols, *bl = tr + cols, *br = bl + cols;
    gather_rgbx(rgb0, rgb1, rs.x0, rs.x1, tl, tr, bl, br, cols);
    const float offset[3] = {norm.offset[s.r_channel], norm.offset[1], norm.offset[s.b_channel]};
    const float std_dev[3] = {norm.std[s.r_channel], norm.std[1], norm.std[s.b_channel]};
    const float inverse[3] = {norm.inverse[s.r_channel], norm.inverse[1], norm.inverse[s.b_channel]};
    float *r = row + s.r_channel * step, *g = row + step, *blue = row + s.b_channel * step;
    auto interpolate = stride == 1 ? (norm.by_inverse ? interpolate_rgbx_row<1, true> : interpolate_rgbx_row<1, false>)
                                   : (norm.by_inverse ? interpolate_rgbx_row<3, true> : interpolate_rgbx_row<3, false>);
    interpolate(tl, tr, bl, br, rs.fx, rs.inside_x, rs.fy, norm.scale, offset, std_dev, inverse, r, g, blue, cols);
    return;
  }
  const uint8_t *top[3], *bottom[3];
  for (unsigned c = 0; c < d.channels; ++c) {
    top[c] = s.slot + s.plane[c] + static_cast<size_t>(oy + rs.y0) * s.width + ox;
    bottom[c] = s.slot + s.plane[c] + static_cast<size_t>(oy + rs.y1) * s.width + ox;
  }
  const Neighbours n = neighbour_rows(cols);
  if (d.channels == 3)
    gather_planes<3>(top, bottom, rs.x0, rs.x1, n.top, n.bottom, cols);
  else
    gather_planes<1>(top, bottom, rs.x0, rs.x1, n.top, n.bottom, cols);
  auto interpolate = stride == 1 ? (norm.by_inverse ? interpolate_row<1, true> : interpolate_row<1, false>)
                                 : (norm.by_inverse ? interpolate_row<3, true> : interpolate_row<3, false>);
  for (unsigned c = 0; c < d.channels; ++c)
    interpolate(n.top[c], n.bottom[c], rs.fx, rs.inside_x, rs.fy, norm.scale, norm.offset[c], norm.std[c],
                norm.inverse[c], row + c * step, cols);
}

/* Sampling positions of the frame kernels along one axis: for output
 * position i, s = (i + 0.5) * ratio - 0.5, corners trunc(s) and
 * min(trunc(s) + 1, size - 1), the fraction, and whether trunc(s) lies in
 * the source. */
struct Axis {
  std::vector<int> i0, i1;
  std::vector<float> frac;
  std::vector<unsigned char> inside;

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
  const Axis *xs, *ys;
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
    Source frame = src;
    frame.slot = src.slot + z * src.slot_size;
    const RowSamples rs = {xs->i0.data(), xs->i1.data(), xs->frac.data(), xs->inside.data(),
                           ys->i0[y],     ys->i1[y],     ys->frac[y]};
    write_row(frame, dst, norm, rs, ys->inside[y], 0, 0, src.width, row + dx * stride, cols);
  }
};

/* Object crops (cropResizeNormalize and the one-channel
 * nv12cropResizeNormalize): output row y of object z a call, whose clipped
 * box and ratios are in boxes[4z..] and ratios[2z..]. Every value of the
 * object's slot is written. */
struct CropResize {
  Source src;
  Dest dst;
  float *output;
  const float *boxes;
  const float *ratios;
  Norm norm;

  void operator()(unsigned y, unsigned z) const
  {
    const float *box = boxes + 4 * static_cast<size_t>(z);
    const int l = static_cast<int>(box[0]), t = static_cast<int>(box[1]);
    const int bw = static_cast<int>(box[2]), bh = static_cast<int>(box[3]);
    const float rx = ratios[2 * static_cast<size_t>(z)], ry = ratios[2 * static_cast<size_t>(z) + 1];
    const unsigned W = dst.width;
    thread_local std::vector<int> columns;
    thread_local std::vector<float> fractions;
    thread_local std::vector<unsigned char> inside;
    if (columns.size() < 2 * static_cast<size_t>(W)) {
      columns.resize(2 * static_cast<size_t>(W));
      fractions.resize(W);
      inside.resize(W);
    }
    int *x0 = columns.data(), *x1 = x0 + W;
    for (unsigned x = 0; x < W; ++x) {
      const float sx = ((static_cast<float>(x) + 0.5f) - static_cast<float>(W / 2)) * rx + static_cast<float>(bw / 2) -
                       0.5f;
      const int c0 = static_cast<int>(sx);
      inside[x] = c0 >= 0 && c0 < bw;
      x0[x] = inside[x] ? c0 : 0;
      x1[x] = inside[x] ? static_cast<int>(std::min(box[2] - 1.0f, static_cast<float>(c0 + 1))) : 0;
      fractions[x] = sx - static_cast<float>(c0);
    }
    const float sy = ((static_cast<float>(y) + 0.5f) - static_cast<float>(dst.height / 2)) * ry +
                     static_cast<float>(bh / 2) - 0.5f;
    const int r0 = static_cast<int>(sy);
    const bool inside_y = r0 >= 0 && r0 < bh;
    const int r1 = inside_y ? static_cast<int>(std::min(box[3] - 1.0f, static_cast<float>(r0 + 1))) : 0;
    const RowSamples rs = {x0, x1, fractions.data(), inside.data(), inside_y ? r0 : 0, r1, sy - static_cast<float>(r0)};
    float *row = output + z * dst.frame_values() + static_cast<size_t>(y) * W * dst.pixel_stride();
    write_row(src, dst, norm, rs, inside_y, static_cast<unsigned>(l), static_cast<unsigned>(t),
              static_cast<unsigned>(bw), row, W);
  }
};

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
  s.yuv = !gray && is_420(in.color_format);
  s.nv12 = in.color_format == QVBUF_COLOR_FORMAT_NV12;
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
  kernel.xs = &xs;
  kernel.ys = &ys;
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
  qvcuda::launch_rows(out.width, out.height, count, nullptr, kernel);
}
