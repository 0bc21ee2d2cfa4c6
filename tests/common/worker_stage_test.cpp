/*
 * Tests QvWorkerStage, a bounded queue whose worker thread calls a handler for each item in push
 * order. push waits while the queue is full, and wait_drained waits until every item is handled.
 * wait_taken waits only until the queue is empty. stop handles what is queued and passes any
 * leftovers to a drop callback. set_flushing refuses pushes and drops the queue. The Recorder's
 * gate lets a test keep the worker inside its handler with an item taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "flow_cases.h"
#include "worker_stage.h"

namespace {

// Passed to start as the element pointer; handle casts it back.
struct Recorder {
  std::vector<int> seen;  // written by the worker only
  std::atomic<int> gate{0};  // items wait while it is 0
  GstFlowReturn result = GST_FLOW_OK;
};

// Spins on the gate with 100 µs sleeps, so a closed gate keeps the worker holding its item. It
// then records the item's number and returns result, which lets a test hand any flow return to the
// stage.
GstFlowReturn handle(gpointer element, gpointer item)
{
  auto *r = static_cast<Recorder *>(element);
  while (r->gate.load() == 0)
    g_usleep(100);
  r->seen.push_back(GPOINTER_TO_INT(item));
  return r->result;
}

TEST(WorkerStage, HandlesInOrderAndEndOfStreamWaitsForAll)
{
  Recorder r;
  // Capacity 50: the worker holds item 1 and the other 49 are queued, so no push waits.
  QvWorkerStage stage(50);
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  for (int i = 1; i <= 50; ++i)
    ASSERT_TRUE(stage.push(GINT_TO_POINTER(i)));
  std::atomic<bool> drained{false};
  std::thread eos([&] {
    stage.wait_drained();
    drained = true;
  });
  // 20 ms gives wait_drained a chance to return too early.
  g_usleep(20000);
  EXPECT_FALSE(drained.load()) << "end-of-stream left while items were queued";
  r.gate = 1;
  eos.join();
  ASSERT_EQ(r.seen.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(r.seen[i], i + 1);
  EXPECT_TRUE(stage.eos_flag());
  stage.stop(nullptr);
  // stop clears the end-of-stream flag that wait_drained left set.
  EXPECT_FALSE(stage.eos_flag());
  EXPECT_FALSE(stage.running());
}

/* wait_taken returns once the worker holds the last item, before its
 * handler has finished with it. */
TEST(WorkerStage, WaitTakenReturnsOnceTheQueueIsEmpty)
{
  Recorder r;
  QvWorkerStage stage(10);
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(stage.push(GINT_TO_POINTER(i)));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    stage.wait_taken();
    taken = true;
  });
  g_usleep(20000);
  EXPECT_FALSE(taken.load()) << "returned while items were queued";
  r.gate = 1;
  waiter.join();
  stage.wait_drained();
  EXPECT_EQ(r.seen.size(), 3u);

  /* The gate closed: the worker holds item 4 inside its handler. */
  r.gate = 0;
  ASSERT_TRUE(stage.push(GINT_TO_POINTER(4)));
  // Queue length 0 means the worker has taken item 4 and is stuck at the closed gate.
  while (stage.length() != 0)
    g_usleep(100);
  stage.wait_taken();
  EXPECT_EQ(r.seen.size(), 3u) << "wait_taken does not wait for the handler";
  r.gate = 1;
  stage.stop(nullptr);
  EXPECT_EQ(r.seen.size(), 4u);
  stage.wait_taken(); /* a stopped stage never blocks */
}

TEST(WorkerStage, FatalFlowIsKeptUntilTheNextStart)
{
  // Each case pairs a handler result with the flow the stage must keep. The next start resets it
  // to OK even with the worker's result restored.
  for (const qvtest::KeptFlow &c : qvtest::kept_flow_cases()) {
    Recorder r;
    r.gate = 1;
    r.result = c.pushed;
    QvWorkerStage stage;
    ASSERT_TRUE(stage.start("test-worker", handle, &r));
    ASSERT_TRUE(stage.push(GINT_TO_POINTER(1)));
    stage.wait_drained();
    EXPECT_EQ(stage.fatal_flow(), c.kept) << gst_flow_get_name(c.pushed);
    stage.stop(nullptr);
    r.result = GST_FLOW_OK;
    ASSERT_TRUE(stage.start("test-worker", handle, &r));
    EXPECT_EQ(stage.fatal_flow(), GST_FLOW_OK);
    stage.stop(nullptr);
  }
}

