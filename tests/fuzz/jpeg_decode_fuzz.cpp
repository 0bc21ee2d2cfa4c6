/* Fuzz target: the JPEG decoder stand-in. The header is read, then the
 * image is decoded into every output format on one decode state. Each
 * plane is its own allocation with rows of width + kGap bytes and no gap
 * after the last row, so a write past the image's rows and columns is
 * caught: by AddressSanitizer at the end, by the guard bytes in between. */
#include <nvjpeg.h>

#include <vector>

#include "fuzz_support.h"

namespace {

/* Larger images are refused by the element unless it is set to their
 * size; decoding them would only slow the search. */
constexpr size_t kMaxPixels = 1u << 20;
constexpr size_t kGap = 3;
constexpr unsigned char kGuard = 0xA5;

struct Plane {
  std::vector<unsigned char> bytes;
  size_t width = 0, rows = 0, pitch = 0;

  Plane(size_t w, size_t h) : width(w), rows(h), pitch(w + kGap)
  {
    bytes.assign(rows ? pitch * rows - kGap : 1, kGuard);
  }

  void check_guards() const
  {
    for (size_t r = 0; r + 1 < rows; ++r)
      for (size_t i = 0; i < kGap; ++i)
        if (bytes[r * pitch + width + i] != kGuard)
          __builtin_trap();
  }
};

void decode(nvjpegHandle_t handle, nvjpegJpegState_t state, const uint8_t *data, size_t size,
            nvjpegOutputFormat_t format, size_t w, size_t h)
{
  std::vector<Plane> planes;
  if (format == NVJPEG_OUTPUT_YUV) {
    planes.emplace_back(w, h);
    planes.emplace_back(w / 2, h / 2);
    planes.emplace_back(w / 2, h / 2);
  } else {
    for (int c = 0; c < (format == NVJPEG_OUTPUT_Y ? 1 : 3); ++c)
      planes.emplace_back(w, h);
  }
  nvjpegImage_t image = {};
  for (size_t c = 0; c < planes.size(); ++c) {
    image.channel[c] = planes[c].bytes.data();
    image.pitch[c] = planes[c].pitch;
  }
  nvjpegDecode(handle, state, data, size, format, &image, nullptr);
  for (const Plane &p : planes)
    p.check_guards();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  nvjpegHandle_t handle = nullptr;
  nvjpegJpegState_t state = nullptr;
  if (nvjpegCreate(NVJPEG_BACKEND_DEFAULT, nullptr, &handle) != NVJPEG_STATUS_SUCCESS ||
      nvjpegJpegStateCreate(handle, &state) != NVJPEG_STATUS_SUCCESS)
    __builtin_trap();
  int components = 0;
  nvjpegChromaSubsampling_t subsampling;
  int widths[NVJPEG_MAX_COMPONENT], heights[NVJPEG_MAX_COMPONENT];
  if (nvjpegGetImageInfo(handle, data, size, &components, &subsampling, widths, heights) == NVJPEG_STATUS_SUCCESS) {
    const size_t w = static_cast<size_t>(widths[0]), h = static_cast<size_t>(heights[0]);
    if (w == 0 || h == 0)
      __builtin_trap(); /* a readable header has a picture */
    if (w * h <= kMaxPixels)
      for (nvjpegOutputFormat_t f : {NVJPEG_OUTPUT_YUV, NVJPEG_OUTPUT_Y, NVJPEG_OUTPUT_RGB, NVJPEG_OUTPUT_BGR,
                                     NVJPEG_OUTPUT_RGBI})
        decode(handle, state, data, size, f, w, h);
  }
  nvjpegJpegStateDestroy(state);
  nvjpegDestroy(handle);
  return 0;
}
