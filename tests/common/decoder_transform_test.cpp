/* The decoder transform in GstHarness pipelines, through small elements
 * written on it the way the decoders are: one that holds input after
 * end-of-stream until a restart, one that refuses it. */
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder_transform.h"
#include "flow_cases.h"
#include "pts_counter.h"

namespace {

/* What the test controls and sees of one element: a gate the worker waits
 * at, and what the hooks saw. */
class Control {
public:
  void set_open(bool open)
  {
    std::lock_guard<std::mutex> lk(lock);
    open_ = open;
    changed.notify_all();
  }
  void wait_open()
  {
    std::unique_lock<std::mutex> lk(lock);
    changed.wait(lk, [this] { return open_; });
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<guint64> seen;      // offsets of the buffers handled, in order
  std::atomic<int> in_handler{0};
  GThread *worker = nullptr;      // the thread of the first item
  GThread *begin_thread = nullptr;
  GThread *end_thread = nullptr;
  bool ended_before_drained = false;
  int drained = 0;
  GstFlowReturn extra = GST_FLOW_OK; // what the drained hook keeps, as another thread's push would

private:
  bool open_ = true;
};

Control *control_of(gpointer element)
{
  return static_cast<Control *>(g_object_get_data(G_OBJECT(element), "control"));
}

GstFlowReturn decode(gpointer element, gpointer item)
{
  Control *c = control_of(element);
  ++c->in_handler;
  c->wait_open();
  {
    std::lock_guard<std::mutex> lk(c->lock);
    c->seen.push_back(GST_BUFFER_OFFSET(GST_BUFFER(item)));
    if (!c->worker)
      c->worker = g_thread_self();
  }
  --c->in_handler;
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(element), GST_BUFFER(item));
}

void begin(gpointer element)
{
  Control *c = control_of(element);
  std::lock_guard<std::mutex> lk(c->lock);
  c->begin_thread = g_thread_self();
  c->end_thread = nullptr;
}

void end(gpointer element)
{
  Control *c = control_of(element);
  std::lock_guard<std::mutex> lk(c->lock);
  c->end_thread = g_thread_self();
}

void drained(GstBaseTransform *trans)
{
  Control *c = control_of(trans);
  {
    std::lock_guard<std::mutex> lk(c->lock);
    c->ended_before_drained = c->end_thread != nullptr;
    ++c->drained;
  }
  qv_decoder_transform_keep_flow(trans, c->extra);
}

gboolean start(GstBaseTransform *trans)
{
  return qv_decoder_transform_start(trans);
}

gboolean stop(GstBaseTransform *trans)
{
  qv_decoder_transform_stop(trans);
  return TRUE;
}

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

enum Kind { HOLDS, REFUSES };

void class_init(gpointer klass, gpointer data)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "test decoder", "Filter", "test", "test");
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  trans_class->start = start;
  trans_class->stop = stop;
  QvDecoderTransformClass *d = qv_decoder_transform_class_init(trans_class, "test-decoder", decode);
  d->thread_begin = begin;
  d->thread_end = end;
  d->drained = drained;
  d->refuse_after_eos = GPOINTER_TO_INT(data) == REFUSES;
}

void instance_init(GTypeInstance *instance, gpointer)
{
  qv_decoder_transform_init(GST_BASE_TRANSFORM(instance));
}

GType type_of(Kind kind)
{
  static GType types[2];
  static const char *names[2] = {"QvTestDecoderHolds", "QvTestDecoderRefuses"};
  if (!types[kind]) {
    const GTypeInfo info = {sizeof(GstBaseTransformClass), nullptr, nullptr, class_init, nullptr,
                            GINT_TO_POINTER(kind), sizeof(GstBaseTransform), 0, instance_init, nullptr};
    types[kind] = g_type_register_static(GST_TYPE_BASE_TRANSFORM, names[kind], &info, static_cast<GTypeFlags>(0));
  }
  return types[kind];
}

