/* Gst-QvInfer in a running pipeline, stopped and started again while
 * buffers are in every stage. */
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "batch_meta_fixture.h"
#include "bus_fixture.h"
#include "gst_vorel_meta.h"
#include "print_capture.h"
#include "surface_fixture.h"
#include "temp_config.h"

namespace {

using qvtest::TempConfig;

/* Surface buffers of two frames with their batch metadata, counted from
 * creation to release. */
class BufferSource {
public:
  // Each buffer carries batch metadata for 2 frames of 64 x 32 NV12, matching infer-dims [3, 32,
  // 64], and a weak reference that counts it as released when it is finalised.
  GstBuffer *make()
  {
    GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, 64, 32, QVBUF_COLOR_FORMAT_NV12);
    QvBatchMeta *batch = qv_create_batch_meta(2);
    for (guint i = 0; i < 2; ++i) {
      QvFrameMeta *frame = qvtest::add_frame(batch, i, 64, 32);
      frame->batch_id = i;
    }
    qvtest::surface_of(buf)->numFilled = 2;
    gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
    gst_mini_object_weak_ref(GST_MINI_OBJECT(buf), released, this);
    ++made_;
    return buf;
  }
  // Buffers made and not yet finalised; both counters are atomic because make runs on the feeder
  // thread and the weak-ref callback on whichever thread drops the last reference.
  int alive() const { return made_ - released_; }
  int made() const { return made_; }

private:
  static void released(gpointer self, GstMiniObject *)
  {
    ++static_cast<BufferSource *>(self)->released_;
  }
  std::atomic<int> made_{0};
  std::atomic<int> released_{0};
};

class Pipeline {
public:
  explicit Pipeline(const char *config)
  {
    // appsrc blocks once 2 buffers wait and identity sleeps 5000 microseconds per buffer, so under
    // a steady feed the source, the inference element and identity all hold buffers at once;
    // fakesink reports each buffer it receives through handoff.
    const std::string desc = std::string("appsrc name=src format=time max-buffers=2 block=true ! Gst-QvInfer "
                                         "config-file-path=") +
                             config + " ! identity name=slow sleep-time=5000 ! fakesink name=sink sync=false "
                                      "signal-handoffs=true";
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(desc.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    // The unary + turns the capture-less lambda into a plain function pointer that G_CALLBACK can
    // cast.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer count) {
                       ++*static_cast<std::atomic<int> *>(count);
                     }),
                     &handed_off_);
    gst_object_unref(sink);
  }
  ~Pipeline()
  {
    // Going to NULL first stops the streaming threads before the references are dropped.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(pipeline_);
  }
  /* PLAYING completes once buffers have come: ASYNC is success there. */
  bool set(GstState state)
  {
    const GstStateChangeReturn ret = gst_element_set_state(pipeline_, state);
    return ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_ASYNC;
  }
  /* Pushes from a thread of its own until n buffers went in or the source
   * refuses one (it is flushing). */
  std::thread feed(BufferSource &buffers, int n, bool eos)
  {
    // The thread captures this and buffers by reference, so both must outlive its join; a refused
    // push ends it without end-of-stream.
    return std::thread([this, &buffers, n, eos] {
      for (int i = 0; i < n; ++i)
        if (gst_app_src_push_buffer(GST_APP_SRC(src_), buffers.make()) != GST_FLOW_OK)
          return;
      if (eos)
        gst_app_src_end_of_stream(GST_APP_SRC(src_));
    });
  }
  int handed_off() const { return handed_off_; }
  /* The next end-of-stream or error message, or none within the limit. */
  GstMessageType wait_end()
  {
    const auto end =
        qvtest::wait_message(pipeline_, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 60 * GST_SECOND);
    // GST_MESSAGE_UNKNOWN stands for no message within 60 seconds.
    return end ? end->type : GST_MESSAGE_UNKNOWN;
  }

private:
  GstElement *pipeline_ = nullptr;
  GstElement *src_ = nullptr;
  std::atomic<int> handed_off_{0};
};

