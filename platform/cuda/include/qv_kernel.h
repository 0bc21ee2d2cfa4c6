/* Kernel launches on the CPU stand-in.
 *
 * A kernel is written once, per output pixel, as a small inline function
 * marked QV_DEVICE (empty here, so the same body could compile as device
 * code). The launch helpers cover the output with 64 x 64 tiles, frames in
 * the third dimension, and run the tiles in parallel on one process-wide
 * thread pool. The body is a template argument, so the per-pixel loop inlines
 * it: no std::function or virtual call per pixel. Bodies are copied once per
 * run of tiles, so they should capture pointers and sizes, not containers.
 *
 * A launch is cut into pieces, each a contiguous run of bands: at most one
 * per thread its pixels warrant, and none of less than about half a
 * millisecond of work, judged by what the same kernel cost before. The
 * launching thread runs a piece too, and each worker is woken at most once
 * per launch. Launches are re-entrant: any number of threads may launch at
 * once, a launch finds its workers among the idle ones (or runs alone), and
 * a launch from inside a pool thread simply runs inline. A launch has
 * finished when the call returns, like every other operation of the
 * stand-in. */
#ifndef QV_KERNEL_H
#define QV_KERNEL_H

#include <algorithm>
#include <cstddef>

#include "cuda_runtime.h"

#define QV_DEVICE

/* Tile edge of a two-dimensional launch, in pixels. */
#define QV_KERNEL_TILE 64u
/* Pixels (threads) that may make a worker thread worth waking: a launch
 * uses at most one thread for every this many, so one of less than twice
 * this runs inline; a cheap kernel gets fewer threads still. */
#define QV_KERNEL_PIXELS_PER_THREAD (64u * 1024u)

extern "C" {
/* Runs run(ctx, begin, end) over [0, n_items) in parallel and returns when
 * every item has run; each call is one piece of contiguous items. Checks the
 * stream handle like a real launch would. */
QV_CUDA_API cudaError_t qvcuda_launch(size_t n_items, void (*run)(void *ctx, size_t begin, size_t end),
                                      void *ctx, cudaStream_t stream);
/* The same on at most max_threads threads, the calling one included: 1
 * runs every item on the calling thread. */
QV_CUDA_API cudaError_t qvcuda_launch_parallel(size_t n_items, void (*run)(void *ctx, size_t begin, size_t end),
                                               void *ctx, cudaStream_t stream, size_t max_threads);
/* Threads a launch can use, the launching one included. */
QV_CUDA_API unsigned qvcuda_launch_threads(void);
/* 1 + the index of the calling thread in the pool; 0 off the pool. */
QV_CUDA_API unsigned qvcuda_launch_thread_index(void);
}

namespace qvcuda {

/* Runs body(x, y, z) for every x < width, y < height, z < depth. */
template <class Body>
cudaError_t launch_2d(unsigned width, unsigned height, unsigned depth, cudaStream_t stream, Body body)
{
  if (width == 0 || height == 0 || depth == 0)
    return qvcuda_launch(0, nullptr, nullptr, stream);
  /* A work item is one band of 64 rows of one frame: its 64 x 64 tiles side
   * by side, so each row is one long loop that vectorises well. */
  struct Ctx {
    Body *body;
    unsigned width, height, bands;
  } ctx = {&body, width, height, (height + QV_KERNEL_TILE - 1) / QV_KERNEL_TILE};
  const size_t n = static_cast<size_t>(ctx.bands) * depth;
  auto run = [](void *p, size_t begin, size_t end) {
    const Ctx &c = *static_cast<const Ctx *>(p);
    /* A local copy: its captures cannot alias the pixels the body writes,
     * so they stay in registers and the row loop vectorises. */
    Body b = *c.body;
    const unsigned width = c.width, height = c.height, bands = c.bands;
    for (size_t t = begin; t < end; ++t) {
      const unsigned z = static_cast<unsigned>(t / bands);
      const unsigned y0 = static_cast<unsigned>(t % bands) * QV_KERNEL_TILE;
      const unsigned y1 = std::min(y0 + QV_KERNEL_TILE, height);
      for (unsigned y = y0; y < y1; ++y)
        for (unsigned x = 0; x < width; ++x)
          b(x, y, z);
    }
  };
  const size_t pixels = static_cast<size_t>(width) * height * depth;
  return qvcuda_launch_parallel(n, run, &ctx, stream, pixels / QV_KERNEL_PIXELS_PER_THREAD);
}

/* A faster shape of a per-pixel kernel: body(y, z) does all width pixels
 * of row y of frame z (for instance a row function built for wider
 * vectors). Bands of 64 rows are the work items; threads are sized by
 * width x height x depth pixels, as in launch_2d. */
template <class Body>
cudaError_t launch_rows(unsigned width, unsigned height, unsigned depth, cudaStream_t stream, Body body)
{
  if (width == 0 || height == 0 || depth == 0)
    return qvcuda_launch(0, nullptr, nullptr, stream);
  struct Ctx {
    Body *body;
    unsigned height, bands;
  } ctx = {&body, height, (height + QV_KERNEL_TILE - 1) / QV_KERNEL_TILE};
  auto run = [](void *p, size_t begin, size_t end) {
    const Ctx &c = *static_cast<const Ctx *>(p);
    Body b = *c.body;
    for (size_t t = begin; t < end; ++t) {
      const unsigned z = static_cast<unsigned>(t / c.bands);
      const unsigned y0 = static_cast<unsigned>(t % c.bands) * QV_KERNEL_TILE;
      const unsigned y1 = std::min(y0 + QV_KERNEL_TILE, c.height);
      for (unsigned y = y0; y < y1; ++y)
        b(y, z);
    }
  };
  const size_t pixels = static_cast<size_t>(width) * height * depth;
  return qvcuda_launch_parallel(static_cast<size_t>(ctx.bands) * depth, run, &ctx, stream,
                                pixels / QV_KERNEL_PIXELS_PER_THREAD);
}

/* A one-dimensional launch of blocks x threads_per_block threads: runs
 * body(i) for every i < blocks * threads_per_block (the kernel tests its own
 * bounds, as device code does). */
template <class Body>
cudaError_t launch_1d(unsigned blocks, unsigned threads_per_block, cudaStream_t stream, Body body)
{
  const size_t total = static_cast<size_t>(blocks) * threads_per_block;
  if (total == 0)
    return qvcuda_launch(0, nullptr, nullptr, stream);
  /* Enough blocks per work item to amortise the hand-out, like one 2-D tile. */
  const size_t per_item =
      static_cast<size_t>(threads_per_block) *
      std::max<size_t>(1, (QV_KERNEL_TILE * QV_KERNEL_TILE) / threads_per_block);
  struct Ctx {
    Body *body;
    size_t total, per_item;
  } ctx = {&body, total, per_item};
  auto run = [](void *p, size_t begin, size_t end) {
    const Ctx &c = *static_cast<const Ctx *>(p);
    Body b = *c.body;
    const size_t last = std::min(end * c.per_item, c.total), first = begin * c.per_item;
    for (size_t i = first; i < last; ++i)
      b(i);
  };
  return qvcuda_launch_parallel((total + per_item - 1) / per_item, run, &ctx, stream,
                                total / QV_KERNEL_PIXELS_PER_THREAD);
}

} // namespace qvcuda

#endif /* QV_KERNEL_H */
