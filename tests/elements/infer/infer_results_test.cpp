/* Gst-QvInfer with the TVM fixture models in GstHarness pipelines: what
 * lands in the batch metadata, and how model failures leave the stream
 * flowing. */
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "batch_meta_fixture.h"
#include "bus_fixture.h"
#include "gst_vorel_infer.h"
#include "gst_vorel_meta.h"
#include "print_capture.h"
#include "surface_fixture.h"
#include "temp_config.h"
#include "vorel_analytics_meta.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

constexpr guint kW = 128, kH = 64;

/* A configuration of a fixture model: planar RGB in [0, 1], network 64 x 32
 * (half the frames), batch 4, with extra members of "property". */
std::string config(const std::string &engine, const std::string &extra = "", const std::string &attrs = "")
{
  // Builds the JSON by splicing text, so a non-empty extra or attrs must begin with a comma; extra
  // lands inside "property" after maintain-aspect-ratio, and attrs lands inside "class-attrs-all"
  // after the threshold. The infer-dims order is planes, rows, columns, so the network sees 64 x
  // 32, which is half of kW x kH on each axis. The scale factor is 1/255, which maps a 255 byte to
  // 1.0.
  return R"({"property": {"num-detected-classes": 4, "batch-size": 4, "model-engine-file": ")" + engine +
         R"(", "infer-dims": [3, 32, 64], "net-scale-factor": 0.00392156862745098,
         "maintain-aspect-ratio": false)" +
         extra + R"(}, "class-attrs-all": {"pre-cluster-threshold": 0.5)" + attrs + "}}";
}

/* A rectangle of one colour (255 in the listed planes) in a frame. */
struct Box {
  // Position and size in frame pixels; the loops in batch_of expect x + w <= kW and y + h <= kH.
  guint x, y, w, h;
  // Each flag chooses 255 or 0 for its plane, so a box also clears the planes it does not list
  // wherever it overlaps an earlier box.
  bool r, g, b;
};

/* A planar RGB batch of frames kW x kH, frame i holding boxes[i], with a
 * frame record per frame. */
GstBuffer *batch_of(const std::vector<std::vector<Box>> &boxes, guint slots = 4)
{
  const guint n = static_cast<guint>(boxes.size());
  // The surface is sized for slots frames while only the first boxes.size() frames get pixels and
  // a frame record, so the third test frame is real but holds no boxes.
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, slots, kW, kH, QVBUF_COLOR_FORMAT_RGB);
  QvBatchMeta *batch = qv_create_batch_meta(slots);
  for (guint i = 0; i < n; ++i) {
    // Three planes follow one another. For example, pixel (16, 8) is at index 8 * 128 + 16 = 1040
    // in red, 8192 + 1040 = 9232 in green and 16384 + 1040 = 17424 in blue.
    std::vector<guint8> planes(3 * kW * kH, 0);
    for (const Box &b : boxes[i])
      for (guint y = b.y; y < b.y + b.h; ++y)
        for (guint x = b.x; x < b.x + b.w; ++x) {
          planes[y * kW + x] = b.r ? 255 : 0;
          planes[kW * kH + y * kW + x] = b.g ? 255 : 0;
          planes[2 * kW * kH + y * kW + x] = b.b ? 255 : 0;
        }
    qvtest::write_slot(buf, i, planes);
    QvFrameMeta *frame = qvtest::add_frame(batch, i, kW, kH);
    // Gives each frame record the slot it was written to, so the element can pair record i with
    // slot i.
    frame->batch_id = i;
  }
  // Marks only n slots as filled, so the remaining slots up to slots are left out of the batch.
  qvtest::surface_of(buf)->numFilled = n;
  // Hands the batch meta to the buffer with its release function, so unreffing the buffer frees
  // the meta and the tests never free it themselves.
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

