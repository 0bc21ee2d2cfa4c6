/*
 * Tests a JPEG decoder behind the nvjpeg C interface, using test JPEGs compressed with TurboJPEG.
 * A fixture creates a handle and a decode state before each test and destroys them afterwards.
 * Planes builds host destination buffers: rows have gaps between them, a tail follows the last
 * row, and every byte starts as a guard value. decode wraps those buffers in an nvjpegImage_t on
 * each call. The tests check pixels against the quadrant colours or TurboJPEG's own planar output,
 * and check that no byte outside the image rows changes. They also cover status codes for broken
 * or unsupported input and bad arguments, header info, reuse of one state across sizes, and setup
 * argument checks.
 */
#include <gtest/gtest.h>
#include <nvjpeg.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg_fixture.h"

namespace {

using qvtest::interior;
using qvtest::kQuadrantColours;
using qvtest::make_jpeg;
using qvtest::quadrant_of;

constexpr unsigned char kGuard = 0xA5;
// Extra guard bytes after the last row catch writes that run past the final row.
constexpr size_t kTail = 64;

/* Destination planes with bytes between rows (pitch > width) and after the
 * last row, all preset to a guard value a decoder must not touch. */
struct Planes {
  // At most three planes; each array is indexed by plane number and count says how many are in
  // use.
  int count = 0;
  size_t width[3] = {}, rows[3] = {}, pitch[3] = {};
  std::vector<unsigned char> mem[3];

  // Rows are padded by row_gap to make the pitch. For example, w 32, h 16 and row_gap 2 give a
  // pitch of 34 and a buffer of 34 * 16 + 64 = 608 bytes.
  void add(size_t w, size_t h, size_t row_gap)
  {
    width[count] = w;
    rows[count] = h;
    pitch[count] = w + row_gap;
    mem[count].assign(pitch[count] * h + kTail, kGuard);
    ++count;
  }
  // Channels beyond count keep a null pointer and pitch 0.
  nvjpegImage_t image()
  {
    nvjpegImage_t img = {};
    for (int c = 0; c < count; ++c) {
      img.channel[c] = mem[c].data();
      img.pitch[c] = pitch[c];
    }
    return img;
  }
  int at(int c, size_t x, size_t y) const { return mem[c][y * pitch[c] + x]; }
  // Every byte is sorted by its row and column within the pitch. A byte whose row is past rows[c]
  // (the tail) or whose column is past width[c] (the row gap) must still hold kGuard. For example,
  // with pitch 34 and width 32, byte 33 is row 0, column 33, a gap byte.
  bool guards_intact() const
  {
    for (int c = 0; c < count; ++c)
      for (size_t i = 0; i < mem[c].size(); ++i) {
        const size_t row = i / pitch[c], col = i % pitch[c];
        if ((row >= rows[c] || col >= width[c]) && mem[c][i] != kGuard)
          return false;
      }
    return true;
  }
};

// YUV planes are always sized as 4:2:0, with chroma at half width and half height rounded down,
// whatever the JPEG's subsampling. For 33x17 the chroma planes are 16x8, and the 4:4:4 and 4:2:2
// cases must still write only that much. Y gives one full-size plane. Every other format gives
// three full-size planes.
Planes planes_for(nvjpegOutputFormat_t fmt, size_t w, size_t h, size_t row_gap)
{
  Planes p;
  if (fmt == NVJPEG_OUTPUT_YUV) {
    p.add(w, h, row_gap);
    p.add(w / 2, h / 2, row_gap);
    p.add(w / 2, h / 2, row_gap);
  } else if (fmt == NVJPEG_OUTPUT_Y) {
    p.add(w, h, row_gap);
  } else {
    for (int c = 0; c < 3; ++c)
      p.add(w, h, row_gap);
  }
  return p;
}

class Decoder : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The hybrid backend with no device allocator. Each test gets a fresh handle and state.
    ASSERT_EQ(nvjpegCreate(NVJPEG_BACKEND_HYBRID, nullptr, &handle), NVJPEG_STATUS_SUCCESS);
    ASSERT_EQ(nvjpegJpegStateCreate(handle, &state), NVJPEG_STATUS_SUCCESS);
  }
  void TearDown() override
  {
    EXPECT_EQ(nvjpegJpegStateDestroy(state), NVJPEG_STATUS_SUCCESS);
    EXPECT_EQ(nvjpegDestroy(handle), NVJPEG_STATUS_SUCCESS);
  }
  // The last argument, the stream, is left null.
  nvjpegStatus_t decode(const std::vector<unsigned char> &jpeg, nvjpegOutputFormat_t fmt, Planes &p)
  {
    nvjpegImage_t img = p.image();
    return nvjpegDecode(handle, state, jpeg.data(), jpeg.size(), fmt, &img, nullptr);
  }

  nvjpegHandle_t handle = nullptr;
  nvjpegJpegState_t state = nullptr;
};

