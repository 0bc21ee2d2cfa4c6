/*
 * Checks cujpegDoEncoderPipeline, which turns raw YUV 4:2:0 frames into separate JPEG outputs. The
 * frames are packed back to back in one buffer, with one jpegEncParam_t per frame. Source builds
 * that buffer, with a flat colour per frame and padding after each picture. Each test gets a fresh
 * handle from the Encoder fixture, and expect_flat decodes every output through qvtest::flat_jpeg
 * to compare it with the colour that went in. Outputs are released with std::free, so the caller
 * owns them.
 */
#include <cujpeg.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_fixture.h"

namespace {

// Pins the record layout the encoder reads: quality at byte 24 and savepath directly after it at
// 28, so a reordered jpegEncParam_t stops the build.
static_assert(offsetof(jpegEncParam_t, quality) == 24, "seven 32-bit fields first");
static_assert(offsetof(jpegEncParam_t, savepath) == 28, "then the path");

struct Flat {
  unsigned char y, u, v;
};
// One flat Y, U, V triple per frame; a Source with more than three frames reuses them in turn
// through i % kFrameCount.
const Flat kFrames[] = {{40, 90, 200}, {120, 200, 60}, {230, 30, 140}};
constexpr uint32_t kFrameCount = 3;
/* Bytes between frames beyond the picture: the encoder must skip them. */
constexpr unsigned char kJunk = 0;

/* Frames of one size packed one after another in an allocation of exactly
 * their buffer sizes; frame i carries i * 5 extra bytes. */
struct Source {
  std::unique_ptr<unsigned char[]> bytes;
  std::vector<jpegEncParam_t> params;

  Source(uint32_t w, uint32_t h, bool nv12, uint32_t count = kFrameCount)
  {
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      jpegEncParam_t p = {};
      p.width = w;
      p.height = h;
      p.frame_format = nv12 ? 1 : 0;
      p.frame_rate = 30;
      // Computed in 64 bits before narrowing so w * h * 3 cannot overflow first; for 16 x 16 the
      // three frames get 384, 389 and 394 bytes, 1167 in all.
      p.buffer_size = static_cast<uint32_t>(static_cast<uint64_t>(w) * h * 3 / 2 + i * 5);
      p.quality = 90;
      params.push_back(p);
      total += p.buffer_size;
    }
    // Exactly the sum of the buffer sizes, so under ASan any read past the last frame's end is
    // caught.
    bytes.reset(new unsigned char[total]);
    unsigned char *f = bytes.get();
    for (uint32_t i = 0; i < count; ++i) {
      write_frame(f, w, h, nv12, kFrames[i % kFrameCount], params[i].buffer_size);
      // Steps by the frame's own buffer_size, padding included, which is how the encoder must find
      // the next frame too.
      f += params[i].buffer_size;
    }
  }

  static void write_frame(unsigned char *f, size_t w, size_t h, bool nv12, const Flat &c, size_t size)
  {
    // Fills the whole frame with kJunk first so the padding after the picture holds defined bytes.
    std::memset(f, kJunk, size);
    std::memset(f, c.y, w * h);
    unsigned char *chroma = f + w * h;
    // Chroma is floor(w/2) by floor(h/2): for 33 x 17 that is 16 x 8, so U starts at byte 561 and,
    // for I420, V at 689; a 1 x 1 frame gets no chroma at all.
    const size_t cw = w / 2, ch = h / 2;
    for (size_t y = 0; y < ch; ++y)
      for (size_t x = 0; x < cw; ++x) {
        // NV12 interleaves U and V in rows of stride w; I420 keeps separate U and V planes of
        // stride cw.
        if (nv12) {
          chroma[y * w + 2 * x] = c.u;
          chroma[y * w + 2 * x + 1] = c.v;
        } else {
          chroma[y * cw + x] = c.u;
          chroma[cw * ch + y * cw + x] = c.v;
        }
      }
  }
};

class Encoder : public ::testing::Test {
protected:
  // A failed create skips the test body, so no test runs on a null handle.
  void SetUp() override { ASSERT_EQ(cujpegCreateEncoderHandle(&enc), NVJPEG_STATUS_SUCCESS); }
  void TearDown() override { EXPECT_EQ(cujpegDestroyEncoderHandle(enc), NVJPEG_STATUS_SUCCESS); }
  CUJpegEnc enc = nullptr;
};

