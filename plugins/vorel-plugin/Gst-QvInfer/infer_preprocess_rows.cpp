/*
 * Turns 8-bit source rows into normalised float rows of the network picture, with a portable
 * kernel set and, on x86-64 GCC builds, AVX2 and AVX-512 VBMI sets chosen at run time.
 * ColumnPlan::build must run first: it fixes, for every network column, the two source bytes x0
 * and x1 it blends, its weight fx and its inside flag, padded to whole kLanes steps, and
 * precomputes gather offsets and 128-byte windows for the vector kernels. A sample kernel reads
 * one source row into left and right float rows (4:2:0 pixels converted to RGB on the way), a
 * blend kernel weighs a top and a bottom sampled row by fy and normalises them, and a fused kernel
 * does both or returns false so the caller takes the two-step route. The process-wide g_path picks
 * the kKernels entry; until it is set, the best path detected once is used.
 */
#include "infer_preprocess_rows.h"

#include <algorithm>
#include <atomic>

#include "colour_formulas.h"
#include "vorel_bufsurface.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_PREPROCESS_X86 1
#include <immintrin.h>
#endif

/* Inlined into each build, so that one body is vectorised for each. */
#define QV_ROW_INLINE inline __attribute__((always_inline))

namespace qvpre {
namespace {

/* Bytes of each column's two source pixels, one 32-bit lane each. */
struct PixelBytes {
  // Six arrays of n lanes each, cut from one per-thread buffer: the Y, U and V bytes of each
  // column's x0 pixel and of its x1 pixel.
  int32_t *y0, *y1, *u0, *u1, *v0, *v1;
};

// The buffer only grows; pointers from an earlier call on the same thread must not be kept across
// a call that grows it. With n = 16 it holds 96 lanes: y0 starts at 0, y1 at 16 and v1 at 80.
PixelBytes pixel_bytes(unsigned n)
{
  thread_local std::vector<int32_t> bytes;
  if (bytes.size() < 6 * static_cast<size_t>(n))
    bytes.resize(6 * static_cast<size_t>(n));
  int32_t *b = bytes.data();
  return {b, b + n, b + 2 * n, b + 3 * n, b + 4 * n, b + 5 * n};
}

/* The Y, U and V bytes of every column's two pixels of a 4:2:0 row: laid
 * out per row where the row is regular, through the per-pixel indices
 * (chroma clamped to the slot) where not. */
__attribute__((noinline)) void gather_yuv(const SourceRow &s, const ColumnPlan &p, const PixelBytes &b)
{
  // n is the padded column count, so the copies of the last column are gathered too.
  const unsigned n = p.padded;
  const int32_t *x0 = p.x0.data(), *x1 = p.x1.data();
  // A regular row carries direct Y, U and V row pointers, so the per-row formulas below apply.
  if (s.regular) {
    for (unsigned x = 0; x < n; ++x) {
      b.y0[x] = s.y[x0[x]];
      b.y1[x] = s.y[x1[x]];
    }
    if (s.kind == SourceKind::kNv12) {
      for (unsigned x = 0; x < n; ++x) {
        // NV12 stores U and V in pairs: clearing bit 0 finds the pair's U, and V is the next byte.
        // Column byte 7 gives a = 6, so U is u[6] and V is u[7].
        const int a = x0[x] & ~1, c = x1[x] & ~1;
        b.u0[x] = s.u[a];
        b.v0[x] = s.u[a + 1];
        b.u1[x] = s.u[c];
        b.v1[x] = s.u[c + 1];
      }
    } else {
      // I420 chroma planes are half width: luma column 7 reads chroma column 3.
      for (unsigned x = 0; x < n; ++x) {
        b.u0[x] = s.u[x0[x] >> 1];
        b.v0[x] = s.v[x0[x] >> 1];
        b.u1[x] = s.u[x1[x] >> 1];
        b.v1[x] = s.v[x1[x] >> 1];
      }
    }
    return;
  }
  // Irregular rows compute each chroma index from the whole frame and clamp it to s.last, so no
  // read goes beyond that byte.
  const unsigned luma = s.width * s.height;
  const bool nv12 = s.kind == SourceKind::kNv12;
  // The luma row is taken as s.width bytes per row from the frame start.
  const uint8_t *row = s.frame + static_cast<size_t>(s.row) * s.width;
  for (unsigned x = 0; x < n; ++x) {
    const unsigned a = static_cast<unsigned>(x0[x]), c = static_cast<unsigned>(x1[x]);
    b.y0[x] = row[a];
    b.y1[x] = row[c];
    b.u0[x] = s.frame[std::min(get_index_u(luma, s.width, s.height, a, s.row, nv12), s.last)];
    b.v0[x] = s.frame[std::min(get_index_v(luma, s.width, s.height, a, s.row, nv12), s.last)];
    b.u1[x] = s.frame[std::min(get_index_u(luma, s.width, s.height, c, s.row, nv12), s.last)];
    b.v1[x] = s.frame[std::min(get_index_v(luma, s.width, s.height, c, s.row, nv12), s.last)];
  }
}

/* The per-pixel conversion of n pixels, as floats of the bytes it gives. */
QV_ROW_INLINE void convert_portable(const int32_t *__restrict y, const int32_t *__restrict u,
                                    const int32_t *__restrict v, float *__restrict r, float *__restrict g,
                                    float *__restrict b, unsigned n)
{
  // The luma term is scaled once and shared by the three channel formulas.
  for (unsigned x = 0; x < n; ++x) {
    const float ys = qv_luma_scaled(static_cast<float>(y[x]));
    const float uf = static_cast<float>(u[x]), vf = static_cast<float>(v[x]);
    r[x] = qv_yuv_to_r(ys, uf, vf);
    g[x] = qv_yuv_to_g(ys, uf, vf);
    b[x] = qv_yuv_to_b(ys, uf, vf);
  }
}

// Planar sources copy the bytes of x0 into left and of x1 into right, channel by channel; 4:2:0
// sources are gathered first and then converted.
QV_ROW_INLINE void sample_portable_body(const SourceRow &s, const ColumnPlan &p, const SampledRow &out)
{
  const unsigned n = p.padded;
  const int32_t *__restrict x0 = p.x0.data(), *__restrict x1 = p.x1.data();
  if (s.kind == SourceKind::kPlanes) {
    for (unsigned c = 0; c < s.channels; ++c) {
      const uint8_t *__restrict row = s.plane[c];
      float *__restrict l = out.left[c], *__restrict r = out.right[c];
      for (unsigned x = 0; x < n; ++x) {
        l[x] = row[x0[x]];
        r[x] = row[x1[x]];
      }
    }
    return;
  }
  const PixelBytes b = pixel_bytes(n);
  gather_yuv(s, p, b);
  // Green always goes to channel 1, while r_channel and b_channel place red and blue, which is how
  // RGB and BGR orders are both served by one converter.
  convert_portable(b.y0, b.u0, b.v0, out.left[s.r_channel], out.left[1], out.left[s.b_channel], n);
  convert_portable(b.y1, b.u1, b.v1, out.right[s.r_channel], out.right[1], out.right[s.b_channel], n);
}

// Out-of-line entry for the kernel table; the vector kernels inline the body instead when they
// fall back.
void sample_portable(const SourceRow &s, const ColumnPlan &p, const SampledRow &out)
{
  sample_portable_body(s, p, out);
}

// Clamps a blended value to the byte range: -3 becomes 0 and 300 becomes 255.
QV_ROW_INLINE float clamp_byte(float v)
{
  v = v < 0.0f ? 0.0f : v;
  return v > 255.0f ? 255.0f : v;
}

// Bilinear blend of one channel. With fx = 0.25 and fy = 0.5 the weights are w00 = 0.375, w10 =
// 0.125, w01 = 0.375 and w11 = 0.125. The sum is added in a fixed order that put8 and put16
// repeat, so the portable and vector results stay the same. Stride 1 writes a planar row and
// stride 3 an interleaved one. Columns whose inside flag is zero get the channel's outside value.
template <bool ByInverse, unsigned Stride>
QV_ROW_INLINE void blend_channel(const float *__restrict tl, const float *__restrict tr, const float *__restrict bl,
                                 const float *__restrict br, const float *__restrict fx,
                                 const uint8_t *__restrict inside, float fy, float scale, float offset,
                                 float std_dev, float inverse, float outside, float *__restrict out, unsigned cols)
{
  for (unsigned x = 0; x < cols; ++x) {
    const float w00 = (1.0f - fx[x]) * (1.0f - fy);
    const float w10 = fx[x] * (1.0f - fy);
    const float w01 = fy * (1.0f - fx[x]);
    const float w11 = fx[x] * fy;
    const float v = clamp_byte(((w00 * tl[x] + w10 * tr[x]) + w01 * bl[x]) + w11 * br[x]);
    // ByInverse multiplies by a reciprocal computed ahead instead of dividing by std, which is why
    // both forms are kept apart.
    const float n = ByInverse ? (v * scale - offset) * inverse : (v * scale - offset) / std_dev;
    out[x * Stride] = inside[x] ? n : outside;
  }
}

// out[c] is where channel c of the first column goes; successive columns lie Stride floats apart.
template <bool ByInverse, unsigned Stride>
QV_ROW_INLINE void blend_channels(const SampledRow &top, const SampledRow &bottom, float fy, const ColumnPlan &p,
                                  const Norm &norm, unsigned channels, float *const out[3])
{
  for (unsigned c = 0; c < channels; ++c)
    blend_channel<ByInverse, Stride>(top.left[c], top.right[c], bottom.left[c], bottom.right[c], p.fx.data(),
                                     p.inside.data(), fy, norm.scale, norm.offset[c], norm.std[c],
                                     norm.inverse[c], norm.outside[c], out[c], p.cols);
}

// Turns the run-time stride into a template argument; any stride other than 1 is written with
// Stride 3.
QV_ROW_INLINE void blend_portable_body(const SampledRow &top, const SampledRow &bottom, float fy,
                                       const ColumnPlan &p, const Norm &norm, unsigned channels,
                                       float *const out[3], unsigned stride)
{
  if (stride == 1) {
    if (norm.by_inverse)
      blend_channels<true, 1>(top, bottom, fy, p, norm, channels, out);
    else
      blend_channels<false, 1>(top, bottom, fy, p, norm, channels, out);
  } else {
    if (norm.by_inverse)
      blend_channels<true, 3>(top, bottom, fy, p, norm, channels, out);
    else
      blend_channels<false, 3>(top, bottom, fy, p, norm, channels, out);
  }
}

void blend_portable(const SampledRow &top, const SampledRow &bottom, float fy, const ColumnPlan &p,
                    const Norm &norm, unsigned channels, float *const out[3], unsigned stride)
{
  blend_portable_body(top, bottom, fy, p, norm, channels, out, stride);
}

#ifdef QV_PREPROCESS_X86

/* GCC 12 takes the undefined pass-through operand of unmasked AVX-512
 * intrinsics for an uninitialised variable. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

/* ---- AVX2: 8 columns a step; bytes fetched with 32-bit gathers. ---- */
#define QV_AVX2 __attribute__((target("avx2")))

// Unaligned load of eight 32-bit plan entries.
QV_AVX2 QV_ROW_INLINE __m256i load8(const int32_t *p)
{
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Shifts each lane right by its own bit count and keeps the low byte: a shift of 16 yields byte 2
// of the word.
QV_AVX2 QV_ROW_INLINE __m256i byte8(__m256i words, __m256i shift)
{
  return _mm256_and_si256(_mm256_srlv_epi32(words, shift), _mm256_set1_epi32(0xff));
}

/* The bytes at x0 and x1 of 8 columns from x of row. */
QV_AVX2 QV_ROW_INLINE void fetch8(const uint8_t *row, const ColumnPlan::Gather &g, unsigned x, __m256i &p0,
                                  __m256i &p1)
{
  // One 4-byte gather per column at row + at holds both of its bytes, and shift0 and shift1 pick
  // them out. With at = 10, x0 = 10 and x1 = 11, the shifts are 0 and 8.
  const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(row), load8(g.at.data() + x), 1);
  p0 = byte8(words, load8(g.shift0.data() + x));
  p1 = byte8(words, load8(g.shift1.data() + x));
}

/* The chroma terms of the conversion of 8 pixels. */
struct Chroma8 {
  __m256 r, gu, gv, b;
};

QV_AVX2 QV_ROW_INLINE Chroma8 chroma8(__m256i u, __m256i v)
{
  // The chroma products are computed once per pixel and shared by the red, green and blue
  // formulas.
  const __m256 uf = _mm256_cvtepi32_ps(u), vf = _mm256_cvtepi32_ps(v);
  return {_mm256_mul_ps(_mm256_set1_ps(1.596f), vf), _mm256_mul_ps(_mm256_set1_ps(0.392f), uf),
          _mm256_mul_ps(_mm256_set1_ps(0.812f), vf), _mm256_mul_ps(_mm256_set1_ps(2.016f), uf)};
}

QV_AVX2 QV_ROW_INLINE __m256 luma8(__m256i y)
{
  return _mm256_mul_ps(_mm256_cvtepi32_ps(y), _mm256_set1_ps(1.164f));
}

/* The chroma of the two pixels of 8 columns of a 4:2:0 row, from x. */
QV_AVX2 QV_ROW_INLINE void fetch_chroma8(const SourceRow &s, const ColumnPlan &p, unsigned x, Chroma8 &left,
                                         Chroma8 &right)
{
  __m256i u0, u1, v0, v1;
  // NV12 fetches U and V in one gather: V is the byte after U, so its shift is U's plus 8.
  if (s.kind == SourceKind::kNv12) {
    const __m256i words =
        _mm256_i32gather_epi32(reinterpret_cast<const int *>(s.u), load8(p.chroma.at.data() + x), 1);
    const __m256i s0 = load8(p.chroma.shift0.data() + x), s1 = load8(p.chroma.shift1.data() + x);
    const __m256i eight = _mm256_set1_epi32(8);
    u0 = byte8(words, s0);
    v0 = byte8(words, _mm256_add_epi32(s0, eight));
    u1 = byte8(words, s1);
    v1 = byte8(words, _mm256_add_epi32(s1, eight));
  } else {
    // I420 U and V come from two separate planes, so each needs its own gather.
    fetch8(s.u, p.chroma, x, u0, u1);
    fetch8(s.v, p.chroma, x, v0, v1);
  }
  left = chroma8(u0, v0);
  right = chroma8(u1, v1);
}

/* A converted channel: truncated and clamped to [0, 255] (clamping first
 * gives the same values, and never -0). */
QV_AVX2 QV_ROW_INLINE __m256 byte_value8(__m256 v)
{
  // Clamps and then truncates toward zero, so 254.7 becomes 254 and -5 becomes 0.
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

QV_AVX2 QV_ROW_INLINE __m256 red8(__m256 ys, const Chroma8 &c)
{
  // Red is ys + 1.596 * v minus a constant; green subtracts both chroma products and blue adds the
  // U product, each reduced to a byte value.
  return byte_value8(_mm256_sub_ps(_mm256_add_ps(ys, c.r), _mm256_set1_ps(222.912f)));
}

QV_AVX2 QV_ROW_INLINE __m256 green8(__m256 ys, const Chroma8 &c)
{
  return byte_value8(_mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(ys, c.gu), c.gv), _mm256_set1_ps(135.488f)));
}

QV_AVX2 QV_ROW_INLINE __m256 blue8(__m256 ys, const Chroma8 &c)
{
  return byte_value8(_mm256_sub_ps(_mm256_add_ps(ys, c.b), _mm256_set1_ps(276.672f)));
}

/* Gathers read whole words: rows shorter than a word (chroma rows of
 * I420 frames narrower than 8 pixels) take the portable kernels. */
bool gathers_fit(const SourceRow &s, const ColumnPlan &p)
{
  // Rows of 4:2:0 sources that are not regular need per-pixel chroma indices, which the gather
  // plans do not hold.
  return p.luma.usable && (s.kind == SourceKind::kPlanes || (s.regular && p.chroma.usable));
}

// Stores whole 8-lane steps up to p.padded, so every left and right row must hold p.padded floats.
QV_AVX2 void sample_avx2(const SourceRow &s, const ColumnPlan &p, const SampledRow &out)
{
  if (!gathers_fit(s, p))
    return sample_portable_body(s, p, out);
  const unsigned n = p.padded;
  if (s.kind == SourceKind::kPlanes) {
    for (unsigned x = 0; x < n; x += 8)
      for (unsigned c = 0; c < s.channels; ++c) {
        __m256i p0, p1;
        fetch8(s.plane[c], p.luma, x, p0, p1);
        _mm256_storeu_ps(out.left[c] + x, _mm256_cvtepi32_ps(p0));
        _mm256_storeu_ps(out.right[c] + x, _mm256_cvtepi32_ps(p1));
      }
    return;
  }
  const unsigned rc = s.r_channel, bc = s.b_channel;
  for (unsigned x = 0; x < n; x += 8) {
    __m256i y0, y1;
    fetch8(s.y, p.luma, x, y0, y1);
    Chroma8 c0, c1;
    fetch_chroma8(s, p, x, c0, c1);
    const __m256 l = luma8(y0), r = luma8(y1);
    _mm256_storeu_ps(out.left[rc] + x, red8(l, c0));
    _mm256_storeu_ps(out.left[1] + x, green8(l, c0));
    _mm256_storeu_ps(out.left[bc] + x, blue8(l, c0));
    _mm256_storeu_ps(out.right[rc] + x, red8(r, c1));
    _mm256_storeu_ps(out.right[1] + x, green8(r, c1));
    _mm256_storeu_ps(out.right[bc] + x, blue8(r, c1));
  }
}

/* The weights of 8 columns from x, which of them are inside (all bits of
 * a lane), and which are written. */
struct Weights8 {
  // inside has every bit of a lane set where the column is inside, as blendv needs; store marks
  // the lanes of real columns.
  __m256 w00, w10, w01, w11;
  __m256 inside;
  __m256i store;
};

QV_AVX2 QV_ROW_INLINE Weights8 weights8(const ColumnPlan &p, unsigned x, float fy)
{
  const __m256 vfy = _mm256_set1_ps(fy), ofy = _mm256_set1_ps(1.0f - fy);
  const __m256 fx = _mm256_loadu_ps(p.fx.data() + x), ofx = _mm256_sub_ps(_mm256_set1_ps(1.0f), fx);
  // Eight inside bytes are widened to 32-bit lanes; any nonzero byte compares above zero and
  // yields all ones.
  const __m256i in8 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p.inside.data() + x)));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return {_mm256_mul_ps(ofx, ofy),
          _mm256_mul_ps(fx, ofy),
          _mm256_mul_ps(vfy, ofx),
          _mm256_mul_ps(fx, vfy),
          _mm256_castsi256_ps(_mm256_cmpgt_epi32(in8, _mm256_setzero_si256())),
          _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(p.cols - x)), lanes)};
}

