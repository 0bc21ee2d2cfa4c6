/* Stops that race the end of the stream: the muxer drains on its last
 * end-of-stream on a streaming thread while the application stops the
 * pipeline, and a JPEG encoder whose files cannot be written posts its
 * errors meanwhile. Every stop must return, and nothing may trip a GLib
 * CRITICAL (a pool released twice, an object unreferenced once too often). */
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "system_fixture.h"

namespace {

using qvtest::Watchdog;

constexpr int kCycles = 40;
constexpr int kStopSeconds = 30;

std::atomic<int> g_criticals{0};

void count_critical(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  ++g_criticals;
  g_log_default_handler(domain, level, message, nullptr);
}

/* Counts CRITICALs of GStreamer and GLib while it lives. */
class CriticalCounter {
public:
  CriticalCounter()
  {
    for (int i = 0; i < 3; ++i)
      handlers_[i] = g_log_set_handler(kDomains[i], G_LOG_LEVEL_CRITICAL, count_critical, nullptr);
    g_criticals = 0;
  }
  ~CriticalCounter()
  {
    for (int i = 0; i < 3; ++i)
      g_log_remove_handler(kDomains[i], handlers_[i]);
  }
  int count() const { return g_criticals.load(); }

private:
  static constexpr const char *kDomains[3] = {"GStreamer", "GLib-GObject", "GLib"};
  guint handlers_[3];
};

/* Two short sources of 64x48 frames into a muxer. */
std::string muxed_sources()
{
  std::string text;
  for (int i = 0; i < 2; ++i)
    text += "videotestsrc num-buffers=6 ! video/x-raw,format=I420,width=64,height=48 ! Gst-QvConverter ! "
            "video/x-raw(memory:QVMM),format=I420 ! m.sink_" + std::to_string(i) + "\n";
  return text + "Gst-QvStreamMux name=m width=64 height=48 live-source=false ! ";
}

TEST(SystemStop, StopsRacingEndOfStreamAndWriteErrorsAllReturn)
{
  qvtest::TempDir dir;
  /* Writing fails even for root: the folder's parent is a regular file. */
  const std::string blocker = dir.path() + "/file";
  ASSERT_TRUE(g_file_set_contents(blocker.c_str(), "x", 1, nullptr));
  const struct {
    const char *name;
    std::string tail;
  } cases[] = {
      {"encoder, unwritable folder", "Gst-QvJpuEncode save-file-path=" + blocker + "/sub ! fakesink"},
      {"encoder", "Gst-QvJpuEncode save-file-path=" + dir.path() + "/out ! fakesink"},
      {"tiler", "Gst-QvMultiStreamTiler width=64 height=48 ! fakesink sync=false"},
  };
  CriticalCounter criticals;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GstElement *pipeline = qvtest::launch(muxed_sources() + c.tail);
    ASSERT_NE(pipeline, nullptr);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      Watchdog watchdog(std::string(c.name) + ", cycle " + std::to_string(cycle), kStopSeconds);
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
      /* The stop lands before, during or after the end of the stream. */
      g_usleep((cycle * 1733) % 30000);
      ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);
      GstBus *bus = gst_element_get_bus(pipeline);
      gst_bus_set_flushing(bus, TRUE);
      gst_bus_set_flushing(bus, FALSE);
      gst_object_unref(bus);
    }
    Watchdog watchdog(std::string(c.name) + ", freeing the pipeline", kStopSeconds);
    gst_object_unref(pipeline);
  }
  EXPECT_EQ(criticals.count(), 0);
}

} // namespace
