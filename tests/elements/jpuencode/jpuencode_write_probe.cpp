/* One batch through Gst-QvJpuEncode into the folder argv[1]: slot 0 a flat
 * frame (a file of well under 4 KiB), slot 1 noise (a file of several
 * times that). Prints each error posted as "text|debug". The element test
 * runs it under a file-size limit. */
#include <gst/check/gstharness.h>

#include <cstdio>
#include <random>
#include <vector>

#include "jpuencode_fixture.h"
#include "surface_fixture.h"

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  if (argc != 2)
    return 2;
  const guint w = 128, h = 128;
  GstElement *encoder = gst_element_factory_make("Gst-QvJpuEncode", nullptr);
  if (!encoder)
    return 2;
  g_object_set(encoder, "save-file-path", argv[1], nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(encoder, bus);
  GstHarness *harness = gst_harness_new_with_element(encoder, "sink", "src");
  gst_object_unref(encoder);
  gst_harness_set_src_caps_str(harness, "video/x-raw(memory:QVMM),format=I420,width=128,height=128,framerate=30/1");

  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, w, h, QVBUF_COLOR_FORMAT_YUV420);
  qvtest::surface_of(buf)->numFilled = 2;
  std::vector<guint8> frame(w * h * 3 / 2);
  jpuenctest::write_flat_frame(frame.data(), w, h, false, jpuenctest::kFlat[0]);
  qvtest::write_slot(buf, 0, frame);
  std::mt19937 noise(7);
  for (guint8 &b : frame)
    b = static_cast<guint8>(noise());
  qvtest::write_slot(buf, 1, frame);
  gst_harness_push(harness, buf);
  /* Stop returns once every file is written. */
  gst_element_set_state(harness->element, GST_STATE_NULL);

  while (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &error, &debug);
    std::printf("%s|%s\n", error->message, debug ? debug : "");
    g_error_free(error);
    g_free(debug);
    gst_message_unref(msg);
  }
  gst_harness_teardown(harness);
  gst_object_unref(bus);
  gst_deinit();
  return 0;
}