// Returns the frames in list order; the buffer must carry batch meta, because the result of the
// lookup is dereferenced without a check.
std::vector<QvFrameMeta *> frames_of(GstBuffer *buf)
{
  std::vector<QvFrameMeta *> out;
  for (GList *l = gst_buffer_get_qv_batch_meta(buf)->frame_meta_list; l; l = l->next)
    out.push_back(static_cast<QvFrameMeta *>(l->data));
  return out;
}

std::vector<QvObjectMeta *> objects_of(const QvFrameMeta *frame)
{
  std::vector<QvObjectMeta *> out;
  for (GList *l = frame->obj_meta_list; l; l = l->next)
    out.push_back(static_cast<QvObjectMeta *>(l->data));
  return out;
}

// Keeps only the user metas whose base type equals type, in list order, so other kinds of frame
// user meta are skipped.
std::vector<QvUserMeta *> user_metas(GList *list, QvMetaType type)
{
  std::vector<QvUserMeta *> out;
  for (GList *l = list; l; l = l->next) {
    auto *user = static_cast<QvUserMeta *>(l->data);
    if (user->base_meta.meta_type == type)
      out.push_back(user);
  }
  return out;
}

/* The element in a harness, with a bus of its own. */
class Infer {
public:
  // The config text goes to a temporary file whose path is set before the harness starts the
  // element. The element gets a bus of its own so that its posted messages queue up for errors().
  // Stream-start and a time segment go in before any buffer, as a stream needs them first.
  explicit Infer(const std::string &text) : config_(text)
  {
    element_ = gst_element_factory_make("Gst-QvInfer", nullptr);
    g_object_set(element_, "config-file-path", config_.path(), nullptr);
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
    h = gst_harness_new_with_element(element_, "sink", "src");
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_stream_start("qvinfer-results"));
    gst_harness_push_event(h, gst_event_new_segment(&segment));
  }
  // The harness is torn down before the bus is unreffed, because the element still holds that bus
  // until teardown.
  ~Infer()
  {
    gst_harness_teardown(h);
    gst_object_unref(bus_);
  }

  /* Pushes buf and returns it as it came out (the caller's reference). */
  GstBuffer *infer(GstBuffer *buf)
  {
    // The push takes the caller's reference to buf; the pull then waits for the output buffer,
    // whose reference passes to the caller.
    EXPECT_EQ(gst_harness_push(h, buf), GST_FLOW_OK);
    return gst_harness_pull(h);
  }

  // Drains every message queued on the element's bus and keeps only their text, so a second call
  // reports only messages posted since the first.
  std::vector<std::string> errors()
  {
    std::vector<std::string> out;
    for (const auto &m : qvtest::pop_messages(bus_))
      out.push_back(m.text);
    return out;
  }

  // Public so that tests can push and pull events through the same harness.
  GstHarness *h;

private:
  TempConfig config_;
  GstElement *element_;
  GstBus *bus_;
};

