/* The per-pixel rules, and the row shapes that run them:
 *
 *  - Black: Y 16 at every pixel; the thread of odd x and odd y also sets
 *    its block's U and V to 128 at get_index_u / get_index_v.
 *  - Tiling 4:2:0: picture Y at (ox, oy) = tile Y at (x, y), with
 *    ox = c * tile width + x, oy = r * tile height + y; for odd x and odd y
 *    the picture's U and V at get_index_u / get_index_v (ox, oy) take the
 *    tile's at (x, y).
 *
 * In a row, the odd x's U (or V) indexes of a 4:2:0 frame are consecutive
 * bytes for I420, and consecutive U, V pairs for NV12, whatever the parity
 * of the row's start: adding 2 to a position adds 1 to (position >> 1) and
 * 2 to (position & ~1). So a row's chroma is one run starting at the index
 * of x = 1, and the row kernels below copy or fill runs: the same bytes as
 * the per-pixel rules. */
#include "tiler_kernels.h"

#include <qv_kernel.h>

#include <atomic>
#include <cstring>

#include "frame_scaler.h"
#include "tiler_layout.h"

namespace {

/* Start of 4:2:0 frame z of w x h, frames back to back. */
QV_DEVICE inline size_t yuv_frame_start(guint w, guint h, guint z)
{
  return static_cast<size_t>(w) * h * 3 * z / 2;
}

/* Chroma of the odd pixels of row y (odd) of a 4:2:0 frame: where the run
 * of U (and of V) starts, and its length. NV12 has one run of U, V pairs. */
struct ChromaRun {
  guint u, v, length;
};

QV_DEVICE inline ChromaRun chroma_run(guint plane, guint w, guint h, guint x_first, guint y, guint odd_pixels,
                                      bool nv12)
{
  return {get_index_u(plane, w, h, x_first, y, nv12), get_index_v(plane, w, h, x_first, y, nv12),
          nv12 ? 2 * odd_pixels : odd_pixels};
}

/* Row y of 4:2:0 frame z black. */
QV_DEVICE inline void set_zero_yuv(uint8_t *inData, guint inWidth, guint inHeight, guint y, guint z, bool format)
{
  uint8_t *frame = inData + yuv_frame_start(inWidth, inHeight, z);
  std::memset(frame + static_cast<size_t>(y) * inWidth, 16, inWidth);
  if (!(y & 1u) || inWidth < 2)
    return;
  const ChromaRun run = chroma_run(inWidth * inHeight, inWidth, inHeight, 1, y, inWidth / 2, format);
  std::memset(frame + run.u, 128, run.length);
  if (!format)
    std::memset(frame + run.v, 128, run.length);
}

/* Pixel (x, y) of planar RGB frame z black. */
QV_DEVICE inline void set_zero(uint8_t *inData, guint inWidth, guint inHeight, guint x, guint y, guint z)
{
  const guint plane = inWidth * inHeight, p = y * inWidth + x;
  uint8_t *frame = inData + static_cast<size_t>(plane) * 3 * z;
  frame[p] = 0;
  frame[plane + p] = 0;
  frame[2 * static_cast<size_t>(plane) + p] = 0;
}

/* Row y of scaled frame z (inWidth x inHeight, the tile) into tile z of
 * the picture. */
QV_DEVICE inline void cat_kernel_yuv(uint8_t *outData, const uint8_t *inData, guint inWidth, guint inHeight,
                                     guint outWidth, guint outHeight, guint cols, guint y, guint z, bool format)
{
  const guint r = z / cols, c = z % cols;
  const guint ox = c * inWidth, oy = r * inHeight + y;
  const uint8_t *frame = inData + yuv_frame_start(inWidth, inHeight, z);
  std::memcpy(outData + static_cast<size_t>(oy) * outWidth + ox, frame + static_cast<size_t>(y) * inWidth, inWidth);
  if (!(y & 1u) || inWidth < 2)
    return;
  const ChromaRun from = chroma_run(inWidth * inHeight, inWidth, inHeight, 1, y, inWidth / 2, format);
  const ChromaRun to = chroma_run(outWidth * outHeight, outWidth, outHeight, ox + 1, oy, inWidth / 2, format);
  std::memcpy(outData + to.u, frame + from.u, from.length);
  if (!format)
    std::memcpy(outData + to.v, frame + from.v, from.length);
}

/* Pixel (x, y) of planar frame z into image z of the tensor. */
QV_DEVICE inline void nchw2nhwc_kernel(uint8_t *outData, void *const *inData, guint iWidth, guint iHeight,
                                       int64_t sampleStride, int64_t rowStride, guint x, guint y, guint z)
{
  const auto *in = static_cast<const uint8_t *>(inData[z]);
  const guint plane = iWidth * iHeight, p = y * iWidth + x;
  uint8_t *o = outData + z * sampleStride + y * rowStride + 3 * static_cast<int64_t>(x);
  o[0] = in[p];
  o[1] = in[plane + p];
  o[2] = in[2 * static_cast<size_t>(plane) + p];
}

/* Pixel (x, y) of tensor image z into tile z of the planar picture. */
QV_DEVICE inline void cat_kernel_rgb(uint8_t *outData, const uint8_t *inData, guint inWidth, guint inHeight,
                                     int64_t sampleStride, int64_t rowStride, guint outWidth, guint outHeight,
                                     guint cols, guint x, guint y, guint z)
{
  const guint r = z / cols, c = z % cols;
  const guint o = (r * inHeight + y) * outWidth + c * inWidth + x, plane = outWidth * outHeight;
  const uint8_t *i = inData + z * sampleStride + y * rowStride + 3 * static_cast<int64_t>(x);
  outData[o] = i[0];
  outData[plane + o] = i[1];
  outData[2 * static_cast<size_t>(plane) + o] = i[2];
}

} // namespace