// flat_jpeg also fails on a null or empty output, so an encoder that left a record cleared is
// reported here with the frame's name.
void expect_flat(const jpegEncOutPut_t &out, uint32_t w, uint32_t h, const Flat &c, const std::string &what)
{
  EXPECT_TRUE(qvtest::flat_jpeg(out.jpegBuff, out.buffer_size, w, h, c.y, c.u, c.v)) << what;
}

struct EncodeCase {
  uint32_t w, h;
  bool nv12;
};

class EncodeTable : public Encoder, public ::testing::WithParamInterface<EncodeCase> {};

/* Frames decode back to their own flat values: the frame offsets follow
 * each buffer_size, and odd sizes read nothing beyond the frame (ASan). */
TEST_P(EncodeTable, FramesDecodeToTheirValues)
{
  const EncodeCase &c = GetParam();
  Source src(c.w, c.h, c.nv12);
  // Zeroed records; on success each holds a heap JPEG that the loop below must free.
  jpegEncOutPut_t out[kFrameCount] = {};
  ASSERT_EQ(cujpegDoEncoderPipeline(enc, src.bytes.get(), src.params.data(), out, kFrameCount, false),
            NVJPEG_STATUS_SUCCESS);
  for (uint32_t i = 0; i < kFrameCount; ++i) {
    expect_flat(out[i], c.w, c.h, kFrames[i], "frame " + std::to_string(i));
    std::free(out[i].jpegBuff);
  }
}

// Covers multiples of 16, odd sizes, single pixels and non-square frames in both layouts; the name
// lambda turns EncodeCase{33, 17, true} into 33x17_nv12.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodeTable,
                         ::testing::Values(EncodeCase{16, 16, false}, EncodeCase{16, 16, true},
                                           EncodeCase{3, 3, false}, EncodeCase{3, 3, true},
                                           EncodeCase{1, 1, false}, EncodeCase{1, 1, true},
                                           EncodeCase{33, 17, false}, EncodeCase{33, 17, true},
                                           EncodeCase{2, 7, true}),
                         [](const ::testing::TestParamInfo<EncodeCase> &info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h) +
                                  (info.param.nv12 ? "_nv12" : "_i420");
                         });

/* Any refused frame fails the whole call with every output cleared, also
 * when earlier frames had been encoded already (nothing leaks: LSan). */
TEST_F(Encoder, FailuresLeaveEveryOutputEmpty)
{
  struct {
    const char *what;
    void (*spoil)(std::vector<jpegEncParam_t> &);
    bool write_file;
    nvjpegStatus_t expect;
  } cases[] = {
      {"short buffer_size", [](std::vector<jpegEncParam_t> &p) { p[1].buffer_size = 16 * 16 * 3 / 2 - 1; }, false,
       NVJPEG_STATUS_INVALID_PARAMETER},
      {"quality 0", [](std::vector<jpegEncParam_t> &p) { p[2].quality = 0; }, false, NVJPEG_STATUS_INVALID_PARAMETER},
      {"quality 101", [](std::vector<jpegEncParam_t> &p) { p[0].quality = 101; }, false,
       NVJPEG_STATUS_INVALID_PARAMETER},
      {"frame_format 2", [](std::vector<jpegEncParam_t> &p) { p[1].frame_format = 2; }, false,
       NVJPEG_STATUS_INVALID_PARAMETER},
      {"image_format 1", [](std::vector<jpegEncParam_t> &p) { p[1].image_format = 1; }, false,
       NVJPEG_STATUS_INVALID_PARAMETER},
      {"width 0", [](std::vector<jpegEncParam_t> &p) { p[2].width = 0; }, false, NVJPEG_STATUS_INVALID_PARAMETER},
      {"files asked for", [](std::vector<jpegEncParam_t> &) {}, true, NVJPEG_STATUS_NOT_SUPPORTED},
      /* Valid records, but beyond what a JPEG can hold: fails after frame 0. */
      {"too wide for JPEG",
       [](std::vector<jpegEncParam_t> &p) {
         // buffer_size is exactly w * h * 3 / 2 for a 65501 x 1 frame, 98251 bytes, so only the
         // width is out of range.
         p[1].width = 65501;
         p[1].height = 1;
         p[1].buffer_size = 65501 * 3 / 2;
       },
       false, NVJPEG_STATUS_NOT_SUPPORTED},
  };
  for (const auto &c : cases) {
    // A fresh Source per case, since spoil changes its params in place.
    Source src(16, 16, false);
    /* Large enough for the wide frame's 98251 bytes. */
    std::unique_ptr<unsigned char[]> big(new unsigned char[200000]());
    // Only frame 0's pixels are copied, and the rest of big stays zero. At most 384 + 98251 + 394
    // = 99029 bytes are described, so frames 1 and 2 lie in allocated memory whatever spoil sets.
    std::memcpy(big.get(), src.bytes.get(), src.params[0].buffer_size);
    c.spoil(src.params);
    // Each record gets a non-null pointer and size 7, so the checks below show the encoder cleared
    // every record rather than leaving it as it was.
    jpegEncOutPut_t out[kFrameCount];
    for (auto &o : out) {
      o.jpegBuff = reinterpret_cast<unsigned char *>(&o); /* not the encoder's to free */
      o.buffer_size = 7;
    }
    EXPECT_EQ(cujpegDoEncoderPipeline(enc, big.get(), src.params.data(), out, kFrameCount, c.write_file), c.expect)
        << c.what;
    for (const auto &o : out) {
      EXPECT_EQ(o.jpegBuff, nullptr) << c.what;
      EXPECT_EQ(o.buffer_size, 0u) << c.what;
    }
  }
}