TEST(InferResults, DetectionsLandOnTheirFramesInFrameCoordinates)
{
  // The label file has one label per line, one line for each of the four detected classes.
  TempConfig labels("ball\nred\ngreen\nblue\n");
  PrintCapture quiet;
  Infer infer(config(KESA_GRID_DETECTOR, R"(, "labelfile-path": ")" + std::string(labels.path()) + "\""));
  // Three frames in a batch of four: a white box, a red and a blue one, none.
  GstBuffer *out = infer.infer(batch_of({{{16, 8, 32, 16, true, true, true}},
                                         {{64, 32, 48, 24, true, false, false}, {0, 0, 20, 40, false, false, true}},
                                         {}}));
  ASSERT_NE(out, nullptr);
  const auto frames = frames_of(out);
  // An empty frame still keeps its record, so the batch has three frames even though the third
  // frame carries no objects.
  ASSERT_EQ(frames.size(), 3u);
  struct Expected {
    const char *label;
    float left, top, width, height;
  };
  const std::vector<std::vector<Expected>> expected = {
      {{"ball", 16, 8, 32, 16}},
      {{"blue", 0, 0, 20, 40}, {"red", 64, 32, 48, 24}},  // classes largest first
      {},
  };
  for (size_t f = 0; f < frames.size(); ++f) {
    // The test expects the flag on every inferred frame, including the one with no detections.
    EXPECT_TRUE(frames[f]->bInferDone) << f;
    const auto objects = objects_of(frames[f]);
    ASSERT_EQ(objects.size(), expected[f].size()) << "frame " << f;
    for (size_t k = 0; k < objects.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(f) + " object " + std::to_string(k));
      const QvOSD_RectParams &r = objects[k]->rect_params;
      EXPECT_STREQ(objects[k]->obj_label, expected[f][k].label);
      EXPECT_STREQ(objects[k]->text_params.display_text, expected[f][k].label);
      // Half-size boxes of even edges come back within a pixel.
      EXPECT_NEAR(r.left, expected[f][k].left, 1.0f);
      EXPECT_NEAR(r.top, expected[f][k].top, 1.0f);
      EXPECT_NEAR(r.width, expected[f][k].width, 1.0f);
      EXPECT_NEAR(r.height, expected[f][k].height, 1.0f);
      // The fixture model's boxes are pure-colour rectangles, and the test expects each detection
      // at full confidence.
      EXPECT_FLOAT_EQ(objects[k]->confidence, 1.0f);
    }
  }
  gst_buffer_unref(out);
  EXPECT_TRUE(infer.errors().empty());
}

TEST(InferResults, InputBoundByNameOrIndex)
{
  /* Another name refuses the start (infer_element_test). */
  const struct {
    const char *what;
    const char *extra;
  } cases[] = {
      {"no name", ""},
      {"empty name", R"(, "input-blob-name": "")"},
      {"the model's name", R"(, "input-blob-name": "data")"},
  };
  // Each case gets a fresh element and config, so a binding from one case cannot carry into the
  // next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    Infer infer(config(KESA_GRID_DETECTOR, c.extra));
    GstBuffer *out = infer.infer(batch_of({{{16, 8, 32, 16, true, true, true}}}));
    ASSERT_NE(out, nullptr);
    // A single white box must come out as exactly one object, whichever way the input is bound.
    EXPECT_EQ(objects_of(frames_of(out)[0]).size(), 1u);
    gst_buffer_unref(out);
    EXPECT_TRUE(infer.errors().empty());
  }
}

/* Models that do not load refuse the start (infer_element_test); one whose
 * runs fail posts one error and the stream goes on. */