// subsamp holds a TJSAMP value and fmt an nvjpeg output format. row_gap adds that many bytes to
// each destination row.
struct DecodeCase {
  int w, h, subsamp;
  nvjpegOutputFormat_t fmt;
  size_t row_gap;
};

std::string case_name(const DecodeCase &c)
{
  // Both name tables are indexed by the enum values, TJSAMP order and nvjpeg output order. Index 0
  // of the format table is empty because format 0 is never decoded here. For example, {33, 17,
  // TJSAMP_420, YUV, 3} is named 33x17_420_yuv_pitched.
  static const char *samp[] = {"444", "422", "420", "gray", "440", "411"};
  static const char *fmt[] = {"", "yuv", "y", "rgb", "bgr"};
  return std::to_string(c.w) + "x" + std::to_string(c.h) + "_" + samp[c.subsamp] + "_" + fmt[c.fmt] +
         (c.row_gap ? "_pitched" : "");
}

class DecodeTable : public Decoder, public ::testing::WithParamInterface<DecodeCase> {};

/* Every image decodes at its own size into exactly its planes, with the
 * quadrant colours away from the quadrant boundaries. */
TEST_P(DecodeTable, WritesExactlyThePlanesWithTheQuadrantColours)
{
  const DecodeCase &c = GetParam();
  const std::vector<unsigned char> jpeg = make_jpeg(c.w, c.h, c.subsamp);
  ASSERT_FALSE(jpeg.empty());
  Planes p = planes_for(c.fmt, c.w, c.h, c.row_gap);
  ASSERT_EQ(decode(jpeg, c.fmt, p), NVJPEG_STATUS_SUCCESS);
  EXPECT_TRUE(p.guards_intact()) << "bytes outside the image rows were written";

  // A gray image decoded to RGB or BGR must have all three planes equal to the luma of the
  // quadrant colour.
  const bool gray = c.subsamp == TJSAMP_GRAY;
  int checked = 0;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      // Pixels near quadrant boundaries are skipped, where subsampling and DCT blur mix
      // neighbouring colours.
      if (!interior(x, y, c.w, c.h))
        continue;
      const qvtest::Rgb &colour = kQuadrantColours[quadrant_of(x, y, c.w, c.h)];
      int ey, ecb, ecr;
      qvtest::rgb_to_ycc(colour, &ey, &ecb, &ecr);
      ++checked;
      if (c.fmt == NVJPEG_OUTPUT_YUV || c.fmt == NVJPEG_OUTPUT_Y) {
        ASSERT_NEAR(p.at(0, x, y), ey, 3) << "luma at " << x << "," << y;
        continue;
      }
      const int r = gray ? ey : colour.r, g = gray ? ey : colour.g, b = gray ? ey : colour.b;
      // RGB puts red in plane 0, while BGR puts blue there; green is plane 1 either way.
      const int first = c.fmt == NVJPEG_OUTPUT_RGB ? r : b, last = c.fmt == NVJPEG_OUTPUT_RGB ? b : r;
      ASSERT_NEAR(p.at(0, x, y), first, 3) << "plane 0 at " << x << "," << y;
      ASSERT_NEAR(p.at(1, x, y), g, 3) << "plane 1 at " << x << "," << y;
      ASSERT_NEAR(p.at(2, x, y), last, 3) << "plane 2 at " << x << "," << y;
    }
  EXPECT_GT(checked, 0);

  if (c.fmt != NVJPEG_OUTPUT_YUV)
    return;
  for (int cy = 0; cy < c.h / 2; ++cy)
    for (int cx = 0; cx < c.w / 2; ++cx) {
      // A gray image has no chroma, so the chroma planes must be exactly 128.
      if (gray) {
        ASSERT_EQ(p.at(1, cx, cy), 128);
        ASSERT_EQ(p.at(2, cx, cy), 128);
        continue;
      }
      // Chroma sample (cx, cy) covers luma pixels 2cx to 2cx+1 and 2cy to 2cy+1. Both corners must
      // be interior so the expected colour is not a blend of two quadrants.
      if (!interior(2 * cx, 2 * cy, c.w, c.h) || !interior(2 * cx + 1, 2 * cy + 1, c.w, c.h))
        continue;
      int ey, ecb, ecr;
      qvtest::rgb_to_ycc(kQuadrantColours[quadrant_of(2 * cx, 2 * cy, c.w, c.h)], &ey, &ecb, &ecr);
      ASSERT_NEAR(p.at(1, cx, cy), ecb, 3) << "U at " << cx << "," << cy;
      ASSERT_NEAR(p.at(2, cx, cy), ecr, 3) << "V at " << cx << "," << cy;
    }
}

