/* The muxer's batcher on its own, without an element or a pipeline: frames
 * queued per source, batches collected from its push function. */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "gst_vorel_meta.h"
#include "streammux_allocator.h"
#include "streammux_batcher.h"
#include "streammux_fixture.h"
#include "surface_pool.h"

namespace {

using muxtest::frame;

/* Source keys: any distinct pointers. */
int source_a, source_b, source_c;

/* Batchers with output pools of 16x16 surfaces and a push function that
 * keeps what it gets (pool buffers stay out while kept). */
class Batcher : public ::testing::Test {
protected:
  Batcher()
  {
    g_mutex_init(&lock);
    g_cond_init(&cond);
  }
  ~Batcher() override
  {
    keep = false;
    for (auto &b : batchers)
      b->reset();
    release_pushed();
    for (GstBufferPool *pool : pools) {
      gst_buffer_pool_set_active(pool, FALSE);
      gst_object_unref(pool);
    }
    g_mutex_clear(&lock);
    g_cond_clear(&cond);
  }

  /* A started batcher of sources a, b (and c) numbered 0, 1 (and 2). */
  QvMuxBatcher &start(guint batch_size, guint timeout_ms = G_MAXUINT, gboolean live = FALSE, guint max_buffers = 8)
  {
    batchers.emplace_back(new QvMuxBatcher(push, fail, dropped, this));
    QvMuxBatcher &b = *batchers.back();
    int *keys[] = {&source_a, &source_b, &source_c};
    for (guint i = 0; i < batch_size; ++i)
      b.add_source(keys[i], i);
    GstAllocator *allocator = gst_qvstreammux_allocator_new(0, batch_size, 16, 16, QVBUF_COLOR_FORMAT_YUV420);
    GstBufferPool *pool = qv_surface_pool_new(nullptr, allocator, 1, max_buffers);
    gst_object_unref(allocator);
    EXPECT_NE(pool, nullptr);
    pools.push_back(pool);
    settings.batch_size = batch_size;
    settings.batched_push_timeout = timeout_ms;
    settings.live_source = live;
    settings.pool = pool;
    EXPECT_TRUE(b.start(settings));
    return b;
  }

  static GstFlowReturn push(gpointer owner, GstBuffer *batch)
  {
    auto *self = static_cast<Batcher *>(owner);
    g_mutex_lock(&self->lock);
    if (self->keep)
      self->pushed.push_back(batch);
    else
      gst_buffer_unref(batch);
    g_cond_broadcast(&self->cond);
    g_mutex_unlock(&self->lock);
    return GST_FLOW_OK;
  }

  static void fail(gpointer, const char *what, const char *why) { ADD_FAILURE() << what << ": " << (why ? why : ""); }
  static void dropped(gpointer owner) { ++static_cast<Batcher *>(owner)->drops_told; }

  /* Waits (up to timeout_ms) until n batches have been pushed. */
  bool wait_pushed(size_t n, guint timeout_ms = 5000)
  {
    const gint64 end = g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&lock);
    while (pushed.size() < n && g_cond_wait_until(&cond, &lock, end)) {
    }
    const bool ok = pushed.size() >= n;
    g_mutex_unlock(&lock);
    return ok;
  }

  /* (pad_index, frame_num, luma) of every slot of pushed batch i, sorted. */
  std::vector<std::vector<int>> slots(size_t i)
  {
    std::vector<std::vector<int>> out;
    QvBatchMeta *meta = gst_buffer_get_qv_batch_meta(pushed[i]);
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(pushed[i], &map, GST_MAP_READ));
    auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
    EXPECT_EQ(meta->num_frames_in_batch, surf->numFilled);
    for (GList *l = meta->frame_meta_list; l; l = l->next) {
      auto *f = static_cast<QvFrameMeta *>(l->data);
      const int luma = static_cast<guint8 *>(surf->surfaceList[f->batch_id].dataPtr)[0];
      out.push_back({static_cast<int>(f->pad_index), f->frame_num, luma});
    }
    gst_buffer_unmap(pushed[i], &map);
    std::sort(out.begin(), out.end());
    return out;
  }

  void release_pushed()
  {
    g_mutex_lock(&lock);
    for (GstBuffer *b : pushed)
      gst_buffer_unref(b);
    pushed.clear();
    g_mutex_unlock(&lock);
  }

  std::vector<std::unique_ptr<QvMuxBatcher>> batchers;
  std::vector<GstBufferPool *> pools;
  QvMuxBatcherConfig settings;
  GMutex lock;
  GCond cond;
  std::vector<GstBuffer *> pushed;
  std::atomic<bool> keep{true}; /* else pushed batches go straight back to the pool */
  std::atomic<int> drops_told{0}; /* first live drops the batcher reported */
};

