/* Scoped guard over a GMutex: locks on construction, unlocks on destruction
 * when still held, so no path (early return, exception) leaves it locked. */
#ifndef VOREL_LOCK_GMUTEX_H
#define VOREL_LOCK_GMUTEX_H

#include <glib.h>

/* GLib's GMutex and GCond wait on futexes that ThreadSanitizer does not
 * see: in its builds the guard tells it where the lock is taken and left. */
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define VOREL_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#define VOREL_TSAN_RELEASE(addr) __tsan_release(addr)
#else
#define VOREL_TSAN_ACQUIRE(addr) ((void)0)
#define VOREL_TSAN_RELEASE(addr) ((void)0)
#endif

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
    VOREL_TSAN_ACQUIRE(&mutex_);
    locked_ = true;
  }
  void unlock()
  {
    locked_ = false;
    VOREL_TSAN_RELEASE(&mutex_);
    g_mutex_unlock(&mutex_);
  }
  /* Waits on cond; the mutex is held again on return. */
  void wait(GCond &cond)
  {
    VOREL_TSAN_RELEASE(&mutex_);
    g_cond_wait(&cond, &mutex_);
    VOREL_TSAN_ACQUIRE(&mutex_);
  }
  /* Waits until woken or end_time (g_get_monotonic_time scale) passes;
   * FALSE on time-out. */
  gboolean wait_until(GCond &cond, gint64 end_time)
  {
    VOREL_TSAN_RELEASE(&mutex_);
    const gboolean woken = g_cond_wait_until(&cond, &mutex_, end_time);
    VOREL_TSAN_ACQUIRE(&mutex_);
    return woken;
  }

private:
  GMutex &mutex_;
  bool locked_ = false;
};

#endif /* VOREL_LOCK_GMUTEX_H */
