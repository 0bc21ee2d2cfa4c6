/*
 * Runs one thread that polls a bounded queue and passes each item to the handler, keeping the
 * first fatal flow result. start resets the shared flags before the thread exists. finish and stop
 * both ask the thread to end once it finds the queue empty; stop also joins it and releases
 * leftovers. Besides the queue, the two threads share only the stop_, done_, started_ and fatal_
 * atomics.
 */
#include "polling_worker.h"

QvPollingWorker::QvPollingWorker(guint capacity) : queue_(capacity) {}

QvPollingWorker::~QvPollingWorker()
{
  // Polls every microsecond until the queue drains, then joins the thread; no drop function is
  // passed for leftovers.
  stop(1, nullptr);
}

gboolean QvPollingWorker::start(const char *thread_name, gulong poll_us, Handler handler, ThreadHook begin,
                                ThreadHook end, gpointer element)
{
  // A running thread is left as is, and its handler and hooks are not replaced.
  if (thread_)
    return TRUE;
  poll_us_ = poll_us;
  handler_ = handler;
  begin_ = begin;
  end_ = end;
  element_ = element;
  stop_ = false;
  done_ = false;
  fatal_ = GST_FLOW_OK;
  queue_.set_flushing(FALSE, nullptr);
  thread_ = g_thread_try_new(thread_name, loop, this, nullptr);
  // started_ lets finish return at once when no thread was made, because done_ would then never be
  // set.
  started_ = thread_ != nullptr;
  return thread_ != nullptr;
}

gboolean QvPollingWorker::push(gpointer item)
{
  return queue_.push(item);
}

void QvPollingWorker::set_flushing(gboolean flushing, GDestroyNotify drop)
{
  queue_.set_flushing(flushing, drop);
}

GstFlowReturn QvPollingWorker::fatal_flow() const
{
  return static_cast<GstFlowReturn>(fatal_.load());
}

void QvPollingWorker::finish(gulong poll_us)
{
  stop_ = true;
  while (started_ && !done_)
    g_usleep(poll_us);
}

void QvPollingWorker::stop(gulong drain_us, GDestroyNotify drop)
{
  if (thread_) {
    // Once the thread is done after a finish, items queued later are not waited for; they go to
    // drop.
    while (!done_ && queue_.length() > 0)
      g_usleep(drain_us);
    stop_ = true;
    g_thread_join(thread_);
    thread_ = nullptr;
    started_ = false;
  }
  queue_.stop(drop);
}

gpointer QvPollingWorker::loop(gpointer data)
{
  auto *self = static_cast<QvPollingWorker *>(data);
  if (self->begin_)
    self->begin_(self->element_);
  for (;;) {
    /* The request first: what was queued before it is then in the queue. */
    const bool stopping = self->stop_;
    if (gpointer item = self->queue_.try_pop()) {
      const GstFlowReturn ret = self->handler_(self->element_, item);
      int ok = GST_FLOW_OK;
      /* Flushing and end-of-stream are not failures of the stream. */
      if (ret <= GST_FLOW_NOT_NEGOTIATED)
        self->fatal_.compare_exchange_strong(ok, ret);
      continue;
    }
    if (stopping)
      break;
    g_usleep(self->poll_us_);
  }
  if (self->end_)
    self->end_(self->element_);
  // done_ is set only after the end hook, so finish returns only once that hook has run.
  self->done_ = true;
  return nullptr;
}
