/* Gst-QvSegVisual in GstHarness pipelines fed batches made here, against
 * the plug-in of this build: painted outputs, the batch-size check, the
 * end-of-stream hold, input errors, downstream failures and stopping. */
#include <cuda_runtime.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "gst_vorel_meta.h"
#include "meta_move.h"
#include "print_capture.h"
#include "segvisual_test_support.h"
#include "surface_fixture.h"

namespace {

using qvtest::Rgb;
using qvtest::RgbSlot;

const Rgb kBlack = {0, 0, 0};
// This is the exact text the element prints and posts when a batch's slot count differs from its
// batch-size property.
const char *const kBatchSizeText = "Error: batchSize is not equal in GstQvSegVisual!";

/* Aborts the test program when a step that must return hangs. */
class Watchdog {
public:
  // The thread waits up to seconds for the destructor to set done_. If time runs out it names the
  // step and aborts the whole program, so a hung GStreamer call ends the run with a message
  // instead of stalling it.
  explicit Watchdog(const char *what, int seconds = 60)
      : thread_([this, what, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not return\n", what);
            std::abort();
          }
        })
  {
  }
  // done_ is set under the mutex before the notify, so the thread sees it whether it is already
  // waiting or checks the predicate later. join then ends the thread before the members are
  // destroyed.
  ~Watchdog()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  // thread_ is declared last, so the mutex, the condition and the flag are constructed before the
  // thread body can use them.
  std::thread thread_;
};

/* An input batch of n NV12 frames of 16 x 8 whose frame i carries one
 * segmentation record of class cls(i) over a 2 x 2 map, made on gpu. */
GstBuffer *seg_input(guint n, const std::function<gint(guint)> &cls = [](guint i) { return gint(20 + i); },
                     guint gpu = 0)
{
  // The surfaces come from the muxer's spec on the given gpu; passing gpu 1 yields the wrong-GPU
  // input. numFilled is set so that all n slots count.
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, gpu, n, 16, 8, QVBUF_COLOR_FORMAT_NV12);
  qvtest::surface_of(buf)->numFilled = n;
  QvBatchMeta *batch = qvtest::seg_batch(n);
  for (guint i = 0; i < n; ++i) {
    const gint c = cls(i);
    // Each 2 x 2 map holds class c in every cell.
    qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, i), 2, 2, [c](guint, guint) { return c; });
  }
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

class SegVisualElement : public ::testing::Test {
protected:
  ~SegVisualElement() override { teardown(); }

  void teardown()
  {
    if (h_) {
      // Teardown stops the element and waits for its worker; the watchdog aborts if that never
      // returns.
      Watchdog watchdog("stopping the element");
      gst_harness_teardown(h_);
    }
    if (bus_)
      gst_object_unref(bus_);
    // Clearing both pointers makes a second teardown, first from a test body and then from the
    // destructor, do nothing.
    h_ = nullptr;
    bus_ = nullptr;
  }

  /* The element with properties set, playing, with a bus of its own. */
  GstHarness *harness(std::initializer_list<std::pair<const char *, gint>> props = {})
  {
    element_ = gst_element_factory_make("Gst-QvSegVisual", nullptr);
    EXPECT_NE(element_, nullptr);
    for (const auto &p : props) {
      // Properties are given as gint. Unsigned ones must be passed as guint, because g_object_set
      // reads each vararg as the property's own type.
      GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element_), p.first);
      if (G_PARAM_SPEC_VALUE_TYPE(spec) == G_TYPE_INT)
        g_object_set(element_, p.first, p.second, nullptr);
      else
        g_object_set(element_, p.first, guint(p.second), nullptr);
    }
    bus_ = gst_bus_new();
    // A private bus lets errors() see only this element's messages.
    gst_element_set_bus(element_, bus_);
    h_ = gst_harness_new_with_element(element_, "sink", "src");
    // The harness keeps its own reference, so element_ stays usable while the harness lives.
    gst_object_unref(element_);
    start();
    return h_;
  }

  void start()
  {
    // Stream-start and a TIME segment must reach the sink pad before any buffer. The restart after
    // READY calls this again for that reason.
    gst_harness_play(h_);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h_, gst_event_new_stream_start("qvsegvisual-test"));
    gst_harness_push_event(h_, gst_event_new_segment(&segment));
  }

  /* End of stream: returns once every queued batch has been handled. */
  void finish()
  {
    // The watchdog turns a hung end-of-stream push into an abort with a message.
    Watchdog watchdog("end-of-stream");
    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_eos()));
  }

  bool eos_arrived()
  {
    bool eos = false;
    // Drains every event that reached the harness and reports whether one of them was
    // end-of-stream.
    while (GstEvent *ev = gst_harness_try_pull_event(h_)) {
      eos |= GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
      gst_event_unref(ev);
    }
    return eos;
  }

  /* Every error on the bus: (message, domain). */
  std::vector<std::pair<std::string, GQuark>> errors()
  {
    std::vector<std::pair<std::string, GQuark>> found;
    for (const auto &m : qvtest::pop_messages(bus_))
      found.emplace_back(m.text, m.domain);
    return found;
  }

  GstHarness *h_ = nullptr;
  GstElement *element_ = nullptr;
  GstBus *bus_ = nullptr;
};

