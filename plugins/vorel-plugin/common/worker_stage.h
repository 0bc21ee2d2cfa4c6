/* The worker stage of the elements: the streaming thread only queues, one
 * worker thread of the element handles and pushes, end-of-stream waits until
 * everything queued has been handled, and stop drains before it joins.
 *
 * The queue is bounded: push blocks while it holds `capacity` items, so a
 * fast upstream waits instead of filling memory. A flushing stage refuses
 * items and releases a blocked push at once.
 *
 * Every queued item is counted until its handler has returned, whatever the
 * handler did with it, so end-of-stream and stop never wait for an item that
 * was dropped. A handler returns the flow result of its push; a fatal one
 * (not-negotiated, error) is kept for the element's next input call.
 *
 * A stage that is never started is a bounded queue for a consumer that takes
 * items with try_pop. */
#ifndef VOREL_WORKER_STAGE_H
#define VOREL_WORKER_STAGE_H

#include <gst/gst.h>

/* Enough to keep a worker busy while its upstream prepares the next item. */
#define QV_WORKER_STAGE_DEFAULT_CAPACITY 2

class QvWorkerStage {
public:
  /* Takes ownership of item; returns the result of pushing what it made. */
  typedef GstFlowReturn (*Handler)(gpointer element, gpointer item);
  /* Runs on the worker thread: before its first item and after its last
   * (for instance a driver context made current and given up). */
  typedef void (*ThreadHook)(gpointer element);

  explicit QvWorkerStage(guint capacity = QV_WORKER_STAGE_DEFAULT_CAPACITY);
  ~QvWorkerStage();
  QvWorkerStage(const QvWorkerStage &) = delete;
  QvWorkerStage &operator=(const QvWorkerStage &) = delete;

  /* Starts the thread thread_name; clears the end-of-stream flag, the
   * flushing state and the kept flow result. begin and end may be NULL.
   * FALSE when the thread cannot be made. */
  gboolean start(const char *thread_name, Handler handler, gpointer element, ThreadHook begin = nullptr,
                 ThreadHook end = nullptr);
  /* Queues item and wakes the worker, waiting while the queue is full.
   * FALSE when the stage is (or becomes, while waiting) flushing: the item
   * was not taken and stays the caller's. */
  G_GNUC_WARN_UNUSED_RESULT gboolean push(gpointer item);
  /* As push, and FALSE as well when a flush has dropped the queue since
   * drops() returned since. */
  G_GNUC_WARN_UNUSED_RESULT gboolean push(gpointer item, guint since);
  /* Times a flush has dropped the queue. */
  guint drops();
  /* For the worker's handler: TRUE when a flush dropped the queue after the
   * item in hand was taken from it, so the item is from before the flush. */
  gboolean dropped_since_taken();
  /* For a consumer that polls instead of a started worker: the oldest item
   * (counted off at once), or NULL when the queue is empty. */
  gpointer try_pop();
  /* Flushing: every push (a waiting one too) is refused until this is
   * cleared. With drop, the queued items are released with it as well. */
  void set_flushing(gboolean flushing, GDestroyNotify drop);
  /* The fatal flow result of an earlier push, else GST_FLOW_OK. */
  GstFlowReturn fatal_flow();
  /* End of stream: sets the end-of-stream flag and waits until every queued
   * item has been handled, or the stage stops. */
  void wait_drained();
  /* Waits until the worker has taken every queued item (one may still be in
   * its handler), or the stage stops or is flushing. */
  void wait_taken();
  /* Handles what is queued, then ends and joins the thread; items queued
   * after that are released with drop. Nothing when not started. */
  void stop(GDestroyNotify drop);
  gboolean eos_flag();
  gboolean running();
  /* Items queued, not counting one a worker is handling. */
  guint length();

private:
  static gpointer loop(gpointer self);
  /* Counts off n items; caller holds lock_. */
  void count_off(guint n);

  GMutex lock_;
  GCond process_cond_;
  GCond eos_cond_;
  GCond room_cond_;
  GQueue queue_ = G_QUEUE_INIT;
  const guint capacity_;
  GThread *thread_ = nullptr;
  Handler handler_ = nullptr;
  ThreadHook begin_ = nullptr;
  ThreadHook end_ = nullptr;
  gpointer element_ = nullptr;
  guint pending_ = 0;
  gboolean stop_ = FALSE;
  gboolean eos_flag_ = FALSE;
  gboolean flushing_ = FALSE;
  guint flushes_ = 0; /* times flushing was set */
  guint drops_ = 0;   /* times a flush dropped the queue */
  guint taken_drops_ = 0; /* drops_ when the worker took its item in hand */
  GstFlowReturn fatal_ = GST_FLOW_OK;
};

#endif /* VOREL_WORKER_STAGE_H */
