/* Copying a decoded picture into a packed I420 surface.
 *
 * The decoder hands out pictures with rows of `pitch` bytes: a Y plane of
 * `decoded_height` rows, then U at pitch * decoded_height and V at
 * pitch * decoded_height * 5/4, each of decoded_height/2 rows of pitch/2
 * bytes. The surface is packed: Y (width x height) at 0, U and V
 * (width/2 x height/2) at width * height and width * height * 5/4.
 *
 * The decoder's block may be larger than the picture it holds (its working
 * size): the picture is picture_width x picture_height from the block's
 * first row and column. The copy takes min(height, decoded_height) rows and
 * min(width, pitch) columns of each plane and fills the rest of the
 * surface, and whatever of it lies beyond the picture, black (Y 16, U and V
 * 128), so nothing beyond the block is read and nothing stale is left. */
#ifndef GST_QVVPUDECODE_COPY_H
#define GST_QVVPUDECODE_COPY_H

#include <cuda_runtime.h>
#include <glib.h>
#include <qv_kernel.h>

#include <cstring>

/* Threads per block of the pitch copy kernel. */
#define QV_PITCH_COPY_BLOCK 1024u

/* One thread of the pitch copy: moves the group of four source bytes that
 * starts at byte 4 * i. Groups outside the picture (at or past the end of
 * the V plane, rows or columns the surface does not take) do nothing. The
 * pitch must be a multiple of 8, so a group never spans two rows. */
QV_DEVICE inline void KernelCopy(guint32 *Dst, const guint32 *Src, guint width, guint height, guint dev_width,
                                 guint dev_height, size_t i)
{
  const size_t Y = static_cast<size_t>(dev_width) * dev_height;
  const size_t b = 4 * i;
  if (b >= Y * 3 / 2)
    return;
  size_t row, col, d;
  guint w; /* columns of the plane the surface takes */
  if (b < Y) {
    row = b / dev_width;
    col = b - row * dev_width;
    w = width < dev_width ? width : dev_width;
    if (row >= height)
      return;
    d = row * width + col;
  } else {
    const bool is_u = b < Y * 5 / 4;
    const size_t o = b - (is_u ? Y : Y * 5 / 4);
    const guint src_w = dev_width >> 1;
    row = o / src_w;
    col = o - row * src_w;
    w = (width >> 1) < src_w ? (width >> 1) : src_w;
    if (row >= (height >> 1))
      return;
    const size_t plane = is_u ? static_cast<size_t>(width) * height : static_cast<size_t>(width) * height * 5 / 4;
    d = plane + row * (width >> 1) + col;
  }
  if (col >= w)
    return;
  auto *dst = reinterpret_cast<guint8 *>(Dst);
  const auto *src = reinterpret_cast<const guint8 *>(Src);
  if (col < (w & ~3u)) {
    if (d % 4 == 0)
      std::memcpy(dst + d, src + b, 4); /* one aligned word */
    else
      for (int k = 0; k < 4; ++k)
        dst[d + k] = src[b + k];
  } else {
    for (size_t k = 0; k < w - col; ++k) /* the row's last, partial group */
      dst[d + k] = src[b + k];
  }
}

/* The same copy a row at a time: the shape the CPU runs fast (one row of a
 * plane per thread, a memcpy each). Row r counts the Y rows the surface
 * takes, then the U rows, then the V rows; rows beyond do nothing. Gives the
 * bytes of KernelCopy for every pitch that is a multiple of 8. */
QV_DEVICE inline void KernelCopyRow(guint8 *dst, const guint8 *src, guint width, guint height, guint dev_width,
                                    guint dev_height, size_t r)
{
  const size_t rows_y = height < dev_height ? height : dev_height;
  const size_t rows_c = (height >> 1) < (dev_height >> 1) ? (height >> 1) : (dev_height >> 1);
  const size_t Y = static_cast<size_t>(dev_width) * dev_height;
  const size_t luma = static_cast<size_t>(width) * height;
  if (r < rows_y) {
    std::memcpy(dst + r * width, src + r * dev_width, width < dev_width ? width : dev_width);
    return;
  }
  r -= rows_y;
  const bool is_u = r < rows_c;
  if (!is_u)
    r -= rows_c;
  if (r >= rows_c)
    return;
  const guint w = width >> 1, src_w = dev_width >> 1;
  std::memcpy(dst + (is_u ? luma : luma * 5 / 4) + r * w, src + (is_u ? Y : Y * 5 / 4) + r * src_w,
              w < src_w ? w : src_w);
}

/* Copies the picture into the surface (the rows and columns it takes;
 * KernelCopy's bytes) on the default stream. Returns the launch status. */
cudaError_t copy_cuda(guint32 *Dst, const guint32 *Src, guint width, guint height, guint dev_width,
                      guint dev_height);

/* The copy step of the decoder: plain copies when the surface width equals
 * the pitch, the kernel otherwise; then the black fill. dst holds at least
 * 1.5 * width * height bytes, src the whole decoded block. */
cudaError_t qv_vpudecode_copy_picture(guint8 *dst, guint width, guint height, const guint8 *src, guint pitch,
                                      guint decoded_height, guint picture_width, guint picture_height);

#endif /* GST_QVVPUDECODE_COPY_H */
