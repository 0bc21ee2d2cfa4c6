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
 * A thread takes a run of bands of output rows, as thread blocks would.
 * An output row of a plane (luma, I420 U or V, or NV12's interleaved U and
 * V as one row of samples) reads two source rows; each source row the run
 * needs is gathered once into two contiguous rows, the left and the right
 * tap of every output sample (the run's "shared memory", per thread, small
 * enough to stay in cache). Output rows that read the same two source rows
 * (three in a row when enlarging by three) are then blended in one pass,
 * each sample from contiguous taps, so the row loops vectorise. Every float
 * operation is the one of the formula above, in its order, without
 * contraction.
 *
 * On x86-64 the gathers are byte shuffles (AVX2) or permutations (AVX-512)
 * where a run of samples reads a short enough stretch of its row, and the
 * bands are built for AVX2 and AVX-512 besides the portable build; the
 * widest the CPU has is chosen at run time. */
#include "frame_scaler.h"

#include <qv_kernel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_RESIZE_X86 1
#include <immintrin.h>
#else
#define QV_RESIZE_X86 0
#endif

namespace {

/* Output rows per work item; even, so an item holds whole chroma blocks. A
 * thread's run of items gathers the source rows it shares with its
 * neighbours' again. */
constexpr guint kBandRows = 16;
/* Output samples one byte shuffle gathers: 16 bytes, or 64 with AVX-512's
 * byte permutation. */
constexpr guint kChunk = 16, kWideChunk = 64;

/* Where an output row or column samples the source: the two neighbours, the
 * fraction towards the second, and whether it lies inside the source. */
struct Position {
  bool inside;
  guint p0, p1;
  float d;
};

/* The formula's position of output row or column i. */
inline Position position(guint i, float ratio, guint src_size)
{
  const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
  /* Truncation toward zero leaves the source exactly when f <= -1 or
   * f >= size; testing the float keeps huge positions off the int cast. */
  const bool inside = f > -1.0f && f < static_cast<float>(src_size);
  const float held = inside ? f : 0.0f;
  const guint p0 = static_cast<guint>(static_cast<int>(held));
  return {inside, p0, p0 + 1 < src_size ? p0 + 1 : src_size - 1, held - static_cast<float>(p0)};
}

/* Where a run of N output samples reads one source row: from base, span
 * bytes (window and window_high: the masks of those bytes among the first
 * 64 and the next 64; both 0 beyond 128), and each sample's left and right
 * tap relative to base (when the span fits a byte's offsets). */
template <guint N>
struct Chunk {
  guint base, span;
  guint64 window, window_high;
  guint8 a[N], b[N];
};

/* The mask of the first n of 64 bytes. */
constexpr guint64 first_bytes(guint n)
{
  return n >= 64 ? ~0ull : (1ull << n) - 1;
}

/* The columns of one output plane. Positions are monotonic in x, so the
 * samples inside the source form one run [lo, hi); the others are black.
 * A sample's taps are byte offsets within a source row; I420 chroma rows of
 * an odd width start in the middle of a sample pair every other row, so
 * the offsets come in two sets, by the row's parity. */
struct PlaneColumns {
  guint count = 0, lo = 0, hi = 0;
  std::vector<guint> left[2], right[2];
  std::vector<float> wx0, wx1; /* 1 - dx and dx */
  /* Over [lo, hi), by parity. */
  std::vector<Chunk<kChunk>> chunks[2];
  std::vector<Chunk<kWideChunk>> wide_chunks[2];
  guint max_tap[2] = {0, 0};
};

/* The chunks of N samples over [c.lo, c.hi) of one parity. */
template <guint N>
void build_chunks(const PlaneColumns &c, int parity, std::vector<Chunk<N>> *chunks)
{
  chunks->clear();
  const guint *l = c.left[parity].data(), *r = c.right[parity].data();
  for (guint j0 = c.lo; j0 < c.hi; j0 += N) {
    const guint j1 = std::min(j0 + N, c.hi);
    guint lowest = l[j0], highest = 0;
    for (guint j = j0; j < j1; ++j) {
      lowest = std::min({lowest, l[j], r[j]});
      highest = std::max({highest, l[j], r[j]});
    }
    Chunk<N> k = {};
    k.base = lowest;
    k.span = highest - lowest + 1;
    if (k.span <= 128) {
      k.window = first_bytes(k.span);
      k.window_high = k.span > 64 ? first_bytes(k.span - 64) : 0;
    }
    if (k.span <= 256)
      for (guint j = j0; j < j1; ++j) {
        k.a[j - j0] = static_cast<guint8>(l[j] - lowest);
        k.b[j - j0] = static_cast<guint8>(r[j] - lowest);
      }
    chunks->push_back(k);
  }
}

/* Fills c for count samples; sample(j, parity, &left, &right) gives the
 * taps of sample j and returns its position. */
template <class Sample>
void build_columns(PlaneColumns &c, guint count, Sample sample)
{
  c.count = count;
  c.lo = c.hi = 0;
  bool any = false;
  c.wx0.resize(count);
  c.wx1.resize(count);
  for (int parity = 0; parity < 2; ++parity) {
    c.left[parity].resize(count);
    c.right[parity].resize(count);
  }
  for (guint j = 0; j < count; ++j) {
    Position p{};
    for (int parity = 0; parity < 2; ++parity)
      p = sample(j, parity, &c.left[parity][j], &c.right[parity][j]);
    c.wx0[j] = 1.0f - p.d;
    c.wx1[j] = p.d;
    if (p.inside) {
      if (!any)
        c.lo = j;
      c.hi = j + 1;
      any = true;
    }
  }
  for (int parity = 0; parity < 2; ++parity) {
    c.max_tap[parity] = 0;
    for (guint j = c.lo; j < c.hi; ++j)
      c.max_tap[parity] = std::max({c.max_tap[parity], c.left[parity][j], c.right[parity][j]});
    build_chunks(c, parity, &c.chunks[parity]);
    build_chunks(c, parity, &c.wide_chunks[parity]);
  }
}

struct RowMap {
  float ratio;
  guint lo, hi, src_size; /* output rows [lo, hi] lie inside */
  bool any;
};

QV_DEVICE inline Position row_position(const RowMap &m, guint y)
{
  if (!m.any || y < m.lo || y > m.hi)
    return {false, 0, 0, 0.0f};
  const float f = (static_cast<float>(y) + 0.5f) * m.ratio - 0.5f;
  const guint p0 = static_cast<guint>(static_cast<int>(f));
  return {true, p0, p0 + 1 < m.src_size ? p0 + 1 : m.src_size - 1, f - static_cast<float>(p0)};
}

/* Truncated toward zero, then held to a byte: extrapolated edge pixels can
 * leave the byte range (blends stay far inside the int range). */
QV_DEVICE inline unsigned char to_byte(float v)
{
  const int q = static_cast<int>(v);
  return static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

/* One output sample from its four taps (top left, top right, bottom left,
 * bottom right) and the weights' factors wx0 = 1 - dx, wx1 = dx, wy0 =
 * 1 - dy, wy1 = dy, summed in this order from 0 (adding the first product
 * to 0 changes at most the sign of a zero, which truncates alike, so the sum
 * starts with it). */
QV_DEVICE inline unsigned char yuvResizeBilinearInterp(float a, float b, float c, float d, float wx0, float wx1,
                                                       float wy0, float wy1)
{
  float v = (wx0 * wy0) * a;
  v += (wx1 * wy0) * b;
  v += (wy1 * wx0) * c;
  v += (wx1 * wy1) * d;
  return to_byte(v);
}

/* Gathering bytes through an index table does not vectorise well: GCC's
 * emulated gathers cost several times the plain loop. */
#define QV_SCALAR_LOOP __attribute__((noinline, optimize("no-tree-vectorize")))

/* Gathered taps are bytes, or floats where converting each sample once
 * (for the several output rows that read it) beats converting it in every
 * blend (AVX2's byte conversions are several instructions). */

/* The left and right taps of samples [j0, j1) from one source row. */
template <class Tap>
QV_SCALAR_LOOP void gather_taps(const guint8 *__restrict row, const guint *__restrict left,
                                const guint *__restrict right, Tap *__restrict a, Tap *__restrict b, guint j0, guint j1)
{
  for (guint j = j0; j < j1; ++j) {
    a[j] = row[left[j]];
    b[j] = row[right[j]];
  }
}

/* The same from the row at byte base of input, held to input[last]: chroma
 * of odd-sized frames addresses bytes past the frame. */
template <class Tap>
QV_SCALAR_LOOP void gather_taps_held(const guint8 *__restrict input, size_t base, size_t last,
                                     const guint *__restrict left, const guint *__restrict right, Tap *__restrict a,
                                     Tap *__restrict b, guint j0, guint j1)
{
  for (guint j = j0; j < j1; ++j) {
    a[j] = input[std::min(base + left[j], last)];
    b[j] = input[std::min(base + right[j], last)];
  }
}

/* Gathers a row's taps: 'row' may be read up to 'readable' bytes. The tap
 * rows a and b have room for kWideChunk samples beyond the plane's count. */
template <class Tap>
using GatherRow = void (*)(const guint8 *row, size_t readable, const PlaneColumns &c, int parity, Tap *a, Tap *b);

void gather_row_portable(const guint8 *row, size_t, const PlaneColumns &c, int parity, guint8 *a, guint8 *b)
{
  gather_taps(row, c.left[parity].data(), c.right[parity].data(), a, b, c.lo, c.hi);
}

#if QV_RESIZE_X86
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#define QV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")))

/* 16 gathered bytes as floats at out. */
QV_TARGET_AVX2 inline void store_floats(float *out, __m128i bytes)
{
  _mm256_storeu_ps(out, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
  _mm256_storeu_ps(out + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(bytes, bytes))));
}

/* A run whose taps lie within 16 (or 32) bytes: one (or two) loads and a
 * byte shuffle per tap; wider runs (strong reductions) take the plain
 * gather. */
QV_TARGET_AVX2 void gather_row_avx2(const guint8 *row, size_t readable, const PlaneColumns &c, int parity, float *a,
                                    float *b)
{
  const Chunk<kChunk> *chunks = c.chunks[parity].data();
  const size_t n = c.chunks[parity].size();
  const __m128i fifteen = _mm_set1_epi8(15);
  for (size_t i = 0; i < n; ++i) {
    const Chunk<kChunk> &k = chunks[i];
    const guint j = c.lo + static_cast<guint>(i) * kChunk;
    const __m128i ia = _mm_loadu_si128(reinterpret_cast<const __m128i *>(k.a));
    const __m128i ib = _mm_loadu_si128(reinterpret_cast<const __m128i *>(k.b));
    const guint8 *src = row + k.base;
    if (k.span <= 16 && k.base + 16 <= readable) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
      store_floats(a + j, _mm_shuffle_epi8(w, ia));
      store_floats(b + j, _mm_shuffle_epi8(w, ib));
    } else if (k.span <= 32 && k.base + 32 <= readable) {
      const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
      const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
      store_floats(a + j, _mm_blendv_epi8(_mm_shuffle_epi8(w0, ia), _mm_shuffle_epi8(w1, ia),
                                          _mm_cmpgt_epi8(ia, fifteen)));
      store_floats(b + j, _mm_blendv_epi8(_mm_shuffle_epi8(w0, ib), _mm_shuffle_epi8(w1, ib),
                                          _mm_cmpgt_epi8(ib, fifteen)));
    } else {
      gather_taps(row, c.left[parity].data(), c.right[parity].data(), a, b, j, std::min(j + kChunk, c.hi));
    }
  }
}

