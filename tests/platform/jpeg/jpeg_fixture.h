/* JPEG fixtures for the stand-in and element tests: pictures of four flat
 * colour quadrants, compressed with TurboJPEG, and the values a decoder
 * should give back for them. */
#ifndef VOREL_TEST_JPEG_FIXTURE_H
#define VOREL_TEST_JPEG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

struct Rgb {
  int r, g, b;
};

/* Top-left, top-right, bottom-left, bottom-right. */
extern const Rgb kQuadrantColours[4];

/* The quadrants split at the even column and row nearest below the middle,
 * so no 4:2:0 chroma sample straddles a boundary. */
int quadrant_split(int size);
int quadrant_of(int x, int y, int w, int h);
/* Pixels from the nearest boundary in one direction (0: next to it). Away
 * from boundaries (2 or more) a decode reproduces the flat colour. */
int boundary_distance(int pos, int size);
bool interior(int x, int y, int w, int h);

/* Interleaved RGB of the quadrant picture. */
std::vector<unsigned char> quadrant_rgb(int w, int h);

/* A JPEG file of the quadrant picture: subsamp is a TJSAMP_* value
 * (TJSAMP_GRAY for greyscale); pixel_format TJPF_CMYK makes a YCCK file. */
std::vector<unsigned char> make_jpeg(int w, int h, int subsamp, int quality = 100, int pixel_format = -1);

/* Full-range YCbCr of a colour (rounded). */
void rgb_to_ycc(const Rgb &c, int *y, int *cb, int *cr);

/* Size and subsampling of a JPEG file, from its header. */
bool jpeg_header(const std::vector<unsigned char> &jpeg, int *w, int *h, int *subsamp);

/* Decodes a 4:2:0 JPEG to its three TurboJPEG planes (chroma of
 * ceil(w/2) x ceil(h/2)); empty on failure. */
bool decode_yuv420(const unsigned char *jpeg, size_t size, int *w, int *h, std::vector<unsigned char> planes[3]);

/* Success when jpeg is a 4:2:0 JPEG of w x h whose planes are all within 3
 * of y, u and v (chroma neutral for a picture with a side of 1, which has
 * no chroma sample of its own). */
::testing::AssertionResult flat_jpeg(const unsigned char *jpeg, size_t size, int w, int h, int y, int u, int v);

} // namespace qvtest

#endif
