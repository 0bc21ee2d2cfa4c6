#include "streammux_batcher.h"

#include <cuda_runtime.h>

#include <vector>

#include "frame_scaler.h"
#include "gst_vorel_meta.h"
#include "lock_gmutex.h"
#include "qv_kernel.h"
#include "surface_pool.h"
#include "vorel_meta.h"

GST_DEBUG_CATEGORY(gst_qvstream_mux_debug);
#define GST_CAT_DEFAULT gst_qvstream_mux_debug

/* How long the batch-forming thread rests after a failure that left
 * nothing changed, so that one that recurs does not spin. */
#define FAILURE_RETRY_US 1000

void qv_streammux_debug_init(void)
{
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(gst_qvstream_mux_debug, "qvstreammux", 0, "Muxer for vpudecode frame streams");
    g_once_init_leave(&once, 1);
  }
}

gpointer gst_qv_meta_copy_func(gpointer, gpointer)
{
  GST_CAT_WARNING(gst_qvstream_mux_debug, "Needs to be improved!\n");
  return NULL;
}

void gst_qv_meta_release_func(gpointer meta_data, gpointer user_data)
{
  auto *batch = static_cast<QvBatchMeta *>(meta_data);
  if (batch && batch->base_meta.release_func)
    batch->base_meta.release_func(batch, NULL);
  if (user_data) {
    auto *base = static_cast<QvBaseMeta *>(user_data);
    if (base->release_func)
      base->release_func(user_data, NULL);
    g_free(user_data);
  }
}

/* One source (sink pad). */
struct QvMuxBatcher::Source {
  guint pad_index;
  gint frame_num; /* running number of the next frame; survives resets */
  gboolean ended;
  GQueue queue;   /* input buffers, oldest first */
};

/* One batch being filled, then ready, then pushed. */
struct QvMuxBatcher::Batch {
  gint64 opened;     /* monotonic time, microseconds */
  gboolean ready;    /* complete or timed out */
  GstBuffer *buffer; /* from the output pool, carries the batch meta */
  GstMapInfo map;    /* buffer mapped for writing until pushed */
  GList *sources;    /* sources that gave a frame to this batch, or are giving one */
  guint pending;     /* frames on their way into it: counted as filled */
  guint copied;      /* of those, the ones already in their slots */
  QvBufSurface *surface() const { return reinterpret_cast<QvBufSurface *>(map.data); }
};

/* One frame on its way from a source queue into a slot of an open batch. */
struct QvMuxBatcher::Copy {
  Batch *batch;
  Source *source;
  gpointer key;
  GstBuffer *in;      /* owned */
  QvFrameMeta *frame; /* NULL: the batch had no record left */
  guint slot;
  enum { WAITING, COPIED, FAILED } state;
};

static void source_free(gpointer data)
{
  auto *s = static_cast<QvMuxBatcher::Source *>(data);
  g_queue_clear_full(&s->queue, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
  g_free(s);
}

/* Ready batches hold output pool buffers, so the pool bounds the push-out
 * queue; hand_over runs under lock_ and must never wait for room there. */
QvMuxBatcher::QvMuxBatcher(PushFunc push, FailFunc fail, DropFunc dropped, gpointer owner)
    : push_(push), fail_(fail), dropped_(dropped), owner_(owner), pushout_(G_MAXUINT)
{
  qv_streammux_debug_init();
  g_mutex_init(&lock_);
  g_mutex_init(&reset_lock_);
  g_cond_init(&cond_);
  g_cond_init(&output_cond_);
  sources_ = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, source_free);
  open_ = nullptr;
}

QvMuxBatcher::~QvMuxBatcher()
{
  reset();
  g_hash_table_destroy(sources_);
  g_mutex_clear(&lock_);
  g_mutex_clear(&reset_lock_);
  g_cond_clear(&cond_);
  g_cond_clear(&output_cond_);
}

