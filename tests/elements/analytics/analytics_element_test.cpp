/* Gst-QvAnalytics in GstHarness pipelines, fed batched surface buffers that
 * carry a batch of frames and objects. */
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "batch_meta_fixture.h"
#include "bus_fixture.h"
#include "gst_vorel_meta.h"
#include "print_capture.h"
#include "surface_fixture.h"
#include "temp_config.h"
#include "vorel_analytics_meta.h"

namespace {

using qvtest::add_frame;
using qvtest::add_object;
using qvtest::find_user_meta;

/* An object of class 0 on stream 0 of the example configuration, with its
 * bottom centre at (700, bottom): walking down, it crosses the "Exit" line
 * (y = 550) between bottoms 520 and 580. */
GstBuffer *stream0_buffer(float bottom, GstClockTime pts = GST_CLOCK_TIME_NONE)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 64, 64, QVBUF_COLOR_FORMAT_YUV420);
  QvBatchMeta *batch = qv_create_batch_meta(1);
  QvFrameMeta *frame = add_frame(batch, 0);
  // Class 0, with its box at left 690 and top bottom - 40, 20 wide and 40 high. For bottom 500 the
  // bottom centre is (690 + 10, 460 + 40) = (700, 500).
  add_object(batch, frame, 0, 690, bottom - 40, 20, 40);
  // The buffer takes the batch and frees it with qv_batch_meta_release_func when the buffer is
  // freed.
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  // Tests that check ordering pass a PTS; the rest leave it unset.
  GST_BUFFER_PTS(buf) = pts;
  return buf;
}

QvFrameMeta *first_frame(GstBuffer *buf)
{
  // Null when the buffer has no batch meta or the batch holds no frame.
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  return batch && batch->frame_meta_list ? static_cast<QvFrameMeta *>(batch->frame_meta_list->data) : nullptr;
}

const QvAnalyticsFrameMeta *frame_result(GstBuffer *buf)
{
  QvFrameMeta *frame = first_frame(buf);
  // Picks the analytics user meta out of the frame's user metas by its descriptor.
  QvUserMeta *um = frame ? find_user_meta(frame->frame_user_meta_list, QV_ANALYTICS_FRAME_USER_META_DESCRIPTOR)
                         : nullptr;
  return um ? static_cast<const QvAnalyticsFrameMeta *>(um->user_meta_data) : nullptr;
}

bool analysed(GstBuffer *buf)
{
  QvFrameMeta *frame = first_frame(buf);
  // Any frame user meta or display meta counts as analysed; stream0_buffer adds neither, so both
  // can only come from the element.
  return frame && (frame->frame_user_meta_list || frame->display_meta_list);
}

/* The element, configured before the harness starts it, with a bus of its
 * own for the errors it posts. */
class AnalyticsElement : public ::testing::Test {
protected:
  // Tests that tear down inside a loop set h_ and bus_ to nullptr afterwards, so nothing is
  // released twice here.
  ~AnalyticsElement() override
  {
    if (h_)
      gst_harness_teardown(h_);
    if (bus_)
      gst_object_unref(bus_);
  }

  // A null config leaves the property unset. Each call replaces bus_, so a loop must release the
  // previous bus first.
  GstElement *make(const char *config = VOREL_ANALYTICS_EXAMPLE_CONFIG)
  {
    GstElement *element = gst_element_factory_make("Gst-QvAnalytics", nullptr);
    EXPECT_NE(element, nullptr);
    if (config)
      g_object_set(element, "config-file-path", config, nullptr);
    // A private bus lets the test read what the element posts without a pipeline around it.
    bus_ = gst_bus_new();
    gst_element_set_bus(element, bus_);
    return element;
  }

  GstHarness *harness(GstElement *element)
  {
    // The harness holds its own reference, so dropping ours leaves the element owned by the
    // harness alone.
    h_ = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);
    begin_stream(h_);
    return h_;
  }

  /* No caps downstream of the muxer: a stream start and a segment. */
  static void begin_stream(GstHarness *h)
  {
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // GStreamer expects stream-start, then a segment, before the first buffer on a pad.
    gst_harness_push_event(h, gst_event_new_stream_start("qvanalytics-test"));
    gst_harness_push_event(h, gst_event_new_segment(&segment));
  }

  /* Stop and start again (READY or NULL in between). */
  static void restart(GstHarness *h, GstState via = GST_STATE_READY)
  {
    // The state change must complete at once. The harness then goes back to PLAYING, and the
    // sticky events are sent again for the new run.
    ASSERT_EQ(gst_element_set_state(h->element, via), GST_STATE_CHANGE_SUCCESS);
    gst_harness_play(h);
    begin_stream(h);
  }

  /* The first error on the bus, if any. */
  std::optional<qvtest::BusMessage> posted_error() { return qvtest::pop_message(bus_); }

  GstHarness *h_ = nullptr;
  GstBus *bus_ = nullptr;
};

