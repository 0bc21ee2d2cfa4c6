/* OpenCV brings a pool of its own (TBB workers) that spins and yields
 * between short parallel regions; beside the kernel-launch pool, the
 * decoders and the elements' threads that costs about as much CPU as the
 * work itself and shows in top as threads named after whichever thread
 * first used OpenCV. One pool for the process, whose threads sleep when
 * idle and carry their own names, serves both. */
#include "cv_threads.h"

#include <opencv2/core/parallel/parallel_backend.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "qv_kernel.h"

namespace {

class LaunchPoolBackend : public cv::parallel::ParallelForAPI {
public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void *data) override
  {
    if (tasks <= 0)
      return;
    struct Ctx {
      FN_parallel_for_body_cb_t body;
      void *data;
    } ctx = {body, data};
    const int limit = threads_.load(std::memory_order_relaxed);
    /* OpenCV hands every region through one callback, so the pool learns
     * one item cost for all of them. */
    qvcuda_launch_parallel(
        static_cast<size_t>(tasks),
        [](void *p, size_t begin, size_t end) {
          const Ctx &c = *static_cast<const Ctx *>(p);
          c.body(static_cast<int>(begin), static_cast<int>(end), c.data);
        },
        &ctx, nullptr, limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX);
  }

  int getThreadNum() const override { return static_cast<int>(qvcuda_launch_thread_index()); }

  int getNumThreads() const override
  {
    const int limit = threads_.load(std::memory_order_relaxed);
    const int all = static_cast<int>(qvcuda_launch_threads());
    return limit > 0 && limit < all ? limit : all;
  }

  int setNumThreads(int n) override { return threads_.exchange(n > 0 ? n : 0); }

  const char *getName() const override { return "vorel-launch-pool"; }

private:
  /* 0: every thread of the pool. */
  std::atomic<int> threads_{0};
};

} // namespace

extern "C" void qvcv_use_launch_pool(void)
{
  /* A local static, not std::call_once: that reaches libstdc++'s
   * thread-locals, which a dlopen'ed libstdc++ has in dynamic TLS only. */
  static const bool installed = [] {
    cv::parallel::setParallelForBackend(std::make_shared<LaunchPoolBackend>(), false);
    return true;
  }();
  (void)installed;
}
