/* The README's pieces of code that read the results, built as they stand
 * there (the build takes them out of the README) and run in probes on
 * pipelines that give each kind of result: objects, analytics, class maps
 * and the network's outputs. The same runs show what Gst-QvInfer and
 * Gst-QvConverter print on standard output. */
#include "readme_snippets.inc"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "temp_config.h"

namespace {

/* What g_print writes, from any thread, while the object lives. */
class Printed {
public:
  Printed()
  {
    active_ = this;
    old_ = g_set_print_handler(take);
  }
  ~Printed()
  {
    g_set_print_handler(old_);
    active_ = nullptr;
  }
  Printed(const Printed &) = delete;
  Printed &operator=(const Printed &) = delete;
  std::string text()
  {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }

private:
  static void take(const gchar *s)
  {
    std::lock_guard<std::mutex> guard(active_->lock_);
    active_->text_ += s;
  }
  static Printed *active_;
  GPrintFunc old_;
  std::mutex lock_;
  std::string text_;
};

Printed *Printed::active_ = nullptr;

/* Every snippet on every batch that reaches the sink. */
GstPadProbeReturn read_results(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  print_objects(pad, info, data);
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(GST_PAD_PROBE_INFO_BUFFER(info));
  if (!batch)
    return GST_PAD_PROBE_OK;
  qv_acquire_meta_lock(batch);
  for (QvFrameMetaList *f = batch->frame_meta_list; f; f = f->next) {
    auto *frame = static_cast<QvFrameMeta *>(f->data);
    print_analytics(frame);
    print_segmentation(frame);
    print_tensors(frame);
  }
  qv_release_meta_lock(batch);
  return GST_PAD_PROBE_OK;
}

/* Runs the pipeline (ending in a sink named out) to its end and back to
 * NULL; what was printed meanwhile. */
std::string run(const std::string &description)
{
  Printed printed;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) {
    ADD_FAILURE() << (error ? error->message : "no pipeline") << "\n" << description;
    g_clear_error(&error);
    if (pipeline)
      gst_object_unref(pipeline);
    return "";
  }
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstPad *pad = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, read_results, nullptr, nullptr);
  gst_object_unref(pad);
  gst_object_unref(out);
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *end = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) << "no end-of-stream";
  if (end)
    gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return printed.text();
}

/* Frames of videotestsrc, uploaded and batched by the muxer at width x
 * height, then the given elements and the sink. */
std::string batched(const char *pattern, int frames, const char *size, const std::string &elements)
{
  return std::string("videotestsrc pattern=") + pattern + " num-buffers=" + std::to_string(frames) +
         " ! video/x-raw,format=I420,width=640,height=360,framerate=25/1 ! Gst-QvConverter "
         "! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 Gst-QvStreamMux name=m " +
         size + " live-source=false ! " + elements + " ! fakesink name=out sync=false";
}

/* The fixture segmenter: a red picture is class 2 throughout. */
std::string segmenter_config(const char *more)
{
  return std::string(R"({"property": {"num-detected-classes": 4, "batch-size": 1, "network-type": 2,
      "model-engine-file": ")") + KESA_SEGMENTER + R"(", "infer-dims": [3, 32, 64],
      "net-scale-factor": 0.00392157)" + more + "}}";
}

TEST(ReadmeSnippets, EachReadsItsKindOfResult)
{
  qvtest::TempConfig segmenter(segmenter_config(""));
  qvtest::TempConfig tensors(segmenter_config(R"(, "output-tensor-meta": true)"));
  const struct {
    const char *what;
    std::string pipeline;
    std::vector<std::string> printed;
  } cases[] = {
      /* The ball of stream 0 at 1920x1080, under the example rules. */
      {"objects and analytics",
       batched("ball", 40, "width=1920 height=1080",
               std::string("Gst-QvInfer config-file-path=") + KESA_BALL_CONFIG +
                   " ! Gst-QvAnalytics config-file-path=" VOREL_ANALYTICS_EXAMPLE_CONFIG),
       {"source 0 frame 0: ball ", "source 0 frame 39: ball ", "source 0 frame 0: 0 in region Entrance\n",
        "  ball in region ", "source 0 frame 39: line Exit crossed "}},
      {"segmentation",
       batched("red", 3, "width=64 height=32", std::string("Gst-QvInfer config-file-path=") + segmenter.path()),
       {"source 0 frame 0: class map 64x32, class 2 in the middle\n",
        "source 0 frame 2: class map 64x32, class 2 in the middle\n"}},
      {"the network's outputs",
       batched("red", 3, "width=64 height=32", std::string("Gst-QvInfer config-file-path=") + tensors.path()),
       {"source 0 frame 0: output ", " 2048 values, the first 2\n", "source 0 frame 2: output "}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string printed = run(c.pipeline);
    for (const std::string &text : c.printed)
      EXPECT_NE(printed.find(text), std::string::npos) << text << " not in:\n" << printed.substr(0, 4000);
  }
}

/* Gst-QvInfer prints at its start without a labels file, at end-of-stream
 * and when it stops, Gst-QvConverter when it stops. */
TEST(ReadmeSnippets, InferenceAndConverterPrintAtTheStartTheEndAndTheStop)
{
  qvtest::TempConfig segmenter(segmenter_config(""));
  const std::string printed =
      run(batched("red", 2, "width=64 height=32", std::string("Gst-QvInfer config-file-path=") + segmenter.path()));
  for (const char *text : {"Could not open labels file:(null)", "infer EOS\n", "qvinfer stop\n", "qv_converter stop \n"})
    EXPECT_NE(printed.find(text), std::string::npos) << text << " not in:\n" << printed;
}

} // namespace
