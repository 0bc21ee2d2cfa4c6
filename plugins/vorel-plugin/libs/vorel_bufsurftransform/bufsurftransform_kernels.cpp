/* Bilinear scaling of slot regions into packed RGB or GRAY8, and the NV12 to
 * planar RGB conversion an RGB destination of an NV12 source needs.
 *
 * The arithmetic is that of one thread per output pixel (source_tap, the
 * pixel conversion of yuv_rgb_pixel.h and the weights of blend_row). On the
 * CPU a work item is a band of output rows of one slot, and all the bands of
 * all the slots of a call share one launch. A band of an NV12 source first
 * converts the source rows it reads into its thread's scratch (the band's
 * "shared memory"), so the conversion stays in cache for the resize; its
 * column taps are computed once per call and its source samples gathered
 * before the weighting loop, which then vectorises. The results are the same
 * bytes (the tests compare them with the formulas written out per pixel).
 * Offsets are 64-bit. */
#include "bufsurftransform_kernels.h"

#include <qv_kernel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "colour_formulas.h"
#include "yuv_rgb_pixel.h"

namespace {

/* Builds of the row loops for AVX2 and AVX-512 as well, chosen at load time;
 * the float operations and their order stay the same. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_TRANSFORM_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define QV_TRANSFORM_CLONES
#endif

/* Runs body(slot, i) for every item i of every slot in parallel; starts[s]
 * is the first item of slot s, starts.back() the total. */
template <class Body>
cudaError_t launch_items(const std::vector<size_t> &starts, cudaStream_t stream, Body body)
{
  struct Ctx {
    Body *body;
    const std::vector<size_t> *starts;
  } ctx = {&body, &starts};
  auto run = [](void *p, size_t begin, size_t end) {
    const Ctx &c = *static_cast<const Ctx *>(p);
    Body b = *c.body;
    const std::vector<size_t> &s = *c.starts;
    size_t slot = static_cast<size_t>(std::upper_bound(s.begin(), s.end(), begin) - s.begin()) - 1;
    for (size_t item = begin; item < end; ++item) {
      while (item >= s[slot + 1])
        ++slot;
      b(slot, item - s[slot]);
    }
  };
  return qvcuda_launch(starts.back(), run, &ctx, stream);
}

/* Where destination column (or row) i samples: half-pixel centres, the near
 * source pixel by truncation toward zero (so the first pixels extrapolate
 * slightly, with a negative weight d), the far one clamped to the last. */
struct Tap {
  size_t near, far;
  float d;
};

QV_DEVICE inline Tap source_tap(unsigned i, float ratio, unsigned size)
{
  const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
  size_t near = static_cast<size_t>(static_cast<int64_t>(f));
  const float d = f - static_cast<float>(near);
  /* Inside a checked rectangle f stays below size - 0.5; the clamp only
   * guards against float rounding at the last pixel. */
  near = near < size - 1 ? near : size - 1;
  const size_t far = near + 1 < size ? near + 1 : size - 1;
  return {near, far, d};
}

/* The near and far sample of a column in one source row as one pair (near
 * in the low byte): one load instead of two. */
QV_DEVICE inline uint16_t load_pair(const uint8_t *p)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t pair;
  __builtin_memcpy(&pair, p, sizeof pair);
  return pair;
#else
  return static_cast<uint16_t>(p[0] | p[1] << 8);
#endif
}

/* Gathering through an index table: the emulated vector gathers cost more
 * than this plain loop. Columns from far_end on sample the last source
 * column only. */
__attribute__((noinline, optimize("no-tree-vectorize"))) void
stage_row(const uint8_t *__restrict row, const uint32_t *__restrict near, unsigned far_end, unsigned width,
          uint16_t *__restrict pairs)
{
  for (unsigned x = 0; x < far_end; ++x)
    pairs[x] = load_pair(row + near[x]);
  for (unsigned x = far_end; x < width; ++x)
    pairs[x] = static_cast<uint16_t>(row[near[x]] * 0x101u);
}

/* The four weights of pixel x summed in a fixed order (no fused
 * multiply-add: this file is built with -ffp-contract=off), clamped and
 * truncated to a byte. */