/* The taps of a run whose span fits 64 (or 128) bytes: one (or two) masked
 * loads of the span (nothing beyond it is read) and a byte permutation per
 * tap, of N lanes. */
template <guint N>
QV_TARGET_AVX512 inline void permute_taps(const guint8 *row, const Chunk<N> &k, guint8 *a, guint8 *b)
{
  constexpr __mmask64 lanes = first_bytes(N);
  const __m512i ia = _mm512_maskz_loadu_epi8(lanes, k.a), ib = _mm512_maskz_loadu_epi8(lanes, k.b);
  const __m512i w = _mm512_maskz_loadu_epi8(k.window, row + k.base);
  if (k.window_high) {
    const __m512i high = _mm512_maskz_loadu_epi8(k.window_high, row + k.base + 64);
    _mm512_mask_storeu_epi8(a, lanes, _mm512_maskz_permutex2var_epi8(lanes, w, ia, high));
    _mm512_mask_storeu_epi8(b, lanes, _mm512_maskz_permutex2var_epi8(lanes, w, ib, high));
  } else {
    _mm512_mask_storeu_epi8(a, lanes, _mm512_maskz_permutexvar_epi8(lanes, ia, w));
    _mm512_mask_storeu_epi8(b, lanes, _mm512_maskz_permutexvar_epi8(lanes, ib, w));
  }
}

