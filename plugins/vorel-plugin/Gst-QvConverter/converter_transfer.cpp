#include "converter_transfer.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

namespace {

/* Where row r of a plane starts in a packed frame: base + (r * half_row) / 2.
 * Halves, because I420 chroma rows of an odd width start at (r * w) / 2,
 * which is where the kernels address them. */
struct PackedPlane {
  size_t base;
  size_t half_row;
};

PackedPlane packed_plane(GstVideoFormat format, size_t w, size_t h, guint plane)
{
  const size_t luma = w * h;
  switch (format) {
  case GST_VIDEO_FORMAT_I420:
    if (plane == 0)
      return {0, 2 * w};
    return {plane == 1 ? luma : luma + luma / 4, w};
  case GST_VIDEO_FORMAT_NV12:
    return {plane == 0 ? 0 : luma, 2 * w};
  default: /* BGRx */
    return {0, 8 * w};
  }
}

/* Rows and bytes a row of plane in info (its first component's). */
void plane_rows(const GstVideoInfo *info, guint plane, guint *rows, gsize *row_bytes)
{
  for (guint c = 0; c < GST_VIDEO_INFO_N_COMPONENTS(info); ++c) {
    if (GST_VIDEO_INFO_COMP_PLANE(info, c) != plane)
      continue;
    *rows = GST_VIDEO_INFO_COMP_HEIGHT(info, c);
    *row_bytes = static_cast<gsize>(GST_VIDEO_INFO_COMP_WIDTH(info, c)) * GST_VIDEO_INFO_COMP_PSTRIDE(info, c);
    return;
  }
  *rows = 0;
  *row_bytes = 0;
}

/* Copies one plane between a packed frame of packed_size bytes and strided
 * rows. Packed bytes past the frame are never touched; strided bytes that
 * have no packed source are left as they are (the caller zeroed them). */
gboolean copy_plane(guint8 *packed, gsize packed_size, PackedPlane pp, guint8 *strided, gsize stride, guint rows,
                    gsize row_bytes, cudaMemcpyKind kind)
{
  auto copy = [&](size_t start, guint8 *row, gsize bytes) {
    if (start >= packed_size)
      return true;
    bytes = std::min<gsize>(bytes, packed_size - start);
    void *dst = kind == cudaMemcpyHostToDevice ? static_cast<void *>(packed + start) : row;
    const void *src = kind == cudaMemcpyHostToDevice ? static_cast<const void *>(row) : packed + start;
    return cudaMemcpy(dst, src, bytes, kind) == cudaSuccess;
  };
  if (rows == 0)
    return TRUE;
  /* Same row spacing on both sides: the plane is one block. */
  if (pp.half_row == 2 * stride && row_bytes == stride)
    return copy(pp.base, strided, stride * rows);
  guint r = 0;
  if (pp.half_row % 2 == 0 && pp.base + row_bytes <= packed_size) {
    /* Rows a whole number of bytes apart: one pitched copy of every row
     * that ends inside the frame. */
    const size_t pitch = pp.half_row / 2;
    const guint whole = pitch ? MIN(rows, (packed_size - pp.base - row_bytes) / pitch + 1) : rows;
    void *dst = kind == cudaMemcpyHostToDevice ? static_cast<void *>(packed + pp.base) : strided;
    const void *src = kind == cudaMemcpyHostToDevice ? static_cast<const void *>(strided) : packed + pp.base;
    const size_t dpitch = kind == cudaMemcpyHostToDevice ? pitch : stride;
    const size_t spitch = kind == cudaMemcpyHostToDevice ? stride : pitch;
    if (pitch >= row_bytes && cudaMemcpy2D(dst, dpitch, src, spitch, row_bytes, whole, kind) == cudaSuccess)
      r = whole;
  }
  for (; r < rows; ++r)
    if (!copy(pp.base + r * pp.half_row / 2, strided + r * stride, row_bytes))
      return FALSE;
  return TRUE;
}

} // namespace