TEST_F(SegVisualElement, PropertiesHaveTheirNamesAndDefaults)
{
  GstElement *e = gst_element_factory_make("Gst-QvSegVisual", nullptr);
  ASSERT_NE(e, nullptr);
  const struct {
    const char *name;
    gint64 value;
  } cases[] = {{"silent", FALSE},    {"gpu-id", 0},    {"batch-size", 1},         {"height", 720},
               {"width", 1280},      {"unique-id", 0}, {"operate-on-seg-meta-id", -1}};
  for (const auto &c : cases) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(spec));
    g_object_get_property(G_OBJECT(e), c.name, &v);
    // Each value is read through a GValue of the property's own type and widened to gint64, so
    // boolean, int and uint properties compare against one table.
    const gint64 got = G_VALUE_HOLDS_BOOLEAN(&v) ? gint64(g_value_get_boolean(&v))
                       : G_VALUE_HOLDS_INT(&v)   ? gint64(g_value_get_int(&v))
                                                 : gint64(g_value_get_uint(&v));
    EXPECT_EQ(got, c.value) << c.name;
    g_value_unset(&v);
  }
  gst_object_unref(e);
}

TEST_F(SegVisualElement, AStartThatCannotGetItsPoolFails)
{
  // The device allocation count taken before and after shows that a failed start gives back what
  // it took.
  const size_t live = qvcuda_live_device_allocations();
  const struct {
    const char *what;
    const char *property;
    guint value;
    const char *message;
  } cases[] = {
      /* 3 x 65536 x 65536 bytes a slot do not fit the allocator's 32 bits. */
      {"slots too large", "width", 65536, "Failed to set buffer pool to active"},
  };
  for (const auto &c : cases) {
    GstElement *e = gst_element_factory_make("Gst-QvSegVisual", nullptr);
    // With both sizes at 65536 a slot needs 3*65536*65536 = 12884901888 bytes, past 32 bits.
    // Activating the pool therefore fails, and so does the change to PAUSED.
    g_object_set(e, c.property, c.value, "height", 65536u, nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(e, bus);
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE) << c.what;
    const auto error = qvtest::pop_message(bus);
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(error->text, c.message) << c.what;
    EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << c.what;
    // The element is returned to NULL before the unref, as GStreamer requires.
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
    gst_object_unref(bus);
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

TEST_F(SegVisualElement, ABatchBecomesPaintedSlotsOfTheElementsSizeWithoutMetaOrTimestamps)
{
  // The input slots are 16 x 8, but the output takes the element's width and height of 8 x 4.
  GstHarness *h = harness({{"batch-size", 2}, {"width", 8}, {"height", 4}});
  GstBuffer *in = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, 16, 8, QVBUF_COLOR_FORMAT_NV12);
  qvtest::surface_of(in)->numFilled = 2;
  QvBatchMeta *batch = qvtest::seg_batch(2);
  // map0 gives a 4 x 2 map with classes 101 to 108, and each cell covers 2 x 2 output pixels.
  // Pixel (5,3), for example, shows map0(2,1) = 101+2+4 = 107.
  const auto map0 = [](guint x, guint y) { return gint(101 + x + 4 * y); };
  qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 0), 4, 2, map0);
  qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 1), 2, 2, [](guint, guint) { return 20; });
  gst_buffer_add_qv_meta(in, batch, nullptr, nullptr, qv_batch_meta_release_func);
  // A timestamp is set on the input so the test can show it is not carried to the output.
  GST_BUFFER_PTS(in) = GST_SECOND;
  ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);

  GstBuffer *out = gst_harness_pull(h);
  ASSERT_NE(out, nullptr);
  const QvBufSurface *s = qvtest::surface_of(out);
  EXPECT_EQ(s->batchSize, 2u);
  EXPECT_EQ(s->numFilled, 2u);
  for (guint i = 0; i < 2; ++i) {
    EXPECT_EQ(s->surfaceList[i].width, 8u);
    EXPECT_EQ(s->surfaceList[i].height, 4u);
  }
  const RgbSlot first(s->surfaceList[0]);
  for (guint y = 0; y < 4; ++y)
    for (guint x = 0; x < 8; ++x)
      EXPECT_EQ(first.at(x, y), qvtest::class_colour(map0(x / 2, y / 2))) << x << "," << y;
  EXPECT_TRUE(RgbSlot(s->surfaceList[1]).all(qvtest::class_colour(20)));
  EXPECT_EQ(gst_buffer_get_qv_meta(out), nullptr);
  EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out));
  EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out));
  gst_buffer_unref(out);
}

