#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "worker_stage.h"

namespace {

struct Recorder {
  std::vector<int> seen;  // written by the worker only
  std::atomic<int> gate{0};  // items wait while it is 0
  GstFlowReturn result = GST_FLOW_OK;
};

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
  QvWorkerStage stage;
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  for (int i = 1; i <= 50; ++i)
    stage.push(GINT_TO_POINTER(i));
  std::atomic<bool> drained{false};
  std::thread eos([&] {
    stage.wait_drained();
    drained = true;
  });
  g_usleep(20000);
  EXPECT_FALSE(drained.load()) << "end-of-stream left while items were queued";
  r.gate = 1;
  eos.join();
  ASSERT_EQ(r.seen.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(r.seen[i], i + 1);
  EXPECT_TRUE(stage.eos_flag());
  stage.stop(nullptr);
  EXPECT_FALSE(stage.eos_flag());
  EXPECT_FALSE(stage.running());
}

TEST(WorkerStage, FatalFlowIsKeptUntilTheNextStart)
{
  struct Case {
    GstFlowReturn pushed, kept;
  } cases[] = {{GST_FLOW_OK, GST_FLOW_OK},
               {GST_FLOW_FLUSHING, GST_FLOW_OK},
               {GST_FLOW_EOS, GST_FLOW_OK},
               {GST_FLOW_NOT_NEGOTIATED, GST_FLOW_NOT_NEGOTIATED},
               {GST_FLOW_ERROR, GST_FLOW_ERROR}};
  for (const Case &c : cases) {
    Recorder r;
    r.gate = 1;
    r.result = c.pushed;
    QvWorkerStage stage;
    ASSERT_TRUE(stage.start("test-worker", handle, &r));
    stage.push(GINT_TO_POINTER(1));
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
  QvWorkerStage stage;
  stage.stop(nullptr);  // never started
  stage.wait_drained(); // returns: nothing runs
  ASSERT_TRUE(stage.start("test-worker", handle, &r));
  for (int i = 0; i < 10; ++i)
    stage.push(GINT_TO_POINTER(i));
  std::thread opener([&] {
    g_usleep(10000);
    r.gate = 1;
  });
  stage.stop(nullptr);
  opener.join();
  EXPECT_EQ(r.seen.size(), 10u);
  /* After stop nothing handles items: they are released. */
  int dropped = 0;
  stage.push(&dropped);
  stage.stop([](gpointer p) { ++*static_cast<int *>(p); });
  EXPECT_EQ(dropped, 1);
}

} // namespace
