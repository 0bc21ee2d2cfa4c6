/* The worker transform in GstHarness pipelines, through small elements
 * written on it the way the plug-ins are: one stage, one stage whose
 * end-of-stream passes at once, and three stages in a row. */
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "worker_transform.h"

namespace {

/* What the test controls and sees of one element. */
struct Control {
  std::mutex lock;
  std::condition_variable cond;
  gboolean open = TRUE;        // the last stage waits while FALSE
  GstFlowReturn check = GST_FLOW_OK;
  int hold = -1;               // this stage's worker waits before passing its item on
  gboolean holding = FALSE;    // ... and is waiting now
  std::atomic<int> handled{0}; // items the last stage has finished
  GstBufferPool *pool = nullptr; // the element's unblock sets it flushing
};

Control *control_of(gpointer element)
{
  return static_cast<Control *>(g_object_get_data(G_OBJECT(element), "control"));
}

void set_open(Control *c, gboolean open)
{
  std::lock_guard<std::mutex> guard(c->lock);
  c->open = open;
  c->cond.notify_all();
}

GstFlowReturn push_out(gpointer element, gpointer item)
{
  Control *c = control_of(element);
  {
    std::unique_lock<std::mutex> guard(c->lock);
    c->cond.wait(guard, [c] { return c->open; });
  }
  const GstFlowReturn ret = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(element), GST_BUFFER(item));
  ++c->handled;
  return ret;
}

void set_hold(Control *c, int stage)
{
  std::lock_guard<std::mutex> guard(c->lock);
  c->hold = stage;
  c->cond.notify_all();
}

/* Returns once the worker of the held stage has an item in hand. */
void wait_holding(Control *c)
{
  std::unique_lock<std::mutex> guard(c->lock);
  c->cond.wait(guard, [c] { return c->holding; });
}

GstFlowReturn pass_on(gpointer element, guint to, gpointer item)
{
  Control *c = control_of(element);
  {
    std::unique_lock<std::mutex> guard(c->lock);
    if (c->hold == static_cast<int>(to) - 1) {
      c->holding = TRUE;
      c->cond.notify_all();
      c->cond.wait(guard, [c, to] { return c->hold != static_cast<int>(to) - 1; });
      c->holding = FALSE;
    }
  }
  return qv_worker_transform_pass_on(GST_BASE_TRANSFORM(element), to, item);
}

GstFlowReturn to_stage_1(gpointer element, gpointer item)
{
  return pass_on(element, 1, item);
}

GstFlowReturn to_stage_2(gpointer element, gpointer item)
{
  return pass_on(element, 2, item);
}

GstFlowReturn check(GstBaseTransform *trans, GstBuffer *)
{
  return control_of(trans)->check;
}

void unblock(GstBaseTransform *trans)
{
  if (GstBufferPool *pool = control_of(trans)->pool)
    gst_buffer_pool_set_flushing(pool, TRUE);
}

void drop_buffer(gpointer item)
{
  gst_buffer_unref(GST_BUFFER(item));
}

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

enum Kind { ONE_STAGE, EOS_PASSES, THREE_STAGES };

/* Items an element takes before a push waits: each stage holds one in hand
 * and a full queue. */
int bound_of(Kind kind)
{
  return (kind == THREE_STAGES ? 3 : 1) * (1 + QV_WORKER_STAGE_DEFAULT_CAPACITY);
}

void class_init(gpointer klass, gpointer data)
{
  const Kind kind = static_cast<Kind>(GPOINTER_TO_INT(data));
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "test worker", "Filter", "test", "test");
  QvWorkerTransformClass *w = qv_worker_transform_class_init(GST_BASE_TRANSFORM_CLASS(klass), "test-stage-0",
                                                             kind == THREE_STAGES ? to_stage_1 : push_out);
  w->check_input = check;
  w->unblock = unblock;
  w->eos_passes = kind == EOS_PASSES;
  if (kind == THREE_STAGES) {
    qv_worker_transform_class_add_stage(w, "test-stage-1", to_stage_2, drop_buffer);
    qv_worker_transform_class_add_stage(w, "test-stage-2", push_out, drop_buffer);
  }
}

void instance_init(GTypeInstance *instance, gpointer)
{
  qv_worker_transform_init(GST_BASE_TRANSFORM(instance));
}

GType type_of(Kind kind)
{
  static GType types[3];
  static const char *names[3] = {"QvTestOneStage", "QvTestEosPasses", "QvTestThreeStages"};
  if (!types[kind]) {
    const GTypeInfo info = {sizeof(GstBaseTransformClass), nullptr, nullptr, class_init, nullptr,
                            GINT_TO_POINTER(kind), sizeof(GstBaseTransform), 0, instance_init, nullptr};
    types[kind] = g_type_register_static(GST_TYPE_BASE_TRANSFORM, names[kind], &info, static_cast<GTypeFlags>(0));
  }
  return types[kind];
}