/* 64 samples at a time where their taps fit 128 bytes (enlargements and
 * reductions up to about two times), else 16 at a time (up to about eight
 * times), else the plain gather. */
QV_TARGET_AVX512 void gather_row_avx512(const guint8 *row, size_t, const PlaneColumns &c, int parity, guint8 *a,
                                        guint8 *b)
{
  const Chunk<kWideChunk> *wide = c.wide_chunks[parity].data();
  const Chunk<kChunk> *narrow = c.chunks[parity].data();
  const size_t n = c.wide_chunks[parity].size();
  for (size_t i = 0; i < n; ++i) {
    const guint j = c.lo + static_cast<guint>(i) * kWideChunk;
    if (wide[i].window) {
      permute_taps(row, wide[i], a + j, b + j);
      continue;
    }
    for (guint jq = j; jq < std::min(j + kWideChunk, c.hi); jq += kChunk) {
      const Chunk<kChunk> &k = narrow[(jq - c.lo) / kChunk];
      if (k.window)
        permute_taps(row, k, a + jq, b + jq);
      else
        gather_taps(row, c.left[parity].data(), c.right[parity].data(), a, b, jq, std::min(jq + kChunk, c.hi));
    }
  }
}
#endif

struct ResizeFrame {
  const guint8 *input;
  guint8 *output;
  guint src_width, src_height, resize_width, resize_height;
  size_t src_bytes; /* the input's readable bytes */
  RowMap rows;
  bool nv12;
  guint chroma_height; /* output 2x2 block rows */
  const PlaneColumns *luma, *chroma;
};