/* The normalisation's constants in vectors, read once a row. */
struct NormVec8 {
  __m256 scale, offset[3], factor[3], outside[3];
};

// factor holds the reciprocal on the ByInverse path and std otherwise, so put8 reads one field
// either way.
QV_AVX2 QV_ROW_INLINE NormVec8 norm8(const Norm &n, bool by_inverse)
{
  NormVec8 v;
  v.scale = _mm256_set1_ps(n.scale);
  for (unsigned c = 0; c < 3; ++c) {
    v.offset[c] = _mm256_set1_ps(n.offset[c]);
    v.factor[c] = _mm256_set1_ps(by_inverse ? n.inverse[c] : n.std[c]);
    v.outside[c] = _mm256_set1_ps(n.outside[c]);
  }
  return v;
}

/* The network values of channel c of 8 columns from their four neighbours,
 * written to out. */
template <bool ByInverse>
QV_AVX2 QV_ROW_INLINE void put8(const Weights8 &w, __m256 p00, __m256 p10, __m256 p01, __m256 p11,
                                const NormVec8 &n, unsigned c, float *out)
{
  // Summed in the same order as blend_channel.
  __m256 v = _mm256_add_ps(_mm256_mul_ps(w.w00, p00), _mm256_mul_ps(w.w10, p10));
  v = _mm256_add_ps(v, _mm256_mul_ps(w.w01, p01));
  v = _mm256_add_ps(v, _mm256_mul_ps(w.w11, p11));
  /* v < 0 ? 0 : v, then v > 255 ? 255 : v (max and min return their second
   * operand on equal zeros and NaN, as the compares do). */
  v = _mm256_min_ps(_mm256_set1_ps(255.0f), _mm256_max_ps(_mm256_setzero_ps(), v));
  const __m256 shifted = _mm256_sub_ps(_mm256_mul_ps(v, n.scale), n.offset[c]);
  const __m256 value = ByInverse ? _mm256_mul_ps(shifted, n.factor[c]) : _mm256_div_ps(shifted, n.factor[c]);
  // The masked store leaves padded columns untouched, and blendv puts the outside value where the
  // column is not inside. Lanes are stored contiguously, so only planar rows use this.
  _mm256_maskstore_ps(out, w.store, _mm256_blendv_ps(n.outside[c], value, w.inside));
}

