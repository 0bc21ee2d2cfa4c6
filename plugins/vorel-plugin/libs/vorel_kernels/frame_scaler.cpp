/* Bilinear 4:2:0 scaling, per output pixel:
 *
 *   fx = (x + 0.5) * ratio_w - 0.5, x0 = (int) fx, x1 = min(x0 + 1, w - 1),
 *   dx = fx - x0 (likewise y), and
 *   L = w00 * in(x0, y0) + w10 * in(x1, y0) + w01 * in(x0, y1) + w11 * in(x1, y1)
 *   with w00 = (1 - dx)(1 - dy), w10 = dx (1 - dy), w01 = dy (1 - dx),
 *   w11 = dx dy, summed in 32-bit floats in that order from 0 and truncated.
 *
 * The chroma pair of each 2x2 output block is blended with the weights of
 * its bottom-right pixel from the chroma samples that hold that pixel's four
 * luma neighbours. Pixels mapping outside the source are black.
 *
 * A work item is a band of output rows, as a thread block would be: it first
 * stages, for each source row the band reads, the two horizontal neighbours
 * of every output column (its "shared memory", kept per thread and small
 * enough to stay in cache), then blends each pixel from contiguous staged
 * bytes, so the row loops vectorise. Every float operation is the one of the
 * formula above. */
#include "frame_scaler.h"

#include <qv_kernel.h>

#include <new>
#include <vector>

