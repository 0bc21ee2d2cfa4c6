/*
 * Tests a bounded queue worker: start runs a thread that calls the begin hook, passes each pushed
 * item in order to the handler, then calls the end hook, and finish ends that stream. After
 * finish, stop either lets a running thread handle what is queued or passes leftover items to the
 * drop callback, and set_flushing drops the queue and refuses a blocked push. A Recorder, passed
 * as the element pointer, records what the hooks saw. Its gate lets a test keep the worker inside
 * the handler so that items pile up behind it. The global dropped vector collects drops, and each
 * test clears it before the call it checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "polling_worker.h"
#include "pts_counter.h"

namespace {

constexpr gulong kPoll = 20;

// Handed back to every hook as the element; the fields the worker writes while the test thread
// polls them are atomic.
struct Recorder {
  std::vector<int> seen;         // written by the worker only
  std::atomic<int> gate{1};      // items wait while it is 0
  std::atomic<int> in_handler{0};
  GstFlowReturn result = GST_FLOW_OK;
  std::atomic<GThread *> begin_thread{nullptr};
  std::atomic<GThread *> end_thread{nullptr};
  std::atomic<bool> ended_before_done{false};
  // Must be set before start whenever end is the end hook, because end calls done() through it.
  QvPollingWorker *worker = nullptr;
};

// Spins while gate is 0, so a test can hold one item in the handler while the queue fills behind
// it. in_handler tells the test the worker has taken an item. The return value is that item's
// flow, which fatal_flow may keep.
GstFlowReturn handle(gpointer element, gpointer item)
{
  auto *r = static_cast<Recorder *>(element);
  ++r->in_handler;
  while (r->gate.load() == 0)
    g_usleep(100);
  r->seen.push_back(GPOINTER_TO_INT(item));
  --r->in_handler;
  return r->result;
}

void begin(gpointer element)
{
  static_cast<Recorder *>(element)->begin_thread = g_thread_self();
}

void end(gpointer element)
{
  auto *r = static_cast<Recorder *>(element);
  r->end_thread = g_thread_self();
  r->ended_before_done = !r->worker->done();
}

// Global because drop is a plain function pointer with no user data; tests clear it before the
// stop or flush whose drops they check.
std::vector<int> dropped;
void drop(gpointer item)
{
  dropped.push_back(GPOINTER_TO_INT(item));
}

/* Items arriving one at a time, with the queue running empty in between,
 * are each handled, in order, on the worker thread between its hooks. */
TEST(PollingWorker, ItemsWithGapsAreHandledInOrderBetweenTheHooks)
{
  Recorder r;
  QvPollingWorker w;
  r.worker = &w;
  ASSERT_TRUE(w.start("test-poller", kPoll, handle, begin, end, &r));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(w.push(GINT_TO_POINTER(i)));
    g_usleep(2000);
  }
  // When finish returns, the thread has ended and all five items have been handled; done() then
  // reads true, while in end it still read false.
  w.finish(2000);
  EXPECT_TRUE(w.done());
  EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(r.begin_thread.load(), nullptr);
  EXPECT_NE(r.begin_thread.load(), g_thread_self());
  EXPECT_EQ(r.begin_thread.load(), r.end_thread.load());
  EXPECT_TRUE(r.ended_before_done.load());
  w.stop(2, drop);
}

/* An item queued just before end-of-stream is never left behind: the
 * worker reads the stop request before it looks at the queue. */
TEST(PollingWorker, EndOfStreamRightAfterAnItemStillHandlesIt)
{
  // Sleeps of 0 to 6 microseconds vary where the push lands against the thread starting up, with 1
  // as both the poll and finish argument, so an item pushed just before finish would show up as
  // missing.
  for (int round = 0; round < 300; ++round) {
    Recorder r;
    QvPollingWorker w;
    r.worker = &w;
    ASSERT_TRUE(w.start("test-poller", 1, handle, nullptr, nullptr, &r));
    g_usleep(round % 7);
    ASSERT_TRUE(w.push(GINT_TO_POINTER(round + 1)));
    w.finish(1);
    ASSERT_EQ(r.seen.size(), 1u) << "round " << round;
    dropped.clear();
    w.stop(1, drop);
    EXPECT_TRUE(dropped.empty());
  }
}

/* After end-of-stream the thread has ended: items wait for the next
 * start, a second end-of-stream does not wait, stop releases them, and a
 * new start works again. */
TEST(PollingWorker, AfterEndOfStreamItemsWaitForARestart)
{
  Recorder r;
  QvPollingWorker w;
  r.worker = &w;
  ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
  // Once the first finish has ended the thread, 7 and 8 are still accepted but nothing handles
  // them, and the second finish returns without waiting for them.
  w.finish(2000);
  ASSERT_TRUE(w.push(GINT_TO_POINTER(7)));
  ASSERT_TRUE(w.push(GINT_TO_POINTER(8)));
  w.finish(2000);
  g_usleep(5000);
  EXPECT_TRUE(r.seen.empty());
  dropped.clear();
  // stop on an ended worker hands the waiting items to drop in push order.
  w.stop(2, drop);
  EXPECT_EQ(dropped, (std::vector<int>{7, 8}));

  ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
  ASSERT_TRUE(w.push(GINT_TO_POINTER(9)));
  w.finish(2000);
  EXPECT_EQ(r.seen, (std::vector<int>{9}));
  w.stop(2, drop);
}

