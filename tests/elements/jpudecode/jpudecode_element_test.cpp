/* Gst-QvJpuDecode in a GstHarness against the plug-in of this build: the
 * surfaces of each output format, the decode thread's queue around
 * end-of-stream, restarts, broken images and downstream failures. */
#include <cuda_runtime.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "jpeg_fixture.h"
#include "jpudecode_fixture.h"

namespace {

using jpudectest::Decoder;
using jpudectest::kBGR;
using jpudectest::kI420;
using jpudectest::kRGB;

constexpr guint W = 64, H = 32;

const std::vector<unsigned char> &good_jpeg()
{
  static const std::vector<unsigned char> jpeg = qvtest::make_jpeg(W, H, TJSAMP_420);
  return jpeg;
}

QvBufSurfaceColorFormat colour_of(int format)
{
  return static_cast<QvBufSurfaceColorFormat>(format);
}

/* One image in each output format: one device slot in the format's plane
 * layout, holding the picture. */
TEST(JpuDecode, OutputFormats)
{
  for (const int format : {kI420, kRGB, kBGR}) {
    Decoder dec(W, H, format);
    ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
    GstBuffer *out = dec.pull();
    std::vector<guint8> bytes;
    ASSERT_TRUE(jpudectest::single_surface(out, W, H, colour_of(format), &bytes)) << format;
    EXPECT_TRUE(jpudectest::shows_quadrants(bytes, W, H, format)) << format;
    gst_buffer_unref(out);
    EXPECT_TRUE(dec.errors().empty());
  }
}

/* The queue runs empty between images: each is still decoded, and the
 * timestamps run on by one. */
TEST(JpuDecode, ImagesWithGapsAreEachDecoded)
{
  Decoder dec(W, H);
  GstClockTime last = GST_CLOCK_TIME_NONE;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
    GstBuffer *out = dec.pull();
    ASSERT_NE(out, nullptr);
    if (GST_CLOCK_TIME_IS_VALID(last)) {
      EXPECT_EQ(GST_BUFFER_PTS(out), last + 1);
    }
    last = GST_BUFFER_PTS(out);
    gst_buffer_unref(out);
    g_usleep(3000);
  }
}

/* End of stream waits until every queued image has been pushed; after a
 * stop and start (which an end-of-stream also needs) images decode again. */
