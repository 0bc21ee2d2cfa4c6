/*
 * Bilinearly scales one frame of width*height*3/2 bytes on the GPU, with the luma plane first and
 * the chroma addressed through get_index_u/get_index_v. qv_resize_frame_cuda checks the sizes and
 * packs every parameter into a ResizeFrame. It then launches one thread per output pixel, and the
 * lambda captures the ResizeFrame by value. Each thread writes its luma byte, and threads at odd x
 * and odd y also write one U and one V byte. Samples that fall outside the source are filled with
 * 16 luma and 128 chroma.
 */
#include "streammux_kernels.h"

#include <qv_kernel.h>

namespace {

// Per-launch parameters. The ratios map an output pixel centre to source coordinates, and nv12
// selects the chroma layout given to the index helpers.
struct ResizeFrame {
  const unsigned char *input;
  unsigned char *output;
  guint src_width, src_height, resize_width, resize_height;
  float resize_ratio_w, resize_ratio_h;
  bool nv12;
  /* Last byte of the source frame: chroma of an odd-sized frame would
   * otherwise be addressed past its end. */
  guint src_last;
};

QV_DEVICE inline unsigned char to_byte(float v)
{
  /* Extrapolated edge pixels can leave the byte range. */
  return static_cast<unsigned char>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
}

// Weighted sum of four source bytes. The weights sum to 1 but can leave the range 0 to 1 at the
// left and top edges, which is why callers clamp the result through to_byte.
QV_DEVICE inline float blend(const unsigned char *in, guint i00, guint i10, guint i01, guint i11, float w00,
                             float w10, float w01, float w11)
{
  float v = 0.0f;
  v += w00 * in[i00];
  v += w10 * in[i10];
  v += w01 * in[i01];
  v += w11 * in[i11];
  return v;
}

/* One output pixel; its thread also writes the chroma of the 2x2 block whose
 * bottom-right pixel it is. */
QV_DEVICE inline void yuvResizeBilinearInterp(const ResizeFrame &f, guint x, guint y)
{
  const guint out_plane = f.resize_width * f.resize_height;
  const bool chroma = (x & 1u) && (y & 1u);
  // Maps pixel centres. With a ratio of 2.0, x = 0 gives fx = 0.5, halfway between source columns
  // 0 and 1.
  const float fx = (static_cast<float>(x) + 0.5f) * f.resize_ratio_w - 0.5f;
  const float fy = (static_cast<float>(y) + 0.5f) * f.resize_ratio_h - 0.5f;

  /* Truncation toward zero leaves the source exactly when fx <= -1 or
   * fx >= width; testing the floats keeps huge positions off the int cast. */
  if (!(fx > -1.0f && fx < static_cast<float>(f.src_width) && fy > -1.0f &&
        fy < static_cast<float>(f.src_height))) {
    f.output[y * f.resize_width + x] = 16;
    if (chroma) {
      f.output[get_index_u(out_plane, f.resize_width, f.resize_height, x, y, f.nv12)] = 128;
      f.output[get_index_v(out_plane, f.resize_width, f.resize_height, x, y, f.nv12)] = 128;
    }
    return;
  }

  // Truncation rather than floor: fx = -0.25 gives x0 = 0 and dx = -0.25, so w00 = 1.25 and the
  // value is extrapolated.
  const guint x0 = static_cast<guint>(static_cast<int>(fx));
  const guint y0 = static_cast<guint>(static_cast<int>(fy));
  // Neighbours past the last column or row reuse that column or row.
  const guint x1 = x0 + 1 < f.src_width ? x0 + 1 : f.src_width - 1;
  const guint y1 = y0 + 1 < f.src_height ? y0 + 1 : f.src_height - 1;
  const float dx = fx - static_cast<float>(x0);
  const float dy = fy - static_cast<float>(y0);
  const float w00 = (1.0f - dx) * (1.0f - dy);
  const float w10 = dx * (1.0f - dy);
  const float w01 = dy * (1.0f - dx);
  const float w11 = dx * dy;

  // Chroma is sampled at the same luma-scale positions. Every index is capped at src_last, so it
  // cannot read past the frame.
  if (chroma) {
    const guint in_plane = f.src_width * f.src_height;
    auto u = [&](guint a, guint b) {
      const guint i = get_index_u(in_plane, f.src_width, f.src_height, a, b, f.nv12);
      return i < f.src_last ? i : f.src_last;
    };
    auto v = [&](guint a, guint b) {
      const guint i = get_index_v(in_plane, f.src_width, f.src_height, a, b, f.nv12);
      return i < f.src_last ? i : f.src_last;
    };
    f.output[get_index_u(out_plane, f.resize_width, f.resize_height, x, y, f.nv12)] =
        to_byte(blend(f.input, u(x0, y0), u(x1, y0), u(x0, y1), u(x1, y1), w00, w10, w01, w11));
    f.output[get_index_v(out_plane, f.resize_width, f.resize_height, x, y, f.nv12)] =
        to_byte(blend(f.input, v(x0, y0), v(x1, y0), v(x0, y1), v(x1, y1), w00, w10, w01, w11));
  }

  const guint r0 = y0 * f.src_width, r1 = y1 * f.src_width;
  f.output[y * f.resize_width + x] = to_byte(blend(f.input, r0 + x0, r0 + x1, r1 + x0, r1 + x1, w00, w10, w01, w11));
}

} // namespace

cudaError_t qv_resize_frame_cuda(void *input, void *output, QvBufSurfaceColorFormat format, guint src_width,
                                 guint src_height, guint resize_width, guint resize_height, float resize_ratio_w,
                                 float resize_ratio_h, cudaStream_t stream)
{
  // Invalid sizes or pointers return cudaErrorInvalidValue before anything is launched.
  if (!input || !output || src_width == 0 || src_height == 0 || resize_width == 0 || resize_height == 0 ||
      src_width > QV_RESIZE_MAX_DIMENSION || src_height > QV_RESIZE_MAX_DIMENSION ||
      resize_width > QV_RESIZE_MAX_DIMENSION || resize_height > QV_RESIZE_MAX_DIMENSION)
    return cudaErrorInvalidValue;
  // Computed in 64 bits so the product cannot wrap. Each size must fit a guint because the kernel
  // indexes with guints; 1920x1080 needs 3110400 bytes.
  const guint64 src_bytes = static_cast<guint64>(src_width) * src_height * 3 / 2;
  const guint64 out_bytes = static_cast<guint64>(resize_width) * resize_height * 3 / 2;
  if (src_bytes > G_MAXUINT || out_bytes > G_MAXUINT)
    return cudaErrorInvalidValue;

  const ResizeFrame f = {static_cast<const unsigned char *>(input),
                         static_cast<unsigned char *>(output),
                         src_width,
                         src_height,
                         resize_width,
                         resize_height,
                         resize_ratio_w,
                         resize_ratio_h,
                         format == QVBUF_COLOR_FORMAT_NV12,
                         static_cast<guint>(src_bytes - 1)};
  // Returns whatever launch_2d reports; the grid's third dimension is 1.
  return qvcuda::launch_2d(resize_width, resize_height, 1, stream,
                           [f](unsigned x, unsigned y, unsigned) { yuvResizeBilinearInterp(f, x, y); });
}