void QvMuxBatcher::add_source(gpointer source, guint pad_index)
{
  auto *s = g_new0(Source, 1);
  s->pad_index = pad_index;
  g_queue_init(&s->queue);
  LockGMutex guard(lock_);
  wait_copies(guard);
  g_hash_table_replace(sources_, source, s);
  g_cond_broadcast(&cond_);
}

gboolean QvMuxBatcher::has_pad_index(guint pad_index)
{
  LockGMutex guard(lock_);
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, sources_);
  while (g_hash_table_iter_next(&it, nullptr, &value))
    if (static_cast<Source *>(value)->pad_index == pad_index)
      return TRUE;
  return FALSE;
}

guint QvMuxBatcher::n_sources()
{
  LockGMutex guard(lock_);
  return g_hash_table_size(sources_);
}

gboolean QvMuxBatcher::remove_source(gpointer source)
{
  GQueue left = G_QUEUE_INIT;
  gboolean over;
  {
    LockGMutex guard(lock_);
    wait_copies(guard);
    auto *s = static_cast<Source *>(g_hash_table_lookup(sources_, source));
    if (!s)
      return FALSE;
    const gboolean ended_before = ended_ != 0;
    left = s->queue;
    g_queue_init(&s->queue);
    queued_ -= left.length;
    if (running_)
      count_off(left.length);
    if (s->ended)
      --ended_;
    /* Open batches keep the source in their lists; it is never looked up. */
    g_hash_table_remove(sources_, source);
    over = running_ && ended_before && stream_over();
    /* Batches may be complete now, an end-of-stream may be waiting. */
    g_cond_broadcast(&cond_);
  }
  g_queue_clear_full(&left, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
  return over;
}

gboolean QvMuxBatcher::start(const QvMuxBatcherConfig &config)
{
  {
    LockGMutex guard(lock_);
    config_ = config;
    /* Buffers that came while stopped would hold up their source's
     * end-of-stream. */
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, sources_);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
      auto *s = static_cast<Source *>(value);
      g_queue_clear_full(&s->queue, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
      s->ended = FALSE;
    }
    queued_ = accepted_ = output_ = ended_ = 0;
    fatal_ = GST_FLOW_OK;
    stop_ = FALSE;
    drop_input_ = FALSE;
    dropped_live_ = 0;
    drop_to_tell_ = FALSE;
  }
  if (!pushout_.start("qvmux-push", push_out, this))
    return FALSE;
  qv_surface_pool_set_release_notify(config.pool, buffer_back, this);
  LockGMutex guard(lock_);
  thread_ = g_thread_try_new("qvmux-batch", process_loop, this, nullptr);
  if (!thread_) {
    guard.unlock();
    qv_surface_pool_set_release_notify(config.pool, nullptr, nullptr);
    pushout_.stop(free_batch);
    return FALSE;
  }
  running_ = TRUE;
  return TRUE;
}

gboolean QvMuxBatcher::reset(RunTotals *totals)
{
  LockGMutex reset_guard(reset_lock_);
  /* The batch-forming thread copies what it has taken only up to the frame
   * in hand, and takes nothing more. */
  g_atomic_int_set(&stopping_, TRUE);
  GThread *thread;
  GQueue spent = G_QUEUE_INIT;
  GstBufferPool *pool;
  {
    LockGMutex guard(lock_);
    /* The open batches leave below: none may be written into then. */
    wait_copies(guard);
    /* The pool is the owner's to release after this. */
    pool = thread_ ? config_.pool : nullptr;
    if (thread_)
      config_.pool = nullptr;
    running_ = FALSE;
    /* A source that keeps pushing must not hold up the drain. */
    drop_input_ = TRUE;
    thread = thread_;
    thread_ = nullptr;
    g_cond_broadcast(&output_cond_);
    if (thread) {
      /* Stopping: input not yet in a batch is dropped rather than scaled
       * into batches nobody will take, and the open batches leave as they
       * are, at once. No frame is on its way into them while this lock is
       * held. */
      drop_queued_input();
      while (open_) {
        hand_over(static_cast<Batch *>(open_->data));
        open_ = g_list_delete_link(open_, open_);
      }
      stop_ = TRUE;
      g_cond_broadcast(&cond_);
    }
    spent = spent_;
    g_queue_init(&spent_);
  }
  release_buffers(&spent);
  if (thread)
    g_thread_join(thread);
  /* No wake-ups once the owner may release the pool. */
  if (pool)
    qv_surface_pool_set_release_notify(pool, nullptr, nullptr);
  /* Pushes what is ready, then ends the push-out thread. */
  pushout_.stop(free_batch);
  LockGMutex guard(lock_);
  if (thread && totals)
    *totals = {accepted_, dropped_live_};
  stop_ = FALSE;
  g_atomic_int_set(&stopping_, FALSE);
  ended_ = accepted_ = output_ = 0;
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, sources_);
  while (g_hash_table_iter_next(&it, nullptr, &value))
    static_cast<Source *>(value)->ended = FALSE;
  g_cond_broadcast(&output_cond_);
  return thread != nullptr;
}

