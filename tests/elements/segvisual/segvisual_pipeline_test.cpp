/* Gst-QvSegVisual behind the upload, the muxer and Gst-QvInfer running the
 * fixture segmenter: the class maps the inference element attaches are
 * painted. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "print_capture.h"
#include "segvisual_test_support.h"
#include "surface_fixture.h"
#include "temp_config.h"

namespace {

using qvtest::Rgb;
using qvtest::RgbSlot;

TEST(SegVisualPipeline, TheSegmentersMapsOfTwoSourcesArePainted)
{
  /* The fixture gives red pixels the map class 3 and blue ones 5. */
  qvtest::TempConfig config(R"({"property": {"num-detected-classes": 4, "batch-size": 2, "network-type": 2,
      "model-engine-file": ")" KESA_SEGMENTER R"(", "infer-dims": [3, 32, 64], "net-scale-factor": 0.00392157}})");
  const Rgb red_class = qvtest::class_colour(3), blue_class = qvtest::class_colour(5);
  std::string desc;
  // The red source feeds sink_0 and the blue source feeds sink_1 of the muxer named m.
  for (const char *pattern : {"red", "blue"})
    desc += std::string("videotestsrc num-buffers=6 pattern=") + pattern +
            " ! video/x-raw,format=I420,width=64,height=32 ! Gst-QvConverter ! "
            "video/x-raw(memory:QVMM),format=I420 ! m.sink_" + (*pattern == 'r' ? "0 " : "1 ");
  desc += std::string("Gst-QvStreamMux name=m width=64 height=32 live-source=false ! Gst-QvInfer "
                      "config-file-path=") +
          config.path() + " ! Gst-QvSegVisual batch-size=2 width=128 height=48 ! appsink name=out sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  qvtest::PrintCapture quiet;
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  guint painted = 0;
  std::set<Rgb> colours;
  // pull_sample returns null at end-of-stream, which ends the loop.
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    const QvBufSurface *s = qvtest::surface_of(gst_sample_get_buffer(sample));
    ASSERT_EQ(s->batchSize, 2u);
    for (guint i = 0; i < s->numFilled; ++i) {
      const RgbSlot slot(s->surfaceList[i]);
      ASSERT_EQ(slot.width, 128u);
      const Rgb c = slot.at(0, 0);
      EXPECT_TRUE(c == red_class || c == blue_class) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
      // Each source is a flat colour, so each slot must be a single class colour throughout.
      EXPECT_TRUE(slot.all(c)) << "slot " << i << " of output " << painted;
      colours.insert(c);
      ++painted;
    }
    gst_sample_unref(sample);
  }
  // Six buffers from each of the two sources give 12 painted slots, and both class colours must
  // appear among them.
  EXPECT_EQ(painted, 12u);
  EXPECT_EQ(colours.size(), 2u);
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(out)));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
}

} // namespace
