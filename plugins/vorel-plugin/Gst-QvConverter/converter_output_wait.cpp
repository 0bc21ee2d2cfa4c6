/*
 * Lets the worker wait for a free output buffer with a deadline: watch routes the pool's release
 * notice to wake, which bumps changes_ and unschedules any clock wait in flight. acquire polls
 * without blocking, then waits on a single-shot clock id; a change sends it back to polling, while
 * the deadline calls long_wait once and falls back to a blocking acquire.
 */
#include "converter_output_wait.h"

#include "lock_gmutex.h"
#include "surface_pool.h"

ConverterOutputWait::ConverterOutputWait()
{
  g_mutex_init(&lock_);
}

ConverterOutputWait::~ConverterOutputWait()
{
  g_mutex_clear(&lock_);
}

void ConverterOutputWait::watch(GstBufferPool *pool)
{
  qv_surface_pool_set_release_notify(pool, buffer_back, this);
}

void ConverterOutputWait::unwatch(GstBufferPool *pool)
{
  qv_surface_pool_set_release_notify(pool, nullptr, nullptr);
}

void ConverterOutputWait::buffer_back(gpointer self)
{
  static_cast<ConverterOutputWait *>(self)->wake();
}

void ConverterOutputWait::wake()
{
  LockGMutex guard(lock_);
  ++changes_;
  if (waiting_)
    gst_clock_id_unschedule(waiting_);
}

GstFlowReturn ConverterOutputWait::acquire(GstBufferPool *pool, GstBuffer **out, GstClock *clock,
                                           GstClockTime patience, void (*long_wait)(gpointer data), gpointer data)
{
  if (patience == GST_CLOCK_TIME_NONE)
    return gst_buffer_pool_acquire_buffer(pool, out, nullptr);
  GstBufferPoolAcquireParams params = {};
  params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  GstClockTime deadline = GST_CLOCK_TIME_NONE;
  for (;;) {
    guint seen;
    {
      LockGMutex guard(lock_);
      // Read before the poll, so a buffer that comes back after the poll fails still shows up as a
      // changed count below.
      seen = changes_;
    }
    /* EOS: every buffer is out. */
    const GstFlowReturn ret = gst_buffer_pool_acquire_buffer(pool, out, &params);
    if (ret != GST_FLOW_EOS)
      return ret;
    if (deadline == GST_CLOCK_TIME_NONE)
      deadline = gst_clock_get_time(clock) + patience;
    /* An unscheduled id cannot wait again: one per turn, for the same
     * deadline. */
    GstClockID id = gst_clock_new_single_shot_id(clock, deadline);
    {
      LockGMutex guard(lock_);
      // Something came back since the snapshot, and waiting now could miss it, so the pool is
      // polled again.
      if (seen != changes_) {
        gst_clock_id_unref(id);
        continue;
      }
      waiting_ = id;
    }
    const GstClockReturn waited = gst_clock_id_wait(id, nullptr);
    {
      LockGMutex guard(lock_);
      waiting_ = nullptr;
    }
    gst_clock_id_unref(id);
    if (waited == GST_CLOCK_UNSCHEDULED)
      continue;
    // The deadline passed with nothing back, so it is reported once and the final acquire blocks
    // untimed; any other clock result also ends in that blocking acquire.
    if (waited == GST_CLOCK_OK || waited == GST_CLOCK_EARLY)
      long_wait(data);
    return gst_buffer_pool_acquire_buffer(pool, out, nullptr);
  }
}