gboolean QvMuxBatcher::queue(gpointer source, GstBuffer *buf)
{
  LockGMutex guard(lock_);
  auto *s = static_cast<Source *>(g_hash_table_lookup(sources_, source));
  if (drop_input_ || !running_ || !s) {
    guard.unlock();
    gst_buffer_unref(buf);
    return FALSE;
  }
  g_queue_push_tail(&s->queue, buf);
  ++queued_;
  ++accepted_;
  g_cond_broadcast(&cond_);
  return TRUE;
}

gboolean QvMuxBatcher::end_of_stream(gpointer source)
{
  LockGMutex guard(lock_);
  Source *s;
  /* A source's end counts only once its frames are in batches. */
  while ((s = static_cast<Source *>(g_hash_table_lookup(sources_, source))) && !g_queue_is_empty(&s->queue) &&
         running_)
    guard.wait(cond_);
  if (s && !s->ended) {
    s->ended = TRUE;
    ++ended_;
  }
  g_cond_broadcast(&cond_);
  return stream_over();
}

void QvMuxBatcher::wait_output()
{
  LockGMutex guard(lock_);
  while (accepted_ != output_ && running_)
    guard.wait(output_cond_);
}

GstFlowReturn QvMuxBatcher::fatal_flow()
{
  LockGMutex guard(lock_);
  return fatal_;
}

void QvMuxBatcher::set_timeout(guint milliseconds)
{
  LockGMutex guard(lock_);
  config_.batched_push_timeout = milliseconds;
  /* The batch-forming thread may be sleeping until the old deadline. */
  g_cond_broadcast(&cond_);
}

QvMuxBatcher::Counters QvMuxBatcher::counters()
{
  LockGMutex guard(lock_);
  return {queued_, accepted_, output_, ended_, g_list_length(open_)};
}

gboolean QvMuxBatcher::stream_over() const
{
  return ended_ == g_hash_table_size(sources_);
}

/* Every source that has ended or left needs one frame less. */
gboolean QvMuxBatcher::complete(const Batch *batch) const
{
  const guint present = g_hash_table_size(sources_);
  const guint gone = config_.batch_size > present ? config_.batch_size - present : 0;
  return batch->surface()->numFilled + batch->pending + ended_ + gone >= config_.batch_size;
}

/* Waits until no frame is being copied into an open batch: what the copy
 * touches (the batch, the source's record) must stay. */
void QvMuxBatcher::wait_copies(LockGMutex &guard)
{
  while (copying_)
    guard.wait(cond_);
}

/* A frame that did not make it into a batch still counts as handled. Caller
 * holds lock_. */
void QvMuxBatcher::count_off(guint frames)
{
  output_ += frames;
  g_cond_broadcast(&output_cond_);
}

void QvMuxBatcher::free_batch(gpointer data)
{
  auto *batch = static_cast<Batch *>(data);
  gst_buffer_unmap(batch->buffer, &batch->map);
  gst_buffer_unref(batch->buffer);
  g_list_free(batch->sources);
  g_free(batch);
}

