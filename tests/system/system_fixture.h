/* Helpers of the system tests: whole pipelines of this project's elements,
 * run with a watchdog so that a hang fails the test with the step that hung
 * instead of running into the test time-out. */
#ifndef VOREL_SYSTEM_FIXTURE_H
#define VOREL_SYSTEM_FIXTURE_H

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qvtest {

/* Aborts the process with "hang: <what>" unless destroyed within seconds. */
class Watchdog {
public:
  Watchdog(std::string what, int seconds);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

private:
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

/* Counts the buffers passing a pad. The count lives as long as the probe
 * that may still be running when the counter goes. */
class BufferCounter {
public:
  /* Counts on pad pad_name of the element named element in pipeline. */
  BufferCounter(GstElement *pipeline, const char *element, const char *pad_name);
  ~BufferCounter();
  BufferCounter(const BufferCounter &) = delete;
  BufferCounter &operator=(const BufferCounter &) = delete;
  guint64 count() const { return count_->load(); }

private:
  GstPad *pad_ = nullptr;
  gulong probe_ = 0;
  std::shared_ptr<std::atomic<guint64>> count_ = std::make_shared<std::atomic<guint64>>(0);
};

/* The pipeline of a gst-launch description; fails the test (NULL) when it
 * cannot be built. */
GstElement *launch(const std::string &description);

/* A launched pipeline, stopped (under a watchdog) and freed with the
 * object, so that a test that fails half-way leaves nothing running. */
class Pipeline {
public:
  explicit Pipeline(const std::string &description) : pipeline_(launch(description)) {}
  ~Pipeline();
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;
  GstElement *get() const { return pipeline_; }
  /* Sets the state and waits for it; false on a failure. */
  bool set_state(GstState state);

private:
  GstElement *pipeline_;
};

/* How a pipeline ended. */
struct Ending {
  bool eos = false;
  bool error = false;
  std::string source, message, debug; /* of the error */
};

/* Waits for the first end-of-stream or error message. */
Ending wait_for_end(GstElement *pipeline, int seconds);

/* Waits until done() holds, popping error messages on the way (a failure
 * of the test); false when seconds pass first. */
template <typename Done> bool wait_until(GstElement *pipeline, int seconds, Done done);
bool pop_error(GstElement *pipeline, std::string *text);

/* Entries of a /proc/self directory ("fd", "task"). */
guint proc_entries(const char *dir);

/* A fresh temporary directory, removed with its files by the destructor. */
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

template <typename Done> bool wait_until(GstElement *pipeline, int seconds, Done done)
{
  const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  std::string error;
  while (!done()) {
    if (pop_error(pipeline, &error) || g_get_monotonic_time() > end)
      return false;
    g_usleep(2000);
  }
  return true;
}

} // namespace qvtest

#endif