// Covers 64x32, which is whole 16-pixel MCUs, and 33x17, whose odd sides are off the MCU grid.
// Both run with and without row gaps, across the subsamplings and the YUV, Y, RGB and BGR outputs.
INSTANTIATE_TEST_SUITE_P(
    Subsamplings, DecodeTable,
    ::testing::Values(DecodeCase{64, 32, TJSAMP_420, NVJPEG_OUTPUT_YUV, 0},
                      DecodeCase{64, 32, TJSAMP_420, NVJPEG_OUTPUT_YUV, 5},
                      DecodeCase{64, 32, TJSAMP_444, NVJPEG_OUTPUT_YUV, 0},
                      DecodeCase{64, 32, TJSAMP_422, NVJPEG_OUTPUT_YUV, 3},
                      DecodeCase{64, 32, TJSAMP_GRAY, NVJPEG_OUTPUT_YUV, 0},
                      DecodeCase{33, 17, TJSAMP_420, NVJPEG_OUTPUT_YUV, 0},
                      DecodeCase{33, 17, TJSAMP_420, NVJPEG_OUTPUT_YUV, 3},
                      DecodeCase{33, 17, TJSAMP_444, NVJPEG_OUTPUT_YUV, 0},
                      DecodeCase{33, 17, TJSAMP_GRAY, NVJPEG_OUTPUT_YUV, 1},
                      DecodeCase{33, 17, TJSAMP_420, NVJPEG_OUTPUT_Y, 2},
                      DecodeCase{64, 32, TJSAMP_420, NVJPEG_OUTPUT_RGB, 0},
                      DecodeCase{64, 32, TJSAMP_444, NVJPEG_OUTPUT_BGR, 0},
                      DecodeCase{64, 32, TJSAMP_422, NVJPEG_OUTPUT_RGB, 4},
                      DecodeCase{64, 32, TJSAMP_GRAY, NVJPEG_OUTPUT_BGR, 0},
                      DecodeCase{33, 17, TJSAMP_420, NVJPEG_OUTPUT_RGB, 3},
                      DecodeCase{33, 17, TJSAMP_420, NVJPEG_OUTPUT_BGR, 0}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return case_name(info.param); });

/* A 4:2:0 JPEG of a textured picture (every sample differs from its
 * neighbours), baseline or progressive. */
std::vector<unsigned char> textured_jpeg(int w, int h, bool progressive)
{
  // Each byte is taken from a multiplicative hash of its index, so neighbouring samples differ and
  // the compressed image is full of detail.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  tjhandle tj = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  std::vector<unsigned char> jpeg;
  // On compression failure the returned vector stays empty, and callers assert that it is not.
  if (tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, flags) == 0)
    jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