gboolean converter_layout_is_packed(const GstVideoInfo *info, gsize frame_size)
{
  if (GST_VIDEO_INFO_SIZE(info) != frame_size)
    return FALSE;
  for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(info); ++p) {
    const PackedPlane pp =
        packed_plane(GST_VIDEO_INFO_FORMAT(info), GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info), p);
    if (GST_VIDEO_INFO_PLANE_OFFSET(info, p) != pp.base ||
        2 * static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(info, p)) != pp.half_row)
      return FALSE;
  }
  return TRUE;
}

GstVideoFormat converter_video_format(QvBufSurfaceColorFormat format)
{
  switch (format) {
  case QVBUF_COLOR_FORMAT_YUV420: return GST_VIDEO_FORMAT_I420;
  case QVBUF_COLOR_FORMAT_NV12: return GST_VIDEO_FORMAT_NV12;
  case QVBUF_COLOR_FORMAT_BGRx: return GST_VIDEO_FORMAT_BGRx;
  default: return GST_VIDEO_FORMAT_UNKNOWN;
  }
}

gboolean converter_upload(const GstVideoFrame *frame, void *slot, gsize slot_size)
{
  const GstVideoInfo *info = &frame->info;
  if (GST_VIDEO_INFO_FORMAT(info) != GST_VIDEO_FORMAT_I420)
    return FALSE;
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(frame); ++p) {
    guint rows;
    gsize row_bytes;
    plane_rows(info, p, &rows, &row_bytes);
    const PackedPlane pp =
        packed_plane(GST_VIDEO_FORMAT_I420, GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info), p);
    if (!copy_plane(static_cast<guint8 *>(slot), slot_size, pp,
                    static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(frame, p)), GST_VIDEO_FRAME_PLANE_STRIDE(frame, p),
                    rows, row_bytes, cudaMemcpyHostToDevice))
      return FALSE;
  }
  return TRUE;
}

gboolean converter_download(const void *device, guint n, gsize frame_size, const GstVideoInfo *layout, guint8 *host,
                            gsize host_size)
{
  auto *src = static_cast<guint8 *>(const_cast<void *>(device));
  if (!layout || converter_layout_is_packed(layout, frame_size)) {
    if (static_cast<unsigned __int128>(n) * frame_size > host_size)
      return FALSE;
    return cudaMemcpy(host, src, n * frame_size, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  const gsize out_size = GST_VIDEO_INFO_SIZE(layout);
  if (static_cast<unsigned __int128>(n) * out_size > host_size)
    return FALSE;
  /* Nothing stale leaves in the padding. With even sizes every row has a
   * whole packed source and only the row ends are padding; odd sizes leave
   * rows without a source: clear everything first. */
  const gboolean even = GST_VIDEO_INFO_WIDTH(layout) % 2 == 0 && GST_VIDEO_INFO_HEIGHT(layout) % 2 == 0;
  if (!even)
    memset(host, 0, n * out_size);
  for (guint f = 0; f < n; ++f) {
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(layout); ++p) {
      guint rows;
      gsize row_bytes;
      plane_rows(layout, p, &rows, &row_bytes);
      const PackedPlane pp =
          packed_plane(GST_VIDEO_INFO_FORMAT(layout), GST_VIDEO_INFO_WIDTH(layout), GST_VIDEO_INFO_HEIGHT(layout), p);
      const gsize stride = GST_VIDEO_INFO_PLANE_STRIDE(layout, p);
      guint8 *dst = host + f * out_size + GST_VIDEO_INFO_PLANE_OFFSET(layout, p);
      if (!copy_plane(src + f * frame_size, frame_size, pp, dst, stride, rows, row_bytes, cudaMemcpyDeviceToHost))
        return FALSE;
      for (guint r = 0; even && stride > row_bytes && r < rows; ++r)
        memset(dst + r * stride + row_bytes, 0, stride - row_bytes);
    }
  }
  return TRUE;
}
