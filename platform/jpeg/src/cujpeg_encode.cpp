/* The encoder half of the JPEG stand-in: raw 4:2:0 frames through
 * TurboJPEG's planar entry into baseline 4:2:0 JPEG files.
 *
 * TurboJPEG reads its planes at their padded sizes (even luma, chroma of
 * ceil(w/2) x ceil(h/2)); a frame of odd size therefore goes through
 * scratch planes with the last column and row repeated, so nothing beyond
 * the frame's own samples is ever read. */
#include "cujpeg.h"

#include <turbojpeg.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct CUJpegEncoder {
  std::mutex lock;
  tjhandle compressor = nullptr;
  std::vector<unsigned char> planes;
  unsigned char *jpeg = nullptr; /* tjAlloc'd, jpeg_capacity bytes */
  unsigned long jpeg_capacity = 0;
};

namespace {

/* Largest side a JPEG header can describe in libjpeg. */
constexpr uint32_t kMaxSide = 65500;
constexpr unsigned char kNeutralChroma = 128;

uint64_t frame_bytes_needed(const jpegEncParam_t &p)
{
  return static_cast<uint64_t>(p.width) * p.height * 3 / 2;
}

bool param_ok(const jpegEncParam_t &p)
{
  return p.width >= 1 && p.height >= 1 && p.buffer_size >= frame_bytes_needed(p) && p.frame_format <= 1 &&
         p.image_format == 0 && p.quality >= 1 && p.quality <= 100;
}

/* Copies a w x h plane into a pw x ph one (pw >= w, ph >= h), repeating the
 * last column and row. */
void pad_plane(unsigned char *dst, size_t pw, size_t ph, const unsigned char *src, size_t w, size_t h)
{
  for (size_t y = 0; y < ph; ++y) {
    unsigned char *row = dst + y * pw;
    if (y < h) {
      std::memcpy(row, src + y * w, w);
      std::memset(row + w, row[w - 1], pw - w);
    } else {
      std::memcpy(row, dst + (h - 1) * pw, pw);
    }
  }
}

/* The two chroma planes of a frame into padded planes of pw x ph: from the
 * I420 planes or NV12's interleaved rows, the last column and row repeated;
 * neutral when the frame has no chroma sample at all (a side of 1). */
void pad_chroma(unsigned char *u, unsigned char *v, size_t pw, size_t ph, const unsigned char *chroma, size_t w,
                size_t h, bool nv12)
{
  const size_t cw = w / 2, ch = h / 2;
  if (cw == 0 || ch == 0) {
    std::memset(u, kNeutralChroma, pw * ph);
    std::memset(v, kNeutralChroma, pw * ph);
    return;
  }
  for (size_t y = 0; y < ph; ++y) {
    unsigned char *ur = u + y * pw, *vr = v + y * pw;
    if (y >= ch) {
      std::memcpy(ur, u + (ch - 1) * pw, pw);
      std::memcpy(vr, v + (ch - 1) * pw, pw);
      continue;
    }
    if (nv12) {
      const unsigned char *s = chroma + y * w;
      for (size_t x = 0; x < cw; ++x) {
        ur[x] = s[2 * x];
        vr[x] = s[2 * x + 1];
      }
    } else {
      std::memcpy(ur, chroma + y * cw, cw);
      std::memcpy(vr, chroma + cw * ch + y * cw, cw);
    }
    std::memset(ur + cw, ur[cw - 1], pw - cw);
    std::memset(vr + cw, vr[cw - 1], pw - cw);
  }
}

/* One frame into a malloc'd JPEG file. */
nvjpegStatus_t encode_frame(CUJpegEncoder *enc, const unsigned char *frame, const jpegEncParam_t &p,
                            jpegEncOutPut_t *out)
{
  if (p.width > kMaxSide || p.height > kMaxSide)
    return NVJPEG_STATUS_NOT_SUPPORTED;
  const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
  const size_t luma = static_cast<size_t>(w) * h;
  const bool nv12 = p.frame_format == 1;

  int pw[3], ph[3];
  for (int c = 0; c < 3; ++c) {
    pw[c] = tjPlaneWidth(c, w, TJSAMP_420);
    ph[c] = tjPlaneHeight(c, h, TJSAMP_420);
  }
  const bool even = pw[0] == w && ph[0] == h;
  const unsigned char *planes[3];
  int strides[3];
  if (even && !nv12) {
    planes[0] = frame;
    planes[1] = frame + luma;
    planes[2] = frame + luma + luma / 4;
    strides[0] = w;
    strides[1] = strides[2] = w / 2;
  } else {
    const size_t luma_pad = even ? 0 : static_cast<size_t>(pw[0]) * ph[0];
    const size_t chroma_pad = static_cast<size_t>(pw[1]) * ph[1];
    enc->planes.resize(luma_pad + 2 * chroma_pad);
    unsigned char *y = enc->planes.data(), *u = y + luma_pad, *v = u + chroma_pad;
    if (even) {
      planes[0] = frame;
    } else {
      pad_plane(y, pw[0], ph[0], frame, w, h);
      planes[0] = y;
    }
    pad_chroma(u, v, pw[1], ph[1], frame + luma, w, h, nv12);
    planes[1] = u;
    planes[2] = v;
    strides[0] = pw[0];
    strides[1] = strides[2] = pw[1];
  }

  /* A buffer of the worst-case size, so TurboJPEG never reallocates it. */
  const unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1) || need > static_cast<unsigned long>(INT_MAX))
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  if (enc->jpeg_capacity < need) {
    tjFree(enc->jpeg);
    enc->jpeg_capacity = 0;
    enc->jpeg = tjAlloc(static_cast<int>(need));
    if (!enc->jpeg)
      return NVJPEG_STATUS_ALLOCATOR_FAILURE;
    enc->jpeg_capacity = need;
  }
  unsigned long size = enc->jpeg_capacity;
  if (tjCompressFromYUVPlanes(enc->compressor, planes, w, strides, h, TJSAMP_420, &enc->jpeg, &size,
                              static_cast<int>(p.quality), TJFLAG_NOREALLOC) != 0)
    return NVJPEG_STATUS_EXECUTION_FAILED;

  auto *file = static_cast<unsigned char *>(std::malloc(size));
  if (!file)
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  std::memcpy(file, enc->jpeg, size);
  out->jpegBuff = file;
  out->buffer_size = static_cast<uint32_t>(size);
  return NVJPEG_STATUS_SUCCESS;
}