template <bool ByInverse>
QV_AVX2 QV_ROW_INLINE void blend_planar8(const SampledRow &top, const SampledRow &bottom, float fy,
                                         const ColumnPlan &p, const Norm &norm, unsigned channels,
                                         float *const out[3])
{
  // The constants are set up once for the row instead of once for each step.
  const NormVec8 n = norm8(norm, ByInverse);
  for (unsigned x = 0; x < p.cols; x += 8) {
    const Weights8 w = weights8(p, x, fy);
    for (unsigned c = 0; c < channels; ++c)
      put8<ByInverse>(w, _mm256_loadu_ps(top.left[c] + x), _mm256_loadu_ps(top.right[c] + x),
                      _mm256_loadu_ps(bottom.left[c] + x), _mm256_loadu_ps(bottom.right[c] + x), n, c, out[c] + x);
  }
}

QV_AVX2 void blend_avx2(const SampledRow &top, const SampledRow &bottom, float fy, const ColumnPlan &p,
                        const Norm &norm, unsigned channels, float *const out[3], unsigned stride)
{
  // Interleaved rows are written by the portable body.
  if (stride != 1)
    return blend_portable_body(top, bottom, fy, p, norm, channels, out, stride);
  if (norm.by_inverse)
    blend_planar8<true>(top, bottom, fy, p, norm, channels, out);
  else
    blend_planar8<false>(top, bottom, fy, p, norm, channels, out);
}

