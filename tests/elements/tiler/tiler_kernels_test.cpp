/* The tiler's pixel work on host frames (device memory is host memory
 * here): the row kernels against the per-pixel rules, the values the
 * bilinear path must give, the RGB path against cv::resize, and the
 * picture maker's refusals. */
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "frame_scaler.h"
#include "surface_fixture.h"
#include "tiler_compose.h"
#include "tiler_kernels.h"
#include "tiler_layout.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Bytes of a 4:2:0 frame: luma w*h plus two chroma planes of a quarter each. The product is taken
// in size_t and truncated once at the end, so 7x5 gives 35*3/2 = 52.
size_t yuv_bytes(guint w, guint h)
{
  return static_cast<size_t>(w) * h * 3 / 2;
}

// Fills a buffer with bytes that depend only on index and seed. The same arguments always give the
// same buffer, so an expected copy and the buffer under test start equal, and a byte that a step
// fails to write stays non-black.
Bytes pattern(size_t n, unsigned seed)
{
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(((i + 977 * seed) * 2654435761u) >> 13);
  return b;
}

const char *name(bool nv12)
{
  return nv12 ? "NV12" : "I420";
}

/* Black by the per-pixel rule, over whatever picture holds. */
void black_per_pixel(Bytes &picture, guint w, guint h, QvBufSurfaceColorFormat format)
{
  // Size of the luma plane, and of each of the three planes of planar RGB.
  const guint plane = w * h;
  const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
  // Planar RGB needs three full planes and YUV needs the 4:2:0 size; the size is checked before
  // any byte is written.
  ASSERT_GE(picture.size(), format == QVBUF_COLOR_FORMAT_RGB ? 3 * plane : yuv_bytes(w, h));
  for (guint y = 0; y < h; ++y)
    for (guint x = 0; x < w; ++x) {
      const guint p = y * w + x;
      if (format == QVBUF_COLOR_FORMAT_RGB) {
        // Planar RGB zeroes the same pixel index in the R, G and B planes.
        picture[p] = picture[plane + p] = picture[2 * plane + p] = 0;
        continue;
      }
      picture[p] = 16;
      // Chroma is written once per 2x2 block, by the pixel whose coordinates are both odd. A 1x1
      // picture gets no chroma write at all, and in a 7-wide picture only x = 1, 3 and 5 write, so
      // odd sizes leave some chroma bytes unwritten.
      if ((x & 1) && (y & 1)) {
        picture[get_index_u(plane, w, h, x, y, nv12)] = 128;
        picture[get_index_v(plane, w, h, x, y, nv12)] = 128;
      }
    }
}

// Each size is filled with pattern bytes, and both sides start from the same copy. set_value must
// therefore write exactly the bytes the rule writes and leave every other byte as it was; 1x1 and
// odd sizes such as 7x5 cover unpaired rows and columns.
TEST(TilerKernels, BlackMatchesThePerPixelRule)
{
  const QvBufSurfaceColorFormat formats[] = {QVBUF_COLOR_FORMAT_YUV420, QVBUF_COLOR_FORMAT_NV12,
                                             QVBUF_COLOR_FORMAT_RGB};
  const guint sizes[][2] = {{1, 1}, {2, 2}, {7, 5}, {16, 9}, {65, 130}, {130, 65}};
  for (QvBufSurfaceColorFormat format : formats)
    for (const auto &s : sizes) {
      const guint w = s[0], h = s[1];
      const size_t bytes = format == QVBUF_COLOR_FORMAT_RGB ? 3 * static_cast<size_t>(w) * h : yuv_bytes(w, h);
      Bytes got = pattern(bytes, w), want = got;
      set_value(got.data(), 1, w, h, format);
      black_per_pixel(want, w, h, format);
      EXPECT_EQ(got, want) << format << " " << w << "x" << h;
    }
  // A 4x4 BGR buffer is 48 bytes. BGR has no black here, so set_value must leave it unchanged byte
  // for byte.
  Bytes bgr = pattern(48, 1);
  const Bytes before = bgr;
  set_value(bgr.data(), 1, 4, 4, QVBUF_COLOR_FORMAT_BGR);
  EXPECT_EQ(bgr, before) << "formats without black are left alone";
}

