/* The bilinear frame scaler (the muxer's and the tiler's), run on exactly
 * sized host frames (device memory is host memory here) so AddressSanitizer
 * sees any overread. Ratios are binary fractions, so every expected value is
 * exact. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "frame_scaler.h"

namespace {

typedef std::vector<unsigned char> Frame;

// Bytes of a 4:2:0 frame, w*h luma plus half as much chroma, floored: a 5x5 frame is 75/2 = 37
// bytes, so for odd sizes the last chroma indexes can point past the end.
size_t frame_bytes(guint w, guint h)
{
  return static_cast<size_t>(w) * h * 3 / 2;
}

/* A 4:2:0 frame whose luma and chroma are set by functions of the sample's
 * plane coordinates, laid out as I420 or NV12. */
template <class Luma, class Chroma>
Frame make_frame(guint w, guint h, bool nv12, Luma luma, Chroma chroma)
{
  Frame f(frame_bytes(w, h), 0);
  for (guint y = 0; y < h; ++y)
    for (guint x = 0; x < w; ++x)
      f[y * w + x] = luma(x, y);
  // Chroma is written once per 2x2 block, at its odd bottom-right pixel, with block coordinates;
  // with an odd width or height the last partial block row or column is skipped and keeps the zero
  // fill.
  for (guint y = 1; y < h; y += 2)
    for (guint x = 1; x < w; x += 2) {
      f[get_index_u(w * h, w, h, x, y, nv12)] = chroma(x / 2, y / 2, 0);
      f[get_index_v(w * h, w, h, x, y, nv12)] = chroma(x / 2, y / 2, 1);
    }
  return f;
}

Frame scale(const Frame &in, guint sw, guint sh, guint ow, guint oh, bool nv12, unsigned char fill = 0xEE)
{
  // The output starts as fill so any byte the scaler does not write keeps a value the checks can
  // spot; the ratios passed are source over output size, so the picture covers the output exactly.
  Frame out(frame_bytes(ow, oh), fill);
  EXPECT_EQ(qv_resize_frame_cuda(const_cast<unsigned char *>(in.data()), out.data(),
                                 nv12 ? QVBUF_COLOR_FORMAT_NV12 : QVBUF_COLOR_FORMAT_YUV420, sw, sh, ow, oh,
                                 static_cast<float>(sw) / ow, static_cast<float>(sh) / oh, nullptr),
            cudaSuccess);
  return out;
}

unsigned char u_of(const Frame &f, guint w, guint h, guint x, guint y, bool nv12)
{
  return f[get_index_u(w * h, w, h, x, y, nv12)];
}

unsigned char v_of(const Frame &f, guint w, guint h, guint x, guint y, bool nv12)
{
  return f[get_index_v(w * h, w, h, x, y, nv12)];
}

/* One output pixel expected after scaling a frame whose only non-flat luma
 * sits in its top-left 2x2 corner. */
struct CornerCase {
  const char *name;
  guint sw, sh, ow, oh;
  unsigned char tl, tr, bl, br; /* source luma (0,0) (1,0) (0,1) (1,1) */
  guint x, y;                   /* output pixel */
  unsigned char expected;
};

class ScaleCorner : public ::testing::TestWithParam<CornerCase> {};

TEST_P(ScaleCorner, LumaIsTheTruncatedClampedBlend)
{
  const CornerCase &c = GetParam();
  for (bool nv12 : {false, true}) {
    const Frame in = make_frame(
        c.sw, c.sh, nv12,
        [&](guint x, guint y) -> unsigned char {
          if (x > 1 || y > 1)
            return 0;
          return y == 0 ? (x == 0 ? c.tl : c.tr) : (x == 0 ? c.bl : c.br);
        },
        [](guint, guint, int k) -> unsigned char { return k ? 200 : 60; });
    const Frame out = scale(in, c.sw, c.sh, c.ow, c.oh, nv12);
    // halve_average: ratio 2 maps output (0,0) to source (0.5, 0.5), each weight 0.25, so
    // (10+20+30+41)/4 = 25.25 becomes 25; in the doubled cases 160*1.5625 - 2*32*0.3125 +
    // 16*0.0625 = 231, and 255*1.5625 clamps to 255.
    EXPECT_EQ(out[c.y * c.ow + c.x], c.expected) << (nv12 ? "NV12" : "I420");
    /* The chroma of the top-left block is one flat source sample whatever
     * the weights: blending it must give it back. */
    EXPECT_EQ(u_of(out, c.ow, c.oh, 1, 1, nv12), 60);
    EXPECT_EQ(v_of(out, c.ow, c.oh, 1, 1, nv12), 200);
  }
}