// Fills the pipeline, goes to READY while buffers sit in every stage, and checks that the feeder
// stopped and every buffer was released; then it plays again and checks that exactly the 10 new
// buffers reach the sink before end of stream.
TEST(InferPipeline, StopAndRestartWithBuffersInEveryStage)
{
  TempConfig config(R"({"property": {"num-detected-classes": 4, "batch-size": 1, "model-engine-file": ")"
                    KESA_SLOW_DETECTOR R"(", "infer-dims": [3, 32, 64]}})");
  qvtest::PrintCapture quiet;
  BufferSource buffers;
  {
    Pipeline p(config.path());
    ASSERT_TRUE(p.set(GST_STATE_PLAYING));
    std::thread feeder = p.feed(buffers, 200, false);
    /* Wait until buffers have come through and the stages are full. */
    for (int waited = 0; p.handed_off() < 3 && waited < 30000; ++waited)
      g_usleep(1000);
    ASSERT_GE(p.handed_off(), 3);
    // Going to READY makes the blocked push fail, which ends the feeder, so it is joined after the
    // state change and has made fewer than 200 buffers.
    ASSERT_TRUE(p.set(GST_STATE_READY));
    feeder.join();
    EXPECT_LT(buffers.made(), 200);
    EXPECT_EQ(buffers.alive(), 0) << "buffers still held after stop";

    const int before = p.handed_off();
    ASSERT_TRUE(p.set(GST_STATE_PLAYING));
    std::thread second = p.feed(buffers, 10, true);
    EXPECT_EQ(p.wait_end(), GST_MESSAGE_EOS);
    second.join();
    // No buffer from before the stop reaches the sink after the restart.
    EXPECT_EQ(p.handed_off() - before, 10);
    ASSERT_TRUE(p.set(GST_STATE_NULL));
  }
  // Checked after the Pipeline is destroyed, so buffers released at teardown count too.
  EXPECT_EQ(buffers.alive(), 0);
}

/* Test video through the upload, the muxer and inference, with I420 slots
 * and with slots converted to RGB: the fixture detector finds the ball of
 * every frame. */
TEST(InferPipeline, DetectsTheBallOfTestVideo)
{
  // One config, batch size 2, for both passes; the detector's input is 160 x 120 while frames are
  // 320 x 240.
  TempConfig config(R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")"
                    KESA_GRID_DETECTOR R"(", "infer-dims": [3, 120, 160], "net-scale-factor": 0.00392157},
                    "class-attrs-all": {"pre-cluster-threshold": 0.5}})");
  // The empty string feeds I420 slots straight from the muxer; the second entry inserts a
  // converter to RGB slots.
  for (const char *rgb : {"", " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB"}) {
    SCOPED_TRACE(*rgb ? "RGB slots" : "I420 slots");
    const std::string desc =
        std::string("videotestsrc num-buffers=12 pattern=ball ! video/x-raw,format=I420,width=320,height=240 ! "
                    "Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 Gst-QvStreamMux name=m "
                    "width=320 height=240 live-source=false") +
        rgb + " ! Gst-QvInfer config-file-path=" + config.path() + " ! appsink name=out sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    qvtest::PrintCapture quiet;
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    guint frames = 0;
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
      QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(gst_sample_get_buffer(sample));
      ASSERT_NE(batch, nullptr);
      // Frames are counted across all batches, 12 in total whatever the batching; each must be
      // marked inferred and hold exactly one object inside the 320-pixel width, with one pixel of
      // slack.
      for (GList *f = batch->frame_meta_list; f; f = f->next) {
        auto *frame = static_cast<QvFrameMeta *>(f->data);
        ++frames;
        EXPECT_TRUE(frame->bInferDone);
        ASSERT_EQ(g_list_length(frame->obj_meta_list), 1u) << "frame " << frames;
        const auto *ball = static_cast<QvObjectMeta *>(frame->obj_meta_list->data);
        EXPECT_GT(ball->rect_params.width, 5.0f);
        EXPECT_LT(ball->rect_params.width, 100.0f);
        EXPECT_GE(ball->rect_params.left, 0.0f);
        EXPECT_LE(ball->rect_params.left + ball->rect_params.width, 321.0f);
      }
      gst_sample_unref(sample);
    }
    EXPECT_EQ(frames, 12u);
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(out)));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipeline);
  }
}

} // namespace
