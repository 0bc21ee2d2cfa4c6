#include "converter_kernels.h"

#include <cuda_runtime.h>
#include <qv_kernel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "colour_formulas.h"
#include "converter_allocator.h"
#include "yuv_rgb_pixel.h"

namespace {

/* What every kernel needs to address a frame. Offsets inside a frame are
 * 32-bit (a frame fits a guint, the dispatcher checks it); frame starts are
 * computed in size_t. */
struct Geometry {
  unsigned width, height;
  unsigned luma;     /* w * h: one plane */
  unsigned yuv_last; /* last byte of a 4:2:0 frame */
  size_t yuv_frame;  /* bytes of a 4:2:0 frame */
  size_t out_frame;  /* bytes of an output frame, for kernels writing RGB-like frames */
  size_t in_frame;   /* bytes of an input frame, for kernels reading RGB-like frames */
};

QV_DEVICE inline unsigned min_u(unsigned a, unsigned b)
{
  return a < b ? a : b;
}

/* Chroma reads stay inside the frame, as in qv_yuv420_pixel_to_rgb. */
QV_DEVICE inline unsigned read_u(const Geometry &g, unsigned x, unsigned y, gboolean nv12)
{
  return min_u(get_index_u(g.luma, g.width, g.height, x, y, nv12), g.yuv_last);
}

QV_DEVICE inline unsigned read_v(const Geometry &g, unsigned x, unsigned y, gboolean nv12)
{
  return min_u(get_index_v(g.luma, g.width, g.height, x, y, nv12), g.yuv_last);
}

/* The thread of the bottom-right pixel of a 2x2 block writes its chroma. */
QV_DEVICE inline bool writes_chroma(unsigned x, unsigned y)
{
  return (x & 1u) && (y & 1u);
}

QV_DEVICE inline void store_chroma(uint8_t *frame, const Geometry &g, unsigned x, unsigned y, gboolean nv12, uint8_t u,
                                   uint8_t v)
{
  const unsigned iu = get_index_u(g.luma, g.width, g.height, x, y, nv12);
  const unsigned iv = get_index_v(g.luma, g.width, g.height, x, y, nv12);
  if (iu <= g.yuv_last)
    frame[iu] = u;
  if (iv <= g.yuv_last)
    frame[iv] = v;
}

QV_DEVICE inline void yuv420p2RGB_kernel(uint8_t *d_Res, const uint8_t *d_ImageYUVArr, const Geometry g, unsigned x,
                                         unsigned y, unsigned f)
{
  const uint8_t *in = d_ImageYUVArr + f * g.yuv_frame;
  uint8_t *out = d_Res + f * g.out_frame;
  const unsigned p = y * g.width + x;
  const QvRgbPixel c = qv_yuv420_pixel_to_rgb(in, g.width, g.height, g.luma, g.yuv_last, x, y, FALSE);
  out[p] = c.r;
  out[g.luma + p] = c.g;
  out[2 * static_cast<size_t>(g.luma) + p] = c.b;
}

QV_DEVICE inline void yuv420p2BGR_nchw2nhwc_kernel(uint8_t *d_Res, const uint8_t *d_ImageYUVArr, const Geometry g,
                                                   unsigned x, unsigned y, unsigned f, unsigned channels)
{
  const uint8_t *in = d_ImageYUVArr + f * g.yuv_frame;
  const unsigned p = y * g.width + x;
  uint8_t *out = d_Res + f * g.out_frame + static_cast<size_t>(p) * channels;
  const QvRgbPixel c = qv_yuv420_pixel_to_rgb(in, g.width, g.height, g.luma, g.yuv_last, x, y, FALSE);
  out[0] = c.b;
  out[1] = c.g;
  out[2] = c.r;
}

/* One thread converts two horizontally adjacent pixels of an even-sized
 * 4:2:0 frame (qv_yuv420_pair_to_rgb), so the row vectorises. nv12:
 * interleaved chroma; interleaved: B, G, R pixels of channels bytes, else
 * R, G, B planes. */
QV_DEVICE inline void yuv420_pair2rgb_kernel(uint8_t *d_Res, const uint8_t *d_ImageYUVArr, const Geometry g,
                                             unsigned k, unsigned y, unsigned f, bool nv12, bool interleaved,
                                             unsigned channels)
{
  const uint8_t *in = d_ImageYUVArr + f * g.yuv_frame;
  uint8_t *out = d_Res + f * g.out_frame;
  QvRgbPixel px[2];
  qv_yuv420_pair_to_rgb(in, g.width, g.luma, k, y, nv12, px);
  const size_t first = static_cast<size_t>(y) * g.width + 2 * static_cast<size_t>(k);
  for (size_t i = 0; i < 2; ++i) {
    const size_t p = first + i;
    if (interleaved) {
      out[p * channels] = px[i].b;
      out[p * channels + 1] = px[i].g;
      out[p * channels + 2] = px[i].r;
    } else {
      out[p] = px[i].r;
      out[g.luma + p] = px[i].g;
      out[2 * static_cast<size_t>(g.luma) + p] = px[i].b;
    }
  }
}

QV_DEVICE inline void rgb2YUV420p_kernel(uint8_t *d_Res, const uint8_t *d_ImageRGB, const Geometry g, unsigned x,
                                         unsigned y, unsigned f)
{
  const uint8_t *in = d_ImageRGB + f * g.in_frame;
  uint8_t *out = d_Res + f * g.yuv_frame;
  const unsigned p = y * g.width + x;
  const int r = in[p], gr = in[g.luma + p], b = in[2 * static_cast<size_t>(g.luma) + p];
  out[p] = qv_rgb_to_y(r, gr, b);
  if (writes_chroma(x, y))
    store_chroma(out, g, x, y, FALSE, qv_rgb_to_u(r, gr, b), qv_rgb_to_v(r, gr, b));
}

/* Pixel p of a three-channel frame: interleaved (layout) pixels of channel
 * bytes or planes of w*h; bgr puts B first. Index of the R, G, B samples. */
struct RgbIndex {
  size_t r, g, b;
};

QV_DEVICE inline RgbIndex rgb_index(const Geometry &geo, unsigned p, bool layout, bool bgr, unsigned channel)
{
  if (layout) {
    const size_t q = static_cast<size_t>(p) * channel;
    return {q + (bgr ? 2 : 0), q + 1, q + (bgr ? 0 : 2)};
  }
  const size_t plane = geo.luma;
  return {(bgr ? 2 : 0) * plane + p, plane + p, (bgr ? 0 : 2) * plane + p};
}

QV_DEVICE inline void nv12p2RGB_kernel(uint8_t *d_Res, const uint8_t *d_ImageYUVArr, const Geometry g, unsigned x,
                                       unsigned y, unsigned f, bool layout, bool format, unsigned channel)
{
  const uint8_t *in = d_ImageYUVArr + f * g.yuv_frame;
  uint8_t *out = d_Res + f * g.out_frame;
  const unsigned p = y * g.width + x;
  const QvRgbPixel c = qv_yuv420_pixel_to_rgb(in, g.width, g.height, g.luma, g.yuv_last, x, y, TRUE);
  const RgbIndex o = rgb_index(g, p, layout, format, channel);
  out[o.r] = c.r;
  out[o.g] = c.g;
  out[o.b] = c.b;
}

QV_DEVICE inline void rgb2nv12_kernel(uint8_t *d_Res, const uint8_t *d_ImageRGB, const Geometry g, unsigned x,
                                      unsigned y, unsigned f, bool layout, bool format, unsigned channel)
{
  const uint8_t *in = d_ImageRGB + f * g.in_frame;
  uint8_t *out = d_Res + f * g.yuv_frame;
  const unsigned p = y * g.width + x;
  const RgbIndex i = rgb_index(g, p, layout, format, channel);
  const int r = in[i.r], gr = in[i.g], b = in[i.b];
  out[p] = qv_rgb_to_y(r, gr, b);
  if (writes_chroma(x, y))
    store_chroma(out, g, x, y, TRUE, qv_rgb_to_u(r, gr, b), qv_rgb_to_v(r, gr, b));
}

/* format FALSE: I420 -> NV12; TRUE: NV12 -> I420. */
QV_DEVICE inline void yuv420p2nv12_kernel(uint8_t *d_Res, const uint8_t *d_Image, const Geometry g, unsigned x,
                                          unsigned y, unsigned f, bool format)
{
  const uint8_t *in = d_Image + f * g.yuv_frame;
  uint8_t *out = d_Res + f * g.yuv_frame;
  const unsigned p = y * g.width + x;
  out[p] = in[p];
  if (writes_chroma(x, y))
    store_chroma(out, g, x, y, !format, in[read_u(g, x, y, format)], in[read_v(g, x, y, format)]);
}

template <typename TIn, typename TOut>
QV_DEVICE inline void nchw2nhwc_kernel(TOut *d_Res, const TIn *d_Image, const Geometry g, unsigned x, unsigned y,
                                       unsigned f, unsigned channels)
{
  const TIn *in = d_Image + f * g.in_frame;
  const unsigned p = y * g.width + x;
  TOut *out = d_Res + f * g.out_frame + static_cast<size_t>(p) * channels;
  out[0] = static_cast<TOut>(in[2 * static_cast<size_t>(g.luma) + p]);
  out[1] = static_cast<TOut>(in[g.luma + p]);
  out[2] = static_cast<TOut>(in[p]);
}

/* Planar RGB to BGRx, the x byte kept: each pixel is read and written as
 * one word with B, G and R replaced, so whole rows vectorise (three byte
 * stores four bytes apart do not). Pixel x of a row whose planes and
 * output start at r, gr, b and out. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BGRx words assume little-endian byte order");
QV_DEVICE inline void rgb2bgrx_kernel(uint8_t *out, const uint8_t *r, const uint8_t *gr, const uint8_t *b, size_t x)
{
  uint32_t word;
  std::memcpy(&word, out + 4 * x, 4);
  word = (word & 0xff000000u) | b[x] | static_cast<uint32_t>(gr[x]) << 8 | static_cast<uint32_t>(r[x]) << 16;
  std::memcpy(out + 4 * x, &word, 4);
}

/* x86-64 CPUs with AVX2 or AVX-512 get builds of the hottest rows with two
 * or four times the vector width, chosen at load time; the float
 * operations and their order are the same (contraction stays off), so are
 * the bytes. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_CONVERTER_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define QV_CONVERTER_CLONES
#endif

/* Row y of frame f of yuv420_pair2rgb_kernel into planar RGB. */
QV_CONVERTER_CLONES void i420_row_to_rgb_planes(uint8_t *__restrict out, const uint8_t *__restrict in, const Geometry g, unsigned y,
                                                unsigned f)
{
  for (unsigned k = 0; k < g.width / 2; ++k)
    yuv420_pair2rgb_kernel(out, in, g, k, y, f, false, false, 3);
}

QV_CONVERTER_CLONES void nv12_row_to_rgb_planes(uint8_t *__restrict out, const uint8_t *__restrict in, const Geometry g, unsigned y,
                                                unsigned f)
{
  for (unsigned k = 0; k < g.width / 2; ++k)
    yuv420_pair2rgb_kernel(out, in, g, k, y, f, true, false, 3);
}

/* The same into BGRx pixels. */
QV_CONVERTER_CLONES void i420_row_to_bgrx(uint8_t *__restrict out, const uint8_t *__restrict in, const Geometry g,
                                          unsigned y, unsigned f)
{
  for (unsigned k = 0; k < g.width / 2; ++k)
    yuv420_pair2rgb_kernel(out, in, g, k, y, f, false, true, 4);
}

QV_CONVERTER_CLONES void nv12_row_to_bgrx(uint8_t *__restrict out, const uint8_t *__restrict in, const Geometry g,
                                          unsigned y, unsigned f)
{
  for (unsigned k = 0; k < g.width / 2; ++k)
    yuv420_pair2rgb_kernel(out, in, g, k, y, f, true, true, 4);
}

/* Row y of frame f of rgb2bgrx_kernel. The row's addresses are computed
 * once in size_t, so the pixel loop is one contiguous run. */
QV_CONVERTER_CLONES void rgb_planes_row_to_bgrx(uint8_t *__restrict out, const uint8_t *__restrict in, const Geometry g, unsigned y,
                                                unsigned f)
{
  const size_t row = static_cast<size_t>(y) * g.width;
  const uint8_t *r = in + f * g.in_frame + row;
  const uint8_t *gr = r + g.luma, *b = r + 2 * static_cast<size_t>(g.luma);
  uint8_t *o = out + f * g.out_frame + 4 * row;
  for (size_t x = 0; x < g.width; ++x)
    rgb2bgrx_kernel(o, r, gr, b, x);
}

/* The even-size launch of yuv420_pair2rgb_kernel for each output format;
 * the layout flags are constants in each body so the row loop vectorises. */
template <bool nv12>
void yuv420_pairs_to_rgb(uint8_t *out, const uint8_t *in, const Geometry g, unsigned n,
                         QvBufSurfaceColorFormat outFormat)
{
  const unsigned pairs = g.width / 2;
  if (outFormat == QVBUF_COLOR_FORMAT_RGB)
    qvcuda::launch_rows(g.width, g.height, n, 0, [=](unsigned y, unsigned z) {
      if (nv12)
        nv12_row_to_rgb_planes(out, in, g, y, z);
      else
        i420_row_to_rgb_planes(out, in, g, y, z);
    });
  else if (outFormat == QVBUF_COLOR_FORMAT_BGR)
    qvcuda::launch_2d(pairs, g.height, n, 0, [=](unsigned k, unsigned y, unsigned z) {
      yuv420_pair2rgb_kernel(out, in, g, k, y, z, nv12, true, 3);
    });
  else
    qvcuda::launch_rows(g.width, g.height, n, 0, [=](unsigned y, unsigned z) {
      if (nv12)
        nv12_row_to_bgrx(out, in, g, y, z);
      else
        i420_row_to_bgrx(out, in, g, y, z);
    });
}

bool frame_bytes(QvBufSurfaceColorFormat format, unsigned w, unsigned h, size_t *bytes)
{
  guint size = 0;
  if (!gst_qvconverter_calc_size_per_frame(format, w, h, &size))
    return false;
  *bytes = size;
  return true;
}

} // namespace