/* A batch of n pattern frames of w x h. */
struct Batch {
  // frames own the pixel storage, and pointers holds each frame's data() in the form process_yuv
  // takes as its batch. pointers is filled in a second pass once frames is complete, and frame i
  // gets seed + i so the frames differ.
  std::vector<Bytes> frames;
  std::vector<void *> pointers;

  Batch(guint n, size_t frame_bytes, unsigned seed)
  {
    for (guint i = 0; i < n; ++i)
      frames.push_back(pattern(frame_bytes, seed + i));
    for (Bytes &f : frames)
      pointers.push_back(f.data());
  }
};

/* The YUV path by the rules: each frame scaled alone, then every tile
 * pixel copied by the per-pixel tiling rule. */
Bytes yuv_by_rule(const Batch &batch, bool nv12, guint sw, guint sh, guint tw, guint th, guint pw, guint ph,
                  guint rows, guint cols, Bytes picture)
{
  // picture comes by value, so the caller's buffer is untouched and bytes outside every drawn tile
  // keep whatever the caller put there.
  const QvBufSurfaceColorFormat format = nv12 ? QVBUF_COLOR_FORMAT_NV12 : QVBUF_COLOR_FORMAT_YUV420;
  // Drawn tiles are capped by the grid: 5 frames in a 2x2 grid draw 4, and the fifth is ignored.
  const guint tiles = qv_tiler_drawn_tiles(static_cast<guint>(batch.frames.size()), rows, cols);
  for (guint z = 0; z < tiles; ++z) {
    Bytes tile(yuv_bytes(tw, th));
    // Each frame is scaled alone into its own tile buffer with the ratios source/tile; 20x12 into
    // 15x11 gives 1.333 and about 1.091.
    EXPECT_EQ(qv_resize_frame_cuda(batch.pointers[z], tile.data(), format, sw, sh, tw, th,
                                   static_cast<float>(sw) / static_cast<float>(tw),
                                   static_cast<float>(sh) / static_cast<float>(th), nullptr),
              cudaSuccess);
    // Tile z sits at row z / cols and column z % cols. With two columns, z = 3 is row 1, column 1,
    // with its origin at (tw, th).
    const guint r = z / cols, c = z % cols;
    for (guint y = 0; y < th; ++y)
      for (guint x = 0; x < tw; ++x) {
        const guint ox = c * tw + x, oy = r * th + y;
        picture[oy * pw + ox] = tile[y * tw + x];
        // Chroma moves with the pixel whose tile coordinates are both odd. It is read with the
        // tile's geometry and written with the picture's, so the destination follows the pixel's
        // place in the whole picture.
        if ((x & 1) && (y & 1)) {
          picture[get_index_u(pw * ph, pw, ph, ox, oy, nv12)] = tile[get_index_u(tw * th, tw, th, x, y, nv12)];
          picture[get_index_v(pw * ph, pw, ph, ox, oy, nv12)] = tile[get_index_v(tw * th, tw, th, x, y, nv12)];
        }
      }
  }
  return picture;
}

// n frames of sw x sh are tiled into a pw x ph picture through a rows x cols grid; name becomes
// the test's suffix.
struct YuvCase {
  const char *name;
  guint n, sw, sh, pw, ph, rows, cols;
};

class YuvPath : public ::testing::TestWithParam<YuvCase> {};