/* Sampling and blending in one pass, the samples kept in registers; a
 * chroma sample the four neighbours share is read and weighed once. */
template <bool ByInverse>
QV_AVX2 QV_ROW_INLINE void sample_blend8(const SourceRow &top, const SourceRow &bottom, float fy,
                                         const ColumnPlan &p, const Norm &norm, float *const out[3])
{
  const NormVec8 n = norm8(norm, ByInverse);
  // Both rows point at the same chroma row, as for the two luma rows of one 4:2:0 chroma row.
  const bool one_chroma_row = top.u == bottom.u;
  for (unsigned x = 0; x < p.cols; x += 8) {
    const Weights8 w = weights8(p, x, fy);
    if (top.kind == SourceKind::kPlanes) {
      for (unsigned c = 0; c < top.channels; ++c) {
        __m256i t0, t1, b0, b1;
        fetch8(top.plane[c], p.luma, x, t0, t1);
        fetch8(bottom.plane[c], p.luma, x, b0, b1);
        put8<ByInverse>(w, _mm256_cvtepi32_ps(t0), _mm256_cvtepi32_ps(t1), _mm256_cvtepi32_ps(b0),
                        _mm256_cvtepi32_ps(b1), n, c, out[c] + x);
      }
      continue;
    }
    __m256i ty0, ty1, by0, by1;
    fetch8(top.y, p.luma, x, ty0, ty1);
    fetch8(bottom.y, p.luma, x, by0, by1);
    const __m256 tl = luma8(ty0), tr = luma8(ty1), bl = luma8(by0), br = luma8(by1);
    Chroma8 ctl, ctr, cbl, cbr;
    fetch_chroma8(top, p, x, ctl, ctr);
    // The top left chroma serves all four neighbours only when the rows share a chroma row and, in
    // this kLanes group, every column's x0 and x1 chroma indices are equal.
    if (one_chroma_row && p.chroma_windows.same[x / kLanes])
      cbl = cbr = ctr = ctl;
    else
      fetch_chroma8(bottom, p, x, cbl, cbr);
    const unsigned rc = top.r_channel, bc = top.b_channel;
    put8<ByInverse>(w, red8(tl, ctl), red8(tr, ctr), red8(bl, cbl), red8(br, cbr), n, rc, out[rc] + x);
    put8<ByInverse>(w, green8(tl, ctl), green8(tr, ctr), green8(bl, cbl), green8(br, cbr), n, 1, out[1] + x);
    put8<ByInverse>(w, blue8(tl, ctl), blue8(tr, ctr), blue8(bl, cbl), blue8(br, cbr), n, bc, out[bc] + x);
  }
}