// Each unusable path makes the move to PAUSED fail. The element posts one library settings error
// with fixed text, and its debug text gives the cause.
TEST_F(AnalyticsElement, UnreadableConfigurationFailsTheStart)
{
  qvtest::TempConfig bad_json("{\"property\": ");
  // Three integers are too few for a line rule, so the JSON parses but reading the rule fails.
  qvtest::TempConfig bad_rule(R"({"line-crossing": {"stream-0": {"line-crossing-a": [1, 2, 3]}}})");
  const struct {
    const char *what;
    const char *path;
    const char *reason; /* in the debug text */
  } cases[] = {{"no path", nullptr, "no config-file-path"},
               {"empty path", "", "no config-file-path"},
               {"missing file", "/nonexistent/config.json", "cannot open /nonexistent/config.json"},
               {"not JSON", bad_json.path(), "not valid JSON"},
               {"bad rule", bad_rule.path(), "\"line-crossing-a\" holds 3 integers"}};
  for (const auto &c : cases) {
    // Keeps the reader's printing out of the log.
    qvtest::PrintCapture quiet;
    GstElement *element = make(c.path);
    EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE) << c.what;
    const auto error = posted_error();
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(error->domain, GST_LIBRARY_ERROR);
    EXPECT_EQ(error->code, GST_LIBRARY_ERROR_SETTINGS);
    EXPECT_EQ(error->text, "Failed to read config file !");
    EXPECT_NE(error->debug.find(c.reason), std::string::npos) << c.what << ": " << error->debug;
    // The element goes back to NULL before it is released, and the bus is dropped so the next make
    // starts with a fresh one.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
}