/* 960x540 -> 1920x1080: pixel (0,0) has weights 1.5625, -0.3125, -0.3125,
 * 0.0625 (extrapolated), pixel (1,1) 0.5625, 0.1875, 0.1875, 0.0625. */
INSTANTIATE_TEST_SUITE_P(
    Kernel, ScaleCorner,
    ::testing::Values(CornerCase{"halve_average", 4, 4, 2, 2, 10, 20, 30, 41, 0, 0, 25},       /* 25.25 */
                      CornerCase{"halve_truncates", 4, 4, 2, 2, 0, 1, 1, 1, 0, 0, 0},          /* 0.75 */
                      CornerCase{"double_first_pixel", 960, 540, 1920, 1080, 160, 32, 32, 16, 0, 0, 231},
                      CornerCase{"double_clamps_high", 960, 540, 1920, 1080, 255, 0, 0, 0, 0, 0, 255},
                      CornerCase{"double_clamps_low", 960, 540, 1920, 1080, 0, 255, 255, 0, 0, 0, 0},
                      CornerCase{"double_second_pixel", 960, 540, 1920, 1080, 255, 0, 0, 0, 1, 1, 143},
                      CornerCase{"double_second_pixel_mix", 960, 540, 1920, 1080, 16, 32, 64, 128, 1, 1, 35}),
    [](const ::testing::TestParamInfo<CornerCase> &i) { return std::string(i.param.name); });

TEST(Kernel, RatioOneCopiesTheFrame)
{
  const guint w = 10, h = 6;
  for (bool nv12 : {false, true}) {
    const Frame in = make_frame(
        w, h, nv12, [](guint x, guint y) -> unsigned char { return static_cast<unsigned char>(x * 23 + y * 7); },
        [](guint x, guint y, int k) -> unsigned char { return static_cast<unsigned char>(x * 31 + y * 11 + k * 90); });
    // With ratio 1, fx = (x + 0.5) - 0.5 = x, so dx and dy are 0 and each byte, chroma included
    // (10x6 has no partial blocks), is taken from its source byte alone.
    EXPECT_EQ(scale(in, w, h, w, h, nv12), in) << (nv12 ? "NV12" : "I420");
  }
}

TEST(Kernel, OnePixelSourceFillsEveryOutputPixel)
{
  /* A 1x1 frame is one byte: its chroma is addressed past the end and must
   * be clamped to that byte. */
  const Frame in = {77};
  // frame_bytes(2, 2) is 6; at ratio 0.5 every output pixel lies in range, all four taps and all
  // chroma indexes clamp to byte 0, and the weights sum to 1, so each byte is 77.
  for (bool nv12 : {false, true})
    EXPECT_EQ(scale(in, 1, 1, 2, 2, nv12), Frame(6, 77)) << (nv12 ? "NV12" : "I420");
}

TEST(Kernel, OddOutputWidthLeavesTheLastChromaColumnUnwritten)
{
  const guint w = 5, h = 2;
  for (bool nv12 : {false, true}) {
    const Frame in = make_frame(
        10, 4, nv12, [](guint, guint) -> unsigned char { return 50; },
        [](guint, guint, int k) -> unsigned char { return k ? 150 : 100; });
    const Frame out = scale(in, 10, 4, w, h, nv12, 0xEE);
    ASSERT_EQ(out.size(), 15u);
    for (guint i = 0; i < w * h; ++i)
      EXPECT_EQ(out[i], 50) << i;
    EXPECT_EQ(u_of(out, w, h, 1, 1, nv12), 100);
    EXPECT_EQ(v_of(out, w, h, 1, 1, nv12), 150);
    EXPECT_EQ(u_of(out, w, h, 3, 1, nv12), 100);
    EXPECT_EQ(v_of(out, w, h, 3, 1, nv12), 150);
    // frame_bytes(5, 2) is 15, ten luma bytes and five chroma, but only the blocks at x = 1 and 3
    // exist, so four chroma bytes are written and byte 14 keeps the fill.
    EXPECT_EQ(out[14], 0xEE) << (nv12 ? "NV12" : "I420");
  }
}

