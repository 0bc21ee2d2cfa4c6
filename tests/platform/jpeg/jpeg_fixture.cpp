/*
 * Builds and checks JPEG test pictures with TurboJPEG. quadrant_split fixes where the four colour
 * quadrants meet, and quadrant_of and boundary_distance build on it. quadrant_rgb paints
 * kQuadrantColours by quadrant_of, and make_jpeg compresses that picture. On the decode side,
 * flat_jpeg takes a 4:2:0 JPEG through decode_yuv420 and compares every sample with one expected
 * Y, U and V. Each function opens and destroys its own TurboJPEG handle, so the colour table is
 * the only thing shared.
 */
#include "jpeg_fixture.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>

namespace qvtest {

const Rgb kQuadrantColours[4] = {{200, 40, 60}, {30, 180, 90}, {50, 70, 220}, {240, 230, 20}};

int quadrant_split(int size)
{
  // Halves and clears the low bit: 33 gives 16, 14 gives 6, and 1 gives 0, so a one-pixel side
  // lies wholly in the right or bottom quadrants.
  return (size / 2) & ~1;
}

int quadrant_of(int x, int y, int w, int h)
{
  // Adding 1 selects the right half and adding 2 the bottom half; with w = 14 the split is 6, so x
  // = 6 is already on the right.
  return (x < quadrant_split(w) ? 0 : 1) + (y < quadrant_split(h) ? 0 : 2);
}

int boundary_distance(int pos, int size)
{
  const int split = quadrant_split(size);
  // Both pixels touching the split score 0: with split 6, pos 5 and pos 6 give 0, while pos 3
  // gives 2.
  return pos < split ? split - 1 - pos : pos - split;
}

bool interior(int x, int y, int w, int h)
{
  return boundary_distance(x, w) >= 2 && boundary_distance(y, h) >= 2;
}

std::vector<unsigned char> quadrant_rgb(int w, int h)
{
  // Widened to size_t before multiplying so large pictures do not overflow int.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb &c = kQuadrantColours[quadrant_of(x, y, w, h)];
      unsigned char *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  return rgb;
}

std::vector<unsigned char> make_jpeg(int w, int h, int subsamp, int quality, int pixel_format)
{
  std::vector<unsigned char> src = quadrant_rgb(w, h);
  if (pixel_format == TJPF_CMYK) {
    std::vector<unsigned char> cmyk(static_cast<size_t>(w) * h * 4);
    // Stores the inverted RGB as C, M and Y, with K always zero.
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      cmyk[i * 4 + 0] = static_cast<unsigned char>(255 - src[i * 3 + 0]);
      cmyk[i * 4 + 1] = static_cast<unsigned char>(255 - src[i * 3 + 1]);
      cmyk[i * 4 + 2] = static_cast<unsigned char>(255 - src[i * 3 + 2]);
      cmyk[i * 4 + 3] = 0;
    }
    src.swap(cmyk);
  } else {
    // Any value but TJPF_CMYK, including the default -1, compresses the RGB picture.
    pixel_format = TJPF_RGB;
  }
  tjhandle tj = tjInitCompress();
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  // Pitch 0 tells TurboJPEG the rows are packed with no padding; flags are 0.
  const int ret = tjCompress2(tj, src.data(), w, 0, h, pixel_format, &buf, &size, subsamp, quality, 0);
  std::vector<unsigned char> out;
  // On failure the result stays empty; buf is passed to tjFree either way.
  if (ret == 0)
    out.assign(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Full-range JFIF coefficients with 128 added to chroma: white (255, 255, 255) gives 255, 128,
// 128.
void rgb_to_ycc(const Rgb &c, int *y, int *cb, int *cr)
{
  *y = static_cast<int>(std::lround(0.299 * c.r + 0.587 * c.g + 0.114 * c.b));
  *cb = static_cast<int>(std::lround(-0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b + 128));
  *cr = static_cast<int>(std::lround(0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b + 128));
}

bool jpeg_header(const std::vector<unsigned char> &jpeg, int *w, int *h, int *subsamp)
{
  tjhandle tj = tjInitDecompress();
  int cs = 0;
  // The colourspace is read into cs but not returned.
  const bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, subsamp, &cs) == 0;
  tjDestroy(tj);
  return ok;
}

bool decode_yuv420(const unsigned char *jpeg, size_t size, int *w, int *h, std::vector<unsigned char> planes[3])
{
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, cs = 0;
  // Anything but 4:2:0 subsampling is refused before decoding.
  bool ok = tjDecompressHeader3(tj, jpeg, size, w, h, &subsamp, &cs) == 0 && subsamp == TJSAMP_420;
  if (ok) {
    unsigned char *dst[3];
    int strides[3];
    for (int c = 0; c < 3; ++c) {
      // TurboJPEG sizes each plane for 4:2:0 itself, so later reads of a plane must use the stride
      // from tjPlaneWidth as well.
      planes[c].assign(tjPlaneSizeYUV(c, *w, 0, *h, TJSAMP_420), 0);
      dst[c] = planes[c].data();
      strides[c] = tjPlaneWidth(c, *w, TJSAMP_420);
    }
    ok = tjDecompressToYUVPlanes(tj, jpeg, size, dst, *w, strides, *h, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

::testing::AssertionResult flat_jpeg(const unsigned char *jpeg, size_t size, int w, int h, int y, int u, int v)
{
  if (!jpeg || size == 0)
    return ::testing::AssertionFailure() << "no JPEG data";
  int dw = 0, dh = 0;
  std::vector<unsigned char> planes[3];
  if (!decode_yuv420(jpeg, size, &dw, &dh, planes))
    return ::testing::AssertionFailure() << "not a decodable 4:2:0 JPEG";
  if (dw != w || dh != h)
    return ::testing::AssertionFailure() << "size " << dw << "x" << dh << ", not " << w << "x" << h;
  const bool chroma = w >= 2 && h >= 2;
  const int expect[3] = {y, chroma ? u : 128, chroma ? v : 128};
  for (int p = 0; p < 3; ++p) {
    // pw is the row stride the planes were allocated with, while cols and ph limit the check to
    // the picture's samples: for 33 x 17 the chroma check covers 17 by 9.
    const int pw = tjPlaneWidth(p, w, TJSAMP_420), ph = p == 0 ? h : (h + 1) / 2;
    const int cols = p == 0 ? w : (w + 1) / 2;
    for (int yy = 0; yy < ph; ++yy)
      for (int x = 0; x < cols; ++x) {
        const int got = planes[p][static_cast<size_t>(yy) * pw + x];
        // Allows up to 3 either way for lossy coding: expecting 200, a sample of 197 passes and
        // 196 fails.
        if (std::abs(got - expect[p]) > 3)
          return ::testing::AssertionFailure()
                 << "plane " << p << " at " << x << "," << yy << " is " << got << ", not " << expect[p];
      }
  }
  return ::testing::AssertionSuccess();
}

} // namespace qvtest