TEST_P(YuvPath, EveryByteAsTheRulesGive)
{
  const YuvCase &c = GetParam();
  guint tw = 0, th = 0;
  // The tile size is the truncated quotient of picture and grid: 31x23 in 3x3 gives 10x7 tiles.
  ASSERT_TRUE(qv_tiler_tile_size(c.pw, c.ph, c.rows, c.cols, &tw, &th));
  for (bool nv12 : {false, true}) {
    const Batch batch(c.n, yuv_bytes(c.sw, c.sh), c.n);
    // The picture starts as pattern bytes, not black. Bytes that process_yuv must not touch, such
    // as spare columns and rows or undrawn cells, are therefore checked too.
    Bytes picture = pattern(yuv_bytes(c.pw, c.ph), 99);
    const Bytes want = yuv_by_rule(batch, nv12, c.sw, c.sh, tw, th, c.pw, c.ph, c.rows, c.cols, picture);
    size_t scratch_bytes = 0;
    // Scratch is sized for the drawn tiles only, the same way the composer sizes it.
    ASSERT_TRUE(qv_tiler_yuv_scratch_bytes(qv_tiler_drawn_tiles(c.n, c.rows, c.cols), tw, th, &scratch_bytes));
    Bytes scratch(scratch_bytes);
    ASSERT_EQ(process_yuv(batch.pointers.data(), picture.data(),
                          nv12 ? QVBUF_COLOR_FORMAT_NV12 : QVBUF_COLOR_FORMAT_YUV420, c.n, c.sw, c.sh, tw, th, c.pw,
                          c.ph, c.rows, c.cols, scratch.data()),
              cudaSuccess);
    // differing++ == 0 is true only at the first mismatch, so first keeps that byte's index while
    // the count goes on.
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i)
      if (picture[i] != want[i] && differing++ == 0)
        first = i;
    EXPECT_EQ(differing, 0u) << name(nv12) << ", first at byte " << first;
  }
}

// The cases cover ratio one (16x8 frames into 16x8 tiles) and odd tiles with unused cells and
// spare pixels (31x23 in 3x3 leaves one column and two rows). They also cover a frame past the
// grid, enlargement into 15x11 tiles, sixteen shrunk tiles, and 1x1 frames blown up to 2x2 tiles.
INSTANTIATE_TEST_SUITE_P(
    Geometries, YuvPath,
    ::testing::Values(YuvCase{"quad_ratio_one", 4, 16, 8, 32, 16, 2, 2},
                      YuvCase{"two_in_three_by_three_odd_tiles", 2, 20, 12, 31, 23, 3, 3},
                      YuvCase{"odd_columns_odd_rows", 9, 10, 10, 33, 21, 3, 3},
                      YuvCase{"fifth_frame_beyond_the_grid", 5, 9, 7, 17, 13, 2, 2},
                      YuvCase{"enlarged_into_wide_tiles", 2, 7, 5, 30, 11, 1, 2},
                      YuvCase{"sixteen_shrunk", 16, 64, 36, 96, 54, 4, 4},
                      YuvCase{"one_pixel_frames", 3, 1, 1, 6, 2, 1, 3}),
    [](const ::testing::TestParamInfo<YuvCase> &i) { return std::string(i.param.name); });

/* One frame through the YUV path into a picture of its tile's size. */
Bytes tile_one(const Bytes &frame, guint sw, guint sh, guint tw, guint th, bool nv12)
{
  // A 1x1 grid whose picture is exactly one tile, so the result is the scaled frame itself; the
  // picture starts zeroed and scratch holds one tile.
  Bytes picture(yuv_bytes(tw, th), 0), scratch(yuv_bytes(tw, th));
  void *frames[] = {const_cast<uint8_t *>(frame.data())};
  EXPECT_EQ(process_yuv(frames, picture.data(), nv12 ? QVBUF_COLOR_FORMAT_NV12 : QVBUF_COLOR_FORMAT_YUV420, 1, sw,
                        sh, tw, th, tw, th, 1, 1, scratch.data()),
            cudaSuccess);
  return picture;
}

