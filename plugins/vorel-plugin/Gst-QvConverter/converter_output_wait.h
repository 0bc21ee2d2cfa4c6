/* The worker's wait for a free output buffer. Downstream may keep every
 * buffer of the pool for good (a sink that gathers small buffers until it
 * has enough bytes to write), so a wait that lasts is reported. The wait
 * is timed on a GstClock: the pipeline's, which a test can drive. */
#ifndef GST_QVCONVERTER_OUTPUT_WAIT_H
#define GST_QVCONVERTER_OUTPUT_WAIT_H

#include <gst/gst.h>

class ConverterOutputWait {
public:
  ConverterOutputWait();
  ~ConverterOutputWait();
  ConverterOutputWait(const ConverterOutputWait &) = delete;
  ConverterOutputWait &operator=(const ConverterOutputWait &) = delete;

  /* Follows the buffers that come back to pool (made by
   * qv_surface_pool_new), until unwatch(pool); this object must outlive
   * the watch. */
  void watch(GstBufferPool *pool);
  void unwatch(GstBufferPool *pool);
  /* Makes a waiting acquire look at the pool again (once it is flushing). */
  void wake();
  /* A buffer of the watched pool: at once when one is free, else when one
   * comes back. When none has come back after patience on clock,
   * long_wait(data) runs once and the wait goes on, untimed.
   * GST_CLOCK_TIME_NONE: a plain blocking acquire. */
  GstFlowReturn acquire(GstBufferPool *pool, GstBuffer **out, GstClock *clock, GstClockTime patience,
                        void (*long_wait)(gpointer data), gpointer data);

private:
  static void buffer_back(gpointer self);

  GMutex lock_;
  guint changes_ = 0;             /* buffers back and wake-ups so far */
  GstClockID waiting_ = nullptr; /* the timed wait in progress */
};

#endif /* GST_QVCONVERTER_OUTPUT_WAIT_H */