/* The element of kind in a harness, streaming. */
class Worker {
public:
  explicit Worker(Kind kind)
  {
    GstElement *element = GST_ELEMENT(g_object_new(type_of(kind), nullptr));
    g_object_set_data(G_OBJECT(element), "control", &control);
    h = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);
    gst_harness_set_src_caps_str(h, "video/x-raw");
  }
  ~Worker()
  {
    set_open(&control, TRUE);
    gst_harness_teardown(h);
  }
  GstFlowReturn push() { return gst_harness_push(h, gst_buffer_new()); }

  /* Pushes from another thread until a push waits; returns how many were
   * taken before that one. The waiting push's result lands in *last. A
   * loaded machine may take its time to move the items through the stages:
   * this waits for the expected count, then long enough for a queue that
   * is not bounded to take one more. */
  int fill(std::thread *pusher, std::atomic<int> *last, int expected)
  {
    std::atomic<int> taken{0};
    *pusher = std::thread([this, &taken, last] {
      GstFlowReturn ret;
      while ((ret = push()) == GST_FLOW_OK)
        ++taken;
      *last = ret;
    });
    for (int i = 0; i < 6000 && taken.load() < expected; ++i)
      g_usleep(10000);
    g_usleep(250000);
    EXPECT_EQ(last->load(), GST_FLOW_OK) << "the push did not wait";
    return taken.load();
  }

  Control control;
  GstHarness *h;
};

TEST(WorkerTransform, EndOfStreamFollowsTheQueueUnlessItPasses)
{
  const struct {
    Kind kind;
    bool held;
  } cases[] = {{ONE_STAGE, true}, {THREE_STAGES, true}, {EOS_PASSES, false}};
  for (const auto &c : cases) {
    Worker w(c.kind);
    set_open(&w.control, FALSE);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(w.push(), GST_FLOW_OK);
    std::atomic<bool> passed{false};
    std::thread eos([&] {
      gst_harness_push_event(w.h, gst_event_new_eos());
      passed = true;
    });
    if (c.held) {
      g_usleep(30000);
      EXPECT_FALSE(passed.load()) << c.kind;
    } else {
      for (int i = 0; i < 500 && !passed.load(); ++i)
        g_usleep(10000);
      EXPECT_TRUE(passed.load()) << "end-of-stream waited for the queue";
    }
    set_open(&w.control, TRUE);
    eos.join();
    if (c.held) {
      EXPECT_EQ(gst_harness_buffers_received(w.h), 3u) << c.kind;
    }
  }
}

TEST(WorkerTransform, CheckInputDecidesWhatBecomesOfABuffer)
{
  const struct {
    GstFlowReturn check, returned;
    guint out_at_once; // while the worker is held up
    guint out;
  } cases[] = {{GST_FLOW_OK, GST_FLOW_OK, 0, 1},
               {GST_BASE_TRANSFORM_FLOW_DROPPED, GST_FLOW_OK, 0, 0},
               {GST_FLOW_ERROR, GST_FLOW_ERROR, 0, 0},
               {QV_WORKER_FLOW_PUSH_NOW, GST_FLOW_OK, 1, 1}};
  for (const auto &c : cases) {
    Worker w(ONE_STAGE);
    set_open(&w.control, FALSE);
    w.control.check = c.check;
    EXPECT_EQ(w.push(), c.returned) << gst_flow_get_name(c.check);
    EXPECT_EQ(gst_harness_buffers_received(w.h), c.out_at_once) << gst_flow_get_name(c.check);
    set_open(&w.control, TRUE);
    gst_harness_push_event(w.h, gst_event_new_eos());
    EXPECT_EQ(gst_harness_buffers_received(w.h), c.out) << gst_flow_get_name(c.check);
  }
}