TEST(TilerKernels, RatioOneCopiesAndRatioTwoAveragesTruncated)
{
  const guint w = 12, h = 8;
  Bytes luma_i420, luma_nv12;
  for (bool nv12 : {false, true}) {
    Bytes frame = pattern(yuv_bytes(w, h), 5);
    /* The same luma in both layouts. */
    EXPECT_EQ(tile_one(frame, w, h, w, h, nv12), frame) << name(nv12);
    // Halving 12x8 to 6x4 makes each output luma byte the truncated mean of one 2x2 source block:
    // 10 + 11 + 12 + 14 = 47 gives 11.
    const Bytes half = tile_one(frame, w, h, w / 2, h / 2, nv12);
    for (guint y = 0; y < h / 2; ++y)
      for (guint x = 0; x < w / 2; ++x) {
        const int sum = frame[2 * y * w + 2 * x] + frame[2 * y * w + 2 * x + 1] + frame[(2 * y + 1) * w + 2 * x] +
                        frame[(2 * y + 1) * w + 2 * x + 1];
        /* Weights of a quarter each: every float step is exact. */
        EXPECT_EQ(half[y * (w / 2) + x], sum / 4) << name(nv12) << " " << x << "," << y;
      }
    (nv12 ? luma_nv12 : luma_i420) = Bytes(half.begin(), half.begin() + (w / 2) * (h / 2));
  }
  EXPECT_EQ(luma_i420, luma_nv12);
}

TEST(TilerKernels, EnlargementExtrapolatesAndClampsToBytes)
{
  /* 2x2 -> 4x4: pixel (0,0) weighs the corners 1.5625, -0.3125, -0.3125,
   * 0.0625. */
  const struct {
    uint8_t tl, tr, bl, br, want;
  } cases[] = {{255, 0, 0, 0, 255}, {0, 255, 255, 0, 0}, {160, 32, 32, 16, 231}};
  // The third case works out as 160*1.5625 - 2*32*0.3125 + 16*0.0625 = 250 - 20 + 1 = 231. The
  // first case gives 398.4 and clamps to 255, and the second gives about -159 and clamps to 0.
  for (const auto &c : cases) {
    // Four luma bytes, then one U and one V byte, since yuv_bytes(2, 2) is 6.
    Bytes frame = {c.tl, c.tr, c.bl, c.br, 128, 128};
    for (bool nv12 : {false, true})
      EXPECT_EQ(tile_one(frame, 2, 2, 4, 4, nv12)[0], c.want) << name(nv12) << " " << int(c.tl);
  }
}

/* A surface buffer of n filled slots of w x h in format, pattern content. */
GstBuffer *surface(guint n, guint w, guint h, QvBufSurfaceColorFormat format, unsigned seed)
{
  // The caller owns the returned buffer. numFilled is set to n before the slots are written, and
  // slot i gets dataSize pattern bytes with seed + i.
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_tiler, 0, n, w, h, format);
  QvBufSurface *s = qvtest::surface_of(buf);
  s->numFilled = n;
  for (guint i = 0; i < n; ++i)
    qvtest::write_slot(buf, i, pattern(s->surfaceList[i].dataSize, seed + i));
  return buf;
}

/* The planar RGB picture by cv::resize of each frame (deinterleaved into
 * its tile) on black. */
