/* The shared thread pool behind kernel launches.
 *
 * A launch is cut into pieces, each a contiguous run of items: one for the
 * launching thread and one for each idle worker it could claim, no more
 * than the caller says the work warrants and no more than pieces of about
 * half a millisecond each, judged by what an item of the same kernel cost
 * before. Waking a worker for less costs more than it saves. Every worker
 * has a mailbox of its own: the launcher posts the job there and wakes that
 * worker alone, so a worker wakes at most once a launch and nobody holds a
 * lock while pieces run. Pieces are claimed through an atomic counter. Once
 * the launcher has no piece left to claim it takes back the jobs no worker
 * has picked up yet, and waits only for pieces already running. So a launch
 * completes even when every worker is busy with other launches, and a
 * launch from a worker runs inline. */
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "qv_kernel.h"

namespace {

/* The idle workers are bits of one word. */
constexpr unsigned kMaxWorkers = 63;
/* Work that makes a piece worth a worker's wake-up, in CPU nanoseconds. */
constexpr double kPieceNs = 500e3;

/* Waits while *word still holds value; returns on a wake, a change or a
 * signal, so callers re-check their condition. */
void futex_wait(std::atomic<uint32_t> &word, uint32_t value)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint64_t thread_cpu_ns()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

/* CPU nanoseconds an item of each kernel (run function) took lately, learnt
 * from the launching threads' own share of the work. A kernel that finds no
 * slot is sized by its caller alone. */
class ItemCosts {
public:
  using Run = void (*)(void *, size_t, size_t);

  /* 0 when not known yet. */
  double get(Run run) const
  {
    const Slot *s = find(run, false);
    return s ? s->ns.load(std::memory_order_relaxed) : 0.0;
  }

  void add(Run run, uint64_t ns, size_t items)
  {
    Slot *s = find(run, true);
    if (s == nullptr || items == 0)
      return;
    const double sample = static_cast<double>(ns) / static_cast<double>(items);
    const double old = s->ns.load(std::memory_order_relaxed);
    s->ns.store(old == 0.0 ? sample : old + (sample - old) / 4, std::memory_order_relaxed);
  }

private:
  struct Slot {
    std::atomic<uintptr_t> key{0};
    std::atomic<double> ns{0.0};
  };
  static constexpr size_t kSlots = 256, kProbes = 16;

  Slot *find(Run run, bool insert) const
  {
    const uintptr_t key = reinterpret_cast<uintptr_t>(run);
    const size_t home = (key >> 4) * 0x9E3779B97F4A7C15u >> 56;
    for (size_t i = 0; i < kProbes; ++i) {
      Slot &s = slots_[(home + i) % kSlots];
      uintptr_t k = s.key.load(std::memory_order_acquire);
      if (k == 0 && insert && s.key.compare_exchange_strong(k, key, std::memory_order_acq_rel))
        return &s;
      if (k == key)
        return &s;
      if (k == 0)
        return nullptr;
    }
    return nullptr;
  }

  mutable Slot slots_[kSlots];
};

struct Job {
  void (*run)(void *, size_t, size_t);
  void *ctx;
  size_t n;
  size_t pieces;
  std::atomic<size_t> next{0};
  /* Workers that may still touch the job: posted and not taken back, or
   * inside it. The launcher waits on it. */
  std::atomic<uint32_t> busy{0};
};

struct alignas(64) Worker {
  std::atomic<Job *> job{nullptr};
  std::atomic<uint32_t> sleeping{0};
};

/* 1 + the worker's index on a pool thread, 0 elsewhere. */
thread_local unsigned t_pool_index = 0;

/* Runs pieces until none is left; returns the items run. */
size_t drain(Job &job)
{
  size_t items = 0;
  for (size_t p; (p = job.next.fetch_add(1, std::memory_order_relaxed)) < job.pieces;) {
    const size_t begin = p * job.n / job.pieces, end = (p + 1) * job.n / job.pieces;
    job.run(job.ctx, begin, end);
    items += end - begin;
  }
  return items;
}

void leave(Job &job)
{
  /* The launcher may return as soon as busy reads 0, so this wake can land
   * on a word that is gone: harmless, since futex waiters re-check. */
  if (job.busy.fetch_sub(1, std::memory_order_acq_rel) == 1)
    futex_wake(job.busy);
}

class Pool {
public:
  /* The launching thread works too, so one worker fewer than cores. */
  static unsigned size()
  {
    unsigned n = std::thread::hardware_concurrency();
    if (const char *env = std::getenv("QV_CUDA_THREADS"))
      n = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
    return n > 1 ? std::min(n - 1, kMaxWorkers) : 0;
  }

  Pool()
  {
    count_ = size();
    workers_.reset(new Worker[count_]);
    for (unsigned i = 0; i < count_; ++i)
      std::thread([this, i] { work(i); }).detach();  // the pool lives as long as the process
  }

  size_t workers() const { return count_; }

