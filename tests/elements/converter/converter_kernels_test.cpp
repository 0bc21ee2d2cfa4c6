/* The converter's colour kernels on plain host buffers of exact size, so the
 * sanitizers see any access past a frame or a batch. */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "converter_allocator.h"
#include "converter_kernels.h"

namespace {

using Bytes = std::vector<guint8>;
using Triple = std::array<int, 3>;

// Short aliases for the surface colour formats used in the tables below.
const QvBufSurfaceColorFormat I420 = QVBUF_COLOR_FORMAT_YUV420;
const QvBufSurfaceColorFormat NV12 = QVBUF_COLOR_FORMAT_NV12;
const QvBufSurfaceColorFormat RGB = QVBUF_COLOR_FORMAT_RGB;
const QvBufSurfaceColorFormat BGR = QVBUF_COLOR_FORMAT_BGR;
const QvBufSurfaceColorFormat BGRx = QVBUF_COLOR_FORMAT_BGRx;

size_t frame_size(QvBufSurfaceColorFormat f, guint w, guint h)
{
  // The frame size the element computes; a refused size fails the test and yields 0.
  guint size = 0;
  EXPECT_TRUE(gst_qvconverter_calc_size_per_frame(f, w, h, &size));
  return size;
}

Bytes random_bytes(size_t n, unsigned seed)
{
  // Deterministic bytes: the same seed gives the same frame, so a failure repeats.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  Bytes b(n);
  for (auto &v : b)
    v = static_cast<guint8>(dist(gen));
  return b;
}

/* Reads pixel (x, y) of an even-sized frame as (R, G, B) or (Y, U, V), by the
 * layouts the element documents, independently of the kernels. */
Triple pixel(const Bytes &frame, QvBufSurfaceColorFormat f, guint w, guint h, guint x, guint y)
{
  // RGB here is planar, one full plane per channel, while BGR and BGRx are interleaved. Example:
  // in an I420 4x4 frame, pixel (3,2) has c = 1*2 + 1 = 3, so U is at 16 + 3 = 19 and V at 16 + 4
  // + 3 = 23.
  const size_t p = size_t(y) * w + x, luma = size_t(w) * h;
  switch (f) {
  case QVBUF_COLOR_FORMAT_YUV420: {
    const size_t c = (y / 2) * (w / 2) + x / 2;
    return {frame[p], frame[luma + c], frame[luma + luma / 4 + c]};
  }
  case QVBUF_COLOR_FORMAT_NV12: {
    // NV12 chroma rows are w bytes of U,V pairs; x & ~1 picks the U byte of the pair.
    const size_t c = luma + (y / 2) * w + (x & ~1u);
    return {frame[p], frame[c], frame[c + 1]};
  }
  case QVBUF_COLOR_FORMAT_RGB:
    return {frame[p], frame[luma + p], frame[2 * luma + p]};
  case QVBUF_COLOR_FORMAT_BGR:
    return {frame[3 * p + 2], frame[3 * p + 1], frame[3 * p]};
  case QVBUF_COLOR_FORMAT_BGRx:
    return {frame[4 * p + 2], frame[4 * p + 1], frame[4 * p]};
  default:
    ADD_FAILURE() << "no reader for format " << f;
    return {0, 0, 0};
  }
}

/* A flat frame of one pixel value (Y, U, V or R, G, B). */
Bytes flat(QvBufSurfaceColorFormat f, guint w, guint h, Triple v)
{
  // Luma (or each RGB plane) comes first; then NV12 gets alternating U and V, while I420 gets a
  // quarter-size U plane followed by V.
  Bytes frame(frame_size(f, w, h));
  const size_t luma = size_t(w) * h;
  for (size_t p = 0; p < luma; ++p) {
    if (f == RGB) {
      frame[p] = v[0], frame[luma + p] = v[1], frame[2 * luma + p] = v[2];
    } else {
      frame[p] = v[0];
    }
  }
  for (size_t i = luma; f != RGB && i < frame.size(); ++i) {
    if (f == NV12)
      frame[i] = (i - luma) % 2 == 0 ? v[1] : v[2];
    else
      frame[i] = i < luma + luma / 4 ? v[1] : v[2];
  }
  return frame;
}

Bytes convert(const Bytes &in, guint batch, guint w, guint h, QvBufSurfaceColorFormat from,
              QvBufSurfaceColorFormat to, guint8 fill = 0)
{
  // The output is prefilled with fill, so bytes a kernel does not write keep that value and can be
  // checked.
  Bytes out(frame_size(to, w, h) * batch, fill);
  converter_cuda(const_cast<guint8 *>(in.data()), out.data(), int(batch), int(w), int(h), from, to);
  return out;
}

struct PixelCase {
  QvBufSurfaceColorFormat from;
  Triple in;
  Triple expected; /* R, G, B or Y, U, V */
};

TEST(ConverterKernels, PixelValuesFollowTheFormulasInEveryKernel)
{
  // Y 16, 235, 255 and 128 with neutral chroma give 0, 254, 255 and 130. For Y 255: 1.164*255 +
  // 204.288 - 222.912 = 278.2, clamped to 255.
  const PixelCase yuv_cases[] = {
      {I420, {16, 128, 128}, {0, 0, 0}},       {I420, {235, 128, 128}, {254, 254, 254}},
      {I420, {255, 128, 128}, {255, 255, 255}}, {I420, {128, 128, 128}, {130, 130, 130}},
  };
  const QvBufSurfaceColorFormat rgb_outputs[] = {RGB, BGR, BGRx};
  for (QvBufSurfaceColorFormat yuv : {I420, NV12}) {
    for (const PixelCase &c : yuv_cases) {
      for (QvBufSurfaceColorFormat to : rgb_outputs) {
        SCOPED_TRACE(testing::Message() << "from " << yuv << " to " << to << " Y " << c.in[0]);
        const Bytes out = convert(flat(yuv, 4, 4, c.in), 1, 4, 4, yuv, to);
        for (guint y = 0; y < 4; ++y)
          for (guint x = 0; x < 4; ++x)
            ASSERT_EQ(pixel(out, to, 4, 4, x, y), c.expected) << "pixel " << x << "," << y;
      }
    }
  }
  // White and black RGB give studio-range Y 235 and 16: 220*255 + 128 = 56228, and 56228 >> 8 =
  // 219, plus 16 gives 235.
  const PixelCase rgb_cases[] = {
      {RGB, {255, 255, 255}, {235, 128, 128}},
      {RGB, {0, 0, 0}, {16, 128, 128}},
  };
  for (const PixelCase &c : rgb_cases) {
    for (QvBufSurfaceColorFormat to : {I420, NV12}) {
      SCOPED_TRACE(testing::Message() << "RGB to " << to << " R " << c.in[0]);
      const Bytes out = convert(flat(RGB, 4, 4, c.in), 1, 4, 4, RGB, to);
      for (guint y = 0; y < 4; ++y)
        for (guint x = 0; x < 4; ++x)
          ASSERT_EQ(pixel(out, to, 4, 4, x, y), c.expected) << "pixel " << x << "," << y;
    }
  }
}

TEST(ConverterKernels, ChromaComesFromTheBottomRightPixelOfEachBlock)
{
  /* Four colours in one 2x2 block: the chroma is (1,1)'s, not an average. */
  const Triple colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 100, 50}};
  // Planar 2x2 RGB: channel ch of pixel p sits at ch*4 + p.
  Bytes rgb(frame_size(RGB, 2, 2));
  for (int p = 0; p < 4; ++p)
    for (int ch = 0; ch < 3; ++ch)
      rgb[ch * 4 + p] = static_cast<guint8>(colours[p][ch]);
  const int r = 200, g = 100, b = 50;
  const int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
  // For (200, 100, 50): V = (22400 - 9400 - 900 + 128) >> 8 = 47, plus 128 gives 175.
  const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
  for (QvBufSurfaceColorFormat to : {I420, NV12}) {
    SCOPED_TRACE(to);
    const Bytes out = convert(rgb, 1, 2, 2, RGB, to);
    for (int p = 0; p < 4; ++p) {
      const Triple c = colours[p];
      EXPECT_EQ(out[p], ((66 * c[0] + 129 * c[1] + 25 * c[2] + 128) >> 8) + 16) << "luma " << p;
    }
    // A 2x2 frame has one chroma sample. I420's one-byte U and V planes sit at 4 and 5, as does
    // NV12's U,V pair, so one check serves both.
    EXPECT_EQ(out[4], u);
    EXPECT_EQ(out[5], v);
  }
}