TEST(InferResults, ModelFailuresPostOneErrorAndTheStreamGoesOn)
{
  const struct {
    const char *what;
    std::string engine;
    const char *error;
  } cases[] = {
      {"runs that fail after the warm-up", KESA_FAILING_RUN, "Failed to run the model"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    Infer infer(config(c.engine));
    // The model fails on each of three batches, yet each buffer comes out with its frames and no
    // objects.
    for (int i = 0; i < 3; ++i) {
      GstBuffer *out = infer.infer(batch_of({{{16, 8, 32, 16, true, true, true}}, {}}));
      ASSERT_NE(out, nullptr);
      EXPECT_TRUE(objects_of(frames_of(out)[0]).empty());
      gst_buffer_unref(out);
    }
    // Exactly one error across the three failing batches: a repeated failure must not post a
    // second one.
    EXPECT_EQ(infer.errors(), std::vector<std::string>{c.error});
    // End-of-stream and stop complete.
    EXPECT_TRUE(gst_harness_push_event(infer.h, gst_event_new_eos()));
    // Events that came out earlier, such as stream-start and segment, are skipped until EOS
    // arrives; a null pull ends the loop and fails the assertion below.
    GstEvent *eos = gst_harness_pull_event(infer.h);
    while (eos && GST_EVENT_TYPE(eos) != GST_EVENT_EOS) {
      gst_event_unref(eos);
      eos = gst_harness_pull_event(infer.h);
    }
    ASSERT_NE(eos, nullptr);
    gst_event_unref(eos);
  }
}

TEST(InferResults, NetworkTypesAndCustomParsers)
{
  TempConfig labels("white;red;green;blue\nbright;dark\n");
  const std::string lab = R"(, "labelfile-path": ")" + std::string(labels.path()) + "\"";
  PrintCapture quiet;
  const std::vector<std::vector<Box>> white_frame = {{{0, 0, kW, kH, true, true, true}}};

  {
    SCOPED_TRACE("classifier: a whole-frame object carries the result");
    Infer infer(config(KESA_SOFTMAX_CLASSIFIER, R"(, "network-type": 1, "classifier-threshold": 0.5)" + lab));
    GstBuffer *out = infer.infer(batch_of(white_frame));
    const auto objects = objects_of(frames_of(out)[0]);
    ASSERT_EQ(objects.size(), 1u);
    // The whole-frame object is not a detection, so it carries class -1 and the frame's full
    // width.
    EXPECT_EQ(objects[0]->class_id, -1);
    EXPECT_FLOAT_EQ(objects[0]->rect_params.width, static_cast<float>(kW));
    // One label from each of the two lines makes up the text, with spaces around each; two labels
    // means num_labels is 2.
    EXPECT_STREQ(objects[0]->text_params.display_text, " white bright ");
    ASSERT_EQ(g_list_length(objects[0]->classifier_meta_list), 1u);
    auto *cls = static_cast<QvClassifierMeta *>(objects[0]->classifier_meta_list->data);
    EXPECT_EQ(cls->num_labels, 2u);
    gst_buffer_unref(out);
  }
  {
    SCOPED_TRACE("segmentation: a class map of the frame's size");
    Infer infer(config(KESA_SEGMENTER, R"(, "network-type": 2)"));
    GstBuffer *out = infer.infer(batch_of({{{32, 16, 64, 32, false, true, false}}}));
    const auto maps = user_metas(frames_of(out)[0]->frame_user_meta_list, QVINFER_SEGMENTATION_META);
    ASSERT_EQ(maps.size(), 1u);
    auto *seg = static_cast<QvInferSegmentationMeta *>(maps[0]->user_meta_data);
    ASSERT_EQ(seg->width, kW);
    ASSERT_EQ(seg->height, kH);
    EXPECT_EQ(seg->classes, 4u);
    // Each map entry is the network class plus one, so background class 0 reads as 1.
    EXPECT_EQ(seg->class_map[0], 1);                 // background: network class 0
    // Index 32 * 128 + 64 = 4160 is pixel (64, 32), inside the green box spanning x 32 to 96 and y
    // 16 to 48.
    EXPECT_EQ(seg->class_map[32 * kW + 64], 3 + 1);  // green: network class 3
    gst_buffer_unref(out);
  }
  {
    SCOPED_TRACE("network type 3: buffers pass untouched");
    Infer infer(config(KESA_GRID_DETECTOR, R"(, "network-type": 3)"));
    GstBuffer *out = infer.infer(batch_of(white_frame));
    // With this network type the frame is not marked done and gets neither objects nor user meta.
    EXPECT_FALSE(frames_of(out)[0]->bInferDone);
    EXPECT_TRUE(objects_of(frames_of(out)[0]).empty());
    EXPECT_EQ(frames_of(out)[0]->frame_user_meta_list, nullptr);
    gst_buffer_unref(out);
  }
  {
    SCOPED_TRACE("custom detector and classifier parsers");
    const std::string lib = R"(, "custom-lib-path": ")" + std::string(VOREL_CUSTOM_PARSERS) + "\"";
    Infer detector(config(KESA_GRID_DETECTOR, lib + R"(, "parse-bbox-func-name": "parse_fixed_box")" + lab));
    // The frame is empty, so the object found here comes from the parser alone and not from the
    // picture.
    GstBuffer *out = detector.infer(batch_of({{}}));
    auto objects = objects_of(frames_of(out)[0]);
    ASSERT_EQ(objects.size(), 1u);
    // The parser's box is a quarter in from the left edge and half the frame wide, here 32 and 64
    // pixels.
    EXPECT_FLOAT_EQ(objects[0]->rect_params.left, kW / 4.0f);
    EXPECT_FLOAT_EQ(objects[0]->rect_params.width, kW / 2.0f);
    EXPECT_STREQ(objects[0]->obj_label, "bright");  // class 1: the first label of line 1
    gst_buffer_unref(out);

    Infer classifier(config(KESA_SOFTMAX_CLASSIFIER,
                            lib + R"(, "network-type": 1, "parse-classifier-func-name": "parse_fixed_class")"));
    out = classifier.infer(batch_of(white_frame));
    objects = objects_of(frames_of(out)[0]);
    ASSERT_EQ(objects.size(), 1u);
    // The text comes from the custom classifier parser alone; no label file is given to this
    // element.
    EXPECT_STREQ(objects[0]->text_params.display_text, " custom ");
    gst_buffer_unref(out);
  }
}