Bytes rgb_by_cv_resize(GstBuffer *in, guint pw, guint ph, guint rows, guint cols)
{
  // The frame size is read from slot 0. The picture starts all zero, which is RGB black, so
  // undrawn cells and spare pixels stay zero.
  const QvBufSurface *s = qvtest::surface_of(in);
  const guint sw = s->surfaceList[0].width, sh = s->surfaceList[0].height, plane = pw * ph;
  guint tw = 0, th = 0;
  EXPECT_TRUE(qv_tiler_tile_size(pw, ph, rows, cols, &tw, &th));
  Bytes picture(3 * static_cast<size_t>(plane), 0);
  for (guint z = 0; z < qv_tiler_drawn_tiles(s->numFilled, rows, cols); ++z) {
    const Bytes frame = qvtest::read_slot(in, z);
    cv::Mat planes[3];
    // Each planar channel is wrapped as a one-channel Mat over the frame bytes and merged into
    // packed pixels for cv::resize. The result is then split back into the picture's planes at the
    // tile's origin.
    for (int k = 0; k < 3; ++k)
      planes[k] = cv::Mat(static_cast<int>(sh), static_cast<int>(sw), CV_8UC1,
                          const_cast<uint8_t *>(frame.data()) + k * static_cast<size_t>(sw) * sh);
    cv::Mat packed, scaled;
    cv::merge(planes, 3, packed);
    // A target size is given, so cv::resize ignores the zero fx and fy and takes the ratios from
    // the sizes.
    cv::resize(packed, scaled, cv::Size(static_cast<int>(tw), static_cast<int>(th)), 0, 0, cv::INTER_LINEAR);
    const guint r = z / cols, c = z % cols;
    for (guint y = 0; y < th; ++y)
      for (guint x = 0; x < tw; ++x)
        for (int k = 0; k < 3; ++k)
          picture[k * plane + (r * th + y) * pw + c * tw + x] = scaled.at<cv::Vec3b>(y, x)[k];
  }
  return picture;
}

// Every buffer passed through keep is unreffed when the fixture is destroyed, so each case's
// buffers stay valid until the test ends. composer_ is shared by all compose calls in one test, so
// any state it holds carries from one call to the next.
class TilerComposer : public ::testing::Test {
protected:
  ~TilerComposer() override
  {
    for (GstBuffer *b : buffers_)
      gst_buffer_unref(b);
  }
  GstBuffer *keep(GstBuffer *b)
  {
    buffers_.push_back(b);
    return b;
  }
  // A one-slot picture filled with pattern bytes rather than black, so the composer itself has to
  // black or draw every byte.
  GstBuffer *picture(guint w, guint h, QvBufSurfaceColorFormat format)
  {
    GstBuffer *buf = keep(surface(1, w, h, format, 50));
    return buf;
  }

  QvTilerComposer composer_;
  std::vector<GstBuffer *> buffers_;
};

TEST_F(TilerComposer, RgbFramesAreCvResizedIntoTheirTilesOnBlack)
{
  const struct {
    guint n, sw, sh, pw, ph, rows, cols;
  } cases[] = {
      {4, 40, 30, 62, 46, 2, 2},  /* 31x23 tiles: rows of 93 bytes padded to 96 */
      {3, 16, 16, 64, 32, 2, 2},  /* enlarged, one tile black */
      {5, 33, 17, 30, 30, 2, 2},  /* fifth frame beyond the grid */
      {2, 20, 10, 20, 10, 1, 1},  /* only the first drawn */
  };
  for (const auto &c : cases) {
    GstBuffer *in = keep(surface(c.n, c.sw, c.sh, QVBUF_COLOR_FORMAT_RGB, c.sw));
    GstBuffer *out = picture(c.pw, c.ph, QVBUF_COLOR_FORMAT_RGB);
    const QvTilerOutcome o =
        composer_.compose(*qvtest::surface_of(in), *qvtest::surface_of(out), c.rows, c.cols, nullptr);
    EXPECT_TRUE(o.push);
    EXPECT_EQ(o.problem, QvTilerProblem::NONE) << o.detail;
    // The expected picture is built with dense rows. Matching it means the tensor's padded tile
    // rows reached the picture without their padding bytes.
    EXPECT_EQ(qvtest::read_slot(out, 0), rgb_by_cv_resize(in, c.pw, c.ph, c.rows, c.cols)) << c.sw << "x" << c.sh;
  }
  /* The first case's tile rows are padded in the tensor. */
  EXPECT_GT(nvcv::Tensor::CalcRequirements(4, {31, 23}, nvcv::FMT_RGB8).rowStride, 3 * 31);
}