// Unknown keys produce one warning that lists all of them. The warning is posted before any error,
// whether the start succeeds or not.
TEST_F(AnalyticsElement, UnknownKeysAreNamedInOneWarning)
{
  const std::string roi = R"("roi-filtering": {"stream-0": {"enable": true, "roi-a": [0, 0, 9, 0, 9, 9]}})";
  const struct {
    const char *what;
    std::string json;
    const char *unknown; /* nullptr: no warning */
    bool starts;
  } cases[] = {
    {"a misspelt group", "{" + roi + R"(, "line-crosing": {"stream-0": {}}})", R"("line-crosing")", true},
    {"a misspelt display setting", R"({"property": {"osd_mode": 1, "display-font-size": 14}})",
     R"("property"."osd_mode")", true},
    {"a key of another group's members",
     R"({"overcrowding": {"stream-1": {"inverse-roi": true, "roi-a": [0, 0, 9, 0, 9, 9]}},
        "roi-filtering": {"stream-0": {"mode": "strict", "roi-a": [0, 0, 9, 0, 9, 9]}},
        "direction-detection": {"stream-0": {"extended": true, "direction-d": [0, 0, 9, 9]}}})",
     R"("roi-filtering"."stream-0"."mode", "overcrowding"."stream-1"."inverse-roi", )"
     R"("direction-detection"."stream-0"."extended")",
     true},
    {"a misspelt label key leaves a member without points",
     R"({"roi-filtering": {"stream-0": {"enable": true, "roi_a": [0, 0, 9, 0, 9, 9]}}})",
     R"("roi-filtering"."stream-0"."roi_a")", false},
    {"every key of the example is known", "", nullptr, true},
    {"every key is known, labels may be empty",
     R"({"property": {"enable": true, "osd-mode": 1, "display-obj-cnt": true, "display-font-size": 14,
                      "config-width": 1920, "config-height": 1080},
        "line-crossing": {"stream-7": {"enable": true, "extended": false, "class-id": [-1],
                          "mode": "strict", "line-crossing-": [0, 0, 9, 9, 0, 5, 9, 5]}},
        "overcrowding": {"stream-02": {"object-threshold": 3, "roi-": [0, 0, 9, 0, 9, 9]}}})",
     nullptr, true},
    /* The number is read from the eighth character on, whatever comes
     * before it: a name other than "stream-N" is named with the stream its
     * rules went to. */
    {"members named otherwise are read all the same",
     R"({"line-crossing": {"line-crossing-stream7": {"enable": true, "extended": false, "class-id": [-1],
                          "mode": "strict", "line-crossing-": [0, 0, 9, 9, 0, 5, 9, 5]}},
        "overcrowding": {"camera 2": {"object-threshold": 3, "roi-": [0, 0, 9, 0, 9, 9]}}})",
     R"("overcrowding"."camera 2" (read as stream 2), )"
     R"("line-crossing"."line-crossing-stream7" (read as stream 0))",
     true},
    {"a stream name without its dash, a misspelt one",
     "{" + roi + R"(, "line-crossing": {"stream1": {"line-crossing-Gate": [0, 0, 9, 9, 0, 5, 9, 5]},
                                        "strem-1": {"line-crossing-Exit": [0, 0, 9, 9, 0, 5, 9, 5]}}})",
     R"("line-crossing"."stream1" (read as stream 0), "line-crossing"."strem-1" (read as stream 0))", true},
    {"more after the number, and an unknown key in that member",
     R"({"direction-detection": {"stream-1a": {"colour": 1, "direction-d": [0, 0, 9, 9]}}})",
     R"("direction-detection"."stream-1a" (read as stream 1), "direction-detection"."stream-1a"."colour")",
     true},
  };
  // A name whose eighth character on is not a number, such as "stream1" or
  // "line-crossing-stream7", is read as stream 0, while "camera 2" gives 2. Such names are listed
  // with the stream they were read as, and "stream-1a" is read as 1 but still listed.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::PrintCapture quiet;
    qvtest::TempConfig file(c.json);
    // An empty json selects the example configuration file, which must produce no warning.
    const char *path = c.json.empty() ? VOREL_ANALYTICS_EXAMPLE_CONFIG : file.path();
    GstElement *element = make(path);
    EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED),
              c.starts ? GST_STATE_CHANGE_SUCCESS : GST_STATE_CHANGE_FAILURE);
    /* The warning comes first, and a failure names the keys again: they
     * may be why it fails. */
    const std::string warning =
      std::string("Unknown keys in config file ") + path + " are ignored: " + (c.unknown ? c.unknown : "");
    std::vector<std::pair<GstMessageType, std::string>> expected, posted;
    if (c.unknown)
      expected.emplace_back(GST_MESSAGE_WARNING, warning);
    if (!c.starts)
      expected.emplace_back(GST_MESSAGE_ERROR, "Failed to read config file !");
    // Errors and warnings come off the bus in the order they were posted, so the comparison below
    // also checks that the warning came first.
    for (const auto &m : qvtest::pop_messages(bus_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
      posted.emplace_back(m.type, m.text);
      if (m.type == GST_MESSAGE_WARNING) {
        EXPECT_TRUE(m.matches(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_SETTINGS));
      } else if (c.unknown) {
        // The error's debug text repeats the warning on a line of its own after the reason.
        EXPECT_NE(m.debug.find("\n" + warning), std::string::npos) << m.debug;
      }
    }
    // Keys are listed by group in a fixed order, not file order. In "a key of another group's
    // members", overcrowding comes first in the file, yet the warning lists roi-filtering,
    // overcrowding and direction-detection; line-crossing comes after overcrowding in the other
    // rows too.
    EXPECT_EQ(posted, expected);
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
}

TEST_F(AnalyticsElement, FileEnableOverridesTheProperty)
{
  qvtest::TempConfig disabled(R"({"property": {"enable": false},
                                  "roi-filtering": {"stream-0": {"enable": true, "class-id": [-1],
                                                                 "roi-a": [0, 0, 1919, 0, 1919, 1079]}}})");
  qvtest::TempConfig silent(R"({"roi-filtering": {"stream-0": {"enable": true, "class-id": [-1],
                                                               "roi-a": [0, 0, 1919, 0, 1919, 1079]}}})");
  const struct {
    const char *what;
    const char *path;
    gboolean property;
    bool analysed;
  } cases[] = {{"file disables", disabled.path(), TRUE, false},
               {"file silent, property on", silent.path(), TRUE, true},
               {"file silent, property off", silent.path(), FALSE, false}};
  for (const auto &c : cases) {
    GstElement *element = make(c.path);
    // Set before the harness starts the element, which is when the file is read.
    g_object_set(element, "enable", c.property, nullptr);
    GstHarness *h = harness(element);
    ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    EXPECT_EQ(analysed(out), c.analysed) << c.what;
    gst_buffer_unref(out);
    gst_harness_teardown(h_);
    h_ = nullptr;
  }
}