// Returns false, writing nothing, when either row cannot be gathered, leaving the caller to sample
// and blend separately. It writes each channel contiguously, so it serves only planar output.
QV_AVX2 bool sample_blend_avx2(const SourceRow &top, const SourceRow &bottom, float fy, const ColumnPlan &p,
                               const Norm &norm, float *const out[3])
{
  if (!gathers_fit(top, p) || !gathers_fit(bottom, p))
    return false;
  if (norm.by_inverse)
    sample_blend8<true>(top, bottom, fy, p, norm, out);
  else
    sample_blend8<false>(top, bottom, fy, p, norm, out);
  return true;
}

/* ---- AVX-512 with VBMI: 16 columns a step; bytes picked out of a
 * 128-byte window of the row with one permute, gathers where the 16
 * columns span more. ---- */
#define QV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,bmi2")))

QV_AVX512 QV_ROW_INLINE __m512i load16(const int32_t *p)
{
  return _mm512_loadu_si512(p);
}

/* The low byte of every 32-bit lane. */
constexpr __mmask64 kLaneLowBytes = 0x1111111111111111ull;

/* The window of step k of row: 128 bytes from its base, the bytes beyond
 * the row left out (and never read). */
QV_AVX512 QV_ROW_INLINE void window16(const uint8_t *row, const ColumnPlan::Windows &w, unsigned k, __m512i &lo,
                                      __m512i &hi)
{
  // Masked loads keep bytes past the row's end at zero in both halves of the window.
  const uint8_t *at = row + w.base[k];
  lo = _mm512_maskz_loadu_epi8(w.mask_lo[k], at);
  hi = _mm512_maskz_loadu_epi8(w.mask_hi[k], at + 64);
}

QV_AVX512 QV_ROW_INLINE __m512i pick16(__m512i lo, __m512i hi, __m512i rel)
{
  // Each lane's low index byte chooses one of the 128 window bytes: 0 to 63 from lo and 64 to 127
  // from hi, so 70 takes byte 6 of hi.
  return _mm512_maskz_permutex2var_epi8(kLaneLowBytes, lo, rel, hi);
}

QV_AVX512 QV_ROW_INLINE __m512i byte16(__m512i words, __m512i shift)
{
  return _mm512_and_si512(_mm512_srlv_epi32(words, shift), _mm512_set1_epi32(0xff));
}

/* The bytes at x0 and x1 of the 16 columns of step k (from x) of row. */
QV_AVX512 QV_ROW_INLINE void fetch16(const uint8_t *row, const ColumnPlan::Windows &w, const ColumnPlan::Gather &g,
                                     unsigned k, unsigned x, __m512i &p0, __m512i &p1)
{
  // fits means every byte the step reads, plus any extra byte after it, lies within 128 bytes of
  // the window's base.
  if (w.fits[k]) {
    __m512i lo, hi;
    window16(row, w, k, lo, hi);
    p0 = pick16(lo, hi, load16(w.rel0.data() + x));
    p1 = pick16(lo, hi, load16(w.rel1.data() + x));
    return;
  }
  // Wider steps take a 4-byte gather per column, as on the AVX2 path.
  const __m512i words = _mm512_i32gather_epi32(load16(g.at.data() + x), row, 1);
  p0 = byte16(words, load16(g.shift0.data() + x));
  p1 = byte16(words, load16(g.shift1.data() + x));
}

/* The chroma terms of the conversion of 16 pixels. */
struct Chroma16 {
  __m512 r, gu, gv, b;
};

QV_AVX512 QV_ROW_INLINE Chroma16 chroma16(__m512i u, __m512i v)
{
  const __m512 uf = _mm512_cvtepi32_ps(u), vf = _mm512_cvtepi32_ps(v);
  return {_mm512_mul_ps(_mm512_set1_ps(1.596f), vf), _mm512_mul_ps(_mm512_set1_ps(0.392f), uf),
          _mm512_mul_ps(_mm512_set1_ps(0.812f), vf), _mm512_mul_ps(_mm512_set1_ps(2.016f), uf)};
}

QV_AVX512 QV_ROW_INLINE __m512 luma16(__m512i y)
{
  return _mm512_mul_ps(_mm512_cvtepi32_ps(y), _mm512_set1_ps(1.164f));
}

/* The chroma of the two pixels of 16 columns of a 4:2:0 row (step k, from
 * x). */
QV_AVX512 QV_ROW_INLINE void fetch_chroma16(const SourceRow &s, const ColumnPlan &p, unsigned k, unsigned x,
                                            Chroma16 &left, Chroma16 &right)
{
  __m512i u0, u1, v0, v1;
  const ColumnPlan::Windows &cw = p.chroma_windows;
  if (s.kind == SourceKind::kNv12) {
    if (cw.fits[k]) {
      __m512i lo, hi;
      window16(s.u, cw, k, lo, hi);
      // The window was planned with one extra byte, so rel + 1, the V byte after each U, still
      // lies in the window.
      const __m512i r0 = load16(cw.rel0.data() + x), r1 = load16(cw.rel1.data() + x), one = _mm512_set1_epi32(1);
      u0 = pick16(lo, hi, r0);
      v0 = pick16(lo, hi, _mm512_add_epi32(r0, one));
      u1 = pick16(lo, hi, r1);
      v1 = pick16(lo, hi, _mm512_add_epi32(r1, one));
    } else {
      // Without a fitting window, NV12 chroma is gathered as in fetch_chroma8.
      const __m512i words = _mm512_i32gather_epi32(load16(p.chroma.at.data() + x), s.u, 1);
      const __m512i s0 = load16(p.chroma.shift0.data() + x), s1 = load16(p.chroma.shift1.data() + x);
      const __m512i eight = _mm512_set1_epi32(8);
      u0 = byte16(words, s0);
      v0 = byte16(words, _mm512_add_epi32(s0, eight));
      u1 = byte16(words, s1);
      v1 = byte16(words, _mm512_add_epi32(s1, eight));
    }
  } else {
    fetch16(s.u, cw, p.chroma, k, x, u0, u1);
    fetch16(s.v, cw, p.chroma, k, x, v0, v1);
  }
  left = chroma16(u0, v0);
  right = chroma16(u1, v1);
}

/* A converted channel: truncated and clamped to [0, 255] (clamping first
 * gives the same values, and never -0). */