TEST(InferResults, TensorMetasCarryEachUnitsSlices)
{
  PrintCapture quiet;
  Infer infer(config(KESA_GRID_DETECTOR, R"(, "output-tensor-meta": true)"));
  // Frame 1 is empty and lies between two frames with boxes, which checks that each frame gets its
  // own slice of the batch output and not a neighbour's.
  GstBuffer *out = infer.infer(batch_of({{{16, 8, 32, 16, true, true, true}}, {}, {{0, 0, 32, 32, true, false, false}}}));
  const auto frames = frames_of(out);
  for (guint f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    const auto tensors = user_metas(frames[f]->frame_user_meta_list, QVINFER_TENSOR_OUTPUT_META);
    ASSERT_EQ(tensors.size(), 1u);
    auto *t = static_cast<QvInferTensorMeta *>(tensors[0]->user_meta_data);
    // Two output layers, with the network width 64 from infer-dims; the layer-info pointer of
    // layer 1 must point at the same host memory as out_buf_ptrs_host[1].
    ASSERT_EQ(t->num_output_layers, 2u);
    EXPECT_EQ(t->network_info.width, 64u);
    EXPECT_EQ(t->output_layers_info[1].buffer, t->out_buf_ptrs_host[1]);
    // Coverage {4, 2, 4}: the cell of each frame's box holds 1 for its class.
    const auto *coverage = static_cast<const float *>(t->out_buf_ptrs_host[1]);
    float sum = 0;
    // Sums all 4 * 2 * 4 = 32 coverage values of this frame; a single box gives one cell at 1, and
    // an empty frame gives 0.
    for (guint i = 0; i < 4 * 2 * 4; ++i)
      sum += coverage[i];
    EXPECT_FLOAT_EQ(sum, f == 1 ? 0.0f : 1.0f);
    // And the objects are there too.
    EXPECT_EQ(objects_of(frames[f]).size(), f == 1 ? 0u : 1u);
  }
  gst_buffer_unref(out);
}