/* The element of kind in a harness, streaming. */
class Decoder {
public:
  explicit Decoder(Kind kind = HOLDS)
  {
    GstElement *element = GST_ELEMENT(g_object_new(type_of(kind), nullptr));
    g_object_set_data(G_OBJECT(element), "control", &control);
    h = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);
    begin_stream();
  }
  ~Decoder()
  {
    control.set_open(true);
    gst_harness_teardown(h);
  }
  void begin_stream()
  {
    gst_harness_push_event(h, gst_event_new_stream_start("decoder-test"));
    gst_harness_set_src_caps_str(h, "video/x-h264");
  }
  GstFlowReturn push(guint64 n)
  {
    GstBuffer *buf = gst_buffer_new();
    GST_BUFFER_OFFSET(buf) = n;
    return gst_harness_push(h, buf);
  }
  /* Pushes end-of-stream; TRUE when it came out. */
  bool eos()
  {
    gst_harness_push_event(h, gst_event_new_eos());
    bool seen = false;
    while (GstEvent *ev = gst_harness_try_pull_event(h)) {
      seen = seen || GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
      gst_event_unref(ev);
    }
    return seen;
  }
  void restart()
  {
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    begin_stream();
  }
  std::vector<guint64> seen()
  {
    std::lock_guard<std::mutex> lk(control.lock);
    return control.seen;
  }

  Control control;
  GstHarness *h;
};

/* Buffers arriving one at a time, with the queue running empty in between,
 * are each handled in order on the worker thread, between its hooks; at
 * end-of-stream the worker has ended before the element's drained runs, and
 * that runs before the event goes on. */
TEST(DecoderTransform, ItemsWithGapsAreHandledInOrderBetweenTheHooks)
{
  Decoder d;
  for (guint64 i = 1; i <= 5; ++i) {
    ASSERT_EQ(d.push(i), GST_FLOW_OK);
    g_usleep(2000);
  }
  EXPECT_TRUE(d.eos());
  EXPECT_EQ(d.seen(), (std::vector<guint64>{1, 2, 3, 4, 5}));
  EXPECT_EQ(gst_harness_buffers_received(d.h), 5u);
  EXPECT_NE(d.control.worker, nullptr);
  EXPECT_NE(d.control.worker, g_thread_self());
  EXPECT_EQ(d.control.begin_thread, d.control.worker);
  EXPECT_EQ(d.control.end_thread, d.control.worker);
  EXPECT_TRUE(d.control.ended_before_drained);
  EXPECT_EQ(d.control.drained, 1);
}

/* A buffer queued just before end-of-stream is never left behind. */
TEST(DecoderTransform, EndOfStreamRightAfterABufferStillHandlesIt)
{
  for (int round = 0; round < 50; ++round) {
    Decoder d;
    g_usleep(round % 7);
    ASSERT_EQ(d.push(round), GST_FLOW_OK);
    ASSERT_TRUE(d.eos());
    ASSERT_EQ(d.seen().size(), 1u) << "round " << round;
    EXPECT_EQ(gst_harness_buffers_received(d.h), 1u);
  }
}

/* After end-of-stream the worker has ended: input waits for the next start,
 * which stop releases (or is refused with EOS where the element asks), a
 * second end-of-stream neither waits nor runs drained again, and a restart
 * handles buffers again. */
TEST(DecoderTransform, AfterEndOfStreamInputWaitsForARestartOrIsRefused)
{
  for (Kind kind : {HOLDS, REFUSES}) {
    SCOPED_TRACE(kind == HOLDS ? "holds" : "refuses");
    Decoder d(kind);
    ASSERT_TRUE(d.eos());
    d.begin_stream();
    const GstFlowReturn want = kind == HOLDS ? GST_FLOW_OK : GST_FLOW_EOS;
    EXPECT_EQ(d.push(7), want);
    EXPECT_EQ(d.push(8), want);
    EXPECT_TRUE(d.eos());
    g_usleep(5000);
    EXPECT_TRUE(d.seen().empty());
    EXPECT_EQ(d.control.drained, 1);
    d.restart();
    EXPECT_EQ(d.push(9), GST_FLOW_OK);
    EXPECT_TRUE(d.eos());
    EXPECT_EQ(d.seen(), (std::vector<guint64>{9})) << "what waited went with the stop";
    EXPECT_EQ(gst_harness_buffers_received(d.h), 1u);
  }
}