/* Source rows gathered for a run of bands: per slot, 'taps' rows of 'width'
 * taps. Output rows read source rows in order, so a few slots suffice; the
 * one used longest ago is refilled (never the top row of the group being
 * gathered, which was just used). */
template <class Tap>
class Stage {
public:
  static constexpr guint kSlots = 8;
  Stage(Tap *base, size_t width, guint taps) : base_(base), width_(width), taps_(taps) {}
  Tap *tap(guint slot, guint t) const { return base_ + (static_cast<size_t>(slot) * taps_ + t) * width_; }
  /* The slot holding source row 'row'; fill(slot) gathers it when new. */
  template <class Fill>
  guint slot_of(guint row, Fill fill)
  {
    guint oldest = 0;
    for (guint slot = 0; slot < kSlots; ++slot) {
      if (used_[slot] != 0 && rows_[slot] == row) {
        used_[slot] = ++clock_;
        return slot;
      }
      if (used_[slot] < used_[oldest])
        oldest = slot;
    }
    rows_[oldest] = row;
    used_[oldest] = ++clock_;
    fill(oldest);
    return oldest;
  }

private:
  Tap *base_;
  size_t width_;
  guint taps_;
  guint rows_[kSlots] = {};
  guint64 used_[kSlots] = {}; /* 0: empty */
  guint64 clock_ = 0;
};

/* The column tables of the last geometry scaled on this thread: the muxer
 * and the tiler scale frame after frame into the same slots. */
struct Columns {
  guint src_width = 0, resize_width = 0;
  float ratio = 0.0f;
  bool nv12 = false, valid = false;
  PlaneColumns luma, chroma;
};

/* What a thread keeps from one launch to the next: the column tables of
 * the frames it launches and the rows it gathers (bytes or floats, by the
 * build). Behind one pointer: the plug-ins share the little static TLS
 * there is for libraries loaded at run time. */
struct ThreadState {
  Columns columns;
  std::vector<guint8> byte_rows;
  std::vector<float> float_rows;
  template <class Tap>
  std::vector<Tap> &rows();
};

template <>
std::vector<guint8> &ThreadState::rows<guint8>()
{
  return byte_rows;
}

template <>
std::vector<float> &ThreadState::rows<float>()
{
  return float_rows;
}

thread_local std::unique_ptr<ThreadState> t_state;

ThreadState &thread_state()
{
  if (!t_state)
    t_state.reset(new ThreadState);
  return *t_state;
}

/* Gathers the taps of plane c from the source row at byte 'base' of the
 * input. */
template <class Tap, GatherRow<Tap> Gather>
inline __attribute__((always_inline)) void gather(const ResizeFrame &f, const PlaneColumns &c, int parity,
                                                  size_t base, Tap *a, Tap *b)
{
  if (c.lo == c.hi)
    return;
  if (base + c.max_tap[parity] >= f.src_bytes)
    gather_taps_held(f.input, base, f.src_bytes - 1, c.left[parity].data(), c.right[parity].data(), a, b, c.lo,
                     c.hi);
  else
    Gather(f.input + base, f.src_bytes - base, c, parity, a, b);
}

/* Output rows blended in one pass over the source rows they share (an
 * enlargement by three makes groups of three). */
constexpr guint kGroupRows = 4;

/* G output rows of a plane that read the same gathered top and bottom
 * source rows, each with its own dy: the samples inside the source. The
 * taps and weights of a sample are loaded once for all G rows. */
