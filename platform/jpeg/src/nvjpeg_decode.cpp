/* The decoder half of the JPEG stand-in: TurboJPEG into scratch memory of
 * the state, then copies of exactly the image's rows into the caller's
 * planes. TurboJPEG writes planes padded to whole chroma samples (and rows
 * beyond an odd image), which the caller's layout does not have; only a
 * 4:2:0 image of even sides, whose planes are exactly the caller's, is
 * decoded in place (through libjpeg's raw-data interface when the width is
 * a multiple of 16, see raw420_decode.h). */
#include "nvjpeg.h"

#include <turbojpeg.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "raw420_decode.h"

struct nvjpegHandle {
  std::mutex lock; /* guards header; header reads may come from any thread */
  tjhandle header = nullptr;
};

struct nvjpegJpegState {
  tjhandle decompressor = nullptr;
  tjhandle compressor = nullptr; /* made on first use: RGB to 4:2:0 */
  std::vector<unsigned char> scratch;
  std::vector<unsigned char> planes; /* 4:2:0 planes made from RGB */
  Raw420Decoder *raw = nullptr;      /* made on first use */
};

namespace {

/* Black in the JPEG's full range: what a picture shows where decoding
 * stopped early. */
constexpr unsigned char kBlackLuma = 0;
constexpr unsigned char kNeutralChroma = 128;

struct Header {
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
};

/* TurboJPEG 2.1 can leave a decompressor half-way through a header after a
 * failure, so that every later call on it fails too: a failed decompressor
 * is replaced. */
void renew(tjhandle *tj)
{
  tjDestroy(*tj);
  *tj = tjInitDecompress();
}

bool read_header(tjhandle *tj, const unsigned char *data, size_t length, Header *h)
{
  if (tjDecompressHeader3(*tj, data, static_cast<unsigned long>(length), &h->width, &h->height, &h->subsamp,
                          &h->colorspace) != 0) {
    renew(tj);
    return false;
  }
  return h->width > 0 && h->height > 0;
}

/* A failed TurboJPEG call: a warning (for instance data ending early) still
 * leaves a usable picture. TurboJPEG keeps reporting a warning after a later
 * fatal error, which is why scratch is cleared before every decode. */
bool tj_ok(tjhandle *tj, int ret)
{
  if (ret == 0 || tjGetErrorCode(*tj) == TJERR_WARNING)
    return true;
  renew(tj);
  return false;
}

/* rows rows of width bytes from src (pitch src_pitch) to dst (dst_pitch). */
void copy_plane(unsigned char *dst, size_t dst_pitch, const unsigned char *src, size_t src_pitch, size_t width,
                size_t rows)
{
  if (width == 0)
    return;
  for (size_t y = 0; y < rows; ++y)
    std::memcpy(dst + y * dst_pitch, src + y * src_pitch, width);
}

void fill_plane(unsigned char *dst, size_t pitch, size_t width, size_t rows, unsigned char value)
{
  if (width == 0)
    return;
  for (size_t y = 0; y < rows; ++y)
    std::memset(dst + y * pitch, value, width);
}

bool channels_ok(const nvjpegImage_t *img, int n, const size_t *min_pitch)
{
  for (int c = 0; c < n; ++c)
    if (!img->channel[c] || img->pitch[c] < min_pitch[c])
      return false;
  return true;
}

/* The three 4:2:0 planes TurboJPEG uses for w x h, laid out in buf. */
struct Yuv420Planes {
  unsigned char *plane[3];
  int stride[3];
};

size_t yuv420_size(int w, int h)
{
  size_t n = 0;
  for (int c = 0; c < 3; ++c)
    n += tjPlaneSizeYUV(c, w, 0, h, TJSAMP_420);
  return n;
}

Yuv420Planes yuv420_layout(unsigned char *buf, int w, int h)
{
  Yuv420Planes p;
  for (int c = 0; c < 3; ++c) {
    p.plane[c] = buf;
    p.stride[c] = tjPlaneWidth(c, w, TJSAMP_420);
    buf += tjPlaneSizeYUV(c, w, 0, h, TJSAMP_420);
  }
  return p;
}

void clear_yuv420(const Yuv420Planes &p, int h)
{
  for (int c = 0; c < 3; ++c)
    std::memset(p.plane[c], c == 0 ? kBlackLuma : kNeutralChroma,
                static_cast<size_t>(p.stride[c]) * tjPlaneHeight(c, h, TJSAMP_420));
}

void copy_yuv420_out(const Yuv420Planes &p, int w, int h, nvjpegImage_t *dst)
{
  const size_t cw = static_cast<size_t>(w) / 2, ch = static_cast<size_t>(h) / 2;
  copy_plane(dst->channel[0], dst->pitch[0], p.plane[0], p.stride[0], w, h);
  copy_plane(dst->channel[1], dst->pitch[1], p.plane[1], p.stride[1], cw, ch);
  copy_plane(dst->channel[2], dst->pitch[2], p.plane[2], p.stride[2], cw, ch);
}

/* Decodes to interleaved RGB (or grey) in the state's scratch. */
nvjpegStatus_t decode_packed(nvjpegJpegState *st, const unsigned char *data, size_t length, const Header &hd,
                             int pixel_format, unsigned char **out)
{
  const size_t bpp = tjPixelSize[pixel_format];
  const size_t bytes = static_cast<size_t>(hd.width) * hd.height * bpp;
  st->scratch.resize(bytes);
  std::memset(st->scratch.data(), 0, bytes);
  const int ret = tjDecompress2(st->decompressor, data, static_cast<unsigned long>(length), st->scratch.data(),
                                hd.width, static_cast<int>(hd.width * bpp), hd.height, pixel_format, 0);
  if (!tj_ok(&st->decompressor, ret))
    return NVJPEG_STATUS_BAD_JPEG;
  *out = st->scratch.data();
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t decode_yuv(nvjpegJpegState *st, const unsigned char *data, size_t length, const Header &hd,
                          nvjpegImage_t *dst)
{
  const int w = hd.width, h = hd.height;
  if (hd.colorspace == TJCS_YCbCr && hd.subsamp == TJSAMP_420) {
    /* Even sides: TurboJPEG's planes are exactly the caller's, so a clean
     * image decodes in place. Anything short of a clean decode goes again
     * through cleared scratch, which also overwrites what the first attempt
     * left (TurboJPEG may report a fatal error as a warning). */
    if (w % 16 == 0 && h % 2 == 0) {
      if (!st->raw)
        st->raw = raw420_new();
      if (st->raw && raw420_decode(st->raw, data, length, w, h, dst->channel, dst->pitch))
        return NVJPEG_STATUS_SUCCESS;
    }
    if (w % 2 == 0 && h % 2 == 0 && dst->pitch[0] <= INT_MAX && dst->pitch[1] <= INT_MAX &&
        dst->pitch[2] <= INT_MAX) {
      int strides[3];
      for (int c = 0; c < 3; ++c)
        strides[c] = static_cast<int>(dst->pitch[c]);
      if (tjDecompressToYUVPlanes(st->decompressor, data, static_cast<unsigned long>(length), dst->channel, w,
                                  strides, h, 0) == 0)
        return NVJPEG_STATUS_SUCCESS;
      if (tjGetErrorCode(st->decompressor) != TJERR_WARNING)
        renew(&st->decompressor);
    }
    st->scratch.resize(yuv420_size(w, h));
    Yuv420Planes p = yuv420_layout(st->scratch.data(), w, h);
    clear_yuv420(p, h);
    const int ret = tjDecompressToYUVPlanes(st->decompressor, data, static_cast<unsigned long>(length), p.plane, w,
                                            p.stride, h, 0);
    if (!tj_ok(&st->decompressor, ret))
      return NVJPEG_STATUS_BAD_JPEG;
    copy_yuv420_out(p, w, h, dst);
    return NVJPEG_STATUS_SUCCESS;
  }
  if (hd.colorspace == TJCS_GRAY) {
    unsigned char *luma = nullptr;
    const nvjpegStatus_t s = decode_packed(st, data, length, hd, TJPF_GRAY, &luma);
    if (s != NVJPEG_STATUS_SUCCESS)
      return s;
    copy_plane(dst->channel[0], dst->pitch[0], luma, w, w, h);
    fill_plane(dst->channel[1], dst->pitch[1], w / 2, h / 2, kNeutralChroma);
    fill_plane(dst->channel[2], dst->pitch[2], w / 2, h / 2, kNeutralChroma);
    return NVJPEG_STATUS_SUCCESS;
  }
  /* Any other subsampling or colour space: through RGB to 4:2:0. */
  unsigned char *rgb = nullptr;
  const nvjpegStatus_t s = decode_packed(st, data, length, hd, TJPF_RGB, &rgb);
  if (s != NVJPEG_STATUS_SUCCESS)
    return s;
  if (!st->compressor && !(st->compressor = tjInitCompress()))
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  st->planes.resize(yuv420_size(w, h));
  Yuv420Planes p = yuv420_layout(st->planes.data(), w, h);
  if (tjEncodeYUVPlanes(st->compressor, rgb, w, w * 3, h, TJPF_RGB, p.plane, p.stride, TJSAMP_420, 0) != 0)
    return NVJPEG_STATUS_EXECUTION_FAILED;
  copy_yuv420_out(p, w, h, dst);
  return NVJPEG_STATUS_SUCCESS;
}

/* Interleaved RGB to planes in the order first, G, last. */
void deinterleave(const unsigned char *rgb, size_t w, size_t h, nvjpegImage_t *dst, bool bgr)
{
  unsigned char *r = dst->channel[bgr ? 2 : 0], *g = dst->channel[1], *b = dst->channel[bgr ? 0 : 2];
  const size_t rp = dst->pitch[bgr ? 2 : 0], gp = dst->pitch[1], bp = dst->pitch[bgr ? 0 : 2];
  for (size_t y = 0; y < h; ++y) {
    const unsigned char *s = rgb + y * w * 3;
    unsigned char *rr = r + y * rp, *gg = g + y * gp, *bb = b + y * bp;
    for (size_t x = 0; x < w; ++x) {
      rr[x] = s[3 * x];
      gg[x] = s[3 * x + 1];
      bb[x] = s[3 * x + 2];
    }
  }
}

} // namespace

nvjpegStatus_t nvjpegCreate(nvjpegBackend_t backend, nvjpegDevAllocator_t *, nvjpegHandle_t *handle)
{
  if (!handle || (backend != NVJPEG_BACKEND_DEFAULT && backend != NVJPEG_BACKEND_HYBRID))
    return NVJPEG_STATUS_INVALID_PARAMETER;
  auto *h = new (std::nothrow) nvjpegHandle;
  if (!h)
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  h->header = tjInitDecompress();
  if (!h->header) {
    delete h;
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  }
  *handle = h;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegDestroy(nvjpegHandle_t handle)
{
  if (!handle)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  if (handle->header)
    tjDestroy(handle->header);
  delete handle;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegJpegStateCreate(nvjpegHandle_t handle, nvjpegJpegState_t *jpeg_handle)
{
  if (!handle || !jpeg_handle)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  auto *st = new (std::nothrow) nvjpegJpegState;
  if (!st)
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  st->decompressor = tjInitDecompress();
  if (!st->decompressor) {
    delete st;
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  }
  *jpeg_handle = st;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegJpegStateDestroy(nvjpegJpegState_t jpeg_handle)
{
  if (!jpeg_handle)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  if (jpeg_handle->decompressor)
    tjDestroy(jpeg_handle->decompressor);
  if (jpeg_handle->compressor)
    tjDestroy(jpeg_handle->compressor);
  raw420_free(jpeg_handle->raw);
  delete jpeg_handle;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegDecodeBatchedInitialize(nvjpegHandle_t handle, nvjpegJpegState_t jpeg_handle, int batch_size,
                                             int max_cpu_threads, nvjpegOutputFormat_t output_format)
{
  if (!handle || !jpeg_handle || batch_size < 1 || max_cpu_threads < 1 || output_format < NVJPEG_OUTPUT_YUV ||
      output_format > NVJPEG_OUTPUT_BGRI)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegGetImageInfo(nvjpegHandle_t handle, const unsigned char *data, size_t length,
                                  int *nComponents, nvjpegChromaSubsampling_t *subsampling, int *widths,
                                  int *heights)
{
  if (!handle || !data || length == 0 || !nComponents || !subsampling || !widths || !heights)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  Header hd;
  {
    std::lock_guard<std::mutex> guard(handle->lock);
    if (!read_header(&handle->header, data, length, &hd))
      return NVJPEG_STATUS_BAD_JPEG;
  }
  int components = 3;
  nvjpegChromaSubsampling_t css = NVJPEG_CSS_UNKNOWN;
  switch (hd.subsamp) {
  case TJSAMP_444: css = NVJPEG_CSS_444; break;
  case TJSAMP_422: css = NVJPEG_CSS_422; break;
  case TJSAMP_420: css = NVJPEG_CSS_420; break;
  case TJSAMP_440: css = NVJPEG_CSS_440; break;
  case TJSAMP_411: css = NVJPEG_CSS_411; break;
  case TJSAMP_GRAY: css = NVJPEG_CSS_GRAY; break;
  default: break;
  }
  if (hd.colorspace == TJCS_GRAY)
    components = 1;
  else if (hd.colorspace == TJCS_CMYK || hd.colorspace == TJCS_YCCK)
    components = 4;
  for (int c = 0; c < NVJPEG_MAX_COMPONENT; ++c) {
    widths[c] = heights[c] = 0;
    if (c >= components)
      continue;
    /* Chroma components are subsampled in YCbCr images only, rounding up. */
    const bool chroma = (c == 1 || c == 2) && hd.colorspace != TJCS_RGB;
    const int sx = chroma && css != NVJPEG_CSS_444 && css != NVJPEG_CSS_440 ? (css == NVJPEG_CSS_411 ? 4 : 2) : 1;
    const int sy = chroma && (css == NVJPEG_CSS_420 || css == NVJPEG_CSS_440) ? 2 : 1;
    widths[c] = (hd.width + sx - 1) / sx;
    heights[c] = (hd.height + sy - 1) / sy;
  }
  *nComponents = components;
  *subsampling = css;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegDecode(nvjpegHandle_t handle, nvjpegJpegState_t jpeg_handle, const unsigned char *data,
                            size_t length, nvjpegOutputFormat_t output_format, nvjpegImage_t *destination,
                            cudaStream_t)
{
  if (!handle || !jpeg_handle || !data || length == 0 || !destination || output_format < NVJPEG_OUTPUT_YUV ||
      output_format > NVJPEG_OUTPUT_BGRI)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  if (output_format == NVJPEG_OUTPUT_RGBI || output_format == NVJPEG_OUTPUT_BGRI)
    return NVJPEG_STATUS_NOT_SUPPORTED;

  nvjpegJpegState *st = jpeg_handle;
  Header hd;
  if (!read_header(&st->decompressor, data, length, &hd))
    return NVJPEG_STATUS_BAD_JPEG;
  if (hd.colorspace == TJCS_CMYK || hd.colorspace == TJCS_YCCK)
    return NVJPEG_STATUS_NOT_SUPPORTED;

  const size_t w = static_cast<size_t>(hd.width), h = static_cast<size_t>(hd.height);
  const size_t yuv_pitch[3] = {w, w / 2, w / 2};
  const size_t plane_pitch[3] = {w, w, w};
  const bool planes_ok = output_format == NVJPEG_OUTPUT_YUV ? channels_ok(destination, 3, yuv_pitch)
                         : output_format == NVJPEG_OUTPUT_Y ? channels_ok(destination, 1, plane_pitch)
                                                            : channels_ok(destination, 3, plane_pitch);
  if (!planes_ok)
    return NVJPEG_STATUS_INVALID_PARAMETER;

  try {
    if (output_format == NVJPEG_OUTPUT_YUV)
      return decode_yuv(st, data, length, hd, destination);
    unsigned char *packed = nullptr;
    const int pixel_format = output_format == NVJPEG_OUTPUT_Y ? TJPF_GRAY : TJPF_RGB;
    const nvjpegStatus_t s = decode_packed(st, data, length, hd, pixel_format, &packed);
    if (s != NVJPEG_STATUS_SUCCESS)
      return s;
    if (output_format == NVJPEG_OUTPUT_Y)
      copy_plane(destination->channel[0], destination->pitch[0], packed, w, w, h);
    else
      deinterleave(packed, w, h, destination, output_format == NVJPEG_OUTPUT_BGR);
    return NVJPEG_STATUS_SUCCESS;
  } catch (const std::bad_alloc &) {
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  }
}