/* Stop lets the worker handle everything queued, and a submitter waiting
 * for room is released first. */
TEST(DecoderTransform, StopReleasesTheSubmitterAndDrainsTheQueue)
{
  Decoder d;
  d.control.set_open(false);
  std::atomic<int> taken{0};
  std::atomic<int> last{GST_FLOW_OK};
  std::thread pusher([&] {
    GstFlowReturn ret;
    for (guint64 i = 0; (ret = d.push(i)) == GST_FLOW_OK; ++i)
      ++taken;
    last = ret;
  });
  /* One in the worker's hands, a full queue, then the push waits. */
  const int bound = 1 + QV_WORKER_STAGE_DEFAULT_CAPACITY;
  for (int i = 0; i < 6000 && taken.load() < bound; ++i)
    g_usleep(1000);
  g_usleep(50000);
  EXPECT_EQ(taken.load(), bound) << "the queue is bounded";
  std::thread stopper([&] { gst_element_set_state(d.h->element, GST_STATE_NULL); });
  pusher.join();
  EXPECT_EQ(last.load(), GST_FLOW_FLUSHING);
  d.control.set_open(true);
  stopper.join();
  EXPECT_EQ(d.seen().size(), static_cast<size_t>(bound)) << "stop handles everything queued";
}

/* A flush drops what is queued and releases a waiting submitter; after it
 * buffers are handled again. */
TEST(DecoderTransform, AFlushDropsTheQueueAndReleasesTheSubmitter)
{
  Decoder d;
  d.control.set_open(false);
  ASSERT_EQ(d.push(1), GST_FLOW_OK);
  while (d.control.in_handler.load() == 0)
    g_usleep(100);
  ASSERT_EQ(d.push(2), GST_FLOW_OK);
  ASSERT_EQ(d.push(3), GST_FLOW_OK);
  std::atomic<int> result{-1000};
  std::thread submitter([&] { result = d.push(4); });
  g_usleep(20000);
  EXPECT_EQ(result.load(), -1000) << "a full queue let the submitter through";
  gst_harness_push_event(d.h, gst_event_new_flush_start());
  submitter.join();
  EXPECT_EQ(result.load(), GST_FLOW_FLUSHING);
  d.control.set_open(true);
  gst_harness_push_event(d.h, gst_event_new_flush_stop(TRUE));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_BYTES);
  gst_harness_push_event(d.h, gst_event_new_segment(&segment));
  ASSERT_EQ(d.push(5), GST_FLOW_OK);
  EXPECT_TRUE(d.eos());
  EXPECT_EQ(d.seen(), (std::vector<guint64>{1, 5}));
}

GstPadProbeReturn refuse_as(GstPad *, GstPadProbeInfo *info, gpointer result)
{
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = static_cast<GstFlowReturn>(GPOINTER_TO_INT(result));
  return GST_PAD_PROBE_HANDLED;
}

/* A fatal result of the worker's push, or one another thread keeps, goes
 * upstream with the next buffer, also after end-of-stream, until the next
 * start; flushing and end-of-stream are no failures. */
TEST(DecoderTransform, FatalResultsAreKeptUntilTheNextStart)
{
  for (bool by_worker : {true, false}) {
    for (const qvtest::KeptFlow &c : qvtest::kept_flow_cases()) {
      SCOPED_TRACE(std::string(by_worker ? "worker " : "other thread ") + gst_flow_get_name(c.pushed));
      Decoder d;
      GstPad *src = gst_element_get_static_pad(d.h->element, "src");
      gulong probe = 0;
      if (by_worker)
        probe = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, refuse_as, GINT_TO_POINTER(c.pushed), nullptr);
      else
        d.control.extra = c.pushed;
      ASSERT_EQ(d.push(1), GST_FLOW_OK);
      EXPECT_TRUE(d.eos());
      d.begin_stream();
      EXPECT_EQ(d.push(2), c.kept);
      if (probe)
        gst_pad_remove_probe(src, probe);
      gst_object_unref(src);
      d.control.extra = GST_FLOW_OK;
      d.restart();
      EXPECT_EQ(d.push(3), GST_FLOW_OK);
    }
  }
}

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
