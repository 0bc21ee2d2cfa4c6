/*
 * Turns one input batch into one tiled picture. compose first paints the whole picture with
 * set_value, then check validates the batch against it; any problem found there returns a black
 * outcome that is still pushed. A valid batch lists its frame pointers in frames_ and takes one of
 * two paths. The YUV path grows the device scratch to fit, then calls process_yuv. The RGB path
 * uses cached tensors and a resize operator, with run_convert before and postprocess after. Each
 * outcome says whether to push the picture and which problem to report; scratch_ and the RGB
 * resources are kept between calls.
 */
#include "tiler_compose.h"

#include <new>
#include <optional>

#include "cvresize.hpp"
#include "tiler_kernels.h"
#include "tiler_layout.h"

namespace {

/* Bytes a frame of the format needs; 0 for formats the tiler does not draw. */
guint64 frame_bytes(QvBufSurfaceColorFormat format, guint width, guint height)
{
  // Computed in 64 bits so the product cannot wrap: 1920 x 1080 gives 2073600 pixels, which is
  // 3110400 bytes for NV12 or I420 and 6220800 for RGB.
  const guint64 pixels = static_cast<guint64>(width) * height;
  switch (format) {
  case QVBUF_COLOR_FORMAT_YUV420:
  case QVBUF_COLOR_FORMAT_NV12: return pixels * 3 / 2;
  case QVBUF_COLOR_FORMAT_RGB: return pixels * 3;
  // A result of 0 makes check answer UNSUPPORTED_FORMAT.
  default: return 0;
  }
}

QvTilerOutcome drawn()
{
  return {true, QvTilerProblem::NONE, {}};
}

/* Drawing skipped: the black picture still goes out. */
QvTilerOutcome black(QvTilerProblem problem, std::string detail = {})
{
  return {true, problem, std::move(detail)};
}

// With push false, process_buffer drops both the picture and its input.
QvTilerOutcome lost(QvTilerProblem problem, std::string detail)
{
  return {false, problem, std::move(detail)};
}

} // namespace

/* The RGB path's tensors and operator, kept while the geometry stays. */
struct QvTilerComposer::RgbResources {
  // The geometry the tensors were made for; any change to it rebuilds both tensors.
  guint images = 0, frame_width = 0, frame_height = 0, tile_width = 0, tile_height = 0;
  std::optional<nvcv::Tensor> imgSrc, imgDst;
  std::optional<cvcuda::Resize> resize;
};

QvTilerComposer::QvTilerComposer() : rgb_(new RgbResources) {}

QvTilerComposer::~QvTilerComposer()
{
  cudaFree(scratch_);
}

QvTilerOutcome QvTilerComposer::compose(const QvBufSurface &input, const QvBufSurface &output, guint rows,
                                        guint columns, cudaStream_t stream)
{
  const QvBufSurfaceParams &picture = output.surfaceList[0];
  // Runs before check, so a batch rejected there still yields a fully painted picture rather than
  // a reused pool buffer's old pixels.
  set_value(picture.dataPtr, 1, picture.width, picture.height, picture.colorFormat);

  QvTilerOutcome outcome = check(input, picture, rows, columns);
  if (outcome.problem != QvTilerProblem::NONE)
    return outcome;
  const QvBufSurfaceParams &frame = input.surfaceList[0];
  guint tile_width = 0, tile_height = 0;
  qv_tiler_tile_size(picture.width, picture.height, rows, columns, &tile_width, &tile_height);
  const guint tiles = qv_tiler_drawn_tiles(input.numFilled, rows, columns);
  try {
    // Growing the vector may throw std::bad_alloc, which is caught below and turned into a dropped
    // NO_SCRATCH picture.
    frames_.resize(tiles);
    for (guint i = 0; i < tiles; ++i)
      frames_[i] = input.surfaceList[i].dataPtr;
    // Frame 0's format stands for all frames, since check made every slot match it.
    if (frame.colorFormat == QVBUF_COLOR_FORMAT_RGB)
      return resize_rgb(frame, tiles, picture, rows, columns, tile_width, tile_height, stream);
    return resize_yuv(frame, tiles, picture, rows, columns, tile_width, tile_height);
  } catch (const std::bad_alloc &) {
    return {false, QvTilerProblem::NO_SCRATCH, {}};
  }
}