struct Weights {
  float w00, w10, w01, w11;
};

QV_DEVICE inline Weights weights(float dx, float dy)
{
  return {(1.0f - dx) * (1.0f - dy), dx * (1.0f - dy), dy * (1.0f - dx), dx * dy};
}

QV_DEVICE inline uint8_t blend(const Weights &w, uint16_t top, uint16_t bottom)
{
  float v = w.w00 * static_cast<float>(top & 0xff);
  v = v + w.w10 * static_cast<float>(top >> 8);
  v = v + w.w01 * static_cast<float>(bottom & 0xff);
  v = v + w.w11 * static_cast<float>(bottom >> 8);
  return qv_trunc_clamp_u8(v);
}

/* A row of GRAY8 pixels, and one of packed R, G, B pixels from three planes'
 * staged pairs (t: top rows, b: bottom rows). */
QV_TRANSFORM_CLONES void blend_row_gray(const uint16_t *__restrict t, const uint16_t *__restrict b,
                                        const float *__restrict dxs, float dy, unsigned width,
                                        uint8_t *__restrict out)
{
  for (unsigned x = 0; x < width; ++x)
    out[x] = blend(weights(dxs[x], dy), t[x], b[x]);
}

QV_TRANSFORM_CLONES void blend_row_rgb(const uint16_t *__restrict t0, const uint16_t *__restrict t1,
                                       const uint16_t *__restrict t2, const uint16_t *__restrict b0,
                                       const uint16_t *__restrict b1, const uint16_t *__restrict b2,
                                       const float *__restrict dxs, float dy, unsigned width,
                                       uint8_t *__restrict out)
{
  for (unsigned x = 0; x < width; ++x) {
    const Weights w = weights(dxs[x], dy);
    const size_t p = 3 * static_cast<size_t>(x);
    out[p] = blend(w, t0[x], b0[x]);
    out[p + 1] = blend(w, t1[x], b1[x]);
    out[p + 2] = blend(w, t2[x], b2[x]);
  }
}

/* One slot's resize: planes source planes (3 for RGB, 1 for GRAY8) into
 * pixels of planes bytes. */
struct Resize {
  const uint8_t *input;
  uint8_t *output;
  size_t iSrcStride; /* bytes from one source plane to the next */
  size_t src_pitch, dst_pitch;
  unsigned src_width, src_height, width, height, planes;
  float ratio_x, ratio_y;
  size_t columns;   /* first entry of the slot's column taps */
  unsigned far_end; /* its columns from here on sample the last source column */
};

/* The staged pairs of the last two source rows of one plane: consecutive
 * output rows mostly share a source row, which is then staged once. */
class StagedRows {
public:
  explicit StagedRows(uint16_t *memory, unsigned width) : pairs_{memory, memory + width} {}

  /* The pairs of source row row (keeping those of row keep). */
  const uint16_t *get(const Resize &r, const uint8_t *plane, size_t first_row, const uint32_t *near, size_t row,
                      size_t keep)
  {
    for (int i = 0; i < 2; ++i)
      if (row_[i] == row)
        return pairs_[i];
    const int slot = row_[0] == keep ? 1 : 0;
    stage_row(plane + (row - first_row) * r.src_pitch, near, r.far_end, r.width, pairs_[slot]);
    row_[slot] = row;
    return pairs_[slot];
  }

private:
  uint16_t *pairs_[2];
  size_t row_[2] = {SIZE_MAX, SIZE_MAX};
};

/* Destination row y of r, whose input starts at source row first_row, from
 * each plane's staged rows. */
QV_DEVICE inline void bilinear_row(const Resize &r, size_t first_row, const uint32_t *near, const float *dx,
                                   unsigned y, StagedRows *staged)
{
  const Tap ty = source_tap(y, r.ratio_y, r.src_height);
  const uint16_t *top[3], *bottom[3];
  for (unsigned k = 0; k < r.planes; ++k) {
    const uint8_t *plane = r.input + k * r.iSrcStride;
    top[k] = staged[k].get(r, plane, first_row, near, ty.near, ty.far);
    bottom[k] = staged[k].get(r, plane, first_row, near, ty.far, ty.near);
  }
  uint8_t *out = r.output + y * r.dst_pitch;
  if (r.planes == 1)
    blend_row_gray(top[0], bottom[0], dx, ty.d, r.width, out);
  else
    blend_row_rgb(top[0], top[1], top[2], bottom[0], bottom[1], bottom[2], dx, ty.d, r.width, out);
}

