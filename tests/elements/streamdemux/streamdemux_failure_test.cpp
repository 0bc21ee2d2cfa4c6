/* Gst-QvStreamDemux when the device runs out of memory: the output pool
 * cannot be made, or an output buffer cannot be had. The stand-in's injected
 * allocation failure picks the cudaMalloc that fails. */
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "streamdemux_fixture.h"
#include "surface_fixture.h"

namespace {

using demuxtest::batch;
using demuxtest::DemuxPipeline;
using demuxtest::slot_byte;

/* Disarms the injected failure whatever the test did. */
struct FailureArmed {
  explicit FailureArmed(unsigned n) { qvcuda_fail_device_allocation(n); }
  ~FailureArmed() { qvcuda_fail_device_allocation(0); }
};

/* Warnings as they are posted: the fixture's waits take other messages off
 * the bus. */
struct WarningTexts {
  explicit WarningTexts(GstElement *pipeline) : bus(gst_element_get_bus(pipeline))
  {
    gst_bus_enable_sync_message_emission(bus);
    g_signal_connect(bus, "sync-message::warning", G_CALLBACK(+[](GstBus *, GstMessage *msg, gpointer data) {
                       static_cast<WarningTexts *>(data)->texts.push_back(qvtest::parse_message(msg).text);
                     }),
                     this);
  }
  ~WarningTexts()
  {
    g_signal_handlers_disconnect_by_data(bus, this);
    gst_bus_disable_sync_message_emission(bus);
    gst_object_unref(bus);
  }
  GstBus *bus;
  std::vector<std::string> texts; /* written by the posting thread, read after end-of-stream */
};

size_t buffers_seen(DemuxPipeline &p, guint n)
{
  size_t count = 0;
  for (const std::string &s : p.seen(n))
    count += s == "buffer";
  return count;
}

bool wait_for_buffers(DemuxPipeline &p, guint n, size_t count)
{
  bool done = false;
  /* Polls the probe's record; each wait is bounded by the bus. */
  for (int i = 0; i < 5000 && !(done = buffers_seen(p, n) >= count); ++i) {
    if (const auto error = qvtest::wait_message(p.pipeline, GST_MESSAGE_ERROR, GST_MSECOND)) {
      ADD_FAILURE() << "error while waiting for buffers: " << *error;
      break;
    }
  }
  return done;
}

guint8 first_byte(GstSample *sample)
{
  const std::vector<guint8> bytes = qvtest::read_slot(gst_sample_get_buffer(sample), 0);
  gst_sample_unref(sample);
  return bytes.empty() ? 0 : bytes[0];
}

/* The pool preallocates four surfaces; the first, a middle and the last of
 * them fail. The batch is refused with the error and nothing queued, the
 * surfaces made so far are freed, and the next batch builds the pool. */
TEST(StreamDemuxOutOfMemory, FailedPoolSetUpRefusesTheBatchAndTheNextOneRoutes)
{
  for (unsigned failing : {1u, 3u, 4u}) {
    SCOPED_TRACE(failing);
    const size_t live_before = qvcuda_live_device_allocations();
    {
      DemuxPipeline p({"video_0"});
      ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
      GstBuffer *first = batch(2, 2, 64, 48, {{0, 0}, {0, 1}});
      GstBuffer *second = batch(2, 2, 64, 48, {{0, 1}});
      const size_t live_batches = qvcuda_live_device_allocations();
      {
        FailureArmed armed(failing);
        EXPECT_EQ(p.push(first), GST_FLOW_ERROR);
      }
      EXPECT_EQ(qvcuda_live_device_allocations(), live_batches - 1) << "only the second batch is left";
      const auto error = p.pop_error();
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)) << *error;
      EXPECT_EQ(error->text, "Failed to set buffer pool to active");
      EXPECT_EQ(buffers_seen(p, 0), 0u);

      ASSERT_EQ(p.push(second), GST_FLOW_OK);
      GstSample *out = p.pull(0);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(first_byte(out), slot_byte(1));
      EXPECT_TRUE(p.event(gst_event_new_eos()));
      EXPECT_TRUE(p.wait_eos());
      EXPECT_FALSE(p.pop_error().has_value());
    }
    EXPECT_EQ(qvcuda_live_device_allocations(), live_before);
  }
}

/* Four outputs held downstream empty the pool; the fifth surface cannot be
 * made. That frame is skipped with one warning for the run (a later drop
 * only counts), the rest of the batch and the next batch still go out,
 * end-of-stream follows and nothing leaks. */
TEST(StreamDemuxOutOfMemory, FrameWithoutAnOutputBufferIsSkippedAndTheStreamGoesOn)
{
  const size_t live_before = qvcuda_live_device_allocations();
  {
    DemuxPipeline p({"video_0", "video_1"});
    WarningTexts warnings(p.pipeline);
    ASSERT_EQ(p.play(), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(p.push(batch(4, 4, 32, 24, {{0, 0}, {0, 1}, {0, 2}, {0, 3}})), GST_FLOW_OK);
    ASSERT_TRUE(wait_for_buffers(p, 0, 4)) << "the appsink holds all four";
    GstBuffer *short_of_memory = batch(3, 3, 32, 24, {{1, 0}, {1, 2}});
    GstBuffer *later = batch(3, 3, 32, 24, {{1, 1}});
    {
      FailureArmed armed(1);
      ASSERT_EQ(p.push(short_of_memory), GST_FLOW_OK);
      ASSERT_TRUE(wait_for_buffers(p, 1, 1));
    }
    ASSERT_EQ(p.push(later), GST_FLOW_OK);
    ASSERT_TRUE(wait_for_buffers(p, 1, 2));
    GstBuffer *short_again = batch(3, 3, 32, 24, {{1, 1}});
    {
      FailureArmed armed(1);
      ASSERT_EQ(p.push(short_again), GST_FLOW_OK);
      EXPECT_TRUE(p.event(gst_event_new_eos()));
      EXPECT_TRUE(p.wait_eos());
    }
    EXPECT_FALSE(p.pop_error().has_value());
    EXPECT_EQ(warnings.texts, std::vector<std::string>{"Out of device memory: frames are dropped (1 so far)"});

    for (guint slot = 0; slot < 4; ++slot) {
      GstSample *out = p.pull(0);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(first_byte(out), slot_byte(slot));
    }
    GstSample *extra = p.pull(0, 50);
    EXPECT_EQ(extra, nullptr) << "video_0's frame of the second batch had no buffer";
    if (extra)
      gst_sample_unref(extra);
    /* The first frame of video_1 met the failure; its second did not. */
    const std::vector<guint8> expected = {slot_byte(2), slot_byte(1)};
    std::vector<guint8> got;
    while (GstSample *out = p.pull(1, 50))
      got.push_back(first_byte(out));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(p.seen(1).back(), "eos");
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), live_before);
}

} // namespace