QV_AVX512 QV_ROW_INLINE __m512 byte_value16(__m512 v)
{
  v = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  // Truncates toward zero after clamping, as byte_value8 does.
  return _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

QV_AVX512 QV_ROW_INLINE __m512 red16(__m512 ys, const Chroma16 &c)
{
  return byte_value16(_mm512_sub_ps(_mm512_add_ps(ys, c.r), _mm512_set1_ps(222.912f)));
}

QV_AVX512 QV_ROW_INLINE __m512 green16(__m512 ys, const Chroma16 &c)
{
  return byte_value16(_mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(ys, c.gu), c.gv), _mm512_set1_ps(135.488f)));
}

QV_AVX512 QV_ROW_INLINE __m512 blue16(__m512 ys, const Chroma16 &c)
{
  return byte_value16(_mm512_sub_ps(_mm512_add_ps(ys, c.b), _mm512_set1_ps(276.672f)));
}

// Planar rows need no regularity check; irregular 4:2:0 rows fall back to the portable body.
QV_AVX512 void sample_avx512(const SourceRow &s, const ColumnPlan &p, const SampledRow &out)
{
  const unsigned n = p.padded;
  if (s.kind == SourceKind::kPlanes) {
    for (unsigned x = 0, k = 0; x < n; x += kLanes, ++k)
      for (unsigned c = 0; c < s.channels; ++c) {
        __m512i p0, p1;
        fetch16(s.plane[c], p.luma_windows, p.luma, k, x, p0, p1);
        _mm512_storeu_ps(out.left[c] + x, _mm512_cvtepi32_ps(p0));
        _mm512_storeu_ps(out.right[c] + x, _mm512_cvtepi32_ps(p1));
      }
    return;
  }
  if (!s.regular)
    return sample_portable_body(s, p, out);
  const unsigned rc = s.r_channel, bc = s.b_channel;
  for (unsigned x = 0, k = 0; x < n; x += kLanes, ++k) {
    __m512i y0, y1;
    fetch16(s.y, p.luma_windows, p.luma, k, x, y0, y1);
    Chroma16 c0, c1;
    fetch_chroma16(s, p, k, x, c0, c1);
    const __m512 l = luma16(y0), r = luma16(y1);
    _mm512_storeu_ps(out.left[rc] + x, red16(l, c0));
    _mm512_storeu_ps(out.left[1] + x, green16(l, c0));
    _mm512_storeu_ps(out.left[bc] + x, blue16(l, c0));
    _mm512_storeu_ps(out.right[rc] + x, red16(r, c1));
    _mm512_storeu_ps(out.right[1] + x, green16(r, c1));
    _mm512_storeu_ps(out.right[bc] + x, blue16(r, c1));
  }
}

/* The weights of 16 columns from x, which of them are inside, and which
 * are written. */
struct Weights16 {
  __m512 w00, w10, w01, w11;
  __mmask16 inside, store;
};

QV_AVX512 QV_ROW_INLINE Weights16 weights16(const ColumnPlan &p, unsigned x, float fy)
{
  const __m512 vfy = _mm512_set1_ps(fy), ofy = _mm512_set1_ps(1.0f - fy);
  const __m512 fx = _mm512_loadu_ps(p.fx.data() + x), ofx = _mm512_sub_ps(_mm512_set1_ps(1.0f), fx);
  // Sixteen inside bytes become a bit mask: a bit is set for each nonzero byte.
  const __m128i in8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p.inside.data() + x));
  const unsigned left = p.cols - x;
  return {_mm512_mul_ps(ofx, ofy),
          _mm512_mul_ps(fx, ofy),
          _mm512_mul_ps(vfy, ofx),
          _mm512_mul_ps(fx, vfy),
          _mm_test_epi8_mask(in8, in8),
          left >= kLanes ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1)};
}

/* The normalisation's constants in vectors, read once a row. */
struct NormVec16 {
  __m512 scale, offset[3], factor[3], outside[3];
};

QV_AVX512 QV_ROW_INLINE NormVec16 norm16(const Norm &n, bool by_inverse)
{
  NormVec16 v;
  v.scale = _mm512_set1_ps(n.scale);
  for (unsigned c = 0; c < 3; ++c) {
    v.offset[c] = _mm512_set1_ps(n.offset[c]);
    v.factor[c] = _mm512_set1_ps(by_inverse ? n.inverse[c] : n.std[c]);
    v.outside[c] = _mm512_set1_ps(n.outside[c]);
  }
  return v;
}

/* The network values of channel c of 16 columns from their four
 * neighbours, written to out. */
template <bool ByInverse>
QV_AVX512 QV_ROW_INLINE void put16(const Weights16 &w, __m512 p00, __m512 p10, __m512 p01, __m512 p11,
                                   const NormVec16 &n, unsigned c, float *out)
{
  __m512 v = _mm512_add_ps(_mm512_mul_ps(w.w00, p00), _mm512_mul_ps(w.w10, p10));
  v = _mm512_add_ps(v, _mm512_mul_ps(w.w01, p01));
  v = _mm512_add_ps(v, _mm512_mul_ps(w.w11, p11));
  /* v < 0 ? 0 : v, then v > 255 ? 255 : v (max and min return their second
   * operand on equal zeros and NaN, as the compares do). */
  v = _mm512_min_ps(_mm512_set1_ps(255.0f), _mm512_max_ps(_mm512_setzero_ps(), v));
  const __m512 shifted = _mm512_sub_ps(_mm512_mul_ps(v, n.scale), n.offset[c]);
  const __m512 value = ByInverse ? _mm512_mul_ps(shifted, n.factor[c]) : _mm512_div_ps(shifted, n.factor[c]);
  // Inside lanes take the value and other lanes the outside value; padded lanes are not stored.
  _mm512_mask_storeu_ps(out, w.store, _mm512_mask_blend_ps(w.inside, n.outside[c], value));
}

template <bool ByInverse>
QV_AVX512 QV_ROW_INLINE void blend_planar16(const SampledRow &top, const SampledRow &bottom, float fy,
                                            const ColumnPlan &p, const Norm &norm, unsigned channels,
                                            float *const out[3])
{
  const NormVec16 n = norm16(norm, ByInverse);
  for (unsigned x = 0; x < p.cols; x += kLanes) {
    const Weights16 w = weights16(p, x, fy);
    for (unsigned c = 0; c < channels; ++c)
      put16<ByInverse>(w, _mm512_loadu_ps(top.left[c] + x), _mm512_loadu_ps(top.right[c] + x),
                       _mm512_loadu_ps(bottom.left[c] + x), _mm512_loadu_ps(bottom.right[c] + x), n, c,
                       out[c] + x);
  }
}