/* free_batch for a caller that holds lock_: the buffer waits in spent_. */
void QvMuxBatcher::retire(Batch *batch)
{
  gst_buffer_unmap(batch->buffer, &batch->map);
  g_queue_push_tail(&spent_, batch->buffer);
  g_list_free(batch->sources);
  g_free(batch);
}

void QvMuxBatcher::release_buffers(GQueue *buffers)
{
  while (gpointer buf = g_queue_pop_head(buffers))
    gst_buffer_unref(GST_BUFFER(buf));
}

/* A buffer is back in the output pool (any thread, lock_ not held). */
void QvMuxBatcher::buffer_back(gpointer data)
{
  auto *self = static_cast<QvMuxBatcher *>(data);
  LockGMutex guard(self->lock_);
  g_cond_broadcast(&self->cond_);
}

/* A new open batch around an output buffer (ownership moves in), or NULL
 * after putting it in spent_. Caller holds lock_. */
QvMuxBatcher::Batch *QvMuxBatcher::open_batch(GstBuffer *buf)
{
  QvBatchMeta *meta = qv_create_batch_meta(config_.batch_size);
  if (!gst_buffer_add_qv_meta(buf, meta, NULL, gst_qv_meta_copy_func, gst_qv_meta_release_func)) {
    qv_destroy_batch_meta(meta);
    g_queue_push_tail(&spent_, buf);
    return nullptr;
  }
  auto *batch = g_new0(Batch, 1);
  batch->opened = g_get_monotonic_time();
  batch->buffer = buf;
  if (!gst_buffer_map(buf, &batch->map, GST_MAP_WRITE)) {
    g_queue_push_tail(&spent_, buf);
    g_free(batch);
    return nullptr;
  }
  batch->surface()->numFilled = 0;
  return batch;
}

/* Copies (same size) or scales the frame of in into slot of out and fills
 * the record's sizes. FALSE when a GPU step failed. */
static gboolean copy_frame(GstBuffer *in, QvBufSurface *out, guint slot, QvFrameMeta *frame, gboolean padding,
                           cudaStream_t stream)
{
  GstMapInfo map;
  if (!gst_buffer_map(in, &map, GST_MAP_READ))
    return FALSE;
  const QvBufSurfaceParams &src = reinterpret_cast<QvBufSurface *>(map.data)->surfaceList[0];
  QvBufSurfaceParams &dst = out->surfaceList[slot];
  frame->source_frame_width = src.width;
  frame->source_frame_height = src.height;
  frame->pipeline_width = dst.width;
  frame->pipeline_height = dst.height;
  dst.colorFormat = src.colorFormat;

  cudaError_t err;
  if (src.width == dst.width && src.height == dst.height) {
    err = cudaMemcpyAsync(dst.dataPtr, src.dataPtr, dst.dataSize, cudaMemcpyDeviceToDevice, stream);
  } else {
    float ratio_x = static_cast<float>(src.width) / static_cast<float>(dst.width);
    float ratio_y = static_cast<float>(src.height) / static_cast<float>(dst.height);
    if (padding)
      ratio_x = ratio_y = MAX(ratio_x, ratio_y);
    err = qv_resize_frame_cuda(src.dataPtr, dst.dataPtr, src.colorFormat, src.width, src.height, dst.width,
                               dst.height, ratio_x, ratio_y, stream);
  }
  if (err == cudaSuccess)
    err = cudaStreamSynchronize(stream);
  gst_buffer_unmap(in, &map);
  if (err != cudaSuccess)
    GST_WARNING("frame of %ux%u into slot %u failed: %s", src.width, src.height, slot, cudaGetErrorString(err));
  return err == cudaSuccess;
}

/* Takes from the source queues the frames the open batches get in this
 * pass: for each batch, oldest first, the oldest queued frame of every
 * source (in pad-table order) that has none in it yet, until it is
 * complete. Each gets its frame record here; the pixels are copied without
 * the lock. Caller holds lock_. */