TEST(Kernel, Nv12AndI420OfOnePictureScaleAlike)
{
  const guint sw = 12, sh = 8, ow = 18, oh = 10;
  auto luma = [](guint x, guint y) -> unsigned char { return static_cast<unsigned char>((x * 37 + y * 53) % 256); };
  auto chroma = [](guint x, guint y, int k) -> unsigned char {
    return static_cast<unsigned char>((x * 41 + y * 13 + k * 77) % 256);
  };
  const Frame i420 = scale(make_frame(sw, sh, false, luma, chroma), sw, sh, ow, oh, false);
  const Frame nv12 = scale(make_frame(sw, sh, true, luma, chroma), sw, sh, ow, oh, true);
  // The luma planes lie first in both layouts and must be equal; chroma is compared block by block
  // through each layout's own index.
  EXPECT_TRUE(std::equal(i420.begin(), i420.begin() + ow * oh, nv12.begin()));
  for (guint y = 1; y < oh; y += 2)
    for (guint x = 1; x < ow; x += 2) {
      EXPECT_EQ(u_of(i420, ow, oh, x, y, false), u_of(nv12, ow, oh, x, y, true)) << x << "," << y;
      EXPECT_EQ(v_of(i420, ow, oh, x, y, false), v_of(nv12, ow, oh, x, y, true)) << x << "," << y;
    }
}

/* Odd-sized sources: the bottom-right chroma reads would pass the end of a
 * floor(1.5*w*h)-byte frame without the clamp (AddressSanitizer reports it). */
TEST(Kernel, OddSourcesAreNotOverread)
{
  struct Odd {
    guint w, h;
    bool nv12;
  };
  for (const Odd &o : {Odd{5, 5, false}, Odd{5, 4, true}, Odd{4, 3, false}, Odd{3, 3, true}}) {
    const Frame in = make_frame(
        o.w, o.h, o.nv12, [](guint, guint) -> unsigned char { return 90; },
        [](guint, guint, int) -> unsigned char { return 128; });
    const Frame out = scale(in, o.w, o.h, 8, 8, o.nv12);
    // Byte 63 is output pixel (7, 7), a chroma pixel whose blend reaches the source's bottom-right
    // samples; the flat source must give back 90.
    EXPECT_EQ(out[63], 90) << o.w << "x" << o.h;
  }
}

TEST(Kernel, PaddingRatioPaintsTheUncoveredBandBlack)
{
  /* 4x2 into 4x4 with ratio 1 both ways: rows 2 and 3 lie outside. */
  const Frame in = make_frame(
      4, 2, false, [](guint, guint) -> unsigned char { return 90; },
      [](guint, guint, int) -> unsigned char { return 40; });
  Frame out(frame_bytes(4, 4), 0xEE);
  ASSERT_EQ(qv_resize_frame_cuda(const_cast<unsigned char *>(in.data()), out.data(), QVBUF_COLOR_FORMAT_YUV420, 4,
                                 2, 4, 4, 1.0f, 1.0f, nullptr),
            cudaSuccess);
  // Luma rows 0-1 copy 90 and rows 2-3 get black 16; in each 2x2 chroma plane, U then V, the top
  // block row copies 40 and the bottom one, mapped from rows 2-3, gets neutral 128.
  const Frame expected = {90, 90, 90, 90, 90, 90, 90, 90, 16, 16, 16, 16, 16, 16, 16, 16,
                          40, 40, 128, 128, 40, 40, 128, 128};
  EXPECT_EQ(out, expected);
}

TEST(Kernel, RefusesSizesItCannotAddress)
{
  Frame buf(64, 0);
  struct Bad {
    guint sw, sh, ow, oh;
  };
  // Zero source or output sides, a source side above QV_RESIZE_MAX_DIMENSION, and a 65536x65536
  // output whose pixel count, 2^32, overflows 32 bits must each be refused.
  for (const Bad &b : {Bad{0, 4, 4, 4}, Bad{4, 4, 4, 0}, Bad{QV_RESIZE_MAX_DIMENSION + 1, 1, 4, 4},
                       Bad{4, 4, 65536, 65536}}) {
    EXPECT_EQ(qv_resize_frame_cuda(buf.data(), buf.data(), QVBUF_COLOR_FORMAT_YUV420, b.sw, b.sh, b.ow, b.oh, 1.0f,
                                   1.0f, nullptr),
              cudaErrorInvalidValue);
  }
  // The buffer, passed as both source and output, stays all zero: refusal comes before any write.
  EXPECT_EQ(buf, Frame(64, 0));
}