// Buffers are queued inside the element. By the time the EOS push returns, all 20 buffers have
// reached the harness, in PTS order, each with the default unique id 15.
TEST_F(AnalyticsElement, BuffersThenEndOfStreamInOrder)
{
  GstHarness *h = harness(make());
  const int n = 20;
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(gst_harness_push(h, stream0_buffer(300 + 10 * i, i * GST_SECOND)), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  /* End-of-stream went on only after every queued buffer was pushed. */
  EXPECT_EQ(gst_harness_buffers_received(h), static_cast<guint>(n));
  for (int i = 0; i < n; ++i) {
    GstBuffer *out = gst_harness_pull(h);
    EXPECT_EQ(GST_BUFFER_PTS(out), i * GST_SECOND);
    const QvAnalyticsFrameMeta *r = frame_result(out);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->unique_id, 15u);
    gst_buffer_unref(out);
  }
  bool saw_eos = false;
  // Drains every event the harness received; stream-start and the segment come through too, so
  // only EOS is looked for.
  while (GstEvent *ev = gst_harness_try_pull_event(h)) {
    saw_eos |= GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_event_unref(ev);
  }
  EXPECT_TRUE(saw_eos);
}

/* "config-width" and "config-height" are read and not used: the rules are
 * in the pixels of the muxer's frames, whatever size the file names. */
TEST_F(AnalyticsElement, RulesAreInTheFramesPixelsWhateverConfigSizeTheFileNames)
{
  // An empty string leaves the size keys out of the property group entirely.
  for (const char *size : {"", R"("config-width": 1920, "config-height": 1080)",
                           R"("config-width": 960, "config-height": 540)",
                           R"("config-width": 3840, "config-height": 2160)"}) {
    SCOPED_TRACE(size);
    // ROI a is the square from (600, 400) to (800, 600), which holds the bottom centre (700, 500)
    // in frame pixels at every size named.
    qvtest::TempConfig config(std::string(R"({"property": {"enable": true)") + (*size ? ", " : "") + size +
                              R"(}, "roi-filtering": {"stream-0": {"enable": true, "class-id": [-1],
                                   "roi-a": [600, 400, 800, 400, 800, 600, 600, 600]}}})");
    GstHarness *h = harness(make(config.path()));
    /* The object's bottom centre: (700, 500). */
    ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    const QvAnalyticsFrameMeta *r = frame_result(out);
    ASSERT_NE(r, nullptr);
    // count guards at(): a missing "a" counts as zero and fails the check instead of throwing.
    EXPECT_EQ(r->objInROIcnt.count("a") ? r->objInROIcnt.at("a") : 0u, 1u);
    gst_buffer_unref(out);
    gst_harness_teardown(h_);
    h_ = nullptr;
    // make creates a new bus on each pass, so this one is released here.
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
}

// The Exit line at y = 550 is crossed once, between bottoms 520 and 580, so the cumulative count
// reads 0, 0, 1, 1. After a restart through READY, the second run must read the same and not start
// from 1.
TEST_F(AnalyticsElement, RestartForgetsCrossings)
{
  GstHarness *h = harness(make());
  const float bottoms[] = {480, 520, 580, 620};
  for (int run = 0; run < 2; ++run) {
    std::vector<guint64> cumulative;
    for (float bottom : bottoms) {
      ASSERT_EQ(gst_harness_push(h, stream0_buffer(bottom)), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(h);
      ASSERT_NE(frame_result(out), nullptr);
      // at() requires the Exit entry to be present even before any crossing.
      cumulative.push_back(frame_result(out)->objLCCumCnt.at("Exit"));
      gst_buffer_unref(out);
    }
    EXPECT_EQ(cumulative, (std::vector<guint64>{0, 0, 1, 1})) << "run " << run;
    restart(h);
  }
}

TEST_F(AnalyticsElement, UniqueIdGoesIntoEveryPayload)
{
  GstElement *element = make();
  guint id = 0;
  g_object_get(element, "unique-id", &id, nullptr);
  // The default is 15. 4000000000 is above G_MAXINT, so the payload must carry the full unsigned
  // value.
  EXPECT_EQ(id, 15u);
  g_object_set(element, "unique-id", 4000000000u, nullptr);
  GstHarness *h = harness(element);
  ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(frame_result(out)->unique_id, 4000000000u);
  gst_buffer_unref(out);
}

TEST_F(AnalyticsElement, NonSurfaceBufferIsAnError)
{
  GstHarness *h = harness(make());
  // A buffer without a surface fails the push with a stream error, and nothing reaches the
  // harness.
  EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, 64, nullptr)), GST_FLOW_ERROR);
  const auto error = posted_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, GST_STREAM_ERROR);
  EXPECT_EQ(gst_harness_buffers_received(h), 0u);
  /* A surface with a broken descriptor is refused the same way. */
  GstBuffer *broken = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 64, 64, QVBUF_COLOR_FORMAT_YUV420);
  // A zero batch size makes the surface descriptor unusable, and the push is refused like the
  // plain buffer.
  qvtest::surface_of(broken)->batchSize = 0;
  EXPECT_EQ(gst_harness_push(h, broken), GST_FLOW_ERROR);
}

