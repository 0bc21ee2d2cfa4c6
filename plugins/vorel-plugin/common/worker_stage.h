/* The worker stage of the elements: the streaming thread only queues, one
 * worker thread of the element handles and pushes, end-of-stream waits until
 * everything queued has been handled, and stop drains before it joins.
 *
 * Every queued item is counted until its handler has returned, whatever the
 * handler did with it, so end-of-stream and stop never wait for an item that
 * was dropped. A handler returns the flow result of its push; a fatal one
 * (not-negotiated, error) is kept for the element's next input call. */
#ifndef VOREL_WORKER_STAGE_H
#define VOREL_WORKER_STAGE_H

#include <gst/gst.h>

class QvWorkerStage {
public:
  /* Takes ownership of item; returns the result of pushing what it made. */
  typedef GstFlowReturn (*Handler)(gpointer element, gpointer item);

  QvWorkerStage();
  ~QvWorkerStage();
  QvWorkerStage(const QvWorkerStage &) = delete;
  QvWorkerStage &operator=(const QvWorkerStage &) = delete;

  /* Starts the thread thread_name; clears the end-of-stream flag and the
   * kept flow result. FALSE when the thread cannot be made. */
  gboolean start(const char *thread_name, Handler handler, gpointer element);
  /* Queues item (ownership moves in) and wakes the worker. */
  void push(gpointer item);
  /* The fatal flow result of an earlier push, else GST_FLOW_OK. */
  GstFlowReturn fatal_flow();
  /* End of stream: sets the end-of-stream flag and waits until every queued
   * item has been handled, or the stage stops. */
  void wait_drained();
  /* Handles what is queued, then ends and joins the thread; items queued
   * after that are released with drop. Nothing when not started. */
  void stop(GDestroyNotify drop);
  gboolean eos_flag();
  gboolean running();

private:
  static gpointer loop(gpointer self);

  GMutex lock_;
  GCond process_cond_;
  GCond eos_cond_;
  GQueue queue_ = G_QUEUE_INIT;
  GThread *thread_ = nullptr;
  Handler handler_ = nullptr;
  gpointer element_ = nullptr;
  guint pending_ = 0;
  gboolean stop_ = FALSE;
  gboolean eos_flag_ = FALSE;
  GstFlowReturn fatal_ = GST_FLOW_OK;
};

#endif /* VOREL_WORKER_STAGE_H */