/* A region of NV12 frames and the planar R, G, B frames it becomes. */
struct Nv12Region {
  const uint8_t *frames;
  uint8_t *out;
  guint width, height; /* of a source frame */
  guint luma, last;    /* Y plane bytes; index of a frame's last byte */
  unsigned left, top;  /* region origin inside the frame */
  unsigned out_width;  /* region width: the rows of an output plane */
  unsigned out_height;
  size_t out_plane; /* bytes of an output plane */
  bool pairs;       /* even frame, even left and width: by pixel pairs */
};

/* Output row y of frame f, pixel by pixel (any frame size). */
QV_DEVICE inline void nv12p2RGB_row(const Nv12Region &r, unsigned y, unsigned f)
{
  const uint8_t *frame = r.frames + 3 * static_cast<size_t>(r.luma) * f / 2;
  uint8_t *out = r.out + 3 * r.out_plane * f + static_cast<size_t>(y) * r.out_width;
  for (unsigned x = 0; x < r.out_width; ++x) {
    const QvRgbPixel c =
        qv_yuv420_pixel_to_rgb(frame, r.width, r.height, r.luma, r.last, r.left + x, r.top + y, TRUE);
    out[x] = c.r;
    out[r.out_plane + x] = c.g;
    out[2 * r.out_plane + x] = c.b;
  }
}

/* Pairs [first, first + pairs) of row y of an even-sized frame into three
 * planar rows. Plain restrict pointers and values, so the loop vectorises. */
QV_TRANSFORM_CLONES void nv12p2RGB_pair_row(const uint8_t *__restrict frame, guint width, guint luma, unsigned first,
                                            unsigned pairs, unsigned y, uint8_t *__restrict r,
                                            uint8_t *__restrict g, uint8_t *__restrict b)
{
  /* NV12 luma and chroma columns are the same bytes: starting the frame
   * 2 * first bytes on makes pair k the loop index, whose addresses the
   * compiler can follow. */
  const uint8_t *from = frame + 2 * static_cast<size_t>(first);
  for (unsigned k = 0; k < pairs; ++k) {
    QvRgbPixel px[2];
    qv_yuv420_pair_to_rgb(from, width, luma, k, y, true, px);
    for (size_t i = 0; i < 2; ++i) {
      const size_t x = 2 * static_cast<size_t>(k) + i;
      r[x] = px[i].r;
      g[x] = px[i].g;
      b[x] = px[i].b;
    }
  }
}

/* Row item of frame f of a region. */
QV_DEVICE inline void nv12_region_row(const Nv12Region &r, unsigned y, unsigned f)
{
  if (!r.pairs) {
    nv12p2RGB_row(r, y, f);
    return;
  }
  uint8_t *out = r.out + 3 * r.out_plane * f + static_cast<size_t>(y) * r.out_width;
  nv12p2RGB_pair_row(r.frames + 3 * static_cast<size_t>(r.luma) * f / 2, r.width, r.luma, r.left / 2,
                     r.out_width / 2, r.top + y, out, out + r.out_plane, out + 2 * r.out_plane);
}

/* Region (left, top, w, h) of NV12 frames of width x height into planar
 * frames of w x h; only the region's pixels and their chroma are read. */