template <guint G, class Tap>
inline __attribute__((always_inline)) void blend_rows(const PlaneColumns &c, const Tap *__restrict top_a,
                                                      const Tap *__restrict top_b, const Tap *__restrict bottom_a,
                                                      const Tap *__restrict bottom_b, const float *dy,
                                                      guint8 *const *out)
{
  static_assert(G >= 1 && G <= kGroupRows, "rows of a group");
  /* Locals: byte stores could otherwise alias the tables and each other. */
  const float *__restrict wx0 = c.wx0.data();
  const float *__restrict wx1 = c.wx1.data();
  guint8 *__restrict o0 = out[0];
  guint8 *__restrict o1 = G > 1 ? out[1] : nullptr;
  guint8 *__restrict o2 = G > 2 ? out[2] : nullptr;
  guint8 *__restrict o3 = G > 3 ? out[3] : nullptr;
  float wy0[G], wy1[G];
  for (guint r = 0; r < G; ++r) {
    wy0[r] = 1.0f - dy[r];
    wy1[r] = dy[r];
  }
  const guint lo = c.lo, hi = c.hi;
  for (guint j = lo; j < hi; ++j) {
    const float a = top_a[j], b = top_b[j], cc = bottom_a[j], d = bottom_b[j], x0 = wx0[j], x1 = wx1[j];
    o0[j] = yuvResizeBilinearInterp(a, b, cc, d, x0, x1, wy0[0], wy1[0]);
    if (G > 1)
      o1[j] = yuvResizeBilinearInterp(a, b, cc, d, x0, x1, wy0[G > 1 ? 1 : 0], wy1[G > 1 ? 1 : 0]);
    if (G > 2)
      o2[j] = yuvResizeBilinearInterp(a, b, cc, d, x0, x1, wy0[G > 2 ? 2 : 0], wy1[G > 2 ? 2 : 0]);
    if (G > 3)
      o3[j] = yuvResizeBilinearInterp(a, b, cc, d, x0, x1, wy0[G > 3 ? 3 : 0], wy1[G > 3 ? 3 : 0]);
  }
}

/* The row blends the bands can use: the loop above, as the compiler vectorises
 * it, and on AVX2 one written out, whose saturating packs hold the
 * truncated sums to bytes (the compiler's form clamps, masks and packs in
 * twice the instructions). */
struct LoopBlend {
  template <guint G, class Tap>
  static inline __attribute__((always_inline)) void rows(const PlaneColumns &c, const Tap *top_a, const Tap *top_b,
                                                         const Tap *bottom_a, const Tap *bottom_b, const float *dy,
                                                         guint8 *const *out)
  {
    blend_rows<G, Tap>(c, top_a, top_b, bottom_a, bottom_b, dy, out);
  }
};

#if QV_RESIZE_X86
struct Avx2Blend {
  /* 32 samples from j of each of the G rows; the sums as in
   * yuvResizeBilinearInterp, 8 lanes at a time. */
  template <guint G>
  static QV_TARGET_AVX2 inline void rows(const PlaneColumns &c, const float *top_a, const float *top_b,
                                         const float *bottom_a, const float *bottom_b, const float *dy,
                                         guint8 *const *out)
  {
    const float *wx0 = c.wx0.data(), *wx1 = c.wx1.data();
    const guint lo = c.lo, hi = c.hi;
    guint j = lo;
    for (; j + 32 <= hi; j += 32)
      for (guint r = 0; r < G; ++r) {
        const __m256 wy0 = _mm256_set1_ps(1.0f - dy[r]), wy1 = _mm256_set1_ps(dy[r]);
        __m256i q[4];
        for (guint k = 0; k < 4; ++k) {
          const guint i = j + 8 * k;
          const __m256 x0 = _mm256_loadu_ps(wx0 + i), x1 = _mm256_loadu_ps(wx1 + i);
          __m256 v = _mm256_mul_ps(_mm256_mul_ps(x0, wy0), _mm256_loadu_ps(top_a + i));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_mul_ps(x1, wy0), _mm256_loadu_ps(top_b + i)));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_mul_ps(wy1, x0), _mm256_loadu_ps(bottom_a + i)));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_mul_ps(x1, wy1), _mm256_loadu_ps(bottom_b + i)));
          q[k] = _mm256_cvttps_epi32(v);
        }
        /* Signed saturation to 16 bits, then unsigned to 8: the clamp to
         * [0, 255]; the packs work per 128-bit lane, the permutation puts
         * the quarters back in order. */
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[r] + j),
                            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
      }
    for (; j < hi; ++j)
      for (guint r = 0; r < G; ++r)
        out[r][j] = yuvResizeBilinearInterp(top_a[j], top_b[j], bottom_a[j], bottom_b[j], wx0[j], wx1[j],
                                            1.0f - dy[r], dy[r]);
  }
};
#endif