TEST(ConverterKernels, I420ToNV12AndBackIsByteExact)
{
  // 6x4 frames of 36 bytes in either layout, three to a batch; random chroma shows any swapped or
  // misplaced byte.
  const guint w = 6, h = 4, batch = 3;
  const Bytes i420 = random_bytes(frame_size(I420, w, h) * batch, 7);
  const Bytes nv12 = convert(i420, batch, w, h, I420, NV12);
  for (guint y = 0; y < h; ++y)
    for (guint x = 0; x < w; ++x)
      for (guint f = 0; f < batch; ++f) {
        const size_t fs = frame_size(I420, w, h);
        const Bytes a(i420.begin() + f * fs, i420.begin() + (f + 1) * fs);
        const Bytes b(nv12.begin() + f * fs, nv12.begin() + (f + 1) * fs);
        ASSERT_EQ(pixel(a, I420, w, h, x, y), pixel(b, NV12, w, h, x, y));
      }
  // Converting back must give the random input exactly, since both layouts hold the same samples.
  EXPECT_EQ(convert(nv12, batch, w, h, NV12, I420), i420);
}

TEST(ConverterKernels, InterleavedOutputsAreBGROrderAndKeepTheFourthByte)
{
  /* A tiny frame and rows long enough for the vector loops and their tails. */
  const guint sizes[][2] = {{4, 2}, {70, 4}};
  for (const auto &size : sizes) {
    const guint w = size[0], h = size[1];
    const Bytes rgb = random_bytes(frame_size(RGB, w, h), 3);
    const Bytes i420 = random_bytes(frame_size(I420, w, h), 4);
    Bytes nv12 = convert(i420, 1, w, h, I420, NV12);
    struct Case {
      QvBufSurfaceColorFormat from;
      const Bytes *in;
    } cases[] = {{RGB, &rgb}, {I420, &i420}, {NV12, &nv12}};
    for (const Case &c : cases) {
      // Expected bytes come from the planar RGB conversion, which other tests check against the
      // formulas.
      const Bytes planar = c.from == RGB ? rgb : convert(*c.in, 1, w, h, c.from, RGB);
      for (QvBufSurfaceColorFormat to : {BGR, BGRx}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " from " << c.from << " to " << to);
        // The 0xAB prefill lets the test see that the fourth byte of each BGRx pixel is left
        // untouched.
        const Bytes out = convert(*c.in, 1, w, h, c.from, to, 0xAB);
        const guint ch = to == BGR ? 3 : 4;
        for (guint p = 0; p < w * h; ++p) {
          // B comes first; its plane starts at 2*w*h in planar RGB.
          ASSERT_EQ(out[p * ch + 0], planar[2 * w * h + p]) << "pixel " << p;
          ASSERT_EQ(out[p * ch + 1], planar[w * h + p]) << "pixel " << p;
          ASSERT_EQ(out[p * ch + 2], planar[p]) << "pixel " << p;
          if (ch == 4) {
            ASSERT_EQ(out[p * ch + 3], 0xAB) << "pixel " << p;
          }
        }
      }
    }
  }
}