/* 4:2:0 images give TurboJPEG's own planar samples, byte for byte, whichever
 * way they are decoded (straight into the planes, or through scratch for
 * widths off the 16-pixel MCU and odd sides), and nothing past the rows. */
TEST_F(Decoder, FourTwoZeroImagesGiveTurboJpegsSamples)
{
  // The sizes include a row gap of 7, a progressive image, a 16x2 strip, widths that are not
  // multiples of 16, odd sides, and a 1920x1080 frame.
  const struct {
    int w, h;
    bool progressive;
    size_t row_gap;
  } cases[] = {{64, 40, false, 0},  {64, 40, false, 7}, {48, 34, true, 0},   {16, 2, false, 1},
               {32, 64, false, 0},  {40, 24, false, 0}, {34, 18, false, 3},  {33, 17, false, 0},
               {1920, 1080, false, 0}};
  for (const auto &c : cases) {
    const std::vector<unsigned char> jpeg = textured_jpeg(c.w, c.h, c.progressive);
    ASSERT_FALSE(jpeg.empty());
    int rw = 0, rh = 0;
    std::vector<unsigned char> ref[3];
    ASSERT_TRUE(qvtest::decode_yuv420(jpeg.data(), jpeg.size(), &rw, &rh, ref));
    Planes p = planes_for(NVJPEG_OUTPUT_YUV, c.w, c.h, c.row_gap);
    ASSERT_EQ(decode(jpeg, NVJPEG_OUTPUT_YUV, p), NVJPEG_STATUS_SUCCESS) << c.w << "x" << c.h;
    EXPECT_TRUE(p.guards_intact()) << c.w << "x" << c.h;
    for (int k = 0; k < 3; ++k) {
      // TurboJPEG's planes are packed with widths rounded up. Only the decoder's plane width and
      // rows are compared. For 33x17 4:2:0 chroma, that is the first 16 bytes of each 17-byte
      // reference row, over 8 of its 9 rows.
      const size_t ref_pitch = static_cast<size_t>(tjPlaneWidth(k, c.w, TJSAMP_420));
      bool same = true;
      for (size_t y = 0; y < p.rows[k] && same; ++y)
        same = std::equal(ref[k].begin() + y * ref_pitch, ref[k].begin() + y * ref_pitch + p.width[k],
                          p.mem[k].begin() + y * p.pitch[k]);
      EXPECT_TRUE(same) << "plane " << k << " of " << c.w << "x" << c.h << (c.progressive ? " progressive" : "");
    }
  }
}

// Returns the offset of the first FF DA start-of-scan marker, or 0 if none is found. The caller
// rejects 0.
size_t scan_start(const std::vector<unsigned char> &jpeg)
{
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
      return i;
  return 0;
}

/* Broken images fail, an image cut short in its scan decodes as far as it
 * goes, and the state decodes good images again afterwards. */