TEST_F(SegVisualElement, OnlyRecordsOfTheChosenIdArePainted)
{
  // With id 5 chosen, frame 0's record of id 0 is skipped and its slot stays black, while frame
  // 1's record of id 5 is painted.
  GstHarness *h = harness({{"batch-size", 2}, {"width", 4}, {"height", 4}, {"operate-on-seg-meta-id", 5}});
  GstBuffer *in = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, 16, 8, QVBUF_COLOR_FORMAT_NV12);
  QvBatchMeta *batch = qvtest::seg_batch(2);
  qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 0), 2, 2, [](guint, guint) { return 20; }, 0);
  qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 1), 2, 2, [](guint, guint) { return 20; }, 5);
  gst_buffer_add_qv_meta(in, batch, nullptr, nullptr, qv_batch_meta_release_func);
  ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  const QvBufSurface *s = qvtest::surface_of(out);
  EXPECT_TRUE(RgbSlot(s->surfaceList[0]).all(kBlack));
  EXPECT_TRUE(RgbSlot(s->surfaceList[1]).all(qvtest::class_colour(20)));
  gst_buffer_unref(out);
}

TEST_F(SegVisualElement, ABatchOfAnotherSizeIsAnErrorAndTheNextBatchIsStillPainted)
{
  qvtest::PrintCapture print;
  GstHarness *h = harness({{"width", 4}, {"height", 4}});
  // batch-size defaults to 1, so the 4-slot batch is refused with a posted error even though the
  // push itself returns OK. The 1-slot batch after it is still painted.
  ASSERT_EQ(gst_harness_push(h, seg_input(4)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, seg_input(1, [](guint) { return 30; })), GST_FLOW_OK);
  finish();
  EXPECT_EQ(print.err, kBatchSizeText);
  const auto found = errors();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, kBatchSizeText);
  EXPECT_EQ(found[0].second, GST_STREAM_ERROR);
  ASSERT_EQ(gst_harness_buffers_received(h), 1u);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_TRUE(RgbSlot(qvtest::surface_of(out)->surfaceList[0]).all(qvtest::class_colour(30)));
  gst_buffer_unref(out);
  EXPECT_TRUE(eos_arrived());
  // Stopping here, inside the body, keeps anything printed during teardown within print, which
  // ends with this body.
  teardown();
}

TEST_F(SegVisualElement, EndOfStreamLeavesAfterEveryPendingBatchWasPushed)
{
  /* Full-size slots: the worker is still busy when end-of-stream comes. */
  GstHarness *h = harness();
  for (guint i = 0; i < 3; ++i)
    ASSERT_EQ(gst_harness_push(h, seg_input(1, [i](guint) { return gint(20 + i); })), GST_FLOW_OK);
  finish();
  EXPECT_EQ(gst_harness_buffers_received(h), 3u);
  EXPECT_TRUE(eos_arrived());
  for (guint i = 0; i < 3; ++i) {
    GstBuffer *out = gst_harness_pull(h);
    const RgbSlot slot(qvtest::surface_of(out)->surfaceList[0]);
    // Pixel (1279,719) is the last one of the default 1280 x 720 output, so its colour shows the
    // whole slot was painted.
    EXPECT_EQ(slot.at(1279, 719), qvtest::class_colour(gint(20 + i))) << "output " << i;
    gst_buffer_unref(out);
  }
}