template <class Blend, class Tap>
inline __attribute__((always_inline)) void blend_group(const PlaneColumns &c, const Tap *top_a, const Tap *top_b,
                                                       const Tap *bottom_a, const Tap *bottom_b, guint n,
                                                       const float *dy, guint8 *const *out, guint8 black)
{
  /* Apart from the row loop: stores through other pointers would cost it
   * the knowledge that its rows do not overlap. */
  for (guint r = 0; r < n && (c.lo > 0 || c.hi < c.count); ++r) {
    std::memset(out[r], black, c.lo);
    std::memset(out[r] + c.hi, black, c.count - c.hi);
  }
  switch (n) {
  case 1: Blend::template rows<1>(c, top_a, top_b, bottom_a, bottom_b, dy, out); break;
  case 2: Blend::template rows<2>(c, top_a, top_b, bottom_a, bottom_b, dy, out); break;
  case 3: Blend::template rows<3>(c, top_a, top_b, bottom_a, bottom_b, dy, out); break;
  default: Blend::template rows<4>(c, top_a, top_b, bottom_a, bottom_b, dy, out); break;
  }
}

/* Visits output rows [begin, end) of a plane: at(i) is the position of row
 * i; its source rows (of the plane) are p0 >> shift and p1 >> shift. Rows
 * outside the source go to black(i); runs of up to kGroupRows rows inside
 * that read the same source rows go to blend(i, n, top, bottom, dy).
 * A row with dy 0 gives its bottom row zero weights, whose products with
 * any sample are zeros: it reads its top row in the bottom row's place, so
 * it joins any group of its top row, and a group of such rows alone gathers
 * one row (reductions by an odd whole factor land on whole rows). */
template <class At, class Black, class Blend>
inline __attribute__((always_inline)) void visit_rows(guint begin, guint end, guint shift, At at, Black black,
                                                      Blend blend)
{
  for (guint i = begin; i < end;) {
    const Position r = at(i);
    if (!r.inside) {
      black(i);
      ++i;
      continue;
    }
    const guint top = r.p0 >> shift;
    bool bottom_set = r.d != 0.0f;
    guint bottom = bottom_set ? r.p1 >> shift : top;
    float dy[kGroupRows] = {r.d};
    guint n = 1;
    for (; n < kGroupRows && i + n < end; ++n) {
      const Position next = at(i + n);
      if (!next.inside || next.p0 >> shift != top)
        break;
      if (next.d != 0.0f) {
        if (bottom_set && next.p1 >> shift != bottom)
          break;
        bottom = next.p1 >> shift;
        bottom_set = true;
      }
      dy[n] = next.d;
    }
    blend(i, n, top, bottom, dy);
    i += n;
  }
}

/* The work items [begin, end) of one thread: output rows [begin *
 * kBandRows, end * kBandRows) and their chroma blocks, in one pass, so
 * that each source row is gathered once per run of items. */