TEST_F(Batcher, EachSourcesFramesGoToConsecutiveBatches)
{
  QvMuxBatcher &b = start(2);
  b.queue(&source_a, frame(16, 16, 10));
  b.queue(&source_a, frame(16, 16, 11));
  b.queue(&source_b, frame(16, 16, 20));
  b.queue(&source_b, frame(16, 16, 21));
  ASSERT_TRUE(wait_pushed(2));
  EXPECT_EQ(slots(0), (std::vector<std::vector<int>>{{0, 0, 10}, {1, 0, 20}}));
  EXPECT_EQ(slots(1), (std::vector<std::vector<int>>{{0, 1, 11}, {1, 1, 21}}));
  b.wait_output(); /* frames are counted off after their push returns */
  const QvMuxBatcher::Counters c = b.counters();
  EXPECT_EQ(c.accepted, 4u);
  EXPECT_EQ(c.output, 4u);
  EXPECT_EQ(c.queued, 0u);
}

TEST_F(Batcher, AnIncompleteBatchLeavesOnlyAfterItsTimeout)
{
  const struct {
    guint timeout_ms;
    bool leaves;
  } cases[] = {{20, true}, {G_MAXUINT, false}};
  for (const auto &c : cases) {
    QvMuxBatcher &b = start(2, c.timeout_ms);
    const gint64 queued_at = g_get_monotonic_time();
    b.queue(&source_a, frame(16, 16, 10));
    /* Leaving may take long on a loaded machine; staying is checked for 300 ms. */
    EXPECT_EQ(wait_pushed(1, c.leaves ? 5000 : 300), c.leaves) << c.timeout_ms;
    if (c.leaves) {
      EXPECT_GE(g_get_monotonic_time() - queued_at, c.timeout_ms * G_TIME_SPAN_MILLISECOND);
    }
    /* The reset lets an open batch leave. */
    b.reset();
    EXPECT_TRUE(wait_pushed(1, 0));
    EXPECT_EQ(slots(0), (std::vector<std::vector<int>>{{0, 0, 10}}));
    release_pushed();
  }
}

TEST_F(Batcher, LiveSourcesKeepOnlyTheOldestFrameWhileNoBufferIsFree)
{
  for (const gboolean live : {gboolean(TRUE), gboolean(FALSE)}) {
    QvMuxBatcher &b = start(2, G_MAXUINT, live, 1);
    /* The only pool buffer becomes a batch that waits for source b. */
    b.queue(&source_a, frame(16, 16, 10));
    while (b.counters().open != 1 || b.counters().queued != 0)
      g_usleep(1000);
    for (int i = 0; i < 5; ++i)
      b.queue(&source_a, frame(16, 16, static_cast<guint8>(11 + i)));
    /* Dropping is done by the batch-forming thread: give it time. */
    for (int i = 0; i < 500 && live && b.counters().queued != 1; ++i)
      g_usleep(10000);
    const QvMuxBatcher::Counters c = b.counters();
    EXPECT_EQ(c.queued, live ? 1u : 5u) << live;
    EXPECT_EQ(c.output, live ? 4u : 0u) << live;
    b.queue(&source_b, frame(16, 16, 20));
    ASSERT_TRUE(wait_pushed(1));
    /* The first drop is reported, once. */
    EXPECT_EQ(drops_told.exchange(0), live ? 1 : 0);
    /* The buffer comes back; the oldest waiting frame fills the next batch. */
    release_pushed();
    b.queue(&source_b, frame(16, 16, 21));
    ASSERT_TRUE(wait_pushed(1));
    EXPECT_EQ(slots(0), (std::vector<std::vector<int>>{{0, 1, 11}, {1, 1, 21}})) << live;
    /* What is left leaves through the single buffer at the reset, which
     * gives the run's totals. */
    keep = false;
    release_pushed();
    QvMuxBatcher::RunTotals run = {};
    EXPECT_TRUE(b.reset(&run));
    EXPECT_EQ(run.accepted, 8u);
    EXPECT_EQ(run.dropped_live, live ? 4u : 0u);
    EXPECT_FALSE(b.reset(&run)) << "a second reset ends no run";
    keep = true;
  }
}

