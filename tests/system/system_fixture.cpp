/*
 * Implements the system-test helpers declared in the header. A watchdog thread aborts the process
 * if its owner is not destroyed before a deadline, and the pipeline destructor uses one so that a
 * hung stop names itself. Pad probes count buffers into a counter shared with the probe. Bus waits
 * go through the bus fixture's message helpers. Small file-system helpers count /proc/self entries
 * and clean up a temporary folder.
 */
#include "system_fixture.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bus_fixture.h"

namespace qvtest {

Watchdog::Watchdog(std::string what, int seconds)
{
  thread_ = std::thread([this, what, seconds] {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate form covers spurious wake-ups and a destructor that runs before the thread
    // starts waiting, since finished_ is then already true.
    if (!done_.wait_for(guard, std::chrono::seconds(seconds), [this] { return finished_; })) {
      std::fprintf(stderr, "hang: %s did not finish within %d s\n", what.c_str(), seconds);
      std::fflush(stderr);
      std::abort();
    }
  });
}

Watchdog::~Watchdog()
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Setting the flag under the lock before notifying means the waiting thread cannot miss it;
    // the join then needs the thread gone before members die.
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

BufferCounter::BufferCounter(GstElement *pipeline, const char *element, const char *pad_name)
{
  GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), element);
  EXPECT_NE(e, nullptr) << element;
  if (!e)
    return;
  pad_ = gst_element_get_static_pad(e, pad_name);
  EXPECT_NE(pad_, nullptr) << element << "." << pad_name;
  using Count = std::shared_ptr<std::atomic<guint64>>;
  if (pad_)
    probe_ = gst_pad_add_probe(
        pad_, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
          ++**static_cast<Count *>(data);
          return GST_PAD_PROBE_OK;
        },
        new Count(count_), [](gpointer data) { delete static_cast<Count *>(data); });
  gst_object_unref(e);
}

BufferCounter::~BufferCounter()
{
  if (!pad_)
    return;
  gst_pad_remove_probe(pad_, probe_);
  gst_object_unref(pad_);
}

GstElement *launch(const std::string &description)
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "") << "\n" << description;
  g_clear_error(&error);
  EXPECT_NE(pipeline, nullptr);
  return pipeline;
}

Pipeline::~Pipeline()
{
  if (!pipeline_)
    return;
  Watchdog watchdog("stopping the pipeline", 60);
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

bool Pipeline::set_state(GstState state)
{
  if (!pipeline_ || gst_element_set_state(pipeline_, state) == GST_STATE_CHANGE_FAILURE)
    return false;
  // A change may return ASYNC; waiting with no timeout blocks until it completes.
  return gst_element_get_state(pipeline_, nullptr, nullptr, GST_CLOCK_TIME_NONE) != GST_STATE_CHANGE_FAILURE;
}

Ending wait_for_end(GstElement *pipeline, int seconds)
{
  Ending end;
  const auto msg = qvtest::wait_message(pipeline, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR),
                                        gint64{seconds} * GST_SECOND);
  if (msg && msg->type == GST_MESSAGE_EOS) {
    end.eos = true;
  } else if (msg) {
    end.error = true;
    end.source = msg->source;
    end.message = msg->text;
    end.debug = msg->debug;
  }
  return end;
}

bool pop_error(GstElement *pipeline, std::string *text)
{
  const auto msg = qvtest::pop_message(pipeline);
  if (!msg)
    return false;
  *text = msg->source + ": " + msg->text + " (" + msg->debug + ")";
  ADD_FAILURE() << "error message: " << *text;
  return true;
}

guint proc_entries(const char *dir)
{
  gchar *path = g_build_filename("/proc/self", dir, nullptr);
  GDir *d = g_dir_open(path, 0, nullptr);
  g_free(path);
  guint n = 0;
  // A missing directory gives 0.
  while (d && g_dir_read_name(d))
    ++n;
  if (d)
    g_dir_close(d);
  return n;
}

TempDir::TempDir()
{
  gchar *dir = g_dir_make_tmp("vorel-system-XXXXXX", nullptr);
  path_ = dir ? dir : "";
  g_free(dir);
}

TempDir::~TempDir()
{
  GDir *d = g_dir_open(path_.c_str(), 0, nullptr);
  // Only direct entries are removed before the folder itself.
  while (const gchar *name = d ? g_dir_read_name(d) : nullptr) {
    gchar *file = g_build_filename(path_.c_str(), name, nullptr);
    g_remove(file);
    g_free(file);
  }
  if (d)
    g_dir_close(d);
  g_rmdir(path_.c_str());
}

} // namespace qvtest