template <class Tap, GatherRow<Tap> Gather, class Blend>
inline __attribute__((always_inline)) void resize_bands(const ResizeFrame &f, size_t begin, size_t end)
{
  const guint W = f.resize_width, H = f.resize_height;
  const PlaneColumns &luma = *f.luma, &chroma = *f.chroma;
  const guint y_begin = static_cast<guint>(begin) * kBandRows;
  const guint y_end = static_cast<guint>(std::min<size_t>(end * kBandRows, H));
  /* I420 chroma gathers U and V rows, NV12 one row of interleaved pairs. */
  const guint chroma_planes = f.nv12 ? 1 : 2;
  const size_t luma_width = luma.count + kWideChunk, chroma_width = chroma.count + kWideChunk;
  const size_t luma_stage = Stage<Tap>::kSlots * 2 * luma_width;
  const size_t chroma_stage = Stage<Tap>::kSlots * 2 * chroma_planes * chroma_width;
  /* The gathered rows ("shared memory"), one per thread, grown once. */
  std::vector<Tap> &stage_memory = thread_state().rows<Tap>();
  if (stage_memory.size() < luma_stage + chroma_stage)
    stage_memory.resize(luma_stage + chroma_stage);

  Stage<Tap> luma_rows(stage_memory.data(), luma_width, 2);
  auto luma_gathered = [&](guint source_row) {
    return luma_rows.slot_of(source_row, [&](guint slot) {
      gather<Tap, Gather>(f, luma, 0, static_cast<size_t>(source_row) * f.src_width, luma_rows.tap(slot, 0),
                          luma_rows.tap(slot, 1));
    });
  };
  visit_rows(
      y_begin, y_end, 0, [&](guint y) { return row_position(f.rows, y); },
      [&](guint y) { std::memset(f.output + static_cast<size_t>(y) * W, 16, W); },
      [&](guint y, guint n, guint p0, guint p1, const float *dy) {
        const guint top = luma_gathered(p0), bottom = luma_gathered(p1);
        guint8 *out[kGroupRows];
        for (guint k = 0; k < n; ++k)
          out[k] = f.output + static_cast<size_t>(y + k) * W;
        blend_group<Blend>(luma, luma_rows.tap(top, 0), luma_rows.tap(top, 1), luma_rows.tap(bottom, 0),
                           luma_rows.tap(bottom, 1), n, dy, out, 16);
      });

  /* Chroma block row by takes the position and weights of its bottom-right
   * pixel, output row 2 by + 1; chroma row c of the source holds the
   * samples of source rows 2c and 2c + 1. */
  const guint by_begin = y_begin / 2, by_end = std::min(y_end / 2, f.chroma_height);
  const guint in_plane = f.src_width * f.src_height, out_plane = W * H;
  Stage<Tap> chroma_rows(stage_memory.data() + luma_stage, chroma_width, 2 * chroma_planes);
  auto chroma_gathered = [&](guint chroma_row) {
    return chroma_rows.slot_of(chroma_row, [&](guint slot) {
      const guint sy = 2 * chroma_row;
      const int parity = f.nv12 ? 0 : static_cast<int>((chroma_row * f.src_width) & 1);
      for (guint t = 0; t < chroma_planes; ++t) {
        const size_t base = t == 0 ? get_index_u(in_plane, f.src_width, f.src_height, 0, sy, f.nv12)
                                   : get_index_v(in_plane, f.src_width, f.src_height, 0, sy, f.nv12);
        gather<Tap, Gather>(f, chroma, parity, base, chroma_rows.tap(slot, 2 * t),
                            chroma_rows.tap(slot, 2 * t + 1));
      }
    });
  };
  /* Where block row by of plane t (U, or NV12's pairs, then V) starts. */
  auto chroma_out = [&](guint by, guint t) {
    const guint y = 2 * by + 1;
    return f.output +
           (t == 0 ? get_index_u(out_plane, W, H, 1, y, f.nv12) : get_index_v(out_plane, W, H, 1, y, f.nv12));
  };
  visit_rows(
      by_begin, by_end, 1, [&](guint by) { return row_position(f.rows, 2 * by + 1); },
      [&](guint by) {
        for (guint t = 0; t < chroma_planes; ++t)
          std::memset(chroma_out(by, t), 128, chroma.count);
      },
      [&](guint by, guint n, guint c0, guint c1, const float *dy) {
        const guint top = chroma_gathered(c0), bottom = chroma_gathered(c1);
        for (guint t = 0; t < chroma_planes; ++t) {
          guint8 *out[kGroupRows];
          for (guint k = 0; k < n; ++k)
            out[k] = chroma_out(by + k, t);
          blend_group<Blend>(chroma, chroma_rows.tap(top, 2 * t), chroma_rows.tap(top, 2 * t + 1),
                             chroma_rows.tap(bottom, 2 * t), chroma_rows.tap(bottom, 2 * t + 1), n, dy, out, 128);
        }
      });
}

/* The bands built for each instruction set: the row loops vectorise to the
 * widest registers of its build. */
using ResizeBands = void (*)(const ResizeFrame &f, size_t begin, size_t end);

void resize_bands_portable(const ResizeFrame &f, size_t begin, size_t end)
{
  resize_bands<guint8, gather_row_portable, LoopBlend>(f, begin, end);
}

