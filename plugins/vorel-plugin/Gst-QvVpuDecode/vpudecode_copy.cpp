#include "vpudecode_copy.h"

#include <cuda.h>

#include <algorithm>

namespace {

constexpr int kBlackY = 16;
constexpr int kBlackUV = 128;

CUdeviceptr dev(const void *p)
{
  return reinterpret_cast<CUdeviceptr>(p);
}

cudaError_t copy_bytes(guint8 *dst, const guint8 *src, size_t n)
{
  if (n == 0)
    return cudaSuccess;
  return cuMemcpyDtoD_v2(dev(dst), dev(src), n) == CUDA_SUCCESS ? cudaSuccess : cudaErrorInvalidValue;
}

/* Blackens what a copy of rows x cols left uncovered in a packed plane of
 * width x height: the end of each copied row, then the rows below. */
cudaError_t fill_plane(guint8 *plane, guint width, guint height, guint rows, guint cols, int value)
{
  cudaError_t err = cudaSuccess;
  if (cols < width)
    for (guint r = 0; r < rows && err == cudaSuccess; ++r)
      err = cudaMemset(plane + static_cast<size_t>(r) * width + cols, value, width - cols);
  if (err == cudaSuccess && rows < height)
    err = cudaMemset(plane + static_cast<size_t>(rows) * width, value, static_cast<size_t>(height - rows) * width);
  return err;
}

} // namespace

cudaError_t copy_cuda(guint32 *Dst, const guint32 *Src, guint width, guint height, guint dev_width,
                      guint dev_height)
{
  /* One thread a row, in blocks of 1024: a copy is bound by memory, so a
   * picture's rows are few work items and the launching thread does most. */
  const guint rows = std::min(height, dev_height) + 2 * std::min(height / 2, dev_height / 2);
  auto *dst = reinterpret_cast<guint8 *>(Dst);
  const auto *src = reinterpret_cast<const guint8 *>(Src);
  return qvcuda::launch_1d((rows + QV_PITCH_COPY_BLOCK - 1) / QV_PITCH_COPY_BLOCK, QV_PITCH_COPY_BLOCK, nullptr,
                           [=](size_t r) { KernelCopyRow(dst, src, width, height, dev_width, dev_height, r); });
}

cudaError_t qv_vpudecode_copy_picture(guint8 *dst, guint width, guint height, const guint8 *src, guint pitch,
                                      guint decoded_height, guint picture_width, guint picture_height)
{
  const size_t luma = static_cast<size_t>(width) * height;
  const guint rows = std::min(height, decoded_height);
  const guint cols = std::min(width, pitch);
  cudaError_t err = cudaSuccess;
  if (rows == 0 || cols == 0) {
    /* Nothing to copy: all black. */
  } else if (width != pitch) {
    err = copy_cuda(reinterpret_cast<guint32 *>(dst), reinterpret_cast<const guint32 *>(src), width, height, pitch,
                    decoded_height);
  } else if (height == decoded_height) {
    err = copy_bytes(dst, src, luma * 3 / 2);
  } else {
    const size_t src_luma = static_cast<size_t>(pitch) * decoded_height;
    const size_t chroma = static_cast<size_t>(width / 2) * (rows / 2);
    err = copy_bytes(dst, src, static_cast<size_t>(width) * rows);
    if (err == cudaSuccess)
      err = copy_bytes(dst + luma, src + src_luma, chroma);
    if (err == cudaSuccess)
      err = copy_bytes(dst + luma * 5 / 4, src + src_luma * 5 / 4, chroma);
  }
  /* Black wherever the picture does not reach: beyond the rows and columns
   * copied, and beyond the picture within the decoder's block. */
  const guint luma_rows = std::min(rows, picture_height), luma_cols = std::min(cols, picture_width);
  const guint chroma_cols = std::min(cols / 2, (picture_width + 1) / 2);
  if (err != cudaSuccess || (luma_cols == width && luma_rows == height))
    return err;
  err = fill_plane(dst, width, height, luma_rows, luma_cols, kBlackY);
  if (err == cudaSuccess)
    err = fill_plane(dst + luma, width / 2, height / 2, luma_rows / 2, chroma_cols, kBlackUV);
  if (err == cudaSuccess)
    err = fill_plane(dst + luma * 5 / 4, width / 2, height / 2, luma_rows / 2, chroma_cols, kBlackUV);
  return err;
}
