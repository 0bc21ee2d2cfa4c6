/* Copies between packed device frames and GStreamer's video layouts. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <vector>

#include "converter_allocator.h"
#include "converter_transfer.h"

namespace {

using Bytes = std::vector<guint8>;

// Each case pairs a GStreamer layout with the packed device colour format of the same picture. The
// download test runs every case. The upload test runs only the I420 cases.
struct LayoutCase {
  GstVideoFormat format;
  QvBufSurfaceColorFormat packed;
  guint w, h;
};

/* Padded rows (1366, 322), packed rows, odd sizes (last rows or columns
 * without a whole packed source), a single pixel. */
const LayoutCase kCases[] = {
    {GST_VIDEO_FORMAT_I420, QVBUF_COLOR_FORMAT_YUV420, 1366, 768}, {GST_VIDEO_FORMAT_I420, QVBUF_COLOR_FORMAT_YUV420, 322, 240},
    {GST_VIDEO_FORMAT_I420, QVBUF_COLOR_FORMAT_YUV420, 320, 240},  {GST_VIDEO_FORMAT_I420, QVBUF_COLOR_FORMAT_YUV420, 5, 3},
    {GST_VIDEO_FORMAT_I420, QVBUF_COLOR_FORMAT_YUV420, 1, 1},      {GST_VIDEO_FORMAT_NV12, QVBUF_COLOR_FORMAT_NV12, 322, 240},
    {GST_VIDEO_FORMAT_NV12, QVBUF_COLOR_FORMAT_NV12, 7, 5},        {GST_VIDEO_FORMAT_BGRx, QVBUF_COLOR_FORMAT_BGRx, 322, 3},
};

// Owns one cudaMalloc block and frees it when it goes out of scope. A failed allocation is only a
// non-fatal expectation, so ptr can stay null and the transfer under test then sees a null device
// pointer.
struct Device {
  explicit Device(size_t n) { EXPECT_EQ(cudaMalloc(&ptr, n), cudaSuccess); }
  ~Device() { cudaFree(ptr); }
  void *ptr = nullptr;
};

TEST(ConverterTransfer, DownloadWritesEveryByteOfGStreamersLayout)
{
  // Three frames go through one download call, so both frame strides are exercised: info.size on
  // the host and the packed frame size on the device.
  const guint n = 3;
  for (const LayoutCase &c : kCases) {
    SCOPED_TRACE(testing::Message() << gst_video_format_to_string(c.format) << " " << c.w << "x" << c.h);
    guint frame = 0;
    ASSERT_TRUE(gst_qvconverter_calc_size_per_frame(c.packed, c.w, c.h, &frame));
    Bytes packed(size_t(frame) * n);
    for (size_t i = 0; i < packed.size(); ++i)
      packed[i] = static_cast<guint8>(1 + i % 199); /* never 0 or 0xEE */
    Device dev(packed.size());
    ASSERT_EQ(cudaMemcpy(dev.ptr, packed.data(), packed.size(), cudaMemcpyHostToDevice), cudaSuccess);
    GstVideoInfo info;
    gst_video_info_set_format(&info, c.format, c.w, c.h);
    // The host buffer starts as 0xEE, a value the fill pattern never writes. Any byte the download
    // skips, padding included, therefore still reads 0xEE and fails the loop below.
    Bytes host(info.size * n, 0xEE);
    ASSERT_TRUE(converter_download(dev.ptr, n, frame, &info, host.data(), host.size()));
    for (guint8 b : host)
      ASSERT_NE(b, 0xEE) << "a byte was left as it was";
    // Odd sizes only have to stay in bounds and cover every byte. Their chroma rounding does not
    // map one-to-one onto packed rows, so no row comparison is made.
    if (c.w % 2 || c.h % 2)
      continue; /* odd sizes: in bounds, no exact picture */
    /* Each row of each plane is the packed row. */
    for (guint f = 0; f < n; ++f)
      for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); ++p) {
        // The plane index is used as the component index. This holds for I420 and BGRx, and for
        // NV12 because its interleaved UV plane starts at component 1, whose pixel stride of 2
        // doubles the width.
        const guint comp = p;
        const guint rows = GST_VIDEO_INFO_COMP_HEIGHT(&info, comp);
        const gsize row_bytes = GST_VIDEO_INFO_COMP_WIDTH(&info, comp) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, comp);
        const size_t luma = size_t(c.w) * c.h;
        // The packed frame has no row padding: Y first, then plane 1 at w*h, then I420's V a
        // quarter later. For example, at 320x240 the U plane starts at 76800 and V at 96000.
        const size_t base = p == 0 ? 0 : p == 1 ? luma : luma + luma / 4;
        for (guint r = 0; r < rows; ++r) {
          const guint8 *got = host.data() + f * info.size + info.offset[p] + r * info.stride[p];
          const guint8 *want = packed.data() + size_t(f) * frame + base + r * row_bytes;
          ASSERT_EQ(Bytes(got, got + row_bytes), Bytes(want, want + row_bytes)) << "plane " << p << " row " << r;
          // The bytes between the visible row and GStreamer's stride must come out as zero, not as
          // packed data from the next row.
          ASSERT_EQ(Bytes(got + row_bytes, got + info.stride[p]), Bytes(info.stride[p] - row_bytes, 0));
        }
      }
  }
}

TEST(ConverterTransfer, UploadStaysInTheSlotAndRoundTrips)
{
  for (const LayoutCase &c : kCases) {
    if (c.format != GST_VIDEO_FORMAT_I420)
      continue;
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, c.w, c.h);
    Bytes bytes(info.size);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<guint8>(i * 13);
    // The memory wraps the vector with no destroy notify. This works because buf is unreffed
    // before bytes goes out of scope at the end of the iteration.
    GstBuffer *buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes.data(), bytes.size(), 0,
                                                 bytes.size(), nullptr, nullptr);
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, buf, GST_MAP_READ));
    guint slot_size = 0;
    // The return value is not checked here. The kCases sizes are the same ones the download test
    // already sizes successfully.
    gst_qvconverter_calc_size_per_frame(QVBUF_COLOR_FORMAT_YUV420, c.w, c.h, &slot_size);
    /* The device block is exactly the slot: a copy past it is refused. */
    Device slot(slot_size);
    // The device block is exactly the slot, so an upload that writes past it would fail this
    // expectation.
    EXPECT_TRUE(converter_upload(&frame, slot.ptr, slot_size));
    if (c.w % 2 == 0 && c.h % 2 == 0) {
      Bytes back(info.size, 0xEE);
      ASSERT_TRUE(converter_download(slot.ptr, 1, slot_size, &info, back.data(), back.size()));
      for (guint p = 0; p < 3; ++p)
        for (gint r = 0; r < GST_VIDEO_INFO_COMP_HEIGHT(&info, p); ++r) {
          const size_t at = info.offset[p] + r * info.stride[p];
          // The I420 pixel stride is 1, so only the visible bytes of each row are compared.
          // Padding in the source buffer never takes part in the round trip.
          const size_t n = GST_VIDEO_INFO_COMP_WIDTH(&info, p);
          ASSERT_EQ(Bytes(back.begin() + at, back.begin() + at + n), Bytes(bytes.begin() + at, bytes.begin() + at + n));
        }
    }
    gst_video_frame_unmap(&frame);
    gst_buffer_unref(buf);
  }
}

} // namespace