gboolean converter_supported(QvBufSurfaceColorFormat inFormat, QvBufSurfaceColorFormat outFormat)
{
  switch (inFormat) {
  case QVBUF_COLOR_FORMAT_YUV420:
  case QVBUF_COLOR_FORMAT_NV12:
    return outFormat == QVBUF_COLOR_FORMAT_RGB || outFormat == QVBUF_COLOR_FORMAT_BGR ||
           outFormat == QVBUF_COLOR_FORMAT_BGRx ||
           outFormat == (inFormat == QVBUF_COLOR_FORMAT_NV12 ? QVBUF_COLOR_FORMAT_YUV420 : QVBUF_COLOR_FORMAT_NV12);
  case QVBUF_COLOR_FORMAT_RGB:
    return outFormat == QVBUF_COLOR_FORMAT_YUV420 || outFormat == QVBUF_COLOR_FORMAT_NV12 ||
           outFormat == QVBUF_COLOR_FORMAT_BGR || outFormat == QVBUF_COLOR_FORMAT_BGRx;
  default:
    return FALSE;
  }
}

void converter_cuda(void *input, void *output, int batch_size, int frame_width, int frame_height,
                    QvBufSurfaceColorFormat inFormat, QvBufSurfaceColorFormat outFormat)
{
  const bool sized = batch_size > 0 && frame_width > 0 && frame_height > 0;
  const unsigned w = sized ? static_cast<unsigned>(frame_width) : 0;
  const unsigned h = sized ? static_cast<unsigned>(frame_height) : 0;
  const unsigned n = sized ? static_cast<unsigned>(batch_size) : 0;
  Geometry g = {w, h, 0, 0, 0, 0, 0};
  const bool fits = sized && converter_supported(inFormat, outFormat) &&
                    frame_bytes(QVBUF_COLOR_FORMAT_YUV420, w, h, &g.yuv_frame) &&
                    frame_bytes(inFormat, w, h, &g.in_frame) && frame_bytes(outFormat, w, h, &g.out_frame);
  if (fits) {
    g.luma = w * h; /* fits: a 4:2:0 frame of 1.5 * w * h bytes does */
    g.yuv_last = static_cast<unsigned>(g.yuv_frame - 1);
    uint8_t *out = static_cast<uint8_t *>(output);
    const uint8_t *in = static_cast<const uint8_t *>(input);
    const cudaStream_t stream = 0;
    const bool even = w % 2 == 0 && h % 2 == 0;
    switch (inFormat) {
    case QVBUF_COLOR_FORMAT_YUV420:
      if (outFormat == QVBUF_COLOR_FORMAT_NV12)
        qvcuda::launch_2d(w, h, n, stream,
                          [=](unsigned x, unsigned y, unsigned z) { yuv420p2nv12_kernel(out, in, g, x, y, z, false); });
      else if (even)
        yuv420_pairs_to_rgb<false>(out, in, g, n, outFormat);
      else if (outFormat == QVBUF_COLOR_FORMAT_RGB)
        qvcuda::launch_2d(w, h, n, stream,
                          [=](unsigned x, unsigned y, unsigned z) { yuv420p2RGB_kernel(out, in, g, x, y, z); });
      else if (outFormat == QVBUF_COLOR_FORMAT_BGR)
        qvcuda::launch_2d(w, h, n, stream, [=](unsigned x, unsigned y, unsigned z) {
          yuv420p2BGR_nchw2nhwc_kernel(out, in, g, x, y, z, 3);
        });
      else
        qvcuda::launch_2d(w, h, n, stream, [=](unsigned x, unsigned y, unsigned z) {
          yuv420p2BGR_nchw2nhwc_kernel(out, in, g, x, y, z, 4);
        });
      break;
    case QVBUF_COLOR_FORMAT_NV12:
      if (outFormat == QVBUF_COLOR_FORMAT_YUV420) {
        qvcuda::launch_2d(w, h, n, stream,
                          [=](unsigned x, unsigned y, unsigned z) { yuv420p2nv12_kernel(out, in, g, x, y, z, true); });
      } else if (even) {
        if (outFormat != QVBUF_COLOR_FORMAT_RGB)
          g_print("i will convert to brgx\n");
        yuv420_pairs_to_rgb<true>(out, in, g, n, outFormat);
      } else if (outFormat == QVBUF_COLOR_FORMAT_RGB) {
        qvcuda::launch_2d(w, h, n, stream, [=](unsigned x, unsigned y, unsigned z) {
          nv12p2RGB_kernel(out, in, g, x, y, z, false, false, 3);
        });
      } else {
        const unsigned channel = outFormat == QVBUF_COLOR_FORMAT_BGR ? 3 : 4;
        g_print("i will convert to brgx\n");
        qvcuda::launch_2d(w, h, n, stream, [=](unsigned x, unsigned y, unsigned z) {
          nv12p2RGB_kernel(out, in, g, x, y, z, true, true, channel);
        });
      }
      break;
    case QVBUF_COLOR_FORMAT_RGB:
      if (outFormat == QVBUF_COLOR_FORMAT_YUV420)
        qvcuda::launch_2d(w, h, n, stream,
                          [=](unsigned x, unsigned y, unsigned z) { rgb2YUV420p_kernel(out, in, g, x, y, z); });
      else if (outFormat == QVBUF_COLOR_FORMAT_NV12)
        qvcuda::launch_2d(w, h, n, stream, [=](unsigned x, unsigned y, unsigned z) {
          rgb2nv12_kernel(out, in, g, x, y, z, false, false, 3);
        });
      else if (outFormat == QVBUF_COLOR_FORMAT_BGR)
        qvcuda::launch_2d(w, h, n, stream, [=](unsigned x, unsigned y, unsigned z) {
          nchw2nhwc_kernel<uint8_t, uint8_t>(out, in, g, x, y, z, 3);
        });
      else
        qvcuda::launch_rows(w, h, n, stream,
                            [=](unsigned y, unsigned z) { rgb_planes_row_to_bgrx(out, in, g, y, z); });
      break;
    default:
      break;
    }
  }
  cudaDeviceSynchronize();
}