void QvMuxBatcher::plan(std::vector<Copy> &copies)
{
  for (GList *l = open_; l && queued_ != 0; l = l->next) {
    auto *batch = static_cast<Batch *>(l->data);
    QvBatchMeta *meta = gst_buffer_get_qv_batch_meta(batch->buffer);
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, sources_);
    while (queued_ != 0 && !g_atomic_int_get(&stopping_) && g_hash_table_iter_next(&it, &key, &value)) {
      auto *s = static_cast<Source *>(value);
      if (g_queue_is_empty(&s->queue) || g_list_find(batch->sources, key))
        continue;
      Copy copy = {batch, s, key, static_cast<GstBuffer *>(g_queue_pop_head(&s->queue)),
                   qv_acquire_frame_meta_from_pool(meta), 0, Copy::WAITING};
      --queued_;
      if (copy.frame) {
        batch->sources = g_list_prepend(batch->sources, key);
        ++batch->pending;
      }
      copies.push_back(copy);
      if (complete(batch))
        break;
    }
  }
}

/* Copies the planned frames into their slots: the slots of a batch are
 * filled from numFilled on, in plan order, skipping none. A pass of at
 * least as many frames as the kernel-launch pool has threads is copied
 * side by side on the pool, a frame a thread; a frame whose copy failed
 * leaves no hole, the later ones of its batch move down a slot. Runs
 * without lock_: only this thread touches an open batch, and reset and
 * source removal wait for it. Stops at a reset. */
void QvMuxBatcher::copy(std::vector<Copy> &copies, gpointer stream)
{
  for (Copy &c : copies)
    if (c.frame)
      c.slot = c.batch->surface()->numFilled + c.batch->copied++;
  struct Pass {
    QvMuxBatcher *self;
    std::vector<Copy> *copies;
    gpointer stream;
  } pass = {this, &copies, stream};
  /* With fewer frames than threads, each frame's own launch spreads wider
   * (a launch from a pool thread runs on that thread alone). */
  const size_t side_by_side = copies.size() >= qvcuda_launch_threads() ? copies.size() : 1;
  qvcuda_launch_parallel(
      copies.size(),
      [](void *p, size_t begin, size_t end) {
        Pass &pass = *static_cast<Pass *>(p);
        for (size_t i = begin; i < end; ++i)
          pass.self->copy_one((*pass.copies)[i], pass.stream);
      },
      &pass, static_cast<cudaStream_t>(stream), side_by_side);

  /* Each batch's frames in their slots with no gap: after a failed (or,
   * at a reset, a skipped) frame the later ones are copied again a slot
   * lower. */
  for (Copy &c : copies)
    if (c.frame)
      c.batch->copied = 0;
  for (Copy &c : copies) {
    if (!c.frame || c.state == Copy::FAILED)
      continue;
    Batch *batch = c.batch;
    const guint next = batch->surface()->numFilled + batch->copied;
    if (c.state == Copy::COPIED && c.slot == next) {
      ++batch->copied;
      continue;
    }
    c.state = Copy::WAITING;
    c.slot = next;
    copy_one(c, stream);
    if (c.state == Copy::COPIED)
      ++batch->copied;
  }
  for (Copy &c : copies)
    gst_buffer_unref(c.in);
}

/* One planned frame into its slot, unless a reset began. */
void QvMuxBatcher::copy_one(Copy &c, gpointer stream)
{
  if (!c.frame || g_atomic_int_get(&stopping_))
    return;
  const gboolean done = copy_frame(c.in, c.batch->surface(), c.slot, c.frame, config_.enable_padding,
                                   static_cast<cudaStream_t>(stream));
  c.state = done ? Copy::COPIED : Copy::FAILED;
}

/* Why no frame fits a slot of the output surface: a width or height of 0
 * passes the start (the pool makes empty slots) and fails every frame. */
static std::string empty_slot_reason(const QvBufSurfaceParams &slot)
{
  if (slot.width != 0 && slot.height != 0)
    return std::string();
  const char *which = slot.width == 0 && slot.height == 0 ? "width and height are"
                      : slot.width == 0                    ? "width is"
                                                           : "height is";
  return std::string("the muxer's ") + which + " 0: set width and height to the size of the batch's frames (slots of " +
         std::to_string(slot.width) + "x" + std::to_string(slot.height) + ")";
}