#if QV_RESIZE_X86
QV_TARGET_AVX2 void resize_bands_avx2(const ResizeFrame &f, size_t begin, size_t end)
{
  resize_bands<float, gather_row_avx2, Avx2Blend>(f, begin, end);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,prefer-vector-width=512"))) void
resize_bands_avx512(const ResizeFrame &f, size_t begin, size_t end)
{
  resize_bands<guint8, gather_row_avx512, LoopBlend>(f, begin, end);
}
#endif

bool path_supported(QvResizePath path)
{
  switch (path) {
  case QV_RESIZE_PATH_PORTABLE:
    return true;
#if QV_RESIZE_X86
  case QV_RESIZE_PATH_AVX2:
    return __builtin_cpu_supports("avx2");
  case QV_RESIZE_PATH_AVX512:
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vbmi");
#endif
  default:
    return false;
  }
}

QvResizePath widest_path()
{
  for (QvResizePath path : {QV_RESIZE_PATH_AVX512, QV_RESIZE_PATH_AVX2})
    if (path_supported(path))
      return path;
  return QV_RESIZE_PATH_PORTABLE;
}

std::atomic<QvResizePath> g_path{QV_RESIZE_PATH_AUTO};

ResizeBands bands_function()
{
  QvResizePath path = g_path.load(std::memory_order_relaxed);
  if (path == QV_RESIZE_PATH_AUTO) {
    path = widest_path();
    g_path.store(path, std::memory_order_relaxed);
  }
  switch (path) {
#if QV_RESIZE_X86
  case QV_RESIZE_PATH_AVX2:
    return resize_bands_avx2;
  case QV_RESIZE_PATH_AVX512:
    return resize_bands_avx512;
#endif
  default:
    return resize_bands_portable;
  }
}

/* The tables for this geometry, rebuilt when it changed. */
const Columns &columns_for(guint src_width, guint W, float ratio, bool nv12)
{
  Columns &c = thread_state().columns;
  if (c.valid && c.src_width == src_width && c.resize_width == W &&
      std::memcmp(&c.ratio, &ratio, sizeof ratio) == 0 && c.nv12 == nv12)
    return c;
  c.valid = false;
  build_columns(c.luma, W, [&](guint x, int, guint *left, guint *right) {
    const Position p = position(x, ratio, src_width);
    *left = p.p0;
    *right = p.p1;
    return p;
  });
  /* The chroma of block bx is read at the luma neighbours of pixel
   * 2 bx + 1: offsets of get_index_u within a chroma row. An I420 row of
   * odd width whose start (chroma row * width) is odd begins half a sample
   * pair late. NV12 rows interleave U and V: sample 2 bx + k is U (k 0) or
   * V (k 1) of block bx. */
  if (nv12)
    build_columns(c.chroma, 2 * (W / 2), [&](guint j, int, guint *left, guint *right) {
      const Position p = position(j | 1u, ratio, src_width);
      *left = (p.p0 & ~1u) + (j & 1u);
      *right = (p.p1 & ~1u) + (j & 1u);
      return p;
    });
  else
    build_columns(c.chroma, W / 2, [&](guint bx, int parity, guint *left, guint *right) {
      const Position p = position(2 * bx + 1, ratio, src_width);
      const guint odd = (src_width & 1u) ? static_cast<guint>(parity) : 0u;
      *left = (odd + p.p0) >> 1;
      *right = (odd + p.p1) >> 1;
      return p;
    });
  c.src_width = src_width;
  c.resize_width = W;
  c.ratio = ratio;
  c.nv12 = nv12;
  c.valid = true;
  return c;
}

} // namespace

gboolean qv_resize_frame_use_path(QvResizePath path)
{
  if (path != QV_RESIZE_PATH_AUTO && !path_supported(path))
    return FALSE;
  g_path.store(path, std::memory_order_relaxed);
  return TRUE;
}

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

  const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
  const Columns *c;
  try {
    c = &columns_for(src_width, resize_width, resize_ratio_w, nv12);
  } catch (const std::bad_alloc &) {
    return cudaErrorMemoryAllocation;
  }
  const guint H = resize_height;
  RowMap rows = {resize_ratio_h, 0, 0, src_height, false};
  for (guint y = 0; y < H; ++y) {
    if (!position(y, resize_ratio_h, src_height).inside)
      continue;
    if (!rows.any)
      rows.lo = y;
    rows.hi = y;
    rows.any = true;
  }

  const ResizeFrame f = {static_cast<const guint8 *>(input),
                         static_cast<guint8 *>(output),
                         src_width,
                         src_height,
                         resize_width,
                         H,
                         static_cast<size_t>(src_bytes),
                         rows,
                         nv12,
                         H / 2,
                         &c->luma,
                         &c->chroma};
  struct Launch {
    const ResizeFrame *frame;
    ResizeBands run;
  } launch = {&f, bands_function()};
  /* Work items of kBandRows rows, on as many threads as the output's pixels
   * warrant: the batch-forming thread scales every source's frame, so a
   * frame scaled on it alone caps the whole muxer. */
  const guint bands = (H + kBandRows - 1) / kBandRows;
  auto run = [](void *ctx, size_t begin, size_t end) {
    const Launch &l = *static_cast<const Launch *>(ctx);
    l.run(*l.frame, begin, end);
  };
  return qvcuda_launch_parallel(bands, run, &launch, stream,
                                static_cast<size_t>(resize_width) * H / QV_KERNEL_PIXELS_PER_THREAD);
}