TEST_F(SegVisualElement, InputsThatCannotBePaintedAreRefusedOrDropped)
{
  GstHarness *h = harness({{"width", 4}, {"height", 4}});
  GstBuffer *cleared = seg_input(1);
  GstBuffer *taker = gst_buffer_new();
  // Moving the batch meta to taker leaves cleared with its surface but without usable batch meta.
  // taker is then dropped along with the meta.
  ASSERT_TRUE(qv_move_batch_meta(cleared, taker));
  gst_buffer_unref(taker);
  const struct {
    const char *what;
    GstBuffer *buffer;
    GstFlowReturn flow;
    const char *message; /* NULL: no error */
    GQuark domain;
  } cases[] = {
      {"surface on GPU 1", seg_input(1, [](guint) { return 20; }, 1), GST_FLOW_ERROR,
       "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvSegVisual!", GST_RESOURCE_ERROR},
      {"system memory", gst_buffer_new_allocate(nullptr, 64, nullptr), GST_FLOW_ERROR,
       "Input buffer is not a usable video surface", GST_STREAM_ERROR},
      {"no batch metadata",
       qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 16, 8, QVBUF_COLOR_FORMAT_NV12), GST_FLOW_OK,
       nullptr, 0},
      {"batch metadata moved away", cleared, GST_FLOW_OK, nullptr, 0},
  };
  for (const auto &c : cases) {
    // gst_harness_push takes ownership of each buffer, so the table's buffers need no unref.
    EXPECT_EQ(gst_harness_push(h, c.buffer), c.flow) << c.what;
    const auto found = errors();
    if (!c.message) {
      EXPECT_TRUE(found.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].first, c.message);
    EXPECT_EQ(found[0].second, c.domain);
  }
  finish();
  // None of the four inputs produces an output, yet end-of-stream still passes through.
  EXPECT_EQ(gst_harness_buffers_received(h), 0u);
  EXPECT_TRUE(eos_arrived());
}

// Drops the buffer and reports not-negotiated in its place, as if downstream had refused the
// format.
GstPadProbeReturn refuse_as_not_negotiated(GstPad *, GstPadProbeInfo *info, gpointer)
{
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
  return GST_PAD_PROBE_HANDLED;
}

TEST_F(SegVisualElement, DownstreamNotNegotiatedIsReturnedByTheNextSubmitUntilARestart)
{
  GstHarness *h = harness({{"width", 4}, {"height", 4}});
  GstPad *src = gst_element_get_static_pad(h->element, "src");
  const gulong probe = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, refuse_as_not_negotiated, nullptr, nullptr);
  // The push returns OK because painting and pushing happen on the worker; it is the worker's push
  // that meets the probe.
  ASSERT_EQ(gst_harness_push(h, seg_input(1)), GST_FLOW_OK);
  /* End-of-stream waits for the worker's push; a flush lets data flow again
   * and keeps the result. */
  finish();
  // Flush start and stop let data flow again after end-of-stream, and a fresh segment must come
  // before any buffer. The worker's NOT_NEGOTIATED is still returned by each later push.
  gst_harness_push_event(h, gst_event_new_flush_start());
  gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_harness_push_event(h, gst_event_new_segment(&segment));
  EXPECT_EQ(gst_harness_push(h, seg_input(1)), GST_FLOW_NOT_NEGOTIATED);
  EXPECT_EQ(gst_harness_push(h, seg_input(1)), GST_FLOW_NOT_NEGOTIATED) << "the result is kept";

  gst_pad_remove_probe(src, probe);
  gst_object_unref(src);
  {
    Watchdog watchdog("restarting");
    // Going to READY clears the stored flow result, and start() then resends stream-start and the
    // segment.
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  }
  start();
  ASSERT_EQ(gst_harness_push(h, seg_input(1)), GST_FLOW_OK);
  gst_buffer_unref(gst_harness_pull(h));
}

TEST_F(SegVisualElement, StoppingWithEveryOutputHeldDownstreamReturnsAndFreesTheDevice)
{
  const size_t live = qvcuda_live_device_allocations();
  for (int round = 0; round < 3; ++round) {
    GstHarness *h = harness({{"width", 64}, {"height", 32}});
    /* The harness keeps what it receives: 8 outputs fill the pool, the
     * worker then waits for a ninth, the queue fills and the feeder waits
     * for room. */
    std::thread feeder([h] {
      for (int i = 0; i < 16; ++i)
        if (gst_harness_push(h, seg_input(1)) != GST_FLOW_OK)
          return;
    });
    // Waits up to about 10 s, in 1 ms steps, for the 8 outputs that fill the pool.
    for (int waited = 0; gst_harness_buffers_received(h) < 8 && waited < 10000; ++waited)
      g_usleep(1000);
    EXPECT_EQ(gst_harness_buffers_received(h), 8u) << "round " << round;
    {
      Watchdog watchdog("stopping with a waiting worker and feeder");
      // Stopping must wake both the worker waiting for a free output and the feeder waiting for
      // queue room. The feeder's push then fails and its thread returns, so join finishes under
      // the watchdog.
      EXPECT_EQ(gst_element_set_state(h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
      feeder.join();
    }
    teardown();
    // teardown drops the buffers the harness kept, returning the pool's memory, so every round
    // must end with the count it started with.
    EXPECT_EQ(qvcuda_live_device_allocations(), live) << "round " << round;
  }
}

} // namespace
