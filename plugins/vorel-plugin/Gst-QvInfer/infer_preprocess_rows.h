/* Row kernels of the inference pre-processing, in builds for the vector
 * units of x86-64 CPUs chosen at run time (with a portable build for every
 * other CPU and every case the vector builds leave out).
 *
 * A network row is made in two steps. Sampling reads, for one source row,
 * the pixels at the two source columns of every network column (x0 and x1)
 * as floats, converting 4:2:0 pixels to R, G, B on the way: only the pixels
 * sampled are read and converted. Blending weighs two sampled rows into the
 * clamped, normalised values of the network row. Every build does the float
 * operations of the per-pixel formula in the same order (no contraction), so
 * all give the same bits. */
#ifndef GST_QVINFER_PREPROCESS_ROWS_H
#define GST_QVINFER_PREPROCESS_ROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* The builds of the row kernels. */
enum class QvPreprocessPath { kPortable, kAvx2, kAvx512 };

const char *qv_preprocess_path_name(QvPreprocessPath path);
/* TRUE when this CPU runs path. */
bool qv_preprocess_path_supported(QvPreprocessPath path);
/* The fastest path this CPU runs, used unless another is chosen. */
QvPreprocessPath qv_preprocess_best_path();
/* Runs the kernels on path from now on (tests try each one); FALSE, and no
 * change, when the CPU lacks it. */
bool qv_preprocess_use_path(QvPreprocessPath path);
QvPreprocessPath qv_preprocess_current_path();

namespace qvpre {

/* Columns are handled 16 at a time; per-column arrays are padded to a
 * multiple of this with a column that reads inside the row. */
constexpr unsigned kLanes = 16;

/* How the kernels read the source: byte planes, or 4:2:0 converted to
 * R, G, B (I420 with separate U and V planes, or NV12 with U, V pairs). */
enum class SourceKind { kPlanes, kI420, kNv12 };

/* Where every network column of a row samples the source, with the reads
 * worked out once for all rows. Columns are absolute (from the source row's
 * first pixel). */
struct ColumnPlan {
  unsigned cols = 0, padded = 0;
  std::vector<int32_t> x0, x1;
  /* The first and last source column any network column reads. */
  int32_t first = 0, last = 0;
  std::vector<float> fx;
  std::vector<uint8_t> inside;

  /* Gathers: the 32-bit word at byte `at` holds the wanted bytes at bit
   * shift0 and shift1 (the word stays inside the row). Luma (or plane) and
   * chroma rows each have their own. */
  struct Gather {
    std::vector<int32_t> at, shift0, shift1;
    bool usable = false; /* the row is at least one word long */
  } luma, chroma;

  /* Windows of 128 bytes, one per 16 columns: byte `rel0` / `rel1` of the
   * window from byte `base` of the row (valid bytes in mask[]); `fits` is
   * FALSE where the 16 columns span more than a window; `same` is TRUE
   * where every column reads one byte at x0 and x1. */
  struct Windows {
    std::vector<int32_t> base;
    std::vector<uint64_t> mask_lo, mask_hi;
    std::vector<uint8_t> fits, same;
    std::vector<int32_t> rel0, rel1;
  } luma_windows, chroma_windows;

  /* x0, x1, fx and inside have cols entries; width is the source width
   * (bytes of a luma or plane row). */
  void build(unsigned cols, const int32_t *x0, const int32_t *x1, const float *fx, const uint8_t *inside,
             unsigned width, SourceKind kind);
};

/* One source row of every channel (3, or 1) to sample. */
struct SourceRow {
  SourceKind kind;
  unsigned channels;
  /* Planes: the row in each channel's plane, in the network's channel
   * order. 4:2:0: rows of Y, U and V (NV12: U, V pairs in u). */
  const uint8_t *plane[3];
  const uint8_t *y, *u, *v;
  /* 4:2:0: TRUE when the kernels may read chroma per column as laid out
   * (even width, the row's chroma inside the slot); otherwise the portable
   * kernel reads each pixel through get_index_u/v, clamped to `last`. */
  bool regular;
  const uint8_t *frame;
  unsigned width, height, row, last;
  /* 4:2:0: the output channels of R and B (G is 1). */
  unsigned r_channel, b_channel;
};

/* A sampled row: channel c at columns x0 in left[c], at x1 in right[c]
 * (plan.padded values each). */
struct SampledRow {
  float *left[3];
  float *right[3];
};

/* The normalisation of every channel: (v * scale - offset) / std (times the
 * inverse when every std is a power of two: the same bits). */
struct Norm {
  float scale;
  float offset[3];
  float std[3];
  bool by_inverse;
  float inverse[3];
  float outside[3]; /* -offset / std */
};

/* The kernels of one path. */
struct RowKernels {
  void (*sample)(const SourceRow &src, const ColumnPlan &plan, const SampledRow &out);
  /* plan.cols network values of each channel c < channels from the rows
   * top and bottom into out[c] onward, stride floats apart; columns not
   * inside take the outside value. */
  void (*blend)(const SampledRow &top, const SampledRow &bottom, float fy, const ColumnPlan &plan,
                const Norm &norm, unsigned channels, float *const out[3], unsigned stride);
  /* Both at once for planar output, the samples never stored (for source
   * rows no other network row reads); FALSE, with nothing written, where
   * the rows need the two steps. May be null. */
  bool (*sample_blend)(const SourceRow &top, const SourceRow &bottom, float fy, const ColumnPlan &plan,
                       const Norm &norm, float *const out[3]);
};

/* The kernels of the path in use. */
const RowKernels &row_kernels();

} // namespace qvpre

#endif /* GST_QVINFER_PREPROCESS_ROWS_H */