QvTilerOutcome QvTilerComposer::check(const QvBufSurface &input, const QvBufSurfaceParams &picture, guint rows,
                                      guint columns)
{
  const guint n = input.numFilled;
  // Checked before any slot is read, so the loop below stays within batchSize slots.
  if (n > input.batchSize)
    return black(QvTilerProblem::TOO_MANY_FILLED);
  if (n == 0)
    return black(QvTilerProblem::EMPTY_BATCH);
  const QvBufSurfaceParams &first = input.surfaceList[0];
  // The picture's format is the pool's, fixed by the first buffer after start.
  if (first.colorFormat != picture.colorFormat)
    return black(QvTilerProblem::MIXED_FORMATS);
  const guint64 bytes = frame_bytes(first.colorFormat, first.width, first.height);
  if (bytes == 0)
    return black(QvTilerProblem::UNSUPPORTED_FORMAT);
  for (guint i = 0; i < n; ++i) {
    const QvBufSurfaceParams &slot = input.surfaceList[i];
    // The kernels size every frame by frame 0, so each slot must match it and hold a whole frame:
    // a 640 x 360 I420 frame needs at least 345600 bytes.
    if (slot.width != first.width || slot.height != first.height || slot.colorFormat != first.colorFormat ||
        !slot.dataPtr || slot.dataSize < bytes)
      return black(QvTilerProblem::INCONSISTENT_SLOTS);
  }
  guint tile_width = 0, tile_height = 0;
  if (!qv_tiler_tile_size(picture.width, picture.height, rows, columns, &tile_width, &tile_height))
    return black(QvTilerProblem::EMPTY_TILES);
  return drawn();
}

QvTilerOutcome QvTilerComposer::resize_yuv(const QvBufSurfaceParams &frame, guint n,
                                           const QvBufSurfaceParams &picture, guint rows, guint columns,
                                           guint tile_width, guint tile_height)
{
  size_t bytes = 0;
  if (!qv_tiler_yuv_scratch_bytes(n, tile_width, tile_height, &bytes))
    return lost(QvTilerProblem::NO_SCRATCH, "scratch size out of range");
  // The scratch only grows; a smaller later batch reuses the larger block.
  if (bytes > scratch_bytes_) {
    cudaFree(scratch_);
    scratch_ = nullptr;
    // Zeroed before allocating, so a failed cudaMalloc leaves no stale pointer or size.
    scratch_bytes_ = 0;
    if (cudaMalloc(&scratch_, bytes) != cudaSuccess) {
      // Clears the recorded CUDA error, so a later cudaGetLastError check does not see this
      // failure.
      cudaGetLastError();
      return lost(QvTilerProblem::NO_SCRATCH, "cannot allocate " + std::to_string(bytes) + " bytes of scratch");
    }
    scratch_bytes_ = bytes;
  }
  const cudaError_t err = process_yuv(frames_.data(), picture.dataPtr, frame.colorFormat, n, frame.width,
                                      frame.height, tile_width, tile_height, picture.width, picture.height, rows,
                                      columns, scratch_);
  if (err != cudaSuccess)
    return black(QvTilerProblem::SCALER_REFUSED, cudaGetErrorString(err));
  return drawn();
}

QvTilerOutcome QvTilerComposer::resize_rgb(const QvBufSurfaceParams &frame, guint n,
                                           const QvBufSurfaceParams &picture, guint rows, guint columns,
                                           guint tile_width, guint tile_height, cudaStream_t stream)
{
  RgbResources &r = *rgb_;
  try {
    if (!r.imgSrc || r.images != n || r.frame_width != frame.width || r.frame_height != frame.height ||
        r.tile_width != tile_width || r.tile_height != tile_height) {
      // The old tensors are released before the new pair is allocated.
      r.imgSrc.reset();
      r.imgDst.reset();
      r.imgSrc.emplace(nvcv::Tensor::CalcRequirements(static_cast<int32_t>(n),
                                                      {static_cast<int32_t>(frame.width),
                                                       static_cast<int32_t>(frame.height)},
                                                      nvcv::FMT_RGB8));
      r.imgDst.emplace(nvcv::Tensor::CalcRequirements(
          static_cast<int32_t>(n), {static_cast<int32_t>(tile_width), static_cast<int32_t>(tile_height)},
          nvcv::FMT_RGB8));
      r.images = n;
      r.frame_width = frame.width;
      r.frame_height = frame.height;
      r.tile_width = tile_width;
      r.tile_height = tile_height;
    }
    if (!r.resize)
      r.resize.emplace();

    /* preprocess: the planar frames into the interleaved source tensor. */
    const nvcv::TensorDataAccessStridedImagePlanar dstAccess(r.imgSrc->exportData());
    run_convert(frames_.data(), dstAccess.sampleData(0), n, frame.width, frame.height, dstAccess.sampleStride(),
                dstAccess.rowStride());
    // Waits on the default stream so the converted source is complete before the resize runs on
    // stream, which was created non-blocking and does not wait on the default stream by itself.
    cudaStreamSynchronize(nullptr);

    (*r.resize)(stream, *r.imgSrc, *r.imgDst, NVCV_INTERP_LINEAR);
    // postprocess reads imgDst, so the resize must have finished first.
    cudaStreamSynchronize(stream);

    const nvcv::TensorDataAccessStridedImagePlanar srcAccess(r.imgDst->exportData());
    postprocess(srcAccess, picture.dataPtr, n, tile_width, tile_height, picture.width, picture.height, rows,
                columns);
    // The picture is finished before returning, since the caller unmaps and pushes it.
    cudaStreamSynchronize(nullptr);
  } catch (const nvcv::Exception &e) {
    /* A half-made tensor pair is not kept. */
    r.imgSrc.reset();
    r.imgDst.reset();
    return lost(QvTilerProblem::RESIZE_FAILED, e.what());
  }
  return drawn();
}