TEST(WorkerTransform, QueuesAreBoundedAndAFlushReleasesTheWaitingSubmitter)
{
  for (Kind kind : {ONE_STAGE, THREE_STAGES}) {
    Worker w(kind);
    set_open(&w.control, FALSE);
    std::thread pusher;
    std::atomic<int> last{GST_FLOW_OK};
    EXPECT_EQ(w.fill(&pusher, &last, bound_of(kind)), bound_of(kind)) << kind;
    gst_harness_push_event(w.h, gst_event_new_flush_start());
    pusher.join();
    EXPECT_EQ(last.load(), GST_FLOW_FLUSHING);
    set_open(&w.control, TRUE);
    gst_harness_push_event(w.h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(w.h, gst_event_new_segment(&segment));
    ASSERT_EQ(w.push(), GST_FLOW_OK);
    gst_harness_push_event(w.h, gst_event_new_eos());
    /* The queues were dropped: only the item the last stage held outlived
     * the flush, then the new one. */
    EXPECT_EQ(w.control.handled.load(), 2) << kind;
  }
}

/* A flush begins and ends while a worker that feeds the next stage has an
 * item in hand: the item is from before the flush and must not go on. */
TEST(WorkerTransform, AnItemHeldThroughAFlushDoesNotReachTheNextStage)
{
  for (int stage : {0, 1}) {
    Worker w(THREE_STAGES);
    set_hold(&w.control, stage);
    ASSERT_EQ(w.push(), GST_FLOW_OK);
    wait_holding(&w.control);
    gst_harness_push_event(w.h, gst_event_new_flush_start());
    gst_harness_push_event(w.h, gst_event_new_flush_stop(TRUE));
    set_hold(&w.control, -1);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(w.h, gst_event_new_segment(&segment));
    ASSERT_EQ(w.push(), GST_FLOW_OK);
    gst_harness_push_event(w.h, gst_event_new_eos());
    EXPECT_EQ(w.control.handled.load(), 1) << "stage " << stage;
    EXPECT_EQ(gst_harness_buffers_received(w.h), 1u) << "stage " << stage;
  }
}

TEST(WorkerTransform, StoppingReleasesTheWaitingSubmitterAndDrainsTheQueue)
{
  for (Kind kind : {ONE_STAGE, THREE_STAGES}) {
    Worker w(kind);
    set_open(&w.control, FALSE);
    std::thread pusher;
    std::atomic<int> last{GST_FLOW_OK};
    const int taken = w.fill(&pusher, &last, bound_of(kind));
    EXPECT_EQ(taken, bound_of(kind)) << kind;
    std::thread stopper([&] { gst_element_set_state(w.h->element, GST_STATE_NULL); });
    pusher.join();
    EXPECT_EQ(last.load(), GST_FLOW_FLUSHING) << kind;
    set_open(&w.control, TRUE);
    stopper.join();
    EXPECT_EQ(w.control.handled.load(), taken) << "stop handles everything queued";
  }
}

/* The worker's pushes meet a downstream that refuses them. */
GstPadProbeReturn refuse(GstPad *, GstPadProbeInfo *info, gpointer)
{
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
  return GST_PAD_PROBE_HANDLED;
}

TEST(WorkerTransform, AFatalResultNoInputCallReportedIsPostedAtEndOfStream)
{
  /* Upstream hears of the failure at its next buffer; after its last one
   * only an error message can tell the application, else the stream would
   * end as if everything had been delivered. */
  for (bool another_buffer : {false, true}) {
    SCOPED_TRACE(another_buffer ? "told by the next buffer" : "no buffer after the failure");
    Worker w(ONE_STAGE);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(w.h->element, bus);
    GstPad *src = gst_element_get_static_pad(w.h->element, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, refuse, nullptr, nullptr);
    gst_object_unref(src);
    ASSERT_EQ(w.push(), GST_FLOW_OK);
    for (int i = 0; i < 500 && w.control.handled.load() == 0; ++i)
      g_usleep(2000);
    ASSERT_EQ(w.control.handled.load(), 1);
    if (another_buffer) {
      EXPECT_EQ(w.push(), GST_FLOW_NOT_NEGOTIATED);
    }
    gst_harness_push_event(w.h, gst_event_new_eos());
    const auto error = qvtest::pop_message(bus);
    if (another_buffer) {
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->debug.find("not-negotiated"), std::string::npos) << error->debug;
    }
    bool eos = false;
    while (GstEvent *event = gst_harness_try_pull_event(w.h)) {
      eos |= GST_EVENT_TYPE(event) == GST_EVENT_EOS;
      gst_event_unref(event);
    }
    EXPECT_TRUE(eos) << "end-of-stream still goes on";
    gst_element_set_bus(w.h->element, nullptr);
    gst_object_unref(bus);
  }
}

/* An output pool the element makes on its first buffer while a stop is
 * under way is flushing however the two meet: stored before the stop, the
 * element's unblock sets it flushing; stored after the unblock has run, the
 * store does; stored after the next start, it gives buffers. */
TEST(WorkerTransform, APoolStoredOnceTheStopHasBegunIsFlushing)
{
  enum When { BEFORE_THE_STOP, AFTER_THE_UNBLOCK, AFTER_THE_NEXT_START };
  const struct {
    When when;
    const char *name;
    GstFlowReturn acquired;
  } cases[] = {{BEFORE_THE_STOP, "before the stop", GST_FLOW_FLUSHING},
               {AFTER_THE_UNBLOCK, "after the unblock", GST_FLOW_FLUSHING},
               {AFTER_THE_NEXT_START, "after the next start", GST_FLOW_OK}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GstBufferPool *pool = gst_buffer_pool_new();
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, nullptr, 64, 0, 0);
    ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    {
      Worker w(ONE_STAGE);
      GstBaseTransform *trans = GST_BASE_TRANSFORM(w.h->element);
      if (c.when == BEFORE_THE_STOP)
        qv_worker_transform_set_pool(trans, &w.control.pool, pool);
      ASSERT_EQ(gst_element_set_state(w.h->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
      if (c.when == AFTER_THE_NEXT_START) {
        ASSERT_EQ(gst_element_set_state(w.h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
      }
      if (c.when != BEFORE_THE_STOP)
        qv_worker_transform_set_pool(trans, &w.control.pool, pool);
      GstBufferPoolAcquireParams dontwait = {};
      dontwait.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
      GstBuffer *buf = nullptr;
      EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &buf, &dontwait), c.acquired);
      if (buf)
        gst_buffer_unref(buf);
    }
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
  }
}

} // namespace
