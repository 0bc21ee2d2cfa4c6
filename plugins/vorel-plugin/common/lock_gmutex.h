/* Scoped guard over a GMutex: locks on construction, unlocks on destruction
 * when still held, so no path (early return, exception) leaves it locked. */
#ifndef VOREL_LOCK_GMUTEX_H
#define VOREL_LOCK_GMUTEX_H

#include <glib.h>

class LockGMutex {
public:
  explicit LockGMutex(GMutex &mutex) : mutex_(mutex) { lock(); }
  ~LockGMutex()
  {
    if (locked_)
      unlock();
  }
  LockGMutex(const LockGMutex &) = delete;
  LockGMutex &operator=(const LockGMutex &) = delete;

  void lock()
  {
    g_mutex_lock(&mutex_);
    locked_ = true;
  }
  void unlock()
  {
    locked_ = false;
    g_mutex_unlock(&mutex_);
  }
  /* Waits on cond; the mutex is held again on return. */
  void wait(GCond &cond) { g_cond_wait(&cond, &mutex_); }
  /* Waits until woken or end_time (g_get_monotonic_time scale) passes;
   * FALSE on time-out. */
  gboolean wait_until(GCond &cond, gint64 end_time) { return g_cond_wait_until(&cond, &mutex_, end_time); }

private:
  GMutex &mutex_;
  bool locked_ = false;
};

#endif /* VOREL_LOCK_GMUTEX_H */