// A surface with no batch meta, or with qv meta whose batch is null, goes through without
// analysis.
TEST_F(AnalyticsElement, BufferWithoutBatchPassesUnanalysed)
{
  GstHarness *h = harness(make());
  GstBuffer *plain = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 64, 64, QVBUF_COLOR_FORMAT_YUV420);
  // The extra reference keeps plain alive, so the pointer compare below shows the very same buffer
  // came out.
  ASSERT_EQ(gst_harness_push(h, gst_buffer_ref(plain)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(out, plain);
  gst_buffer_unref(out);

  GstBuffer *cleared = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 64, 64, QVBUF_COLOR_FORMAT_YUV420);
  // Qv meta with a null batch and no release function.
  gst_buffer_add_qv_meta(cleared, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(gst_harness_push(h, cleared), GST_FLOW_OK);
  gst_buffer_unref(gst_harness_pull(h));
  gst_buffer_unref(plain);
}

/* A downstream that refuses every buffer, counting them. */
struct Refuser {
  GMutex lock;
  GCond cond;
  int calls = 0;
  // Returned for every buffer; each case sets its own value.
  GstFlowReturn result = GST_FLOW_NOT_NEGOTIATED;
};

GstFlowReturn refuse_chain(GstPad *pad, GstObject *, GstBuffer *buf)
{
  // The Refuser is reached through the pad's element-private pointer, which the test sets.
  auto *r = static_cast<Refuser *>(gst_pad_get_element_private(pad));
  gst_buffer_unref(buf);
  g_mutex_lock(&r->lock);
  ++r->calls;
  // Wakes the test thread, which waits for calls to reach 2.
  g_cond_broadcast(&r->cond);
  g_mutex_unlock(&r->lock);
  return r->result;
}

// In passthrough, the downstream result comes back from the push itself. With analysis on, the
// push hands the buffer to a worker and returns OK, so the failure only shows on a later push.
TEST_F(AnalyticsElement, DownstreamFailureIsReturnedUpstream)
{
  const struct {
    const char *what;
    gboolean enable;
    GstFlowReturn downstream;
  } cases[] = {{"worker, not negotiated", TRUE, GST_FLOW_NOT_NEGOTIATED},
               {"worker, error", TRUE, GST_FLOW_ERROR},
               {"passthrough, not negotiated", FALSE, GST_FLOW_NOT_NEGOTIATED}};
  for (const auto &c : cases) {
    GstElement *element = make();
    g_object_set(element, "enable", c.enable, nullptr);
    /* The file must not switch analysis back on. */
    qvtest::TempConfig config(R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 9, 0, 9, 9]}}})");
    g_object_set(element, "config-file-path", config.path(), nullptr);
    // No harness source pad: the element's src is linked to the refusing pad instead.
    h_ = gst_harness_new_with_element(element, "sink", nullptr);
    gst_object_unref(element);
    begin_stream(h_);
    Refuser r;
    g_mutex_init(&r.lock);
    g_cond_init(&r.cond);
    r.result = c.downstream;
    GstPad *sink = gst_pad_new("refuser", GST_PAD_SINK);
    gst_pad_set_element_private(sink, &r);
    gst_pad_set_chain_function(sink, refuse_chain);
    gst_pad_set_active(sink, TRUE);
    GstPad *src = gst_element_get_static_pad(h_->element, "src");
    ASSERT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);

    GstFlowReturn first = gst_harness_push(h_, stream0_buffer(500));
    if (!c.enable) {
      EXPECT_EQ(first, c.downstream) << c.what;
    } else {
      EXPECT_EQ(first, GST_FLOW_OK) << c.what;
      /* Once the worker has handed on a second buffer, the first one's
       * result is known. */
      GstFlowReturn second = gst_harness_push(h_, stream0_buffer(500));
      // If the second push returned before the worker handed anything on, wait until both buffers
      // have reached downstream; the third push must then report the failure.
      if (second == GST_FLOW_OK) {
        g_mutex_lock(&r.lock);
        while (r.calls < 2)
          g_cond_wait(&r.cond, &r.lock);
        g_mutex_unlock(&r.lock);
        second = gst_harness_push(h_, stream0_buffer(500));
      }
      EXPECT_EQ(second, c.downstream) << c.what;
    }
    // Teardown stops the element before the pad and r go away, so refuse_chain is not called with
    // r gone.
    gst_harness_teardown(h_);
    h_ = nullptr;
    gst_pad_set_active(sink, FALSE);
    gst_object_unref(src);
    gst_object_unref(sink);
    g_mutex_clear(&r.lock);
    g_cond_clear(&r.cond);
  }
}