QV_AVX512 void blend_avx512(const SampledRow &top, const SampledRow &bottom, float fy, const ColumnPlan &p,
                            const Norm &norm, unsigned channels, float *const out[3], unsigned stride)
{
  // Interleaved rows take the portable body here as well.
  if (stride != 1)
    return blend_portable_body(top, bottom, fy, p, norm, channels, out, stride);
  if (norm.by_inverse)
    blend_planar16<true>(top, bottom, fy, p, norm, channels, out);
  else
    blend_planar16<false>(top, bottom, fy, p, norm, channels, out);
}

/* Sampling and blending in one pass, the samples kept in registers. Where
 * the four neighbours share their chroma sample (both rows in one chroma
 * row, both columns of every lane in one pair), it is read and weighed
 * once. */
template <bool ByInverse>
QV_AVX512 QV_ROW_INLINE void sample_blend16(const SourceRow &top, const SourceRow &bottom, float fy,
                                            const ColumnPlan &p, const Norm &norm, float *const out[3])
{
  const NormVec16 n = norm16(norm, ByInverse);
  const bool one_chroma_row = top.u == bottom.u;
  for (unsigned x = 0, k = 0; x < p.cols; x += kLanes, ++k) {
    const Weights16 w = weights16(p, x, fy);
    if (top.kind == SourceKind::kPlanes) {
      for (unsigned c = 0; c < top.channels; ++c) {
        __m512i t0, t1, b0, b1;
        fetch16(top.plane[c], p.luma_windows, p.luma, k, x, t0, t1);
        fetch16(bottom.plane[c], p.luma_windows, p.luma, k, x, b0, b1);
        put16<ByInverse>(w, _mm512_cvtepi32_ps(t0), _mm512_cvtepi32_ps(t1), _mm512_cvtepi32_ps(b0),
                         _mm512_cvtepi32_ps(b1), n, c, out[c] + x);
      }
      continue;
    }
    __m512i ty0, ty1, by0, by1;
    fetch16(top.y, p.luma_windows, p.luma, k, x, ty0, ty1);
    fetch16(bottom.y, p.luma_windows, p.luma, k, x, by0, by1);
    const __m512 tl = luma16(ty0), tr = luma16(ty1), bl = luma16(by0), br = luma16(by1);
    Chroma16 ctl, ctr, cbl, cbr;
    fetch_chroma16(top, p, k, x, ctl, ctr);
    // Reuse of the top left chroma needs a shared chroma row and equal x0 and x1 chroma indices in
    // step k.
    if (one_chroma_row && p.chroma_windows.same[k])
      cbl = cbr = ctr = ctl;
    else
      fetch_chroma16(bottom, p, k, x, cbl, cbr);
    const unsigned rc = top.r_channel, bc = top.b_channel;
    put16<ByInverse>(w, red16(tl, ctl), red16(tr, ctr), red16(bl, cbl), red16(br, cbr), n, rc, out[rc] + x);
    put16<ByInverse>(w, green16(tl, ctl), green16(tr, ctr), green16(bl, cbl), green16(br, cbr), n, 1, out[1] + x);
    put16<ByInverse>(w, blue16(tl, ctl), blue16(tr, ctr), blue16(bl, cbl), blue16(br, cbr), n, bc, out[bc] + x);
  }
}

QV_AVX512 bool sample_blend_avx512(const SourceRow &top, const SourceRow &bottom, float fy, const ColumnPlan &p,
                                   const Norm &norm, float *const out[3])
{
  // Unlike the AVX2 check, planar rows are always accepted; 4:2:0 rows need both rows to be
  // regular.
  if (top.kind != SourceKind::kPlanes && !(top.regular && bottom.regular))
    return false;
  if (norm.by_inverse)
    sample_blend16<true>(top, bottom, fy, p, norm, out);
  else
    sample_blend16<false>(top, bottom, fy, p, norm, out);
  return true;
}

#pragma GCC diagnostic pop

#endif /* QV_PREPROCESS_X86 */

// Entries are indexed by a path's integer value, so their order must follow QvPreprocessPath.
// Builds without x86 support hold only the portable entry, and cpu_runs never accepts another path
// there.
const RowKernels kKernels[] = {
    {sample_portable, blend_portable, nullptr},
#ifdef QV_PREPROCESS_X86
    {sample_avx2, blend_avx2, sample_blend_avx2},
    {sample_avx512, blend_avx512, sample_blend_avx512},
#endif
};

// The AVX-512 path needs every feature named in its target attribute, not only the AVX-512 base
// feature.
bool cpu_runs(QvPreprocessPath path)
{
  switch (path) {
  case QvPreprocessPath::kPortable:
    return true;
#ifdef QV_PREPROCESS_X86
  case QvPreprocessPath::kAvx2:
    return __builtin_cpu_supports("avx2");
  case QvPreprocessPath::kAvx512:
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
#endif
  default:
    return false;
  }
}

// Prefers AVX-512 VBMI, then AVX2, and otherwise the portable kernels.
QvPreprocessPath detect_best()
{
  for (QvPreprocessPath p : {QvPreprocessPath::kAvx512, QvPreprocessPath::kAvx2})
    if (cpu_runs(p))
      return p;
  return QvPreprocessPath::kPortable;
}

// -1 means no path has been chosen, so the detected best path applies.
std::atomic<int> g_path{-1};

// A relaxed load is enough because only the path's value is read; no other data is published with
// it.
QvPreprocessPath current()
{
  const int p = g_path.load(std::memory_order_relaxed);
  return p < 0 ? qv_preprocess_best_path() : static_cast<QvPreprocessPath>(p);
}

/* The padded window masks of `valid` bytes from a window's base. */
void window_masks(long valid, uint64_t &lo, uint64_t &hi)
{
  // Masks of valid bytes for the two 64-byte halves of a window. valid = 70 fills lo and sets 6
  // bits of hi; valid of 0 or less gives two empty masks. The 64 and 128 cases are taken before
  // the shifts, which would otherwise shift by 64.
  lo = valid >= 64 ? ~0ull : valid > 0 ? (1ull << valid) - 1 : 0;
  hi = valid >= 128 ? ~0ull : valid > 64 ? (1ull << (valid - 64)) - 1 : 0;
}