/* The formula evaluated pixel by pixel, in one pass, exactly as written:
 * the oracle for the staged kernel, whose every byte must agree. */
Frame one_pass(const Frame &in, guint sw, guint sh, guint ow, guint oh, float rw, float rh, bool nv12)
{
  Frame out(frame_bytes(ow, oh), 0xEE);
  // Every read index is clamped to last, the frame's final byte, which keeps odd sources within
  // bounds; the plane sizes feed the index helpers.
  const guint last = static_cast<guint>(in.size() - 1), in_plane = sw * sh, out_plane = ow * oh;
  // Truncates toward zero, then clamps to 0..255, as the corner cases expect: 25.25 gives 25, a
  // negative blend 0.
  auto byte = [](float v) {
    const int q = static_cast<int>(v);
    return static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
  };
  for (guint y = 0; y < oh; ++y)
    for (guint x = 0; x < ow; ++x) {
      // Chroma is produced only at odd-odd pixels, one per 2x2 block, so a partial last block
      // column or row gets no chroma and keeps 0xEE.
      const bool chroma = (x & 1) && (y & 1);
      // Pixel centres are mapped: halving (rw = 2) sends x = 0 to 0.5, doubling (rw = 0.5) sends
      // it to -0.25.
      const float fx = (static_cast<float>(x) + 0.5f) * rw - 0.5f;
      const float fy = (static_cast<float>(y) + 0.5f) * rh - 0.5f;
      // The open range (-1, sw) by (-1, sh) counts as covered; a pixel outside it gets black, 16
      // luma and 128 chroma.
      if (!(fx > -1.0f && fx < static_cast<float>(sw) && fy > -1.0f && fy < static_cast<float>(sh))) {
        out[y * ow + x] = 16;
        if (chroma) {
          out[get_index_u(out_plane, ow, oh, x, y, nv12)] = 128;
          out[get_index_v(out_plane, ow, oh, x, y, nv12)] = 128;
        }
        continue;
      }
      // The int cast truncates toward zero, so fx in (-1, 0) gives x0 = 0 with a negative dx: the
      // weights then extrapolate, e.g. 1.5625 and -0.3125 at the doubled corner.
      const guint x0 = static_cast<guint>(static_cast<int>(fx)), y0 = static_cast<guint>(static_cast<int>(fy));
      // Since fx < sw, x0 is at most sw - 1; there x1 is pinned to the same column.
      const guint x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
      const float dx = fx - static_cast<float>(x0), dy = fy - static_cast<float>(y0);
      const float w00 = (1.0f - dx) * (1.0f - dy), w10 = dx * (1.0f - dy), w01 = dy * (1.0f - dx), w11 = dx * dy;
      auto mix = [&](guint i00, guint i10, guint i01, guint i11) {
        float v = 0.0f;
        // Float sums depend on their order and each path is compared byte for byte, so the four
        // terms are added in this fixed order.
        v += w00 * in[std::min(i00, last)];
        v += w10 * in[std::min(i10, last)];
        v += w01 * in[std::min(i01, last)];
        v += w11 * in[std::min(i11, last)];
        return byte(v);
      };
      out[y * ow + x] = mix(y0 * sw + x0, y0 * sw + x1, y1 * sw + x0, y1 * sw + x1);
      if (chroma) {
        // Chroma uses the same full-resolution taps as luma; the index helpers map them to their
        // block, and mix clamps any index past the end.
        auto u = [&](guint a, guint b) { return get_index_u(in_plane, sw, sh, a, b, nv12); };
        auto v = [&](guint a, guint b) { return get_index_v(in_plane, sw, sh, a, b, nv12); };
        out[get_index_u(out_plane, ow, oh, x, y, nv12)] = mix(u(x0, y0), u(x1, y0), u(x0, y1), u(x1, y1));
        out[get_index_v(out_plane, ow, oh, x, y, nv12)] = mix(v(x0, y0), v(x1, y0), v(x0, y1), v(x1, y1));
      }
    }
  return out;
}