/* The formulas written out per pixel, as the reference for random frames. */
Triple reference_rgb(Triple yuv)
{
  // Truncates toward zero, then clamps to 0..255.
  auto tc = [](float v) {
    const int i = static_cast<int>(v);
    return i < 0 ? 0 : i > 255 ? 255 : i;
  };
  const float ys = yuv[0] * 1.164f, u = static_cast<float>(yuv[1]), v = static_cast<float>(yuv[2]);
  const float r = ys + 1.596f * v, g1 = ys - 0.392f * u, g2 = g1 - 0.812f * v, b = ys + 2.016f * u;
  // The offsets fold in the Y and chroma biases: 222.912 = 1.164*16 + 1.596*128, 135.488 =
  // -1.164*16 + 0.392*128 + 0.812*128, 276.672 = 1.164*16 + 2.016*128.
  return {tc(r - 222.912f), tc(g2 + 135.488f), tc(b - 276.672f)};
}

TEST(ConverterKernels, RandomFramesMatchThePerPixelFormulas)
{
  // 10x6 frames, three to a batch, so each frame's offset in the batch is checked along with its
  // pixels.
  const guint w = 10, h = 6, batch = 3;
  for (QvBufSurfaceColorFormat from : {I420, NV12}) {
    const size_t in_size = frame_size(from, w, h);
    const Bytes in = random_bytes(in_size * batch, 11);
    for (QvBufSurfaceColorFormat to : {RGB, BGR, BGRx}) {
      SCOPED_TRACE(testing::Message() << from << "->" << to);
      const size_t out_size = frame_size(to, w, h);
      const Bytes out = convert(in, batch, w, h, from, to);
      for (guint f = 0; f < batch; ++f) {
        const Bytes a(in.begin() + f * in_size, in.begin() + (f + 1) * in_size);
        const Bytes b(out.begin() + f * out_size, out.begin() + (f + 1) * out_size);
        for (guint y = 0; y < h; ++y)
          for (guint x = 0; x < w; ++x)
            ASSERT_EQ(pixel(b, to, w, h, x, y), reference_rgb(pixel(a, from, w, h, x, y)))
                << "frame " << f << " pixel " << x << "," << y;
      }
    }
  }
}