TEST(InferResults, StopAndRestartUnderLoad)
{
  // Small batches through the slow model, stopped with work in every stage:
  // run under the thread sanitizer build as well.
  PrintCapture quiet;
  // A batch size of 1 makes each two-frame buffer go through the slow model as separate runs, so
  // work is still queued when the stop comes.
  TempConfig cfg(config(KESA_SLOW_DETECTOR, R"(, "batch-size": 1)"));
  GstElement *element = gst_element_factory_make("Gst-QvInfer", nullptr);
  g_object_set(element, "config-file-path", cfg.path(), nullptr);
  GstHarness *h = gst_harness_new_with_element(element, "sink", "src");
  for (int run = 0; run < 3; ++run) {
    // READY stopped the element at the end of the previous run; the first run relies on the
    // harness having already started it.
    if (run > 0)
      gst_harness_play(h);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // Stream-start and segment are sent again on every run, because going to READY resets the
    // stream.
    gst_harness_push_event(h, gst_event_new_stream_start("stress"));
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    std::thread pusher([h] {
      for (int i = 0; i < 6; ++i)
        if (gst_harness_push(h, batch_of({{{16, 8, 32, 16, true, true, true}}, {}})) != GST_FLOW_OK)
          break;
    });
    // Waiting for one output buffer ensures the model has started before the stop.
    if (GstBuffer *first = gst_harness_pull(h))
      gst_buffer_unref(first);
    // The state change happens while the pusher thread may still be pushing; the join comes only
    // afterwards.
    gst_element_set_state(element, GST_STATE_READY);
    pusher.join();
    // Buffers that came out before the stop are drained without waiting, so none carry into the
    // next run.
    while (GstBuffer *b = gst_harness_try_pull(h))
      gst_buffer_unref(b);
  }
  gst_harness_teardown(h);
}

TEST(InferResults, AnalyticsCountsTheDetectedBall)
{
  // Test video through upload, muxer, inference and analytics: a region over
  // the whole picture holds the ball in every frame.
  TempConfig infer(R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")"
                   KESA_GRID_DETECTOR R"(", "infer-dims": [3, 120, 160], "net-scale-factor": 0.00392157},
                   "class-attrs-all": {"pre-cluster-threshold": 0.5}})");
  // The polygon spans 0 to 1000 on both axes, beyond the 320 x 240 config size, so the region
  // covers the whole picture.
  TempConfig analytics(R"({"property": {"enable": true, "config-width": 320, "config-height": 240},
    "roi-filtering": {"stream-0": {"enable": true, "class-id": [-1],
                                   "roi-All": [0, 0, 1000, 0, 1000, 1000, 0, 1000]}}})");
  // The network dims of 160 x 120 are half the 320 x 240 frames. videotestsrc stops after 10
  // buffers, and that count is what the loop below checks.
  const std::string desc =
      std::string("videotestsrc num-buffers=10 pattern=ball ! video/x-raw,format=I420,width=320,height=240 ! "
                  "Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 Gst-QvStreamMux name=m "
                  "width=320 height=240 live-source=false ! Gst-QvInfer config-file-path=") +
      infer.path() + " ! Gst-QvAnalytics config-file-path=" + analytics.path() + " ! appsink name=out sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  PrintCapture quiet;
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  guint frames = 0;
  // pull_sample returns null once the sink reaches end of stream, which ends the loop.
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    for (QvFrameMeta *frame : frames_of(gst_sample_get_buffer(sample))) {
      ++frames;
      // Each frame of the ball pattern must carry exactly one detected object.
      ASSERT_EQ(frame->num_obj_meta, 1u) << "frame " << frames;
      QvUserMeta *user = qvtest::find_user_meta(frame->frame_user_meta_list, QV_ANALYTICS_FRAME_USER_META_DESCRIPTOR);
      ASSERT_NE(user, nullptr) << "frame " << frames;
      const auto *result = static_cast<const QvAnalyticsFrameMeta *>(user->user_meta_data);
      EXPECT_EQ(result->objInROIcnt.at("All"), 1u) << "frame " << frames;
      // Class 0 is the ball, counted once per frame.
      EXPECT_EQ(result->objCnt.at(0), 1u) << "frame " << frames;
    }
    gst_sample_unref(sample);
  }
  EXPECT_EQ(frames, 10u);
  // EOS reaching the sink shows that the whole stream passed through inference and analytics.
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(out)));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
}

} // namespace