TEST(JpuDecode, EndOfStreamFollowsTheQueueAndARestartDecodesAgain)
{
  Decoder dec(W, H);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  EXPECT_EQ(gst_harness_buffers_in_queue(dec.h), 4u);
  while (GstBuffer *out = gst_harness_try_pull(dec.h))
    gst_buffer_unref(out);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(gst_element_set_state(dec.element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(dec.element(), GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(dec.element(), GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    dec.begin_stream();
    ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
    GstBuffer *out = dec.pull();
    std::vector<guint8> bytes;
    ASSERT_TRUE(jpudectest::single_surface(out, W, H, QVBUF_COLOR_FORMAT_YUV420, &bytes)) << "round " << round;
    EXPECT_TRUE(jpudectest::shows_quadrants(bytes, W, H, kI420));
    gst_buffer_unref(out);
  }
  ASSERT_TRUE(dec.eos());
  EXPECT_EQ(gst_harness_buffers_in_queue(dec.h), 0u);
}

/* Images that cannot be decoded, or would not fit, are reported with a
 * warning (an error would stop the pipeline) and go out black in their
 * place; the next good image decodes. */
TEST(JpuDecode, BrokenImagesGiveAWarningAndABlackFrame)
{
  std::vector<unsigned char> junk(500);
  for (size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<unsigned char>(i * 13 + 5);
  const std::vector<unsigned char> &good = good_jpeg();
  struct {
    const char *what;
    std::vector<unsigned char> bytes;
  } cases[] = {{"smaller image", qvtest::make_jpeg(W / 2, H / 2, TJSAMP_420)},
               {"larger image", qvtest::make_jpeg(W * 4, H * 4, TJSAMP_444)},
               {"junk", junk},
               {"cut in the header", std::vector<unsigned char>(good.begin(), good.begin() + 100)},
               {"one byte", std::vector<unsigned char>(1, 0xFF)}};
  for (const int format : {kI420, kRGB}) {
    Decoder dec(W, H, format);
    for (const auto &c : cases) {
      ASSERT_EQ(dec.push(c.bytes), GST_FLOW_OK) << c.what;
      GstBuffer *out = dec.pull();
      std::vector<guint8> bytes;
      ASSERT_TRUE(jpudectest::single_surface(out, W, H, colour_of(format), &bytes)) << c.what;
      EXPECT_TRUE(jpudectest::is_black(bytes, W, H, format)) << c.what;
      gst_buffer_unref(out);
      EXPECT_TRUE(dec.errors().empty()) << c.what;
      const auto warnings = dec.warnings();
      ASSERT_EQ(warnings.size(), 1u) << c.what;
      EXPECT_EQ(warnings[0].domain, GST_STREAM_ERROR) << c.what;
      EXPECT_EQ(warnings[0].code, GST_STREAM_ERROR_DECODE) << c.what;
      EXPECT_EQ(warnings[0].text, "Failed to decode the JPEG image") << c.what;

      ASSERT_EQ(dec.push(good), GST_FLOW_OK);
      out = dec.pull();
      ASSERT_TRUE(jpudectest::single_surface(out, W, H, colour_of(format), &bytes));
      EXPECT_TRUE(jpudectest::shows_quadrants(bytes, W, H, format)) << "after " << c.what;
      gst_buffer_unref(out);
    }
  }
}

/* The change to NULL, on a thread of its own: a stop that hangs aborts the
 * test instead of hanging it. */
GstStateChangeReturn stop_within_20s(GstElement *element)
{
  std::future<GstStateChangeReturn> stopped =
      std::async(std::launch::async, [element] { return gst_element_set_state(element, GST_STATE_NULL); });
  if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "stop hangs";
    std::abort();
  }
  return stopped.get();
}

/* An image queued after end-of-stream waits for a restart; stopping the
 * element then still returns. */
TEST(JpuDecode, StopReturnsWithAnImageQueuedAfterEndOfStream)
{
  Decoder dec(W, H);
  ASSERT_TRUE(dec.eos());
  dec.begin_stream();
  ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
  EXPECT_EQ(stop_within_20s(dec.element()), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(gst_harness_buffers_received(dec.h), 0u);
}

/* Downstream keeps every surface of the pool (ten), so the decode thread
 * holds none and waits for one with the next image, more queued behind it.
 * Stop returns, the images go, the kept surfaces stay readable, nothing is
 * left allocated once they are released, and a new start decodes again. */
TEST(JpuDecode, StopWhileEverySurfaceIsKeptDownstream)
{
  const size_t live = qvcuda_live_device_allocations();
  {
    Decoder dec(W, H);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
    std::vector<GstBuffer *> kept;
    for (int i = 0; i < 10; ++i) {
      kept.push_back(dec.pull());
      ASSERT_NE(kept.back(), nullptr);
    }
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
    EXPECT_EQ(stop_within_20s(dec.element()), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(gst_harness_buffers_received(dec.h), 10u);
    EXPECT_TRUE(dec.errors().empty());
    std::vector<guint8> bytes;
    EXPECT_TRUE(jpudectest::single_surface(kept.back(), W, H, colour_of(kI420), &bytes));
    EXPECT_TRUE(jpudectest::shows_quadrants(bytes, W, H, kI420));
    for (GstBuffer *buf : kept)
      gst_buffer_unref(buf);
    EXPECT_EQ(qvcuda_live_device_allocations(), live) << "the pool's surfaces are freed on their return";

    ASSERT_EQ(gst_element_set_state(dec.element(), GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    dec.begin_stream();
    ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
    GstBuffer *again = dec.pull();
    EXPECT_TRUE(jpudectest::single_surface(again, W, H, colour_of(kI420), &bytes));
    if (again)
      gst_buffer_unref(again);
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

/* Surfaces that cannot be made fail the start with the pool's message; its
 * debug text says why, with the bytes asked for. */
TEST(JpuDecode, OversizedFramesFailTheStartCleanly)
{
  size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  struct {
    guint side;
    gint format;
    unsigned failing_allocation; /* 0: none injected */
    std::string why;
  } cases[] = {
      {100000, kRGB, 0, "takes 30000000000 bytes, more than a surface slot can hold (4294967295 bytes)"},
      {65535, kI420, 0, "takes 6442254337 bytes, more than a surface slot can hold (4294967295 bytes)"},
      {64, kI420, 2,
       "device memory ran out: 5 buffers of 6144 bytes asked for (30720 bytes), " + std::to_string(free_bytes) +
           " of " + std::to_string(total_bytes) + " bytes of device memory free"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.side);
    const size_t live = qvcuda_live_device_allocations();
    GstElement *e = gst_element_factory_make("Gst-QvJpuDecode", nullptr);
    g_object_set(e, "frame-width", c.side, "frame-height", c.side, "output-format", c.format, nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(e, bus);
    qvcuda_fail_device_allocation(c.failing_allocation);
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    qvcuda_fail_device_allocation(0);
    const auto error = qvtest::pop_message(bus);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "Failed to set buffer pool to active");
    EXPECT_NE(error->debug.find(c.why), std::string::npos) << error->debug;
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
    gst_object_unref(bus);
    EXPECT_EQ(qvcuda_live_device_allocations(), live);
  }
}

GstPadProbeReturn refuse_as_not_negotiated(GstPad *, GstPadProbeInfo *info, gpointer)
{
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
  return GST_PAD_PROBE_HANDLED;
}

/* The decode thread's push fails: upstream hears of it at its next image,
 * until the element is restarted. */
TEST(JpuDecode, DownstreamNotNegotiatedIsReturnedLater)
{
  Decoder dec(W, H);
  GstPad *src = gst_element_get_static_pad(dec.element(), "src");
  const gulong probe = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, refuse_as_not_negotiated, nullptr, nullptr);
  ASSERT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  dec.begin_stream();
  EXPECT_EQ(dec.push(good_jpeg()), GST_FLOW_NOT_NEGOTIATED);
  gst_pad_remove_probe(src, probe);
  gst_object_unref(src);

  ASSERT_EQ(gst_element_set_state(dec.element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(gst_element_set_state(dec.element(), GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  dec.begin_stream();
  EXPECT_EQ(dec.push(good_jpeg()), GST_FLOW_OK);
  GstBuffer *out = dec.pull();
  EXPECT_NE(out, nullptr);
  if (out)
    gst_buffer_unref(out);
}

GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *, gpointer)
{
  return GST_PAD_PROBE_OK;
}

/* With downstream stalled the queue fills and the submitter waits; a flush
 * releases it. */
TEST(JpuDecode, BoundedQueueAndFlushRelease)
{
  Decoder dec(W, H);
  GstPad *src = gst_element_get_static_pad(dec.element(), "src");
  const gulong probe =
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, hold, nullptr, nullptr);
  std::atomic<int> accepted{0};
  std::atomic<int> last{GST_FLOW_OK};
  std::thread submitter([&] {
    for (int i = 0; i < 50; ++i) {
      const GstFlowReturn ret = dec.push(good_jpeg());
      last = ret;
      if (ret != GST_FLOW_OK)
        return;
      ++accepted;
    }
  });
  g_usleep(200000);
  /* One image held at the pad, a full queue, and the submitter waiting. */
  EXPECT_LT(accepted.load(), 10);
  EXPECT_GT(accepted.load(), 1);
  gst_harness_push_event(dec.h, gst_event_new_flush_start());
  submitter.join();
  EXPECT_EQ(last.load(), GST_FLOW_FLUSHING);
  gst_pad_remove_probe(src, probe);
  gst_object_unref(src);
  gst_harness_push_event(dec.h, gst_event_new_flush_stop(TRUE));
}

} // namespace
