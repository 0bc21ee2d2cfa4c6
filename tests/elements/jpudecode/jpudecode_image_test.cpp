/* The decoder's plane layout, black fill and one image's decode, without
 * a pipeline. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <stdexcept>
#include <vector>

#include "jpeg_fixture.h"
#include "jpudecode_image.h"

namespace {

// Each case carves one block into planes with get_output_buf. Planar YUV puts a half-size U and V
// after Y, with the chroma size rounded down: 33x17 gives Y 561 bytes, chroma pitch 16 and 16*8 =
// 128 bytes per chroma plane. Planar RGB and BGR get three full planes. Interleaved RGBI and BGRI
// get one plane of pitch 3*w, so 64 becomes 192.
TEST(JpuDecodeLayout, PlanesOfEachFormat)
{
  static unsigned char block[1];
  struct {
    nvjpegOutputFormat_t fmt;
    guint w, h;
    int planes;
    size_t offset[3], pitch[3];
  } cases[] = {
      {NVJPEG_OUTPUT_YUV, 1920, 1080, 3, {0, 1920 * 1080, 1920 * 1080 + 960 * 540}, {1920, 960, 960}},
      {NVJPEG_OUTPUT_YUV, 33, 17, 3, {0, 561, 561 + 16 * 8}, {33, 16, 16}},
      {NVJPEG_OUTPUT_RGB, 64, 32, 3, {0, 2048, 4096}, {64, 64, 64}},
      {NVJPEG_OUTPUT_BGR, 1920, 1080, 3, {0, 1920 * 1080, 2 * 1920 * 1080}, {1920, 1920, 1920}},
      {NVJPEG_OUTPUT_Y, 64, 32, 1, {0}, {64}},
      {NVJPEG_OUTPUT_RGBI, 64, 32, 1, {0}, {192}},
      {NVJPEG_OUTPUT_BGRI, 64, 32, 1, {0}, {192}},
  };
  for (const auto &c : cases) {
    /* Only the offsets matter: the block is never written. */
    nvjpegImage_t img = {};
    unsigned char *base = block;
    get_output_buf(base, c.w, c.h, c.fmt, &img);
    for (int p = 0; p < c.planes; ++p) {
      EXPECT_EQ(static_cast<size_t>(img.channel[p] - base), c.offset[p]) << c.fmt << " plane " << p;
      EXPECT_EQ(img.pitch[p], c.pitch[p]) << c.fmt << " plane " << p;
    }
    // img starts zeroed, so a plane past the format's count that is not null was written by
    // get_output_buf.
    for (int p = c.planes; p < NVJPEG_MAX_COMPONENT; ++p)
      EXPECT_EQ(img.channel[p], nullptr);
  }
  // A format value outside the listed cases must leave the image untouched, with channel[0] still
  // null.
  nvjpegImage_t untouched = {};
  get_output_buf(block, 64, 32, static_cast<nvjpegOutputFormat_t>(9), &untouched);
  EXPECT_EQ(untouched.channel[0], nullptr);
}

// The property's integer codes 1, 3 and 4 map to I420, RGB and BGR, the same codes as kI420, kRGB
// and kBGR. Every other code tried throws std::runtime_error.
TEST(JpuDecodeLayout, ColourFormatsOfTheProperty)
{
  EXPECT_EQ(gst_check_color(1), QVBUF_COLOR_FORMAT_YUV420);
  EXPECT_EQ(gst_check_color(3), QVBUF_COLOR_FORMAT_RGB);
  EXPECT_EQ(gst_check_color(4), QVBUF_COLOR_FORMAT_BGR);
  for (const gint bad : {0, 2, 5, 6})
    EXPECT_THROW(gst_check_color(bad), std::runtime_error) << bad;
}

// Each test gets a fresh hybrid-backend handle and decode state, with YUV output. TearDown frees
// the state before the handle it was made from.
class DecodeImage : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(nvjpegCreate(NVJPEG_BACKEND_HYBRID, nullptr, &params.nvjpeg_handle), NVJPEG_STATUS_SUCCESS);
    ASSERT_EQ(nvjpegJpegStateCreate(params.nvjpeg_handle, &params.nvjpeg_state), NVJPEG_STATUS_SUCCESS);
    params.fmt = NVJPEG_OUTPUT_YUV;
  }
  void TearDown() override
  {
    nvjpegJpegStateDestroy(params.nvjpeg_state);
    nvjpegDestroy(params.nvjpeg_handle);
  }
  decode_params_t params = {};
};

/* Exactly the planes are written (guard bytes after them stay), black when
 * the image cannot go into them. */
TEST_F(DecodeImage, DecodedOrBlackWithinThePlanes)
{
  // For 34x18, the I420 planes take 34*18 + 2*17*9 = 612 + 306 = 918 bytes.
  const guint w = 34, h = 18;
  const size_t planes = w * h + 2 * (w / 2) * (h / 2);
  struct {
    const char *what;
    std::vector<unsigned char> jpeg;
    bool ok;
  } cases[] = {{"same size", qvtest::make_jpeg(w, h, TJSAMP_420), true},
               {"wider", qvtest::make_jpeg(w + 2, h, TJSAMP_420), false},
               {"taller", qvtest::make_jpeg(w, h + 16, TJSAMP_444), false},
               {"junk", std::vector<unsigned char>(64, 0x42), false}};
  for (const auto &c : cases) {
    void *device = nullptr;
    // The device block gets 32 guard bytes of 0xEE past the planes, so any write beyond 918 bytes
    // shows up after the copy back.
    ASSERT_EQ(cudaMalloc(&device, planes + 32), cudaSuccess);
    cudaMemset(device, 0xEE, planes + 32);
    std::string why;
    EXPECT_EQ(qv_jpu_decode_image(&params, c.jpeg.data(), c.jpeg.size(), static_cast<unsigned char *>(device), w,
                                  h, &why),
              c.ok)
        << c.what;
    std::vector<unsigned char> block(planes + 32);
    cudaMemcpy(block.data(), device, block.size(), cudaMemcpyDeviceToHost);
    cudaFree(device);
    // The reason string must be empty exactly when the decode succeeds, and must name a reason
    // when it fails.
    EXPECT_EQ(why.empty(), c.ok) << c.what << ": " << why;
    for (size_t i = planes; i < block.size(); ++i)
      ASSERT_EQ(block[i], 0xEE) << c.what << ": byte " << i << " after the planes";
    // On failure the planes must be filled black: the first w*h bytes are Y at 16 and the rest are
    // chroma at 128.
    if (!c.ok) {
      for (size_t i = 0; i < planes; ++i)
        ASSERT_EQ(block[i], i < w * h ? 16 : 128) << c.what << ": byte " << i;
    }
  }
}

} // namespace