namespace {

/* Output rows per work item; even, so a band holds whole chroma blocks. */
constexpr guint kBandRows = 16;

/* Where an output row or column samples the source: the two neighbours, the
 * fraction towards the second, and whether it lies inside the source. */
struct Position {
  bool inside;
  guint p0, p1;
  float d;
};

/* The formula's position of output row or column i, for the host tables. */
inline Position position(guint i, float ratio, guint src_size)
{
  const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
  /* Truncation toward zero leaves the source exactly when f <= -1 or
   * f >= size; testing the float keeps huge positions off the int cast.
   * Outside positions read sample 0 and are painted black. */
  const bool inside = f > -1.0f && f < static_cast<float>(src_size);
  const float held = inside ? f : 0.0f;
  const guint p0 = static_cast<guint>(static_cast<int>(held));
  return {inside, p0, p0 + 1 < src_size ? p0 + 1 : src_size - 1, held - static_cast<float>(p0)};
}

/* The rows inside the source form one run [lo, hi]. A row outside it is
 * evaluated as the nearest row of the run (harmless positions) and painted
 * black. */
struct RowMap {
  float ratio;
  guint lo, hi, src_size;
  bool any;
};

QV_DEVICE inline Position row_position(const RowMap &m, guint y)
{
  const guint held = y < m.lo ? m.lo : (y > m.hi ? m.hi : y);
  const float f = (static_cast<float>(held) + 0.5f) * m.ratio - 0.5f;
  const guint p0 = static_cast<guint>(static_cast<int>(f));
  return {m.any && y >= m.lo && y <= m.hi, p0, p0 + 1 < m.src_size ? p0 + 1 : m.src_size - 1,
          f - static_cast<float>(p0)};
}

/* Truncated toward zero, then held to a byte: extrapolated edge pixels can
 * leave the byte range (blends stay far inside the int range). */
QV_DEVICE inline unsigned char to_byte(float v)
{
  const int q = static_cast<int>(v);
  return static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

/* The bilinear blend of four samples, summed in this order from 0 (adding
 * the first product to 0 changes at most the sign of a zero, which
 * truncates alike, so the sum starts with it). */
QV_DEVICE inline float blend(float a, float b, float c, float d, float dx, float dy)
{
  float v = ((1.0f - dx) * (1.0f - dy)) * a;
  v += (dx * (1.0f - dy)) * b;
  v += (dy * (1.0f - dx)) * c;
  v += (dx * dy) * d;
  return v;
}

/* Two neighbouring bytes as one pair, the first in the low byte. */
QV_DEVICE inline guint16 load_pair(const unsigned char *p)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  guint16 pair;
  __builtin_memcpy(&pair, p, sizeof pair);
  return pair;
#else
  return static_cast<guint16>(p[0] | p[1] << 8);
#endif
}

/* Staging: the left and right neighbour of output column x in one source
 * row, as one pair (left in the low byte). The right neighbour is the next
 * sample, held at the row's end. */
QV_DEVICE inline void stage_taps(const unsigned char *row, guint src_width, const guint *x0, guint16 *pairs, guint x)
{
  const guint a = x0[x];
  pairs[x] = a + 1 < src_width ? load_pair(row + a) : static_cast<guint16>(row[a] * 0x101u);
}

/* Gathering bytes through an index table does not vectorise well: GCC's
 * emulated gathers cost several times the plain loop. */
#define QV_SCALAR_LOOP __attribute__((noinline, optimize("no-tree-vectorize")))

/* A staged row: the pairs it writes alias nothing it reads. The columns
 * before 'safe_end' have a next sample inside the row. */
QV_SCALAR_LOOP void stage_row(const unsigned char *__restrict row, guint src_width, const guint *__restrict x0,
                              guint16 *__restrict pairs, guint safe_end, guint width)
{
  for (guint x = 0; x < safe_end; ++x)
    pairs[x] = load_pair(row + x0[x]);
  for (guint x = safe_end; x < width; ++x)
    stage_taps(row, src_width, x0, pairs, x);
}

/* Chroma staging of output block column bx from one chroma row: the U and V
 * pairs of its left and right luma neighbours. get_index_u and get_index_v
 * are a row base plus a column offset (which, for I420 of odd width, depends
 * on the row's parity): the host passes both, per row and per column. Clamp
 * holds indexes inside the frame; only rows that reach its end need it. */
template <bool Clamp>
QV_DEVICE inline void stage_chroma_taps(const unsigned char *input, guint u_base, guint v_base, guint last,
                                        const guint *left, const guint *right, guint16 *u_pairs, guint16 *v_pairs,
                                        guint bx)
{
  auto at = [&](guint i) { return input[Clamp && i > last ? last : i]; };
  const guint l = left[bx], r = right[bx];
  u_pairs[bx] = static_cast<guint16>(at(u_base + l) | at(u_base + r) << 8);
  v_pairs[bx] = static_cast<guint16>(at(v_base + l) | at(v_base + r) << 8);
}

QV_SCALAR_LOOP void stage_chroma_row(const unsigned char *__restrict input, guint u_base, guint v_base, guint last,
                                     const guint *__restrict left, const guint *__restrict right,
                                     guint16 *__restrict u_pairs, guint16 *__restrict v_pairs, guint blocks,
                                     bool clamp)
{
  if (clamp)
    for (guint bx = 0; bx < blocks; ++bx)
      stage_chroma_taps<true>(input, u_base, v_base, last, left, right, u_pairs, v_pairs, bx);
  else
    for (guint bx = 0; bx < blocks; ++bx)
      stage_chroma_taps<false>(input, u_base, v_base, last, left, right, u_pairs, v_pairs, bx);
}

/* One output row of one plane (luma, U or V): its staged source rows (top
 * and bottom pairs), where it goes and its black. */
struct TapRow {
  const guint16 *top, *bottom;
  const float *dx;
  const unsigned char *x_inside;
  unsigned char *out;
  float dy;
  unsigned char inside, black;
};

/* Sample i of the row: luma of pixel i, or the U or V of block i, which the
 * thread of the block's bottom-right pixel writes. Consecutive samples lie
 * Step bytes apart (2 for NV12 chroma). */
template <unsigned Step>
QV_DEVICE inline void yuvResizeBilinearInterp(const TapRow &r, guint i)
{
  const guint top = r.top[i], bottom = r.bottom[i];
  const unsigned char v = to_byte(blend(top & 0xff, top >> 8, bottom & 0xff, bottom >> 8, r.dx[i], r.dy));
  r.out[Step * static_cast<size_t>(i)] = (r.x_inside[i] & r.inside) ? v : r.black;
}

struct ResizeFrame {
  const unsigned char *input;
  unsigned char *output;
  guint src_width, src_height, resize_width, resize_height;
  RowMap rows;
  bool nv12;
  /* Last byte of the source frame: chroma of an odd-sized frame would
   * otherwise be addressed past its end. */
  guint src_last;
  guint chroma_width, chroma_height; /* output 2x2 blocks */
  /* Per output column (luma) and per output block column (chroma). */
  const guint *x0;
  guint x_safe_end; /* columns before it have a next source sample */
  const guint *chroma_left[2], *chroma_right[2]; /* offsets by row parity */
  const float *dx, *cdx;
  const unsigned char *x_inside, *cx_inside;
};

/* Staged source rows of one band: per slot, 'taps' rows of 'width' pairs.
 * A band reads at most two source rows per output row. */
class Stage {
public:
  Stage(guint16 *base, guint width, guint taps) : base_(base), width_(width), taps_(taps) {}
  guint16 *tap(guint slot, guint t) const { return base_ + (static_cast<size_t>(slot) * taps_ + t) * width_; }
  /* The slot holding source row 'row'; fill(slot) stages it when new. */
  template <class Fill>
  guint slot_of(guint row, Fill fill)
  {
    for (guint slot = count_; slot-- > 0;)
      if (rows_[slot] == row)
        return slot;
    rows_[count_] = row;
    fill(count_);
    return count_++;
  }

private:
  guint16 *base_;
  guint width_, taps_;
  guint rows_[2 * kBandRows];
  guint count_ = 0;
};

/* x86-64 CPUs with AVX2 or AVX-512 get builds of the band with two or four
 * times the vector width, chosen at load time; the float operations and
 * their order are the same (contraction stays off). */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
/* (ThreadSanitizer is not up yet when the load-time choice runs.) */
#define QV_RESIZE_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define QV_RESIZE_CLONES
#endif

/* A work item: output rows [band * kBandRows, ...) and their chroma blocks. */
QV_RESIZE_CLONES void resize_band(const ResizeFrame &f, guint band)
{
  const guint W = f.resize_width, CW = f.chroma_width;
  const guint y_begin = band * kBandRows;
  const guint y_end = y_begin + kBandRows < f.resize_height ? y_begin + kBandRows : f.resize_height;
  const size_t luma_stage = 2 * kBandRows * static_cast<size_t>(W);
  const size_t chroma_stage = kBandRows * 2 * static_cast<size_t>(CW);
  /* The band's "shared memory", one per thread, grown once. */
  thread_local std::vector<guint16> stage_memory;
  if (stage_memory.size() < luma_stage + chroma_stage)
    stage_memory.resize(luma_stage + chroma_stage);

  Stage luma(stage_memory.data(), W, 1);
  for (guint y = y_begin; y < y_end; ++y) {
    const Position r = row_position(f.rows, y);
    auto staged = [&](guint source_row) {
      return luma.slot_of(source_row, [&](guint slot) {
        stage_row(f.input + static_cast<size_t>(source_row) * f.src_width, f.src_width, f.x0, luma.tap(slot, 0),
                  f.x_safe_end, W);
      });
    };
    const guint top = staged(r.p0), bottom = staged(r.p1);
    const TapRow row = {luma.tap(top, 0), luma.tap(bottom, 0), f.dx, f.x_inside,
                        f.output + static_cast<size_t>(y) * W, r.d, r.inside, 16};
    for (guint x = 0; x < W; ++x)
      yuvResizeBilinearInterp<1>(row, x);
  }

  const guint by_begin = y_begin / 2;
  const guint by_end = y_end / 2 < f.chroma_height ? y_end / 2 : f.chroma_height;
  const guint in_plane = f.src_width * f.src_height, out_plane = W * f.resize_height;
  Stage chroma(stage_memory.data() + luma_stage, CW, 2);
  for (guint by = by_begin; by < by_end; ++by) {
    const guint y = 2 * by + 1;
    const Position r = row_position(f.rows, y);
    /* Chroma row c holds the samples of source rows 2c and 2c + 1. */
    auto staged = [&](guint chroma_row) {
      return chroma.slot_of(chroma_row, [&](guint slot) {
        const guint sy = 2 * chroma_row, parity = (chroma_row * f.src_width) & 1;
        const guint u_base = get_index_u(in_plane, f.src_width, f.src_height, 0, sy, f.nv12);
        const guint v_base = get_index_v(in_plane, f.src_width, f.src_height, 0, sy, f.nv12);
        /* Indexes grow along the row: its last sample tells whether any
         * passes the frame's end. */
        const bool clamp = get_index_v(in_plane, f.src_width, f.src_height, f.src_width - 1, sy, f.nv12) > f.src_last;
        stage_chroma_row(f.input, u_base, v_base, f.src_last, f.chroma_left[parity], f.chroma_right[parity],
                         chroma.tap(slot, 0), chroma.tap(slot, 1), CW, clamp);
      });
    };
    const guint top = staged(r.p0 >> 1), bottom = staged(r.p1 >> 1);
    /* The row's first block is that of pixel (1, y); get_index_* place
     * its U and V. */
    for (guint t = 0; t < 2; ++t) {
      const guint first = t == 0 ? get_index_u(out_plane, W, f.resize_height, 1, y, f.nv12)
                                 : get_index_v(out_plane, W, f.resize_height, 1, y, f.nv12);
      const TapRow row = {chroma.tap(top, t), chroma.tap(bottom, t), f.cdx, f.cx_inside, f.output + first,
                          r.d, r.inside, 128};
      if (f.nv12)
        for (guint bx = 0; bx < CW; ++bx)
          yuvResizeBilinearInterp<2>(row, bx);
      else
        for (guint bx = 0; bx < CW; ++bx)
          yuvResizeBilinearInterp<1>(row, bx);
    }
  }
}

/* Host-side column tables of one launch, kept per calling thread. */
struct Columns {
  std::vector<guint> x0, chroma_left[2], chroma_right[2];
  std::vector<float> dx, cdx;
  std::vector<unsigned char> x_inside, cx_inside;
};

thread_local Columns t_columns;

} // namespace

