/* The decoder's running timestamps, in a process of their own: the first
 * picture pushed in a process gets PTS 0, and decoders running at once draw
 * from the same counter. */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vpudecode_fixture.h"

namespace {

using namespace vpdtest;

TEST(VpudecodePts, OneCounterForTheProcess)
{
  const Bytes bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  {
    DecoderPipeline p("frame-width=320 frame-height=240");
    ASSERT_TRUE(p.play());
    p.push(bytes);
    p.end();
    const Outcome o = p.collect();
    ASSERT_EQ(o.pts.size(), 10u);
    for (size_t i = 0; i < o.pts.size(); ++i)
      EXPECT_EQ(o.pts[i], i);
  }
  DecoderPipeline a("frame-width=320 frame-height=240"), b("frame-width=320 frame-height=240 video-format=h265");
  ASSERT_TRUE(a.play());
  ASSERT_TRUE(b.play());
  std::thread feed_b([&] {
    b.push(qvtest::read_video_fixture("idr4_320x240.h265"));
    b.end();
  });
  a.push(bytes);
  a.end();
  feed_b.join();
  Outcome oa = a.collect(), ob = b.collect();
  std::vector<GstClockTime> all = oa.pts;
  all.insert(all.end(), ob.pts.begin(), ob.pts.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 20u);
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i], 10 + i) << "every value once";
  EXPECT_TRUE(std::is_sorted(oa.pts.begin(), oa.pts.end()));
  EXPECT_TRUE(std::is_sorted(ob.pts.begin(), ob.pts.end()));
}

} // namespace