TEST_F(Encoder, NothingToDoAndMissingArguments)
{
  Source src(16, 16, true);
  jpegEncOutPut_t out[kFrameCount];
  // Only out[0] gets a sentinel, since with a count of 0 nothing may be written at all.
  out[0].jpegBuff = reinterpret_cast<unsigned char *>(&out[0]);
  out[0].buffer_size = 7;
  EXPECT_EQ(cujpegDoEncoderPipeline(enc, src.bytes.get(), src.params.data(), out, 0, false), NVJPEG_STATUS_SUCCESS);
  EXPECT_EQ(out[0].jpegBuff, reinterpret_cast<unsigned char *>(&out[0])) << "count 0 touches nothing";
  EXPECT_EQ(out[0].buffer_size, 7u);

  const auto *s = src.bytes.get();
  const auto *p = src.params.data();
  // Handle, source, params and outputs are each checked for null on their own, with count 1.
  EXPECT_EQ(cujpegDoEncoderPipeline(nullptr, s, p, out, 1, false), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cujpegDoEncoderPipeline(enc, nullptr, p, out, 1, false), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cujpegDoEncoderPipeline(enc, s, nullptr, out, 1, false), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cujpegDoEncoderPipeline(enc, s, p, nullptr, 1, false), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cujpegCreateEncoderHandle(nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cujpegDestroyEncoderHandle(nullptr), NVJPEG_STATUS_INVALID_PARAMETER);
}

/* Calls on one encoder from two threads are serialised, and the results
 * stay each caller's own. */
TEST_F(Encoder, OneEncoderFromTwoThreads)
{
  // An ASSERT failure returns only from this lambda, ending that thread's rounds while the other
  // thread goes on.
  auto work = [this](uint32_t w, uint32_t h, bool nv12) {
    Source src(w, h, nv12);
    for (int round = 0; round < 10; ++round) {
      jpegEncOutPut_t out[kFrameCount] = {};
      ASSERT_EQ(cujpegDoEncoderPipeline(enc, src.bytes.get(), src.params.data(), out, kFrameCount, false),
                NVJPEG_STATUS_SUCCESS);
      for (uint32_t i = 0; i < kFrameCount; ++i) {
        expect_flat(out[i], w, h, kFrames[i], "round " + std::to_string(round));
        std::free(out[i].jpegBuff);
      }
    }
  };
  // The threads differ in size and chroma layout, so output crossed between callers would fail
  // flat_jpeg's size check.
  std::thread a(work, 64, 32, false), b(work, 33, 17, true);
  a.join();
  b.join();
}

} // namespace
