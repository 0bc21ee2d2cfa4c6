/* The worker of the decoders: the streaming thread queues without waking
 * anybody, and the worker thread looks at the queue every poll interval and
 * handles the items in order.
 *
 * The queue is a QvWorkerStage that is never started: bounded (a submitter
 * waits while it is full), and a flushing queue releases a waiting
 * submitter. Once asked to stop, the thread ends as soon as it finds the
 * queue empty, and it reads the request before it looks at the queue, so an
 * item queued before the request (an image, then end-of-stream) is always
 * handled. A handler returns the result of its push; a fatal one
 * (not-negotiated, error) is kept for the element's next input call. */
#ifndef VOREL_POLLING_WORKER_H
#define VOREL_POLLING_WORKER_H

#include <gst/gst.h>

#include <atomic>

#include "worker_stage.h"

class QvPollingWorker {
public:
  /* Takes ownership of item; returns the result of pushing what it made. */
  typedef QvWorkerStage::Handler Handler;
  /* Runs on the worker thread: begin before the first look at the queue,
   * end after the last item (for instance a context push and pop). */
  typedef void (*ThreadHook)(gpointer element);

  explicit QvPollingWorker(guint capacity = QV_WORKER_STAGE_DEFAULT_CAPACITY);
  ~QvPollingWorker();
  QvPollingWorker(const QvPollingWorker &) = delete;
  QvPollingWorker &operator=(const QvPollingWorker &) = delete;

  /* Starts the thread thread_name looking at the queue every poll_us;
   * clears the stop request, the done flag, the flushing state and the kept
   * flow result. begin and end may be NULL. FALSE when the thread cannot be
   * made. */
  gboolean start(const char *thread_name, gulong poll_us, Handler handler, ThreadHook begin, ThreadHook end,
                 gpointer element);
  /* Queues item, waiting while the queue is full. FALSE when the queue is
   * (or becomes, while waiting) flushing: the item stays the caller's. */
  G_GNUC_WARN_UNUSED_RESULT gboolean push(gpointer item);
  /* See QvWorkerStage::set_flushing. */
  void set_flushing(gboolean flushing, GDestroyNotify drop);
  /* The fatal flow result of an earlier push, else GST_FLOW_OK. */
  GstFlowReturn fatal_flow() const;
  /* End of stream: asks the thread to end once the queue is empty and
   * polls every poll_us until it has. Returns at once when no thread runs.
   * Items queued afterwards wait for the next start. */
  void finish(gulong poll_us);
  /* Set once the thread has ended after a stop request. */
  gboolean done() const { return done_.load(); }
  /* Stop: while the thread runs, polls every drain_us until the queue is
   * empty; then ends and joins the thread and releases what is still queued
   * with drop. Nothing is waited for when no thread runs. */
  void stop(gulong drain_us, GDestroyNotify drop);
  /* Items queued, not counting one being handled. */
  guint length() { return queue_.length(); }

private:
  static gpointer loop(gpointer self);

  QvWorkerStage queue_;
  GThread *thread_ = nullptr; /* start and stop only (the application thread) */
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> fatal_{GST_FLOW_OK};
  gulong poll_us_ = 0;
  Handler handler_ = nullptr;
  ThreadHook begin_ = nullptr;
  ThreadHook end_ = nullptr;
  gpointer element_ = nullptr;
};

#endif /* VOREL_POLLING_WORKER_H */
