/*
 * Implements the bounded worker queue: one mutex guards the queue, its counters and three
 * conditions. A push queues an item and signals process_cond_, which the worker thread in loop
 * waits on. pending_ counts each item from its push until its handler returns or it is dropped, so
 * it can exceed the queue length by the one item in hand. count_off is the single place that
 * lowers pending_, and it wakes everyone who may wait on it: eos_cond_ for wait_drained,
 * room_cond_ for push and wait_taken, and process_cond_ for stop. start must precede the worker's
 * use, and stop joins the thread before releasing what remains.
 */
#include "worker_stage.h"

#include "lock_gmutex.h"

// A capacity of 0 becomes 1, otherwise every push would wait forever.
QvWorkerStage::QvWorkerStage(guint capacity) : capacity_(MAX(capacity, 1u))
{
  g_mutex_init(&lock_);
  g_cond_init(&process_cond_);
  g_cond_init(&eos_cond_);
  g_cond_init(&room_cond_);
}

QvWorkerStage::~QvWorkerStage()
{
  g_mutex_clear(&lock_);
  g_cond_clear(&process_cond_);
  g_cond_clear(&eos_cond_);
  g_cond_clear(&room_cond_);
}

gboolean QvWorkerStage::start(const char *thread_name, Handler handler, gpointer element, ThreadHook begin,
                              ThreadHook end)
{
  LockGMutex guard(lock_);
  if (thread_)
    return TRUE;
  handler_ = handler;
  begin_ = begin;
  end_ = end;
  element_ = element;
  stop_ = FALSE;
  eos_flag_ = FALSE;
  flushing_ = FALSE;
  fatal_ = GST_FLOW_OK;
  thread_ = g_thread_try_new(thread_name, loop, this, nullptr);
  return thread_ != nullptr;
}

gboolean QvWorkerStage::push(gpointer item)
{
  return push(item, drops());
}

gboolean QvWorkerStage::push(gpointer item, guint since)
{
  LockGMutex guard(lock_);
  /* A flush that began and ended while this push waited still refuses it:
   * the waiter may only run after the flush has stopped. */
  const guint flushes = flushes_;
  while (!flushing_ && flushes == flushes_ && g_queue_get_length(&queue_) >= capacity_)
    guard.wait(room_cond_);
  // since is compared as well, so a push whose caller read drops() as 3 is refused once a dropping
  // flush has made drops_ 4.
  if (flushing_ || flushes != flushes_ || since != drops_)
    return FALSE;
  g_queue_push_tail(&queue_, item);
  ++pending_;
  g_cond_broadcast(&process_cond_);
  return TRUE;
}

gpointer QvWorkerStage::try_pop()
{
  LockGMutex guard(lock_);
  gpointer item = g_queue_pop_head(&queue_);
  // The popped item is counted off at once because no handler will run for it.
  if (item)
    count_off(1);
  return item;
}

void QvWorkerStage::count_off(guint n)
{
  // Wakes process_cond_ too, because stop waits on it for pending_ to reach zero.
  pending_ -= n;
  if (pending_ == 0)
    g_cond_broadcast(&eos_cond_);
  g_cond_broadcast(&process_cond_);
  g_cond_broadcast(&room_cond_);
}

void QvWorkerStage::set_flushing(gboolean flushing, GDestroyNotify drop)
{
  GQueue dropped = G_QUEUE_INIT;
  {
    LockGMutex guard(lock_);
    flushing_ = flushing;
    if (!flushing)
      return;
    ++flushes_;
    if (drop) {
      ++drops_;
      // Moves the list into dropped by struct copy, so pushes after the flush start on an empty
      // queue.
      dropped = queue_;
      g_queue_init(&queue_);
      count_off(dropped.length);
    }
    g_cond_broadcast(&room_cond_);
  }
  /* Released outside the lock: a release may wake code that pushes here. */
  while (gpointer item = g_queue_pop_head(&dropped))
    drop(item);
}

guint QvWorkerStage::drops()
{
  LockGMutex guard(lock_);
  return drops_;
}

gboolean QvWorkerStage::dropped_since_taken()
{
  LockGMutex guard(lock_);
  return drops_ != taken_drops_;
}

GstFlowReturn QvWorkerStage::fatal_flow()
{
  LockGMutex guard(lock_);
  return fatal_;
}

void QvWorkerStage::wait_drained()
{
  LockGMutex guard(lock_);
  eos_flag_ = TRUE;
  // eos_flag_ stays set after the wait; only start and stop clear it.
  while (pending_ != 0 && thread_ && !stop_)
    guard.wait(eos_cond_);
}

void QvWorkerStage::wait_taken()
{
  LockGMutex guard(lock_);
  while (!g_queue_is_empty(&queue_) && thread_ && !stop_ && !flushing_)
    guard.wait(room_cond_);
}

gboolean QvWorkerStage::eos_flag()
{
  LockGMutex guard(lock_);
  return eos_flag_;
}

gboolean QvWorkerStage::running()
{
  LockGMutex guard(lock_);
  return thread_ != nullptr;
}

guint QvWorkerStage::length()
{
  LockGMutex guard(lock_);
  return g_queue_get_length(&queue_);
}

void QvWorkerStage::stop(GDestroyNotify drop)
{
  GThread *thread;
  {
    LockGMutex guard(lock_);
    // Lets the worker finish every counted item before stop_ makes its loop exit.
    while (pending_ != 0 && thread_)
      guard.wait(process_cond_);
    stop_ = TRUE;
    eos_flag_ = FALSE;
    thread = thread_;
    thread_ = nullptr;
    g_cond_broadcast(&process_cond_);
    g_cond_broadcast(&eos_cond_);
  }
  if (thread)
    g_thread_join(thread);
  // Takes items pushed after the worker exited, which no handler will see.
  GQueue left = G_QUEUE_INIT;
  {
    LockGMutex guard(lock_);
    left = queue_;
    g_queue_init(&queue_);
    count_off(left.length);
  }
  while (gpointer item = g_queue_pop_head(&left))
    if (drop)
      drop(item);
}

gpointer QvWorkerStage::loop(gpointer data)
{
  auto *self = static_cast<QvWorkerStage *>(data);
  if (self->begin_)
    self->begin_(self->element_);
  LockGMutex guard(self->lock_);
  for (;;) {
    while (!self->stop_ && g_queue_is_empty(&self->queue_))
      guard.wait(self->process_cond_);
    if (self->stop_)
      break;
    gpointer item = g_queue_pop_head(&self->queue_);
    // This snapshot is what dropped_since_taken compares drops_ against.
    self->taken_drops_ = self->drops_;
    g_cond_broadcast(&self->room_cond_);
    // The handler runs unlocked, so pushes, flushes and waits proceed meanwhile.
    guard.unlock();
    const GstFlowReturn ret = self->handler_(self->element_, item);
    guard.lock();
    /* Flushing and end-of-stream are not failures of the stream. */
    if (ret <= GST_FLOW_NOT_NEGOTIATED && self->fatal_ == GST_FLOW_OK)
      self->fatal_ = ret;
    self->count_off(1);
  }
  guard.unlock();
  if (self->end_)
    self->end_(self->element_);
  return nullptr;
}
