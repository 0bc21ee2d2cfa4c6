/* appsrc (image/jpeg) -> Gst-QvJpuDecode -> Gst-QvStreamMux -> appsink: the
 * decoder's surfaces are accepted and batched by the muxer. */
#include <cuda_runtime.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "jpeg_fixture.h"
#include "jpudecode_fixture.h"
#include "surface_fixture.h"
#include "pipeline_fixture.h"

namespace {

TEST(JpuDecodePipeline, DecodedImagesFeedTheMuxer)
{
  const guint w = 64, h = 32, images = 3;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "appsrc name=src caps=image/jpeg format=time ! Gst-QvJpuDecode frame-width=64 frame-height=32 ! "
      "m.sink_0 Gst-QvStreamMux name=m width=64 height=32 live-source=false ! appsink name=sink sync=false",
      &error);
  ASSERT_EQ(error, nullptr) << (error ? error->message : "");
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  const std::vector<unsigned char> jpeg = qvtest::make_jpeg(w, h, TJSAMP_420);
  for (guint i = 0; i < images; ++i)
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), jpudectest::image_buffer(jpeg)), GST_FLOW_OK);
  gst_app_src_end_of_stream(GST_APP_SRC(src));

  /* Until end-of-stream: a loaded machine (the sanitizer build with every
   * test at once) can take more than 10 s for a batch. Two minutes is a
   * stuck stream. */
  guint frames = 0;
  const gint64 until = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  while (!gst_app_sink_is_eos(GST_APP_SINK(sink)) && g_get_monotonic_time() < until) {
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (!sample)
      continue;
    GstBuffer *batch = gst_sample_get_buffer(sample);
    const QvBufSurface *surf = qvtest::surface_of(batch);
    ASSERT_EQ(surf->numFilled, 1u);
    const QvBufSurfaceParams &p = surf->surfaceList[0];
    ASSERT_EQ(p.width, w);
    ASSERT_EQ(p.colorFormat, QVBUF_COLOR_FORMAT_YUV420);
    EXPECT_TRUE(jpudectest::shows_quadrants(qvtest::read_slot(batch, 0), w, h, jpudectest::kI420));
    ++frames;
    gst_sample_unref(sample);
  }
  EXPECT_EQ(frames, images);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  EXPECT_EQ(msg, nullptr);
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  /* The sink keeps the last batch it handed out until it is destroyed, and
   * with it the muxer's surfaces: they are freed with the pipeline. */
  ASSERT_TRUE(qvtest::unref_until_gone(pipeline));
  EXPECT_EQ(qvcuda_live_device_allocations(), 0u);
}

} // namespace