struct Pair {
  QvBufSurfaceColorFormat from, to;
};

// The twelve pairs converter_supported must accept; the dispatch test checks that every other pair
// leaves the output alone.
const Pair kSupported[] = {{I420, NV12}, {I420, RGB}, {I420, BGR}, {I420, BGRx}, {NV12, I420}, {NV12, RGB},
                           {NV12, BGR},  {NV12, BGRx}, {RGB, I420},  {RGB, NV12},  {RGB, BGR},   {RGB, BGRx}};

TEST(ConverterKernels, EachFrameOfABatchEqualsItsSingleConversion)
{
  /* Odd sizes: frames sit at f times the rounded-down frame size, and the
   * last row's chroma lies partly past the frame. Batch 12 runs past one
   * 11-frame slice. */
  const guint sizes[][2] = {{3, 3}, {5, 5}, {4, 5}, {5, 4}, {1, 1}, {6, 4}};
  for (const Pair &pair : kSupported) {
    for (const auto &size : sizes) {
      const guint w = size[0], h = size[1], batch = 12;
      SCOPED_TRACE(testing::Message() << pair.from << "->" << pair.to << " at " << w << "x" << h);
      const size_t in_size = frame_size(pair.from, w, h), out_size = frame_size(pair.to, w, h);
      // The seed depends on the size, so each size converts different data.
      const Bytes in = random_bytes(in_size * batch, w * 31 + h);
      // Both conversions use the same fill, so bytes left unwritten must agree as well.
      const Bytes all = convert(in, batch, w, h, pair.from, pair.to, 0x5A);
      for (guint f = 0; f < batch; ++f) {
        const Bytes one_in(in.begin() + f * in_size, in.begin() + (f + 1) * in_size);
        const Bytes one = convert(one_in, 1, w, h, pair.from, pair.to, 0x5A);
        ASSERT_EQ(Bytes(all.begin() + f * out_size, all.begin() + (f + 1) * out_size), one) << "frame " << f;
      }
    }
  }
}

TEST(ConverterKernels, OnlyTheDispatchTablePairsAreConverted)
{
  const guint w = 4, h = 4;
  // Every ordered pair of formats from YUV420 up to LAST, identical pairs included, is checked
  // against the list.
  for (int i = QVBUF_COLOR_FORMAT_YUV420; i < QVBUF_COLOR_FORMAT_LAST; ++i) {
    for (int o = QVBUF_COLOR_FORMAT_YUV420; o < QVBUF_COLOR_FORMAT_LAST; ++o) {
      const auto from = static_cast<QvBufSurfaceColorFormat>(i), to = static_cast<QvBufSurfaceColorFormat>(o);
      bool listed = false;
      for (const Pair &p : kSupported)
        listed = listed || (p.from == from && p.to == to);
      SCOPED_TRACE(testing::Message() << from << "->" << to);
      EXPECT_EQ(converter_supported(from, to), listed);
      if (listed)
        continue;
      /* Largest frame of any format: the float one. */
      const Bytes in = random_bytes(12 * w * h, 1);
      Bytes out(12 * w * h, 0x77);
      // An unlisted pair must leave every byte of out at 0x77.
      converter_cuda(const_cast<guint8 *>(in.data()), out.data(), 1, w, h, from, to);
      EXPECT_EQ(out, Bytes(12 * w * h, 0x77));
    }
  }
}

TEST(ConverterKernels, SizesThatDoNotFitAreRefused)
{
  /* A 70000 x 70000 frame does not fit 32 bits: nothing may be written into
   * the small buffers handed in. Negative sizes likewise. */
  Bytes in(64, 1), out(64, 0x33);
  // Each row is batch, width, height: one oversized frame, a negative batch, a negative width and
  // a zero height.
  const int dims[][3] = {{1, 70000, 70000}, {-1, 4, 4}, {1, -4, 4}, {1, 4, 0}};
  for (const auto &d : dims)
    for (const Pair &pair : kSupported)
      converter_cuda(in.data(), out.data(), d[0], d[1], d[2], pair.from, pair.to);
  // Not a byte of out may change for any of them, across all twelve pairs.
  EXPECT_EQ(out, Bytes(64, 0x33));
}

} // namespace
