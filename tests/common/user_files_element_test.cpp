/* Every file a user names to an element, given a FIFO, /dev/zero, a
 * directory or a file over its kind's limit: the start neither blocks nor
 * eats memory, and the element's own error says so with the path in its
 * debug text (configuration and engine files), or the file is passed over
 * as one that cannot be opened (labels, parser library). */
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "analytics_test_support.h"
#include "gst_vorel_meta.h"
#include "onnx_fixture.h"
#include "regular_file.h"
#include "special_files.h"
#include "surface_fixture.h"

namespace {

using qvtest::FifoWatchdog;
using qvtest::PrintCapture;
using qvtest::SpecialFiles;
using qvtest::TempConfig;

struct Posted {
  std::string message, debug;
};

/* The errors posted on bus so far. */
std::vector<Posted> errors_on(GstBus *bus)
{
  std::vector<Posted> out;
  while (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &error, &debug);
    out.push_back({error->message, debug ? debug : ""});
    g_error_free(error);
    g_free(debug);
    gst_message_unref(msg);
  }
  return out;
}

/* A detector configuration of one unit of 64 x 32; extra is appended to
 * "property". */
std::string infer_config(const std::string &engine, const std::string &extra = "")
{
  return R"({"property": {"num-detected-classes": 1, "batch-size": 1, "model-engine-file": ")" + engine +
         R"(", "infer-dims": [3, 32, 64])" + extra + "}}";
}

/* Starts factory with config-file-path = path; the start's result and the
 * errors it posted. */
std::pair<GstStateChangeReturn, std::vector<Posted>> start(const char *factory, const std::string &path)
{
  GstElement *element = gst_element_factory_make(factory, nullptr);
  EXPECT_NE(element, nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element, bus);
  g_object_set(element, "config-file-path", path.c_str(), nullptr);
  const GstStateChangeReturn ret = gst_element_set_state(element, GST_STATE_PAUSED);
  std::vector<Posted> errors = errors_on(bus);
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
  gst_object_unref(bus);
  return {ret, errors};
}

TEST(UserFiles, ConfigurationFilesFailTheStart)
{
  SpecialFiles files;
  FifoWatchdog dog(files.fifo());
  const struct {
    const char *factory, *message, *printed;
  } elements[] = {
      {"Gst-QvInfer", "Failed to read config file", "Error: cannnot parsing The confige-file of Gst-QvInfer!\n"},
      {"Gst-QvAnalytics", "Failed to read config file !",
       "Error: cannnot parsing The confige-file of Gst-QvAnalytics!\n"},
  };
  for (const auto &e : elements) {
    for (const auto &c : files.special_and_over(kQvConfigFileMaxBytes)) {
      SCOPED_TRACE(std::string(e.factory) + ", " + c.what);
      PrintCapture printed;
      const auto result = start(e.factory, c.path);
      EXPECT_EQ(result.first, GST_STATE_CHANGE_FAILURE);
      ASSERT_EQ(result.second.size(), 1u);
      EXPECT_EQ(result.second[0].message, e.message);
      EXPECT_NE(result.second[0].debug.find(c.path + " " + c.reason), std::string::npos) << result.second[0].debug;
      EXPECT_EQ(printed.err, e.printed);
    }
  }
  EXPECT_FALSE(dog.fired()) << "a start waited for the FIFO's writer";
}

TEST(UserFiles, LabelsAndParserLibrariesArePassedOver)
{
  SpecialFiles files;
  FifoWatchdog dog(files.fifo());
  const std::string engine = onnx_fixture_path("detector.onnx");
  for (const auto &c : files.special_and_over(kQvLabelsFileMaxBytes)) {
    SCOPED_TRACE(std::string("labels: ") + c.what);
    PrintCapture printed;
    TempConfig config(infer_config(engine, R"(, "labelfile-path": ")" + c.path + "\""));
    const auto result = start("Gst-QvInfer", config.path());
    EXPECT_EQ(result.first, GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(result.second.empty());
    EXPECT_EQ(printed.out.rfind("Could not open labels file:" + c.path + "qvinfer stop", 0), 0u) << printed.out;
  }
  for (const auto &c : files.special()) {
    SCOPED_TRACE(std::string("parser library: ") + c.what);
    PrintCapture quiet;
    TempConfig config(infer_config(engine, R"(, "custom-lib-path": ")" + c.path +
                                               R"(", "parse-bbox-func-name": "parse_boxes")"));
    const auto result = start("Gst-QvInfer", config.path());
    EXPECT_EQ(result.first, GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(result.second.empty());
  }
  EXPECT_FALSE(dog.fired()) << "a start waited for the FIFO's writer";
}

/* One NV12 frame of 64 x 32 with its batch metadata. */
GstBuffer *one_frame()
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 64, 32, QVBUF_COLOR_FORMAT_NV12);
  QvBatchMeta *batch = qv_create_batch_meta(1);
  qvtest::add_frame(batch, 0, 64, 32);
  qvtest::surface_of(buf)->numFilled = 1;
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

TEST(UserFiles, EngineFilesFailTheModelLoad)
{
  SpecialFiles files;
  FifoWatchdog dog(files.fifo());
  for (const auto &c : files.special_and_over(kQvEngineFileMaxBytes)) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    TempConfig config(infer_config(c.path));
    GstHarness *h = gst_harness_new_parse((std::string("Gst-QvInfer config-file-path=") + config.path()).c_str());
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    gst_harness_play(h);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_stream_start("user-files"));
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    // The model is loaded for the first batch; the batch passes without results.
    EXPECT_EQ(gst_harness_push(h, one_frame()), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    EXPECT_NE(out, nullptr);
    if (out)
      gst_buffer_unref(out);
    const std::vector<Posted> errors = errors_on(bus);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to load model engine file");
    EXPECT_NE(errors[0].debug.find("cannot read the engine file: " + c.path + " " + c.reason), std::string::npos)
        << errors[0].debug;
    gst_harness_teardown(h);
    gst_object_unref(bus);
  }
  EXPECT_FALSE(dog.fired()) << "a start waited for the FIFO's writer";
}

} // namespace