bool nv12_region(const uint8_t *in, unsigned width, unsigned height, unsigned left, unsigned top, unsigned w,
                 unsigned h, uint8_t *out, Nv12Region *r)
{
  const uint64_t luma = static_cast<uint64_t>(width) * height;
  if (luma == 0 || 3 * luma / 2 > std::numeric_limits<guint>::max())
    return false;
  r->frames = in;
  r->out = out;
  r->width = width;
  r->height = height;
  r->luma = static_cast<guint>(luma);
  r->last = static_cast<guint>(3 * luma / 2 - 1);
  r->left = left;
  r->top = top;
  r->out_width = w;
  r->out_height = h;
  r->out_plane = static_cast<size_t>(w) * h;
  r->pairs = width % 2 == 0 && height % 2 == 0 && left % 2 == 0 && w % 2 == 0;
  return true;
}

/* Output rows of one work item. */
constexpr unsigned kBandRows = 16;

/* One slot of a call: its resize and, for an NV12 source of an RGB
 * destination, the region (widened to whole chroma pairs) each band converts
 * first. */
struct SlotWork {
  Resize resize;
  bool convert;
  Nv12Region region; /* out, top and out_height are set per band */
  unsigned skip;     /* columns of the widened region left of the source rectangle */
};

/* What one call prepares on its thread: kept between calls, so it is
 * allocated once. */
struct Plan {
  std::vector<SlotWork> slots;
  std::vector<size_t> bands; /* starts, as launch_items takes them */
  std::vector<uint32_t> near;
  std::vector<float> dx;
  std::atomic<bool> scratch_failed{false}; /* a band could not grow its scratch */

  void clear()
  {
    slots.clear();
    bands.assign(1, 0);
    near.clear();
    dx.clear();
  }
};

bool plan_slot(Plan &p, const QvTransformSlot &s)
{
  const QvBufSurfaceParams &S = *s.src, &D = *s.dst;
  const size_t bpp = qv_transform_dst_bpp(D.colorFormat);
  if (bpp == 0)
    return true;
  SlotWork w = {};
  Resize &r = w.resize;
  r.input = static_cast<const uint8_t *>(s.input);
  r.output = static_cast<uint8_t *>(s.output);
  r.iSrcStride = static_cast<size_t>(S.width) * S.height;
  r.src_pitch = S.width;
  r.dst_pitch = qv_transform_dst_pitch(&D, bpp);
  r.src_width = s.srcRect.width;
  r.src_height = s.srcRect.height;
  r.width = s.destRect.width;
  r.height = s.destRect.height;
  r.planes = static_cast<unsigned>(bpp);
  r.ratio_x = s.ratio_x;
  r.ratio_y = s.ratio_y;

  w.convert = bpp == 3 && S.colorFormat == QVBUF_COLOR_FORMAT_NV12;
  if (w.convert) {
    const unsigned end = s.srcRect.left + s.srcRect.width;
    const unsigned left = s.srcRect.left & ~1u;
    const unsigned right = end % 2 && end < S.width ? end + 1 : end;
    if (!nv12_region(static_cast<const uint8_t *>(S.dataPtr), S.width, S.height, left, s.srcRect.top, right - left,
                     s.srcRect.height, nullptr, &w.region))
      return false;
    w.skip = s.srcRect.left - left;
    r.src_pitch = right - left;
  }

  r.columns = p.near.size();
  r.far_end = r.width;
  for (unsigned x = 0; x < r.width; ++x) {
    const Tap t = source_tap(x, r.ratio_x, r.src_width);
    p.near.push_back(static_cast<uint32_t>(t.near));
    p.dx.push_back(t.d);
    /* Columns only move right: once one samples the last source column,
     * so do all after it. */
    if (t.far == t.near && r.far_end == r.width)
      r.far_end = x;
  }
  p.slots.push_back(w);
  p.bands.push_back(p.bands.back() + (r.height + kBandRows - 1) / kBandRows);
  return true;
}

/* A band's scratch: the converted source rows, then the staged pairs. */
struct Scratch {
  std::vector<uint8_t> rgb;
  std::vector<uint16_t> stage;
};