/* Records the copied frames in their batches, in slot order, and counts
 * off the others; sets *failure (and *why, when known) when one of them
 * could not be batched. Caller holds lock_. */
void QvMuxBatcher::commit(std::vector<Copy> &copies, const char **failure, std::string *why)
{
  for (Copy &c : copies) {
    Batch *batch = c.batch;
    batch->pending = 0;
    batch->copied = 0;
    if (c.state == Copy::COPIED) {
      QvFrameMeta *frame = c.frame;
      frame->batch_id = c.slot;
      frame->pad_index = c.source->pad_index;
      frame->source_id = c.source->pad_index;
      frame->frame_num = c.source->frame_num++;
      qv_add_frame_meta_to_batch(gst_buffer_get_qv_batch_meta(batch->buffer), frame);
      ++batch->surface()->numFilled;
    } else {
      /* Not copied: no record left, a failed copy, or a reset meanwhile. */
      if (!c.frame)
        *failure = "No frame record left for the batch";
      else if (c.state == Copy::FAILED) {
        *failure = "Failed to copy or scale a frame into the batch";
        *why = empty_slot_reason(batch->surface()->surfaceList[c.slot]);
      }
      batch->sources = g_list_remove(batch->sources, c.key);
      count_off(1);
    }
  }
  for (Copy &c : copies)
    if (complete(c.batch))
      c.batch->ready = TRUE;
  copies.clear();
}

/* Live sources: keeps only each source's oldest frame while no output
 * buffer is free. Returns TRUE when something was dropped; the first drop
 * since start is left in drop_to_tell_ for the owner. */
gboolean QvMuxBatcher::drop_newer_input()
{
  guint dropped = 0;
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, sources_);
  while (g_hash_table_iter_next(&it, nullptr, &value)) {
    auto *s = static_cast<Source *>(value);
    const guint newer = g_queue_get_length(&s->queue) - MIN(g_queue_get_length(&s->queue), 1u);
    if (newer == 0)
      continue;
    GST_DEBUG("source %u: %u newer frames dropped, no output buffer is free (live-source)", s->pad_index, newer);
    for (guint i = 0; i < newer; ++i)
      gst_buffer_unref(static_cast<GstBuffer *>(g_queue_pop_tail(&s->queue)));
    dropped += newer;
  }
  if (dropped == 0)
    return FALSE;
  queued_ -= dropped;
  count_off(dropped);
  if (dropped_live_ == 0)
    drop_to_tell_ = TRUE;
  dropped_live_ += dropped;
  return TRUE;
}

void QvMuxBatcher::drop_queued_input()
{
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, sources_);
  while (g_hash_table_iter_next(&it, nullptr, &value))
    g_queue_clear_full(&static_cast<Source *>(value)->queue, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
  count_off(queued_);
  queued_ = 0;
}

/* A ready batch leaves for the push-out thread; one that holds no frame (all
 * of its frames failed) goes back to the pool. Caller holds lock_, which is
 * taken before the stage's own. */
void QvMuxBatcher::hand_over(Batch *batch)
{
  if (batch->surface()->numFilled == 0 || !pushout_.push(batch))
    retire(batch);
  g_cond_broadcast(&cond_);
}