void clear_outputs(jpegEncOutPut_t *output, uint32_t count)
{
  for (uint32_t i = 0; i < count; ++i) {
    std::free(output[i].jpegBuff);
    output[i].jpegBuff = nullptr;
    output[i].buffer_size = 0;
  }
}

} // namespace

nvjpegStatus_t cujpegCreateEncoderHandle(CUJpegEnc *handle)
{
  if (!handle)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  auto *enc = new (std::nothrow) CUJpegEncoder;
  if (!enc)
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  enc->compressor = tjInitCompress();
  if (!enc->compressor) {
    delete enc;
    return NVJPEG_STATUS_ALLOCATOR_FAILURE;
  }
  *handle = enc;
  return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t cujpegDoEncoderPipeline(CUJpegEnc handle, const void *src, const jpegEncParam_t *param,
                                       jpegEncOutPut_t *output, uint32_t count, bool write_file)
{
  if (!handle)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  if (count == 0)
    return NVJPEG_STATUS_SUCCESS;
  if (!src || !param || !output)
    return NVJPEG_STATUS_INVALID_PARAMETER;

  /* The caller's records may hold anything: they are not ours to free. */
  for (uint32_t i = 0; i < count; ++i) {
    output[i].jpegBuff = nullptr;
    output[i].buffer_size = 0;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (!param_ok(param[i]))
      return NVJPEG_STATUS_INVALID_PARAMETER;
  if (write_file)
    return NVJPEG_STATUS_NOT_SUPPORTED;

  std::lock_guard<std::mutex> guard(handle->lock);
  const auto *frame = static_cast<const unsigned char *>(src);
  nvjpegStatus_t status = NVJPEG_STATUS_SUCCESS;
  try {
    for (uint32_t i = 0; i < count && status == NVJPEG_STATUS_SUCCESS; ++i) {
      status = encode_frame(handle, frame, param[i], &output[i]);
      frame += param[i].buffer_size;
    }
  } catch (const std::bad_alloc &) {
    status = NVJPEG_STATUS_ALLOCATOR_FAILURE;
  }
  if (status != NVJPEG_STATUS_SUCCESS)
    clear_outputs(output, count);
  return status;
}

nvjpegStatus_t cujpegDestroyEncoderHandle(CUJpegEnc handle)
{
  if (!handle)
    return NVJPEG_STATUS_INVALID_PARAMETER;
  tjDestroy(handle->compressor);
  tjFree(handle->jpeg);
  delete handle;
  return NVJPEG_STATUS_SUCCESS;
}