// Thirty rounds push 0 to 3 buffers, send EOS every third round, and restart through NULL on even
// rounds and READY on odd ones; the test passes by finishing.
TEST_F(AnalyticsElement, RestartsNeverHang)
{
  GstHarness *h = harness(make());
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < i % 4; ++j)
      ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
    if (i % 3 == 0)
      gst_harness_push_event(h, gst_event_new_eos());
    restart(h, i % 2 ? GST_STATE_READY : GST_STATE_NULL);
  }
}

TEST_F(AnalyticsElement, PassthroughTogglesWhileRunning)
{
  GstHarness *h = harness(make());
  ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
  gst_buffer_unref(gst_harness_pull(h));
  // Switching enable off while playing takes effect on the next buffer, and switching it back on
  // does the same.
  g_object_set(h->element, "enable", FALSE, nullptr);
  ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_FALSE(analysed(out));
  gst_buffer_unref(out);
  g_object_set(h->element, "enable", TRUE, nullptr);
  ASSERT_EQ(gst_harness_push(h, stream0_buffer(500)), GST_FLOW_OK);
  out = gst_harness_pull(h);
  EXPECT_TRUE(analysed(out));
  gst_buffer_unref(out);
}

// Checks the factory metadata, each property's nick, blurb and flags, the defaults of enable and
// config-file-path, and that both pads accept any caps.
TEST(AnalyticsElementRegistration, PropertiesAndPads)
{
  GstElementFactory *factory = gst_element_factory_find("Gst-QvAnalytics");
  ASSERT_NE(factory, nullptr);
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME), "Gst-QvAnalytics plugin");
  GstElement *element = gst_element_factory_create(factory, nullptr);
  const struct {
    const char *name, *nick, *blurb;
    GParamFlags flags;
  } props[] = {
    {"silent", "Silent", "Produce verbose output ?", G_PARAM_READWRITE},
    {"unique-id", "Unique ID", "Unique ID for the element. Can be used to identify output of the element",
     static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY)},
    {"enable", "Enable", "Enable QvAnalytics plugin, or set in passthrough mode", G_PARAM_READWRITE},
    {"config-file-path", "QvAnalytics Config File Path", "Path to the config file for this instance of qvanalyticss",
     static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING)},
  };
  for (const auto &p : props) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), p.name);
    ASSERT_NE(spec, nullptr) << p.name;
    EXPECT_STREQ(g_param_spec_get_nick(spec), p.nick);
    EXPECT_STREQ(g_param_spec_get_blurb(spec), p.blurb);
    // Only the listed flags must be set; others may be present as well.
    EXPECT_EQ(spec->flags & p.flags, p.flags) << p.name;
  }
  gboolean enable = FALSE;
  // A non-null start value, so a NULL afterwards shows the getter wrote the default.
  gchar *path = reinterpret_cast<gchar *>(1);
  g_object_get(element, "enable", &enable, "config-file-path", &path, nullptr);
  EXPECT_TRUE(enable);
  EXPECT_EQ(path, nullptr);
  for (const char *pad : {"sink", "src"}) {
    GstPad *p = gst_element_get_static_pad(element, pad);
    ASSERT_NE(p, nullptr);
    GstCaps *caps = gst_pad_get_pad_template_caps(p);
    EXPECT_TRUE(gst_caps_is_any(caps));
    gst_caps_unref(caps);
    gst_object_unref(p);
  }
  gst_object_unref(element);
  gst_object_unref(factory);
}

} // namespace