/* Gathers and windows of the byte indices i0, i1 of every column in a row
 * of `length` bytes; `extra` more bytes after i0 and i1 are read (NV12's V
 * after U). */
void plan_reads(const std::vector<int32_t> &i0, const std::vector<int32_t> &i1, long length, int extra,
                ColumnPlan::Gather &g, ColumnPlan::Windows &w)
{
  const size_t n = i0.size();
  // Gathers read 4 bytes, so a row shorter than 4 bytes has no usable gather plan.
  g.usable = length >= 4;
  g.at.assign(n, 0);
  g.shift0.assign(n, 0);
  g.shift1.assign(n, 0);
  for (size_t x = 0; g.usable && x < n; ++x) {
    // The word start is clamped so the word never passes the row's end. With length 10 and i0 = 8,
    // at = 6 and shift0 = 16.
    g.at[x] = static_cast<int32_t>(std::min<long>(i0[x], length - 4));
    g.shift0[x] = 8 * (i0[x] - g.at[x]);
    g.shift1[x] = 8 * (i1[x] - g.at[x]);
  }
  // n is a whole number of kLanes steps, so every group below is complete.
  const size_t steps = n / kLanes;
  w.base.assign(steps, 0);
  w.mask_lo.assign(steps, 0);
  w.mask_hi.assign(steps, 0);
  w.fits.assign(steps, 0);
  w.same.assign(steps, 0);
  w.rel0.assign(n, 0);
  w.rel1.assign(n, 0);
  for (size_t k = 0; k < steps; ++k) {
    const auto first = i0.begin() + k * kLanes;
    const int32_t base = *std::min_element(first, first + kLanes);
    // The last byte the group reads: the largest x1 index plus the extra V byte for NV12.
    const int32_t top = *std::max_element(i1.begin() + k * kLanes, i1.begin() + (k + 1) * kLanes) + extra;
    w.base[k] = base;
    // A group fits when its span is below 128 bytes: base 100 with top 227 spans 127 and fits.
    w.fits[k] = top - base < 128;
    w.same[k] = std::equal(first, first + kLanes, i1.begin() + k * kLanes);
    // The masks cover only the bytes from base to the row's end.
    window_masks(length - base, w.mask_lo[k], w.mask_hi[k]);
    for (size_t x = k * kLanes; x < (k + 1) * kLanes; ++x) {
      // Kept to 7 bits for the permute; in groups that fit this is just the offset from base, and
      // other groups never read it.
      w.rel0[x] = (i0[x] - base) & 127;
      w.rel1[x] = (i1[x] - base) & 127;
    }
  }
}

} // namespace

// Plans the n columns of a row of `width` luma bytes. It must run before the kernels are given
// this plan, and again whenever the columns or the source kind change.
void ColumnPlan::build(unsigned n, const int32_t *c0, const int32_t *c1, const float *f, const uint8_t *in,
                       unsigned width, SourceKind kind)
{
  cols = n;
  // n is rounded up to whole kLanes steps; n = 0 gives 0.
  padded = (n + kLanes - 1) / kLanes * kLanes;
  x0.assign(c0, c0 + n);
  x1.assign(c1, c1 + n);
  // The smallest x0 and largest x1, the span of bytes the row's reads touch; both are 0 with no
  // columns.
  first = n ? *std::min_element(x0.begin(), x0.end()) : 0;
  last = n ? *std::max_element(x1.begin(), x1.end()) : 0;
  fx.assign(f, f + n);
  inside.assign(in, in + n);
  /* Padding repeats the last column: its reads stay in the row and in the
   * last step's window. */
  x0.resize(padded, n ? c0[n - 1] : 0);
  x1.resize(padded, n ? c1[n - 1] : 0);
  // Padded columns weigh nothing and are outside; the store masks skip them in any case.
  fx.resize(padded, 0.0f);
  inside.resize(padded, 0);
  // Luma and planar channels are planned over the full row width.
  plan_reads(x0, x1, width, 0, luma, luma_windows);
  std::vector<int32_t> k0(padded), k1(padded);
  if (kind == SourceKind::kNv12) {
    /* The U byte of each pair; V follows it. */
    for (unsigned x = 0; x < padded; ++x) {
      k0[x] = x0[x] & ~1;
      k1[x] = x1[x] & ~1;
    }
    // NV12's interleaved chroma row is as many bytes wide as the luma row, and each U read also
    // takes the V byte after it.
    plan_reads(k0, k1, width, 1, chroma, chroma_windows);
  } else if (kind == SourceKind::kI420) {
    for (unsigned x = 0; x < padded; ++x) {
      k0[x] = x0[x] >> 1;
      k1[x] = x1[x] >> 1;
    }
    // I420 chroma rows are half the luma width.
    plan_reads(k0, k1, width / 2, 0, chroma, chroma_windows);
  } else {
    // Planar sources have no chroma, so the chroma plans are emptied.
    chroma = Gather{};
    chroma_windows = Windows{};
  }
}

const RowKernels &row_kernels()
{
  // Picks the kernel set of the path in force at the time of the call.
  return kKernels[static_cast<int>(current())];
}

} // namespace qvpre

const char *qv_preprocess_path_name(QvPreprocessPath path)
{
  switch (path) {
  case QvPreprocessPath::kPortable:
    return "portable";
  case QvPreprocessPath::kAvx2:
    return "avx2";
  case QvPreprocessPath::kAvx512:
    // The AVX-512 path is named after VBMI, the byte permute it depends on.
    return "avx512vbmi";
  }
  return "?";
}

bool qv_preprocess_path_supported(QvPreprocessPath path)
{
  return qvpre::cpu_runs(path);
}

QvPreprocessPath qv_preprocess_best_path()
{
  // Detection runs only once, on first use; later calls return the stored result.
  static const QvPreprocessPath best = qvpre::detect_best();
  return best;
}

bool qv_preprocess_use_path(QvPreprocessPath path)
{
  // An unsupported path is refused and the current choice stays as it was.
  if (!qv_preprocess_path_supported(path))
    return false;
  qvpre::g_path.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

QvPreprocessPath qv_preprocess_current_path()
{
  // The chosen path, or the detected best one while none has been chosen.
  return qvpre::current();
}