gpointer QvMuxBatcher::process_loop(gpointer data)
{
  auto *self = static_cast<QvMuxBatcher *>(data);
  LockGMutex guard(self->lock_);
  /* The device is per thread; the element's start has checked this one. */
  cudaSetDevice(static_cast<int>(self->config_.gpu_id));
  cudaStream_t stream = nullptr;
  if (cudaStreamCreate(&stream) != cudaSuccess)
    stream = nullptr; /* the default stream serves as well */
  std::vector<Copy> copies;

  while (!self->stop_) {
    if (self->queued_ == 0 && !self->open_) {
      guard.wait(self->cond_);
      continue;
    }

    const char *failure = nullptr;
    std::string why;
    gboolean progress = FALSE;
    gint64 deadline = G_MAXINT64;
    const gint64 now = g_get_monotonic_time();
    self->plan(copies);
    const gboolean filled = !copies.empty();
    if (filled) {
      /* Sources push, end and hand buffers back while the pixels move. */
      self->copying_ = TRUE;
      g_cond_broadcast(&self->cond_);
      guard.unlock();
      self->copy(copies, stream);
      guard.lock();
      self->commit(copies, &failure, &why);
      self->copying_ = FALSE;
      progress = TRUE;
    }
    for (GList *l = self->open_, *next; l; l = next) {
      next = l->next;
      auto *batch = static_cast<Batch *>(l->data);
      const gint64 timeout_us = (static_cast<gint64>(self->config_.batched_push_timeout) + 1) * 1000;
      if (self->complete(batch) || batch->ready || now - batch->opened >= timeout_us) {
        self->open_ = g_list_delete_link(self->open_, l);
        self->hand_over(batch);
        progress = TRUE;
      } else {
        deadline = MIN(deadline, batch->opened + timeout_us);
      }
    }

    if (self->queued_ != 0 && !filled && !g_atomic_int_get(&self->stopping_)) {
      /* What is still queued belongs to sources that are in every open
       * batch (frames that came during a copy wait for the next pass,
       * which may find them room in an open batch). */
      GstBuffer *buf = nullptr;
      GstBufferPoolAcquireParams params = {};
      params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
      if (gst_buffer_pool_acquire_buffer(self->config_.pool, &buf, &params) == GST_FLOW_OK) {
        Batch *batch = self->open_batch(buf);
        if (batch) {
          self->open_ = g_list_append(self->open_, batch);
          progress = TRUE;
        } else {
          failure = "Failed to prepare an output batch";
        }
      } else if (self->config_.live_source && self->drop_newer_input()) {
        progress = TRUE;
      }
    }

    if (progress || failure) {
      /* Let chain functions, end-of-stream, the reset and the waits for a
       * copy in; the next pass sees what they changed. */
      g_cond_broadcast(&self->cond_);
      GQueue spent = self->spent_;
      g_queue_init(&self->spent_);
      const gboolean dropped = self->drop_to_tell_;
      self->drop_to_tell_ = FALSE;
      guard.unlock();
      release_buffers(&spent);
      if (dropped && self->dropped_)
        self->dropped_(self->owner_);
      if (failure) {
        self->fail_(self->owner_, failure, why.empty() ? nullptr : why.c_str());
        /* A failure that recurs must not spin. */
        if (!progress)
          g_usleep(FAILURE_RETRY_US);
      }
      guard.lock();
      continue;
    }

    /* Nothing moved, and the state was examined under this same hold of the
     * lock: sleep until the earliest batch is due, or a buffer back in the
     * pool, input, an end-of-stream, a setting or the reset wakes us. */
    if (deadline == G_MAXINT64)
      guard.wait(self->cond_);
    else
      guard.wait_until(self->cond_, deadline);
  }
  GQueue spent = self->spent_;
  g_queue_init(&self->spent_);
  guard.unlock();
  release_buffers(&spent);
  if (stream)
    cudaStreamDestroy(stream);
  return nullptr;
}

GstFlowReturn QvMuxBatcher::push_out(gpointer data, gpointer item)
{
  auto *self = static_cast<QvMuxBatcher *>(data);
  auto *batch = static_cast<Batch *>(item);
  const guint filled = batch->surface()->numFilled;
  gst_buffer_unmap(batch->buffer, &batch->map);
  const GstFlowReturn ret = self->push_(self->owner_, batch->buffer);
  if (ret != GST_FLOW_OK)
    GST_DEBUG("pushing a batch of %u: %s", filled, gst_flow_get_name(ret));
  g_list_free(batch->sources);
  g_free(batch);
  LockGMutex guard(self->lock_);
  /* Flushing and end-of-stream are not failures of the stream. */
  if (ret <= GST_FLOW_NOT_NEGOTIATED && self->fatal_ == GST_FLOW_OK)
    self->fatal_ = ret;
  self->count_off(filled);
  return ret;
}