// stop first waits on the held worker; the opener raises the gate after 10000 microseconds, all
// six are handled, and nothing is dropped. A worker that was never started still accepts a push,
// and its finish returns at once; stop drops that item.
TEST(PollingWorker, StopDrainsARunningThreadAndNeverWaitsWithout)
{
  Recorder r;
  // The constructor argument is the queue bound; 8 lets all six items queue without blocking.
  QvPollingWorker w(8);
  r.worker = &w;
  r.gate = 0;
  ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
  for (int i = 1; i <= 6; ++i)
    ASSERT_TRUE(w.push(GINT_TO_POINTER(i)));
  std::thread opener([&] {
    g_usleep(10000);
    r.gate = 1;
  });
  dropped.clear();
  w.stop(2, drop);
  opener.join();
  EXPECT_EQ(r.seen.size(), 6u);
  EXPECT_TRUE(dropped.empty());

  QvPollingWorker idle;
  ASSERT_TRUE(idle.push(GINT_TO_POINTER(1)));
  idle.finish(2000);
  idle.stop(2, drop);
  EXPECT_EQ(dropped, (std::vector<int>{1}));
}

/* The queue is bounded; a flush releases a waiting submitter, and the
 * next start accepts items again. */
TEST(PollingWorker, BoundedQueueAndFlushRelease)
{
  Recorder r;
  QvPollingWorker w(2);
  r.worker = &w;
  r.gate = 0;
  ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
  // With a bound of 2, item 1 held in the handler plus 2 and 3 queued fill the worker, so the push
  // of 4 blocks in the submitter thread.
  ASSERT_TRUE(w.push(GINT_TO_POINTER(1)));
  while (r.in_handler.load() == 0)
    g_usleep(100);
  ASSERT_TRUE(w.push(GINT_TO_POINTER(2)));
  ASSERT_TRUE(w.push(GINT_TO_POINTER(3)));
  std::atomic<int> refused{-1};
  std::thread submitter([&] { refused = !w.push(GINT_TO_POINTER(4)); });
  g_usleep(20000);
  EXPECT_EQ(refused.load(), -1) << "a full queue let the submitter through";
  dropped.clear();
  // Flushing drops 2 and 3 and makes the blocked push return false, so refused becomes 1.
  w.set_flushing(TRUE, drop);
  submitter.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(dropped, (std::vector<int>{2, 3}));
  // Opening the gate lets item 1 finish so stop can end the thread; a restart after the flush
  // accepts items again, giving seen 1 then 5.
  r.gate = 1;
  w.stop(2, drop);
  ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
  EXPECT_TRUE(w.push(GINT_TO_POINTER(5)));
  w.finish(2000);
  EXPECT_EQ(r.seen, (std::vector<int>{1, 5}));
  w.stop(2, drop);
}

// Flushing and EOS count as no failure and read back as OK, while NOT_NEGOTIATED and ERROR are
// kept until the next start resets them. worker stays unset here because no end hook is passed.
TEST(PollingWorker, FatalFlowIsKeptUntilTheNextStart)
{
  struct {
    GstFlowReturn pushed, kept;
  } cases[] = {{GST_FLOW_OK, GST_FLOW_OK},
               {GST_FLOW_FLUSHING, GST_FLOW_OK},
               {GST_FLOW_EOS, GST_FLOW_OK},
               {GST_FLOW_NOT_NEGOTIATED, GST_FLOW_NOT_NEGOTIATED},
               {GST_FLOW_ERROR, GST_FLOW_ERROR}};
  for (const auto &c : cases) {
    Recorder r;
    r.result = c.pushed;
    QvPollingWorker w;
    ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
    ASSERT_TRUE(w.push(GINT_TO_POINTER(1)));
    w.finish(2000);
    EXPECT_EQ(w.fatal_flow(), c.kept) << gst_flow_get_name(c.pushed);
    w.stop(2, nullptr);
    r.result = GST_FLOW_OK;
    ASSERT_TRUE(w.start("test-poller", kPoll, handle, nullptr, nullptr, &r));
    EXPECT_EQ(w.fatal_flow(), GST_FLOW_OK);
    w.stop(2, nullptr);
  }
}

// The static counter gives 0 first, then four threads take 1000 each, so the values must be
// exactly 1 to 4000 with none repeated; seen is indexed by value.
TEST(PtsCounter, StartsAtZeroAndNeverRepeatsAcrossThreads)
{
  static QvPtsCounter counter;
  EXPECT_EQ(counter.next(), 0);
  std::vector<std::vector<gint64>> got(4);
  std::vector<std::thread> threads;
  for (auto &g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 1000; ++i)
        g.push_back(counter.next());
    });
  for (auto &t : threads)
    t.join();
  std::vector<bool> seen(4001, false);
  for (const auto &g : got)
    for (gint64 v : g) {
      ASSERT_GE(v, 1);
      ASSERT_LE(v, 4000);
      EXPECT_FALSE(seen[v]) << v;
      seen[v] = true;
    }
}

} // namespace