TEST_F(TilerComposer, YuvBatchesGoThroughTheYuvPath)
{
  for (QvBufSurfaceColorFormat format : {QVBUF_COLOR_FORMAT_YUV420, QVBUF_COLOR_FORMAT_NV12}) {
    GstBuffer *in = keep(surface(3, 20, 12, format, 3));
    GstBuffer *out = picture(31, 23, format);
    /* Odd sizes leave chroma bytes that no pixel's rule writes. */
    Bytes black = qvtest::read_slot(out, 0);
    const QvTilerOutcome o = composer_.compose(*qvtest::surface_of(in), *qvtest::surface_of(out), 2, 2, nullptr);
    EXPECT_TRUE(o.push);
    EXPECT_EQ(o.problem, QvTilerProblem::NONE);
    // An empty Batch filled by hand. pointers are the slots' own dataPtr, since device memory is
    // host memory here, and frames only supply the count that yuv_by_rule reads.
    Batch batch(0, 0, 0);
    for (guint i = 0; i < 3; ++i) {
      batch.frames.push_back(qvtest::read_slot(in, i));
      batch.pointers.push_back(qvtest::surface_of(in)->surfaceList[i].dataPtr);
    }
    // The slot's pattern content is blacked by the rule and then tiled by the rule. 31x23 in 2x2
    // gives 15x11 tiles, with three drawn and the fourth left black.
    black_per_pixel(black, 31, 23, format);
    EXPECT_EQ(qvtest::read_slot(out, 0),
              yuv_by_rule(batch, format == QVBUF_COLOR_FORMAT_NV12, 20, 12, 15, 11, 31, 23, 2, 2, black));
  }
}

// Every refused batch still yields a picture to push, blacked by the rule. For BGR, which has no
// black, the picture must keep its pattern content.
TEST_F(TilerComposer, BatchesItCannotDrawLeaveABlackPicture)
{
  const QvBufSurfaceColorFormat I420 = QVBUF_COLOR_FORMAT_YUV420, RGB = QVBUF_COLOR_FORMAT_RGB;
  const struct {
    const char *what;
    guint n, w, h;
    QvBufSurfaceColorFormat in_format, out_format;
    guint pw, ph, rows, cols;
    void (*spoil)(QvBufSurface *);
    QvTilerProblem problem;
  } cases[] = {
      {"RGB into an I420 picture", 4, 16, 16, RGB, I420, 32, 32, 2, 2, nullptr, QvTilerProblem::MIXED_FORMATS},
      {"I420 into an RGB picture", 4, 16, 16, I420, RGB, 32, 32, 2, 2, nullptr, QvTilerProblem::MIXED_FORMATS},
      {"NV12 into an I420 picture", 1, 16, 16, QVBUF_COLOR_FORMAT_NV12, I420, 16, 16, 1, 1, nullptr,
       QvTilerProblem::MIXED_FORMATS},
      {"BGR", 2, 16, 16, QVBUF_COLOR_FORMAT_BGR, QVBUF_COLOR_FORMAT_BGR, 32, 16, 1, 2, nullptr,
       QvTilerProblem::UNSUPPORTED_FORMAT},
      {"nothing filled, no grid", 2, 16, 16, I420, I420, 32, 16, 0, 0, [](QvBufSurface *s) { s->numFilled = 0; },
       QvTilerProblem::EMPTY_BATCH},
      {"more filled than slots", 2, 16, 16, I420, I420, 32, 16, 1, 2, [](QvBufSurface *s) { s->numFilled = 3; },
       QvTilerProblem::TOO_MANY_FILLED},
      {"a slot of another width", 2, 16, 16, I420, I420, 32, 16, 1, 2,
       [](QvBufSurface *s) { s->surfaceList[1].width = 32; }, QvTilerProblem::INCONSISTENT_SLOTS},
      {"a slot of another format", 2, 16, 16, RGB, RGB, 32, 16, 1, 2,
       [](QvBufSurface *s) { s->surfaceList[1].colorFormat = QVBUF_COLOR_FORMAT_NV12; },
       QvTilerProblem::INCONSISTENT_SLOTS},
      {"a slot smaller than its frame", 2, 16, 16, I420, I420, 32, 16, 1, 2,
       [](QvBufSurface *s) { s->surfaceList[1].dataSize = 100; }, QvTilerProblem::INCONSISTENT_SLOTS},
      {"tiles of no width", 3, 16, 16, I420, I420, 2, 16, 1, 3, nullptr, QvTilerProblem::EMPTY_TILES},
      {"no rows", 1, 16, 16, RGB, RGB, 16, 16, 0, 1, nullptr, QvTilerProblem::EMPTY_TILES},
  };
  for (const auto &c : cases) {
    GstBuffer *in = keep(surface(c.n, c.w, c.h, c.in_format, 7));
    // spoil breaks the input after it is filled. Examples are a second slot 32 wide, or a dataSize
    // of 100 where a 16x16 I420 frame needs 384 bytes.
    if (c.spoil)
      c.spoil(qvtest::surface_of(in));
    GstBuffer *out = picture(c.pw, c.ph, c.out_format);
    const Bytes before = qvtest::read_slot(out, 0);
    const QvTilerOutcome o =
        composer_.compose(*qvtest::surface_of(in), *qvtest::surface_of(out), c.rows, c.cols, nullptr);
    EXPECT_TRUE(o.push) << c.what;
    // Only the named problem is expected even where several apply: nothing filled with a 0x0 grid
    // must give EMPTY_BATCH. In the "tiles of no width" case, 2 pixels over 3 columns gives tiles
    // 0 wide.
    EXPECT_EQ(o.problem, c.problem) << c.what;
    Bytes black = before;
    if (c.out_format != QVBUF_COLOR_FORMAT_BGR)
      black_per_pixel(black, c.pw, c.ph, c.out_format);
    EXPECT_EQ(qvtest::read_slot(out, 0), black) << c.what;
  }
}