cudaError_t qv_resize_frame_cuda(void *input, void *output, QvBufSurfaceColorFormat format, guint src_width,
                                 guint src_height, guint resize_width, guint resize_height, float resize_ratio_w,
                                 float resize_ratio_h, cudaStream_t stream)
{
  if (!input || !output || src_width == 0 || src_height == 0 || resize_width == 0 || resize_height == 0 ||
      src_width > QV_RESIZE_MAX_DIMENSION || src_height > QV_RESIZE_MAX_DIMENSION ||
      resize_width > QV_RESIZE_MAX_DIMENSION || resize_height > QV_RESIZE_MAX_DIMENSION)
    return cudaErrorInvalidValue;
  const guint64 src_bytes = static_cast<guint64>(src_width) * src_height * 3 / 2;
  const guint64 out_bytes = static_cast<guint64>(resize_width) * resize_height * 3 / 2;
  if (src_bytes > G_MAXUINT || out_bytes > G_MAXUINT)
    return cudaErrorInvalidValue;

  const guint W = resize_width, H = resize_height, CW = W / 2, CH = H / 2;
  Columns &c = t_columns;
  try {
    c.x0.resize(W);
    c.dx.resize(W);
    c.x_inside.resize(W);
    for (guint parity = 0; parity < 2; ++parity) {
      c.chroma_left[parity].resize(CW);
      c.chroma_right[parity].resize(CW);
    }
    c.cdx.resize(CW);
    c.cx_inside.resize(CW);
  } catch (const std::bad_alloc &) {
    return cudaErrorMemoryAllocation;
  }
  for (guint x = 0; x < W; ++x) {
    const Position p = position(x, resize_ratio_w, src_width);
    c.x0[x] = p.p0;
    c.dx[x] = p.d;
    c.x_inside[x] = p.inside;
  }
  guint x_safe_end = 0;
  while (x_safe_end < W && c.x0[x_safe_end] + 1 < src_width)
    ++x_safe_end;
  /* Column offsets of get_index_u within a chroma row whose base
   * (chroma row * width) is even or odd: rows 0 and 2 (y 0 and 2) have
   * bases 0 and width. NV12 bases are never odd in the offset's sense. */
  const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
  const guint odd_base = nv12 ? 0 : src_width >> 1;
  for (guint bx = 0; bx < CW; ++bx) {
    const guint a = c.x0[2 * bx + 1], b = a + 1 < src_width ? a + 1 : src_width - 1;
    const guint odd_row = (src_width & 1) && !nv12 ? 2 : 0;
    c.chroma_left[0][bx] = get_index_u(0, src_width, src_height, a, 0, nv12);
    c.chroma_right[0][bx] = get_index_u(0, src_width, src_height, b, 0, nv12);
    c.chroma_left[1][bx] = get_index_u(0, src_width, src_height, a, odd_row, nv12) - (odd_row ? odd_base : 0);
    c.chroma_right[1][bx] = get_index_u(0, src_width, src_height, b, odd_row, nv12) - (odd_row ? odd_base : 0);
    c.cdx[bx] = c.dx[2 * bx + 1];
    c.cx_inside[bx] = c.x_inside[2 * bx + 1];
  }
  RowMap rows = {resize_ratio_h, 0, 0, src_height, false};
  for (guint y = 0; y < H; ++y) {
    if (!position(y, resize_ratio_h, src_height).inside)
      continue;
    if (!rows.any)
      rows.lo = y;
    rows.hi = y;
    rows.any = true;
  }
  /* No row inside: every pixel is black; a zero ratio keeps the held row's
   * position harmless. */
  if (!rows.any)
    rows.ratio = 0.0f;

  const ResizeFrame f = {static_cast<const unsigned char *>(input),
                         static_cast<unsigned char *>(output),
                         src_width,
                         src_height,
                         W,
                         H,
                         rows,
                         format == QVBUF_COLOR_FORMAT_NV12,
                         static_cast<guint>(src_bytes - 1),
                         CW,
                         CH,
                         c.x0.data(),
                         x_safe_end,
                         {c.chroma_left[0].data(), c.chroma_left[1].data()},
                         {c.chroma_right[0].data(), c.chroma_right[1].data()},
                         c.dx.data(),
                         c.cdx.data(),
                         c.x_inside.data(),
                         c.cx_inside.data()};
  /* One work item per band, on as many threads as the output's pixels
   * warrant: the batch-forming thread scales every source's frame, so a
   * frame scaled on it alone caps the whole muxer. */
  const guint bands = (H + kBandRows - 1) / kBandRows;
  auto run = [](void *ctx, size_t begin, size_t end) {
    for (size_t band = begin; band < end; ++band)
      resize_band(*static_cast<const ResizeFrame *>(ctx), static_cast<guint>(band));
  };
  return qvcuda_launch_parallel(bands, run, const_cast<ResizeFrame *>(&f), stream,
                                static_cast<size_t>(W) * H / QV_KERNEL_PIXELS_PER_THREAD);
}