TEST(WorkerStage, StopDrainsAndIsSafeWhenIdle)
{
  Recorder r;
  QvWorkerStage stage(10);
  stage.stop(nullptr);  // never started
  stage.wait_drained(); // returns: nothing runs
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(stage.push(GINT_TO_POINTER(i)));
  // Opens the gate 10 ms into stop, so stop must wait for all ten items rather than drop them.
  std::thread opener([&] {
    g_usleep(10000);
    r.gate = 1;
  });
  stage.stop(nullptr);
  opener.join();
  EXPECT_EQ(r.seen.size(), 10u);
  /* After stop nothing handles items: they are released. */
  int dropped = 0;
  // Pushed after stop, with no worker running: the next stop gives it to the drop callback, which
  // counts it.
  ASSERT_TRUE(stage.push(&dropped));
  stage.stop([](gpointer p) { ++*static_cast<int *>(p); });
  EXPECT_EQ(dropped, 1);
}

/* Items released by a stage's drop callback. */
std::vector<int> released;

void release(gpointer item)
{
  released.push_back(GPOINTER_TO_INT(item));
}

/* Runs body on another thread and tells whether it is still running after
 * a moment, i.e. blocked. */
class Background {
public:
  // done_ is declared before thread_, so it is initialised before the thread can write it. The 20
  // ms sleep gives body time to block; the destructor joins, so leaving the scope waits for body.
  template <typename F> explicit Background(F body) : thread_([this, body] {
      body();
      done_ = true;
    })
  {
    g_usleep(20000);
  }
  ~Background() { thread_.join(); }
  bool done() const { return done_.load(); }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(WorkerStage, PushWaitsWhileTheQueueIsFull)
{
  Recorder r;
  QvWorkerStage stage(2);
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  /* One in the worker's hands, two queued: the queue is full. */
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(stage.push(GINT_TO_POINTER(i)));
  // Length 2 means the worker took item 1 and the queue of capacity 2 is full.
  while (stage.length() != 2)
    g_usleep(1000);
  gboolean taken = FALSE;
  {
    Background fourth([&] { taken = stage.push(GINT_TO_POINTER(4)); });
    EXPECT_FALSE(fourth.done()) << "a full queue took another item";
    r.gate = 1;
  }
  EXPECT_TRUE(taken);
  stage.wait_drained();
  EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3, 4}));
  stage.stop(nullptr);
}

TEST(WorkerStage, FlushingReleasesAWaitingPushAndDropsTheQueue)
{
  Recorder r;
  QvWorkerStage stage(1);
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  released.clear();
  ASSERT_TRUE(stage.push(GINT_TO_POINTER(1)));
  // Capacity 1: item 1 is in the worker's hands, item 2 fills the queue, and item 3's push waits.
  while (stage.length() != 0)
    g_usleep(1000);
  ASSERT_TRUE(stage.push(GINT_TO_POINTER(2)));
  gboolean taken = TRUE;
  {
    Background third([&] { taken = stage.push(GINT_TO_POINTER(3)); });
    EXPECT_FALSE(third.done());
    // Flushing makes the waiting push return FALSE, drops queued item 2 into release, and refuses
    // pushes until it is turned off; item 1 still finishes.
    stage.set_flushing(TRUE, release);
  }
  EXPECT_FALSE(taken) << "a flushing stage took the waiting item";
  EXPECT_EQ(released, std::vector<int>{2});
  EXPECT_FALSE(stage.push(GINT_TO_POINTER(4)));
  r.gate = 1;
  stage.wait_drained(); /* only the item in the worker's hands is left */
  stage.set_flushing(FALSE, nullptr);
  ASSERT_TRUE(stage.push(GINT_TO_POINTER(5)));
  stage.wait_drained();
  EXPECT_EQ(r.seen, (std::vector<int>{1, 5}));
  stage.stop(nullptr);
}

TEST(WorkerStage, PolledQueueIsBoundedToo)
{
  // Never started: it works as a bounded queue read by try_pop, which returns nullptr when empty.
  QvWorkerStage queue(2);
  EXPECT_EQ(queue.try_pop(), nullptr);
  ASSERT_TRUE(queue.push(GINT_TO_POINTER(1)));
  ASSERT_TRUE(queue.push(GINT_TO_POINTER(2)));
  gboolean taken = FALSE;
  {
    Background third([&] { taken = queue.push(GINT_TO_POINTER(3)); });
    EXPECT_FALSE(third.done());
    // Popping item 1 frees the slot that the waiting third push takes.
    EXPECT_EQ(queue.try_pop(), GINT_TO_POINTER(1));
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(queue.try_pop(), GINT_TO_POINTER(2));
  EXPECT_EQ(queue.try_pop(), GINT_TO_POINTER(3));
  EXPECT_EQ(queue.try_pop(), nullptr);
  /* Stop releases what no consumer took. */
  ASSERT_TRUE(queue.push(GINT_TO_POINTER(4)));
  queue.wait_drained(); /* returns: no worker runs */
  released.clear();
  queue.stop(release);
  EXPECT_EQ(released, std::vector<int>{4});
}

} // namespace