// One armed resize failure drops the picture: push is false, the problem is RESIZE_FAILED and the
// detail is the injected text. The second compose on the same composer_ must then draw normally.
TEST_F(TilerComposer, AResizeFailureLosesThePictureAndTheNextOneIsDrawn)
{
  GstBuffer *in = keep(surface(2, 16, 16, QVBUF_COLOR_FORMAT_RGB, 1));
  GstBuffer *out = picture(32, 16, QVBUF_COLOR_FORMAT_RGB);
  qvcvresize_fail_next_submits(1);
  QvTilerOutcome o = composer_.compose(*qvtest::surface_of(in), *qvtest::surface_of(out), 1, 2, nullptr);
  EXPECT_FALSE(o.push);
  EXPECT_EQ(o.problem, QvTilerProblem::RESIZE_FAILED);
  EXPECT_EQ(o.detail, "injected resize failure");
  o = composer_.compose(*qvtest::surface_of(in), *qvtest::surface_of(out), 1, 2, nullptr);
  EXPECT_TRUE(o.push);
  EXPECT_EQ(o.problem, QvTilerProblem::NONE);
  EXPECT_EQ(qvtest::read_slot(out, 0), rgb_by_cv_resize(in, 32, 16, 1, 2));
}

// 16 tiles of 480x270 give 3110400 bytes. 3 tiles of 5x3 give 45*3/2 = 67, so the whole product is
// halved once; three tiles of 22 bytes each would give 66. G_MAXUINT cubed exceeds 64 bits, so
// that call is refused.
TEST(TilerKernels, ScratchSizeIsCheckedIn64Bits)
{
  size_t bytes = 0;
  ASSERT_TRUE(qv_tiler_yuv_scratch_bytes(16, 480, 270, &bytes));
  EXPECT_EQ(bytes, 16u * 480 * 270 * 3 / 2);
  ASSERT_TRUE(qv_tiler_yuv_scratch_bytes(3, 5, 3, &bytes));
  EXPECT_EQ(bytes, 67u);
  EXPECT_FALSE(qv_tiler_yuv_scratch_bytes(G_MAXUINT, G_MAXUINT, G_MAXUINT, &bytes));
}

} // namespace