struct OracleCase {
  const char *name;
  guint sw, sh, ow, oh;
  // Padding sets both ratios to the larger one, keeping the aspect and leaving an uncovered band.
  bool padding;
};

/* Every code path of the scaler this CPU has (the others are skipped),
 * each against the same oracle. */
class MatchesOnePass : public ::testing::TestWithParam<OracleCase> {
protected:
  // Restores automatic choice so a path forced here does not carry into later tests.
  void TearDown() override { qv_resize_frame_use_path(QV_RESIZE_PATH_AUTO); }
};

TEST_P(MatchesOnePass, EveryByteOnEveryPath)
{
  const OracleCase &c = GetParam();
  const struct {
    QvResizePath path;
    const char *name;
  } paths[] = {{QV_RESIZE_PATH_PORTABLE, "portable"}, {QV_RESIZE_PATH_AVX2, "AVX2"}, {QV_RESIZE_PATH_AVX512, "AVX-512"}};
  for (bool nv12 : {false, true}) {
    Frame in(frame_bytes(c.sw, c.sh));
    // A fixed pseudo-random byte per index, the same on every run.
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    float rw = static_cast<float>(c.sw) / c.ow, rh = static_cast<float>(c.sh) / c.oh;
    // padding_wide_source: rw = 1/3 and rh = 4/9, both become 4/9, and columns from 1441 on map
    // past source column 640 and are painted black.
    if (c.padding)
      rw = rh = std::max(rw, rh);
    const Frame expected = one_pass(in, c.sw, c.sh, c.ow, c.oh, rw, rh, nv12);
    for (const auto &p : paths) {
      // A path this CPU lacks is reported and skipped, not failed.
      if (!qv_resize_frame_use_path(p.path)) {
        std::printf("%s: no %s path on this CPU\n", c.name, p.name);
        continue;
      }
      // Filled like the oracle's output, so bytes neither writes still agree.
      Frame out(frame_bytes(c.ow, c.oh), 0xEE);
      ASSERT_EQ(qv_resize_frame_cuda(in.data(), out.data(), nv12 ? QVBUF_COLOR_FORMAT_NV12 : QVBUF_COLOR_FORMAT_YUV420,
                                     c.sw, c.sh, c.ow, c.oh, rw, rh, nullptr),
                cudaSuccess);
      ASSERT_EQ(out.size(), expected.size());
      size_t differing = 0, first = 0;
      for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != expected[i] && differing++ == 0)
          first = i;
      EXPECT_EQ(differing, 0u) << (nv12 ? "NV12" : "I420") << " on the " << p.name << " path, first at byte "
                               << first;
    }
  }
}

// everything_outside: 4000x2 into 3x5 at the common ratio 4000/3 puts row 0 at fy of about 666,
// past the two source rows, so every pixel is black.
INSTANTIATE_TEST_SUITE_P(
    Kernel, MatchesOnePass,
    ::testing::Values(OracleCase{"up_720p_to_1080p", 1280, 720, 1920, 1080, false},
                      OracleCase{"up_360p_to_1080p", 640, 360, 1920, 1080, false},
                      OracleCase{"down_1080p_to_360p", 1920, 1080, 640, 360, false},
                      OracleCase{"down_1080p_to_720p", 1920, 1080, 1280, 720, false},
                      OracleCase{"down_tenfold", 1000, 300, 100, 30, false},
                      OracleCase{"one_pixel", 1, 1, 1, 1, false},
                      OracleCase{"one_pixel_up", 1, 1, 7, 5, false},
                      OracleCase{"to_one_pixel", 9, 7, 1, 1, false},
                      OracleCase{"odd_source_up", 37, 23, 101, 67, false},
                      OracleCase{"odd_source_down", 203, 117, 64, 45, false},
                      OracleCase{"odd_both_ways", 99, 51, 31, 77, false},
                      OracleCase{"padding_wide_source", 640, 480, 1920, 1080, true},
                      OracleCase{"padding_tall_source", 300, 900, 640, 360, true},
                      OracleCase{"single_row_and_column", 1, 7, 5, 3, false},
                      OracleCase{"everything_outside", 4000, 2, 3, 5, true}),
    [](const ::testing::TestParamInfo<OracleCase> &i) { return std::string(i.param.name); });

} // namespace