TEST_F(Decoder, BrokenImagesFailAndTruncatedOnesDecode)
{
  // All broken variants are derived from one 128x64 4:2:0 image.
  const int w = 128, h = 64;
  const std::vector<unsigned char> good = make_jpeg(w, h, TJSAMP_420);
  const size_t sos = scan_start(good);
  ASSERT_GT(sos, 0u);
  std::vector<unsigned char> junk(600);
  for (size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<unsigned char>(i * 37 + 11);
  std::vector<unsigned char> bogus_tables(good);
  // Every third byte of the header's second half becomes 0xFF.
  for (size_t i = sos / 2; i < sos; i += 3)
    bogus_tables[i] = 0xFF;
  // Dropping the first two bytes removes the start-of-image marker.
  const std::vector<unsigned char> headless(good.begin() + 2, good.end());
  const std::vector<unsigned char> cut_in_tables(good.begin(), good.begin() + sos / 2);
  // Keeps the headers and half of the entropy-coded data.
  const std::vector<unsigned char> cut_in_scan(good.begin(), good.begin() + sos + (good.size() - sos) / 2);
  std::vector<unsigned char> corrupt_scan(good);
  // Flips bits in every seventh byte, starting 20 bytes into the scan. The last two bytes are left
  // alone so the end marker survives.
  for (size_t i = sos + 20; i + 2 < good.size(); i += 7)
    corrupt_scan[i] ^= 0x5A;

  struct {
    const char *what;
    const std::vector<unsigned char> &bytes;
    // With -1, either status is accepted, but the guard bytes are still checked.
    int ok; /* 1 success, 0 failure, -1 either */
  } cases[] = {{"junk", junk, 0},
               {"no SOI marker", headless, 0},
               {"cut in the tables", cut_in_tables, 0},
               {"bogus tables", bogus_tables, 0},
               {"cut in the scan", cut_in_scan, 1},
               {"corrupt scan", corrupt_scan, -1}};
  int top_right_luma, cb, cr;
  qvtest::rgb_to_ycc(kQuadrantColours[1], &top_right_luma, &cb, &cr);
  for (const nvjpegOutputFormat_t fmt : {NVJPEG_OUTPUT_YUV, NVJPEG_OUTPUT_RGB}) {
    /* Luma, or green, of the top-right corner. */
    const int plane = fmt == NVJPEG_OUTPUT_YUV ? 0 : 1;
    const int expect = fmt == NVJPEG_OUTPUT_YUV ? top_right_luma : kQuadrantColours[1].g;
    for (const auto &c : cases) {
      Planes p = planes_for(fmt, w, h, 2);
      const nvjpegStatus_t s = decode(c.bytes, fmt, p);
      if (c.ok == 1) {
        EXPECT_EQ(s, NVJPEG_STATUS_SUCCESS) << c.what;
      } else if (c.ok == 0) {
        EXPECT_NE(s, NVJPEG_STATUS_SUCCESS) << c.what;
      }
      EXPECT_TRUE(p.guards_intact()) << c.what;

      // A fresh unpadded decode of the good image after each broken one shows the state was not
      // left unusable. The check reads its top-right pixel.
      Planes again = planes_for(fmt, w, h, 0);
      ASSERT_EQ(decode(good, fmt, again), NVJPEG_STATUS_SUCCESS) << "after " << c.what;
      EXPECT_NEAR(again.at(plane, w - 1, 0), expect, 3) << "after " << c.what;
    }
  }
}

TEST_F(Decoder, UnsupportedImagesAndFormats)
{
  // A CMYK source gives a four-component JPEG, which must be refused without writing anything.
  const std::vector<unsigned char> ycck = make_jpeg(32, 16, TJSAMP_444, 90, TJPF_CMYK);
  ASSERT_FALSE(ycck.empty());
  Planes p = planes_for(NVJPEG_OUTPUT_YUV, 32, 16, 0);
  EXPECT_EQ(decode(ycck, NVJPEG_OUTPUT_YUV, p), NVJPEG_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(p.guards_intact());

  const std::vector<unsigned char> good = make_jpeg(32, 16, TJSAMP_420);
  Planes rgbi;
  // Interleaved RGBI and BGRI outputs are refused for single-image decode, even with a buffer
  // three times the width.
  rgbi.add(32 * 3, 16, 0);
  EXPECT_EQ(decode(good, NVJPEG_OUTPUT_RGBI, rgbi), NVJPEG_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(decode(good, NVJPEG_OUTPUT_BGRI, rgbi), NVJPEG_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(rgbi.guards_intact());
}

TEST_F(Decoder, InvalidArgumentsWriteNothing)
{
  const std::vector<unsigned char> jpeg = make_jpeg(32, 16, TJSAMP_420);
  Planes p = planes_for(NVJPEG_OUTPUT_YUV, 32, 16, 0);
  nvjpegImage_t img = p.image();
  const unsigned char *d = jpeg.data();
  const size_t n = jpeg.size();
  const nvjpegOutputFormat_t yuv = NVJPEG_OUTPUT_YUV;
  // Each call breaks exactly one argument. These are a null handle, null state, null data, zero
  // length, a null image, and format values 0 and 7, which are outside the range accepted.
  EXPECT_EQ(nvjpegDecode(nullptr, state, d, n, yuv, &img, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDecode(handle, nullptr, d, n, yuv, &img, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDecode(handle, state, nullptr, n, yuv, &img, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDecode(handle, state, d, 0, yuv, &img, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDecode(handle, state, d, n, yuv, nullptr, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDecode(handle, state, d, n, static_cast<nvjpegOutputFormat_t>(0), &img, nullptr),
            NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDecode(handle, state, d, n, static_cast<nvjpegOutputFormat_t>(7), &img, nullptr),
            NVJPEG_STATUS_INVALID_PARAMETER);

  struct {
    const char *what;
    int channel;
    size_t pitch;
    bool clear;
  } bad[] = {{"missing V plane", 2, 16, true},
             {"short luma pitch", 0, 31, false},
             {"short chroma pitch", 1, 15, false}};
  for (const auto &b : bad) {
    nvjpegImage_t broken = p.image();
    if (b.clear)
      broken.channel[b.channel] = nullptr;
    else
      broken.pitch[b.channel] = b.pitch;
    EXPECT_EQ(nvjpegDecode(handle, state, d, n, yuv, &broken, nullptr), NVJPEG_STATUS_INVALID_PARAMETER)
        << b.what;
  }
  Planes rgb = planes_for(NVJPEG_OUTPUT_RGB, 32, 16, 0);
  nvjpegImage_t short_blue = rgb.image();
  short_blue.pitch[2] = 31;
  EXPECT_EQ(nvjpegDecode(handle, state, d, n, NVJPEG_OUTPUT_RGB, &short_blue, nullptr),
            NVJPEG_STATUS_INVALID_PARAMETER);
  // None of the refused calls may write to either buffer set.
  EXPECT_TRUE(p.guards_intact());
  EXPECT_TRUE(rgb.guards_intact());
}

TEST_F(Decoder, ImageInfoFromTheHeader)
{
  // Per-component sizes come from the header, with chroma rounded up: 33x17 4:2:0 gives 17x9.
  // Unused component slots must be 0, and CMYK reports four full-size components.
  struct {
    int w, h, subsamp, pixel_format;
    int components;
    nvjpegChromaSubsampling_t css;
    int widths[4], heights[4];
  } cases[] = {
      {33, 17, TJSAMP_420, -1, 3, NVJPEG_CSS_420, {33, 17, 17, 0}, {17, 9, 9, 0}},
      {33, 17, TJSAMP_422, -1, 3, NVJPEG_CSS_422, {33, 17, 17, 0}, {17, 17, 17, 0}},
      {33, 17, TJSAMP_444, -1, 3, NVJPEG_CSS_444, {33, 33, 33, 0}, {17, 17, 17, 0}},
      {33, 17, TJSAMP_GRAY, -1, 1, NVJPEG_CSS_GRAY, {33, 0, 0, 0}, {17, 0, 0, 0}},
      {32, 16, TJSAMP_444, TJPF_CMYK, 4, NVJPEG_CSS_444, {32, 32, 32, 32}, {16, 16, 16, 16}},
  };
  for (const auto &c : cases) {
    const std::vector<unsigned char> jpeg = make_jpeg(c.w, c.h, c.subsamp, 90, c.pixel_format);
    int components = -1, widths[4] = {-1, -1, -1, -1}, heights[4] = {-1, -1, -1, -1};
    nvjpegChromaSubsampling_t css = NVJPEG_CSS_UNKNOWN;
    ASSERT_EQ(nvjpegGetImageInfo(handle, jpeg.data(), jpeg.size(), &components, &css, widths, heights),
              NVJPEG_STATUS_SUCCESS);
    EXPECT_EQ(components, c.components);
    EXPECT_EQ(css, c.css);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(widths[i], c.widths[i]) << "component " << i;
      EXPECT_EQ(heights[i], c.heights[i]) << "component " << i;
    }
  }
  const unsigned char junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  int components, widths[4], heights[4];
  nvjpegChromaSubsampling_t css;
  // Eight bytes with no JPEG markers give BAD_JPEG, while zero length and a null handle are
  // argument errors.
  EXPECT_EQ(nvjpegGetImageInfo(handle, junk, sizeof junk, &components, &css, widths, heights),
            NVJPEG_STATUS_BAD_JPEG);
  EXPECT_EQ(nvjpegGetImageInfo(handle, junk, 0, &components, &css, widths, heights),
            NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegGetImageInfo(nullptr, junk, sizeof junk, &components, &css, widths, heights),
            NVJPEG_STATUS_INVALID_PARAMETER);
}

TEST_F(Decoder, OneStateDecodesImagesOfChangingSizes)
{
  // The sizes shrink, grow and end on odd sides, all through the one state the fixture created.
  const int sizes[][2] = {{64, 32}, {16, 8}, {48, 48}, {17, 9}};
  for (const auto &s : sizes) {
    const std::vector<unsigned char> jpeg = make_jpeg(s[0], s[1], TJSAMP_420);
    Planes p = planes_for(NVJPEG_OUTPUT_YUV, s[0], s[1], 0);
    ASSERT_EQ(decode(jpeg, NVJPEG_OUTPUT_YUV, p), NVJPEG_STATUS_SUCCESS);
    EXPECT_TRUE(p.guards_intact()) << s[0] << "x" << s[1];
    int ey, ecb, ecr;
    qvtest::rgb_to_ycc(kQuadrantColours[3], &ey, &ecb, &ecr);
    // The bottom-right pixel belongs to quadrant 3.
    EXPECT_NEAR(p.at(0, s[0] - 1, s[1] - 1), ey, 3) << s[0] << "x" << s[1];
  }
}

TEST(DecoderSetUp, CreationAndBatchedSetUpCheckTheirArguments)
{
  nvjpegHandle_t h = nullptr;
  // A null output pointer and an out-of-range backend value are refused.
  EXPECT_EQ(nvjpegCreate(NVJPEG_BACKEND_HYBRID, nullptr, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegCreate(static_cast<nvjpegBackend_t>(9), nullptr, &h), NVJPEG_STATUS_INVALID_PARAMETER);
  // An allocator whose function pointers are both null is accepted.
  nvjpegDevAllocator_t alloc = {nullptr, nullptr};
  ASSERT_EQ(nvjpegCreate(NVJPEG_BACKEND_HYBRID, &alloc, &h), NVJPEG_STATUS_SUCCESS);
  ASSERT_NE(h, nullptr);
  nvjpegJpegState_t st = nullptr;
  EXPECT_EQ(nvjpegJpegStateCreate(h, nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(nvjpegJpegStateCreate(h, &st), NVJPEG_STATUS_SUCCESS);

  // Batch size and thread count must each be at least 1, and formats 0 and 7 are refused. Unlike
  // single-image decode, batched setup accepts BGRI.
  struct {
    int batch, threads, fmt;
    nvjpegStatus_t expect;
  } cases[] = {{1, 1, NVJPEG_OUTPUT_YUV, NVJPEG_STATUS_SUCCESS},  {1, 1, NVJPEG_OUTPUT_BGRI, NVJPEG_STATUS_SUCCESS},
               {4, 2, NVJPEG_OUTPUT_RGB, NVJPEG_STATUS_SUCCESS},  {0, 1, NVJPEG_OUTPUT_YUV, NVJPEG_STATUS_INVALID_PARAMETER},
               {1, 0, NVJPEG_OUTPUT_YUV, NVJPEG_STATUS_INVALID_PARAMETER}, {1, 1, 0, NVJPEG_STATUS_INVALID_PARAMETER},
               {1, 1, 7, NVJPEG_STATUS_INVALID_PARAMETER}};
  for (const auto &c : cases)
    EXPECT_EQ(nvjpegDecodeBatchedInitialize(h, st, c.batch, c.threads, static_cast<nvjpegOutputFormat_t>(c.fmt)),
              c.expect)
        << c.batch << " " << c.threads << " " << c.fmt;

  EXPECT_EQ(nvjpegJpegStateDestroy(st), NVJPEG_STATUS_SUCCESS);
  // Destroying a null state or handle is reported as an argument error.
  EXPECT_EQ(nvjpegJpegStateDestroy(nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nvjpegDestroy(h), NVJPEG_STATUS_SUCCESS);
  EXPECT_EQ(nvjpegDestroy(nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
}

} // namespace