/* Output rows [band * kBandRows, ...) of one slot. */
void run_band(const SlotWork &w, const uint32_t *near, const float *dx, unsigned band, Scratch &scratch)
{
  Resize r = w.resize;
  const unsigned y0 = band * kBandRows, y1 = std::min(y0 + kBandRows, r.height);
  scratch.stage.resize(6 * static_cast<size_t>(r.width));
  size_t first_row = 0;
  if (w.convert) {
    /* Rows only move down: the band reads from the first row's near
     * source row to the last row's far one. */
    first_row = source_tap(y0, r.ratio_y, r.src_height).near;
    const size_t rows = source_tap(y1 - 1, r.ratio_y, r.src_height).far - first_row + 1;
    Nv12Region region = w.region;
    region.top += static_cast<unsigned>(first_row);
    region.out_height = static_cast<unsigned>(rows);
    region.out_plane = rows * region.out_width;
    scratch.rgb.resize(3 * region.out_plane);
    region.out = scratch.rgb.data();
    for (unsigned y = 0; y < region.out_height; ++y)
      nv12_region_row(region, y, 0);
    r.input = scratch.rgb.data() + w.skip;
    r.iSrcStride = region.out_plane;
  }
  StagedRows staged[3] = {StagedRows(scratch.stage.data(), r.width),
                          StagedRows(scratch.stage.data() + 2 * static_cast<size_t>(r.width), r.width),
                          StagedRows(scratch.stage.data() + 4 * static_cast<size_t>(r.width), r.width)};
  for (unsigned y = y0; y < y1; ++y)
    bilinear_row(r, first_row, near + r.columns, dx + r.columns, y, staged);
}

} // namespace

cudaError_t qv_transform_slots(const QvTransformSlot *slots, size_t n, cudaStream_t stream)
{
  thread_local Plan plan;
  try {
    plan.clear();
    for (size_t i = 0; i < n; ++i)
      if (!plan_slot(plan, slots[i]))
        return cudaErrorInvalidValue;
  } catch (const std::bad_alloc &) {
    return cudaErrorMemoryAllocation;
  }
  if (plan.slots.empty())
    return cudaSuccess;
  const SlotWork *work = plan.slots.data();
  const uint32_t *near = plan.near.data();
  const float *dx = plan.dx.data();
  std::atomic<bool> *failed = &plan.scratch_failed;
  failed->store(false, std::memory_order_relaxed);
  const cudaError_t err = launch_items(plan.bands, stream, [work, near, dx, failed](size_t slot, size_t band) {
    thread_local Scratch scratch;
    try {
      run_band(work[slot], near, dx, static_cast<unsigned>(band), scratch);
    } catch (const std::bad_alloc &) {
      failed->store(true, std::memory_order_relaxed);
    }
  });
  if (err != cudaSuccess)
    return err;
  return failed->load(std::memory_order_relaxed) ? cudaErrorMemoryAllocation : cudaSuccess;
}

extern "C" {

cudaError_t qv_preprocess_convert(const void *input, void *output, int numFrame, unsigned src_width,
                                  unsigned src_height, cudaStream_t stream)
{
  if (numFrame <= 0 || src_width == 0 || src_height == 0)
    return cudaSuccess;
  Nv12Region r;
  if (!nv12_region(static_cast<const uint8_t *>(input), src_width, src_height, 0, 0, src_width, src_height,
                   static_cast<uint8_t *>(output), &r))
    return cudaErrorInvalidValue;
  /* One "slot" per frame. */
  std::vector<size_t> starts;
  try {
    for (int f = 0; f <= numFrame; ++f)
      starts.push_back(static_cast<size_t>(f) * src_height);
  } catch (const std::bad_alloc &) {
    return cudaErrorMemoryAllocation;
  }
  return launch_items(starts, stream, [r](size_t f, size_t y) {
    nv12_region_row(r, static_cast<unsigned>(y), static_cast<unsigned>(f));
  });
}

cudaError_t qv_transform_cuda(const void *input, void *output, QvBufSurfTransformRect srcRect,
                              QvBufSurfTransformRect destRect, QvBufSurfaceParams srcSurfParams,
                              QvBufSurfaceParams destSurfParams, float ratio_x, float ratio_y, cudaStream_t stream)
{
  const QvTransformSlot slot = {input, output, srcRect, destRect, &srcSurfParams, &destSurfParams, ratio_x, ratio_y};
  return qv_transform_slots(&slot, 1, stream);
}

} // extern "C"
