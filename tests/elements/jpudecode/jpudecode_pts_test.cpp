/* The running timestamp of the JPEG decoders, in a process of its own: the
 * first surface of the process gets 0, and two decoders draw from the one
 * counter. */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <set>

#include "jpeg_fixture.h"
#include "jpudecode_fixture.h"

namespace {

TEST(JpuDecodePts, FirstIsZeroAndDecodersShareTheCounter)
{
  const std::vector<unsigned char> jpeg = qvtest::make_jpeg(16, 16, TJSAMP_420);
  jpudectest::Decoder a(16, 16), b(16, 16);
  ASSERT_EQ(a.push(jpeg), GST_FLOW_OK);
  GstBuffer *first = a.pull();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(first), 0u);
  EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(first));
  EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(first));
  gst_buffer_unref(first);

  std::set<GstClockTime> seen;
  for (int i = 0; i < 10; ++i) {
    jpudectest::Decoder &d = i % 3 == 0 ? a : b;
    ASSERT_EQ(d.push(jpeg), GST_FLOW_OK);
    GstBuffer *out = d.pull();
    ASSERT_NE(out, nullptr);
    seen.insert(GST_BUFFER_PTS(out));
    gst_buffer_unref(out);
  }
  EXPECT_EQ(seen, (std::set<GstClockTime>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

} // namespace
