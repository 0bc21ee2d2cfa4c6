/* The tiler's picture maker: one call per batch paints the output picture
 * black and draws every filled frame of the batch into its tile, by the YUV
 * path or the RGB path. It keeps the scratch, the tensors and the resize
 * operator from one picture to the next. Used by one thread at a time. */
#ifndef GST_QVTILER_COMPOSE_H
#define GST_QVTILER_COMPOSE_H

#include <cuda_runtime.h>

#include <memory>
#include <string>
#include <vector>

#include "vorel_bufsurface.h"

/* Why the frames were not drawn. */
enum class QvTilerProblem {
  NONE,
  EMPTY_BATCH,         /* no filled frame */
  UNSUPPORTED_FORMAT,  /* neither I420, NV12 nor RGB */
  MIXED_FORMATS,       /* the batch's format is not the picture's */
  TOO_MANY_FILLED,     /* more filled slots than slots */
  INCONSISTENT_SLOTS,  /* a filled slot differs from slot 0, or is too small */
  EMPTY_TILES,         /* no grid, or tiles of no pixels */
  SCALER_REFUSED,      /* frames the scaler cannot take */
  NO_SCRATCH,          /* the scratch could not be allocated */
  RESIZE_FAILED        /* the resize library reported an error */
};

struct QvTilerOutcome {
  /* The picture is worth pushing: drawn, or black because drawing was
   * skipped (problem says why). FALSE when the picture is lost. */
  bool push;
  QvTilerProblem problem;
  std::string detail;
};

class QvTilerComposer {
public:
  QvTilerComposer();
  ~QvTilerComposer();
  QvTilerComposer(const QvTilerComposer &) = delete;
  QvTilerComposer &operator=(const QvTilerComposer &) = delete;

  /* Paints slot 0 of output (its size and format) black, then frame i of
   * input's filled slots into tile i of a rows x columns grid. The resize
   * of the RGB path runs on stream. */
  QvTilerOutcome compose(const QvBufSurface &input, const QvBufSurface &output, guint rows, guint columns,
                         cudaStream_t stream);

private:
  QvTilerOutcome check(const QvBufSurface &input, const QvBufSurfaceParams &picture, guint rows, guint columns);
  QvTilerOutcome resize_yuv(const QvBufSurfaceParams &frame, guint n, const QvBufSurfaceParams &picture, guint rows,
                            guint columns, guint tile_width, guint tile_height);
  QvTilerOutcome resize_rgb(const QvBufSurfaceParams &frame, guint n, const QvBufSurfaceParams &picture, guint rows,
                            guint columns, guint tile_width, guint tile_height, cudaStream_t stream);

  std::vector<void *> frames_;
  void *scratch_ = nullptr;
  size_t scratch_bytes_ = 0;
  struct RgbResources;
  std::unique_ptr<RgbResources> rgb_;
};

#endif /* GST_QVTILER_COMPOSE_H */