/* Voluntary context switches of the whole process: how often its threads
 * went to sleep, so how often they woke up. */
long wake_ups()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

TEST_F(Batcher, InputWaitingForAFreeBufferSleepsUntilOneComesBack)
{
  /* The only output buffer is held here; the next frame waits for it. */
  QvMuxBatcher &b = start(1, G_MAXUINT, FALSE, 1);
  b.queue(&source_a, frame(16, 16, 10));
  ASSERT_TRUE(wait_pushed(1));
  b.queue(&source_a, frame(16, 16, 11));
  while (b.counters().queued != 1)
    g_usleep(1000);
  /* Asking the pool again every millisecond would wake the thread hundreds
   * of times here. */
  const long before = wake_ups();
  g_usleep(300 * 1000);
  EXPECT_LT(wake_ups() - before, 10);
  /* The buffer's return alone brings the frame out. */
  release_pushed();
  ASSERT_TRUE(wait_pushed(1));
  EXPECT_EQ(slots(0), (std::vector<std::vector<int>>{{0, 1, 11}}));
  EXPECT_EQ(drops_told.load(), 0);
}

TEST_F(Batcher, EndOfStreamCountsOnceTheQueueIsInBatches)
{
  QvMuxBatcher &b = start(3);
  b.queue(&source_a, frame(16, 16, 10));
  b.queue(&source_b, frame(16, 16, 20));
  EXPECT_FALSE(b.end_of_stream(&source_a));
  EXPECT_FALSE(b.end_of_stream(&source_b));
  EXPECT_EQ(b.counters().ended, 2u);
  EXPECT_TRUE(b.end_of_stream(&source_c)) << "the last source to end";
  /* Ended sources complete the open batch. */
  b.wait_output();
  ASSERT_TRUE(wait_pushed(1, 0));
  EXPECT_EQ(slots(0), (std::vector<std::vector<int>>{{0, 0, 10}, {1, 0, 20}}));
  EXPECT_EQ(b.counters().output, 2u);
}

TEST_F(Batcher, ResetDoesNotWaitForBuffersDownstreamKeeps)
{
  /* The only output buffer is held here; three frames of a wait for it. */
  QvMuxBatcher &b = start(1, G_MAXUINT, FALSE, 1);
  for (int i = 0; i < 4; ++i)
    b.queue(&source_a, frame(16, 16, static_cast<guint8>(10 + i)));
  ASSERT_TRUE(wait_pushed(1));
  b.reset();
  const QvMuxBatcher::Counters c = b.counters();
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(pushed.size(), 1u);
}

TEST_F(Batcher, ResetDrainsDropsLaterInputAndKeepsFrameNumbers)
{
  QvMuxBatcher &b = start(2);
  b.queue(&source_a, frame(16, 16, 10));
  while (b.counters().open != 1 || b.counters().queued != 0)
    g_usleep(1000);
  b.reset();
  ASSERT_TRUE(wait_pushed(1, 0)) << "the open batch left with the reset";
  EXPECT_EQ(slots(0), (std::vector<std::vector<int>>{{0, 0, 10}}));
  EXPECT_FALSE(b.queue(&source_a, frame(16, 16, 11)));
  EXPECT_EQ(b.counters().queued, 0u) << "input after a reset is dropped";
  ASSERT_TRUE(b.start(settings));
  EXPECT_EQ(b.counters().output, 0u);
  b.queue(&source_a, frame(16, 16, 12));
  b.queue(&source_b, frame(16, 16, 22));
  ASSERT_TRUE(wait_pushed(2));
  EXPECT_EQ(slots(1), (std::vector<std::vector<int>>{{0, 1, 12}, {1, 0, 22}}));
}

} // namespace
