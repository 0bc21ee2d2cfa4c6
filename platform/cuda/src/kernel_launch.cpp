/* The shared thread pool behind kernel launches.
 *
 * A launch is a job of n items handed out through an atomic counter. The
 * launching thread publishes the job, claims items itself until none are
 * left, then waits only for the pool threads still inside an item it handed
 * out. So a launch always completes even when every pool thread is busy with
 * other launches, and a launch from a pool thread runs inline. */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "qv_kernel.h"

namespace {

struct Job {
  void (*run)(void *, size_t, size_t);
  void *ctx;
  size_t n;
  std::atomic<size_t> next{0};
  size_t helpers = 0;      // pool threads inside this job; guarded by the pool mutex
  size_t max_helpers = 0;  // pool threads worth having for this much work
};

thread_local bool t_in_pool = false;

class Pool {
public:
  Pool()
  {
    unsigned n = std::thread::hardware_concurrency();
    if (const char *env = std::getenv("QV_CUDA_THREADS"))
      n = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
    /* The launching thread works too, so one thread fewer than cores. */
    const unsigned workers = n > 1 ? std::min(n - 1, 63u) : 0;
    for (unsigned i = 0; i < workers; ++i)
      threads_.emplace_back([this] { work(); });
    for (auto &t : threads_)
      t.detach();  // the pool lives as long as the process
  }

  size_t workers() const { return threads_.size(); }

  void run(Job &job)
  {
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back(&job);
    }
    /* Wake only as many threads as the job can use: waking the whole pool
     * for a small job costs more than the job. */
    for (size_t i = 0; i < job.max_helpers; ++i)
      cv_.notify_one();
    drain(job);
    std::unique_lock<std::mutex> g(m_);
    jobs_.remove(&job);
    done_.wait(g, [&] { return job.helpers == 0; });
  }

private:
  static void drain(Job &job)
  {
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.n;)
      job.run(job.ctx, i, i + 1);
  }

  void work()
  {
    t_in_pool = true;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      Job *job = nullptr;
      cv_.wait(g, [&] {
        for (Job *j : jobs_)
          if (j->helpers < j->max_helpers && j->next.load(std::memory_order_relaxed) < j->n) {
            job = j;
            return true;
          }
        return false;
      });
      ++job->helpers;
      g.unlock();
      drain(*job);
      g.lock();
      if (--job->helpers == 0)
        done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_, done_;
  std::list<Job *> jobs_;
  std::vector<std::thread> threads_;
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
  /* The pool (and its threads) comes into being with the first launch
   * that can use it. */
  const size_t wanted = std::min(n_items, std::max<size_t>(max_threads, 1));
  const size_t helpers = wanted > 1 && !t_in_pool ? std::min(wanted - 1, pool().workers()) : 0;
  if (helpers == 0) {
    run(ctx, 0, n_items);
    return cudaSuccess;
  }
  Job job;
  job.run = run;
  job.ctx = ctx;
  job.n = n_items;
  job.max_helpers = helpers;
  pool().run(job);
  return cudaSuccess;
}

extern "C" cudaError_t qvcuda_launch(size_t n_items, void (*run)(void *, size_t, size_t), void *ctx,
                                     cudaStream_t stream)
{
  return qvcuda_launch_parallel(n_items, run, ctx, stream, SIZE_MAX);
}