void set_value(void *input, guint batch_size, guint input_width, guint input_height, QvBufSurfaceColorFormat format)
{
  auto *data = static_cast<uint8_t *>(input);
  switch (format) {
  case QVBUF_COLOR_FORMAT_YUV420:
  case QVBUF_COLOR_FORMAT_NV12: {
    const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
    qvcuda::launch_2d(1, input_height, batch_size, nullptr, [=](unsigned, unsigned y, unsigned z) {
      set_zero_yuv(data, input_width, input_height, y, z, nv12);
    });
    break;
  }
  case QVBUF_COLOR_FORMAT_RGB:
    qvcuda::launch_2d(input_width, input_height, batch_size, nullptr, [=](unsigned x, unsigned y, unsigned z) {
      set_zero(data, input_width, input_height, x, y, z);
    });
    break;
  default:
    break;
  }
}

gboolean qv_tiler_yuv_scratch_bytes(guint batch_size, guint resize_width, guint resize_height, size_t *bytes)
{
  const unsigned __int128 n = static_cast<unsigned __int128>(batch_size) * resize_width * resize_height * 3 / 2;
  if (n > SIZE_MAX / 2)
    return FALSE;
  *bytes = static_cast<size_t>(n);
  return TRUE;
}

cudaError_t process_yuv(void *const *input, void *output, QvBufSurfaceColorFormat colorFormat, guint batch_size,
                        guint input_width, guint input_height, guint resize_width, guint resize_height,
                        guint output_width, guint output_height, guint rows, guint cols, void *resize_ptr)
{
  auto *scratch = static_cast<uint8_t *>(resize_ptr);
  /* Frames beyond the grid are never shown: not scaled either. */
  const guint tiles = qv_tiler_drawn_tiles(batch_size, rows, cols);
  const float resize_ratio_w = static_cast<float>(input_width) / static_cast<float>(resize_width);
  const float resize_ratio_h = static_cast<float>(input_height) / static_cast<float>(resize_height);
  /* Sizes the frame scaler refuses leave the picture as it is. */
  if (input_width == 0 || input_height == 0 || resize_width == 0 || resize_height == 0 ||
      input_width > QV_RESIZE_MAX_DIMENSION || input_height > QV_RESIZE_MAX_DIMENSION ||
      resize_width > QV_RESIZE_MAX_DIMENSION || resize_height > QV_RESIZE_MAX_DIMENSION ||
      static_cast<guint64>(input_width) * input_height * 3 / 2 > G_MAXUINT)
    return cudaErrorInvalidValue;
  auto *picture = static_cast<uint8_t *>(output);
  const bool nv12 = colorFormat == QVBUF_COLOR_FORMAT_NV12;
  /* One slice per frame: yuvResizeBilinearInterp (the shared frame scaler,
   * the same per-pixel rule as the muxer's, inline on the slice's thread), then
   * cat_kernel_yuv over the tile's rows while the scaled frame is still in
   * the thread's cache. A frame the scaler fails on (no memory) leaves its
   * tile as it was. */
  std::atomic<int> failure{cudaSuccess};
  qvcuda::launch_2d(1, 1, tiles, nullptr, [=, &failure](unsigned, unsigned, unsigned z) {
    const cudaError_t err =
        qv_resize_frame_cuda(input[z], scratch + yuv_frame_start(resize_width, resize_height, z), colorFormat,
                             input_width, input_height, resize_width, resize_height, resize_ratio_w, resize_ratio_h,
                             nullptr);
    if (err != cudaSuccess) {
      failure.store(err);
      return;
    }
    for (guint y = 0; y < resize_height; ++y)
      cat_kernel_yuv(picture, scratch, resize_width, resize_height, output_width, output_height, cols, y, z, nv12);
  });
  return static_cast<cudaError_t>(failure.load());
}

cudaError_t run_convert(void *const *input, uint8_t *output, guint batch_size, guint frame_width, guint frame_height,
                        int64_t dst_sampleStride, int64_t dst_rowStride)
{
  return qvcuda::launch_2d(frame_width, frame_height, batch_size, nullptr, [=](unsigned x, unsigned y, unsigned z) {
    nchw2nhwc_kernel(output, input, frame_width, frame_height, dst_sampleStride, dst_rowStride, x, y, z);
  });
}

cudaError_t postprocess(const nvcv::TensorDataAccessStridedImagePlanar &srcAccess, void *output, guint batch_size,
                        guint input_width, guint input_height, guint output_width, guint output_height, guint rows,
                        guint cols)
{
  const uint8_t *in = srcAccess.sampleData(0);
  const int64_t sample_stride = srcAccess.sampleStride(), row_stride = srcAccess.rowStride();
  auto *picture = static_cast<uint8_t *>(output);
  return qvcuda::launch_2d(input_width, input_height, qv_tiler_drawn_tiles(batch_size, rows, cols), nullptr,
                           [=](unsigned x, unsigned y, unsigned z) {
                             cat_kernel_rgb(picture, in, input_width, input_height, sample_stride, row_stride,
                                            output_width, output_height, cols, x, y, z);
                           });
}