  /* Runs job on the calling thread and up to job.pieces - 1 idle workers;
   * returns the items the calling thread ran. */
  size_t run(Job &job)
  {
    const uint64_t helpers = claim(job.pieces - 1);
    const uint32_t posted = static_cast<uint32_t>(__builtin_popcountll(helpers));
    job.pieces = posted + 1;
    job.busy.store(posted, std::memory_order_relaxed);
    for (uint64_t m = helpers; m; m &= m - 1)
      post(workers_[__builtin_ctzll(m)], &job);
    const size_t items = drain(job);
    for (uint64_t m = helpers; m; m &= m - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(m));
      Job *expected = &job;
      if (workers_[i].job.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        /* Not picked up yet: the worker is idle again as it was. */
        idle_.fetch_or(uint64_t{1} << i, std::memory_order_release);
        job.busy.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    for (uint32_t b; (b = job.busy.load(std::memory_order_acquire)) != 0;)
      futex_wait(job.busy, b);
    return items;
  }

  ItemCosts costs;

private:
  /* Takes up to want idle workers off the idle word, each launching thread
   * going round the workers so that the wake-ups are shared out. */
  uint64_t claim(size_t want)
  {
    static thread_local unsigned t_first = 0;
    const uint64_t from_first = ~uint64_t{0} << t_first;
    uint64_t idle = idle_.load(std::memory_order_relaxed);
    for (;;) {
      uint64_t take = 0;
      unsigned last = 0;
      size_t got = 0;
      for (uint64_t rest : {idle & from_first, idle & ~from_first})
        for (; rest && got < want; rest &= rest - 1, ++got) {
          last = static_cast<unsigned>(__builtin_ctzll(rest));
          take |= uint64_t{1} << last;
        }
      if (take == 0)
        return 0;
      if (idle_.compare_exchange_weak(idle, idle & ~take, std::memory_order_acquire, std::memory_order_relaxed)) {
        t_first = (last + 1) % count_;
        return take;
      }
    }
  }

  static void post(Worker &w, Job *job)
  {
    w.job.store(job, std::memory_order_seq_cst);
    if (w.sleeping.exchange(0, std::memory_order_seq_cst) == 1)
      futex_wake(w.sleeping);
  }

  void work(unsigned i)
  {
    char name[16];
    std::snprintf(name, sizeof name, "qvpool-%u", i);
    pthread_setname_np(pthread_self(), name);
    t_pool_index = i + 1;
    Worker &w = workers_[i];
    const uint64_t bit = uint64_t{1} << i;
    idle_.fetch_or(bit, std::memory_order_release);
    for (;;) {
      Job *job = w.job.exchange(nullptr, std::memory_order_acquire);
      if (job == nullptr) {
        /* Sleep unless a job was posted meanwhile: post() stores the job
         * before it reads the flag, this reads the job after setting it. */
        w.sleeping.store(1, std::memory_order_seq_cst);
        if (w.job.load(std::memory_order_seq_cst) == nullptr)
          futex_wait(w.sleeping, 1);
        w.sleeping.store(0, std::memory_order_relaxed);
        continue;
      }
      drain(*job);
      idle_.fetch_or(bit, std::memory_order_release);
      leave(*job);
    }
  }

  unsigned count_ = 0;
  std::unique_ptr<Worker[]> workers_;
  std::atomic<uint64_t> idle_{0};
};

Pool &pool()
{
  static Pool *p = new Pool;  // detached threads use it until exit
  return *p;
}

} // namespace

extern "C" cudaError_t qvcuda_launch_parallel(size_t n_items, void (*run)(void *, size_t, size_t), void *ctx,
                                              cudaStream_t stream, size_t max_threads)
{
  if (cudaStreamSynchronize(stream) != cudaSuccess)
    return cudaErrorInvalidResourceHandle;
  if (n_items == 0)
    return cudaSuccess;
  size_t pieces = std::min(n_items, std::max<size_t>(max_threads, 1));
  if (pieces < 2 || t_pool_index != 0) {
    run(ctx, 0, n_items);
    return cudaSuccess;
  }
  /* The pool (and its threads) comes into being with the first launch
   * that can use it. */
  Pool &p = pool();
  const double item_ns = p.costs.get(run);
  if (item_ns > 0)
    pieces = std::min(pieces, static_cast<size_t>(item_ns * static_cast<double>(n_items) / kPieceNs));
  /* The clock is a system call: every launch of a kernel not known yet,
   * then every 8th launch of a thread keeps the figure current. */
  static thread_local unsigned t_launches = 0;
  const bool timed = item_ns == 0 || ++t_launches % 8 == 0;
  const uint64_t start = timed ? thread_cpu_ns() : 0;
  size_t items = n_items;
  if (pieces < 2 || p.workers() == 0) {
    run(ctx, 0, n_items);
  } else {
    Job job;
    job.run = run;
    job.ctx = ctx;
    job.n = n_items;
    job.pieces = pieces;
    items = p.run(job);
  }
  if (timed)
    p.costs.add(run, thread_cpu_ns() - start, items);
  return cudaSuccess;
}

extern "C" unsigned qvcuda_launch_threads(void)
{
  static const unsigned threads = Pool::size() + 1;  // without starting the pool
  return threads;
}

extern "C" unsigned qvcuda_launch_thread_index(void)
{
  return t_pool_index;
}

extern "C" cudaError_t qvcuda_launch(size_t n_items, void (*run)(void *, size_t, size_t), void *ctx,
                                     cudaStream_t stream)
{
  return qvcuda_launch_parallel(n_items, run, ctx, stream, SIZE_MAX);
}
