/* Every file a user names to an element, given a FIFO, /dev/zero, a
 * directory or a file over its kind's limit: the start neither blocks nor
 * eats memory, and the element's own error says so with the path in its
 * debug text (configuration, engine and parser library files), or the
 * file is passed over as one that cannot be opened (labels). */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "print_capture.h"
#include "regular_file.h"
#include "special_files.h"
#include "temp_config.h"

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
  for (const auto &m : qvtest::pop_messages(bus))
    out.push_back({m.text, m.debug});
  return out;
}

/* A configuration of the fixture grid detector (one unit of 64 x 32) or of
 * another engine file; extra is appended to "property". */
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

TEST(UserFiles, LabelsFilesArePassedOver)
{
  SpecialFiles files;
  FifoWatchdog dog(files.fifo());
  for (const auto &c : files.special_and_over(kQvLabelsFileMaxBytes)) {
    SCOPED_TRACE(c.what);
    PrintCapture printed;
    TempConfig config(infer_config(KESA_GRID_DETECTOR, R"(, "labelfile-path": ")" + c.path + "\""));
    const auto result = start("Gst-QvInfer", config.path());
    EXPECT_EQ(result.first, GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(result.second.empty());
    EXPECT_EQ(printed.out.rfind("Could not open labels file:" + c.path, 0), 0u) << printed.out;
  }
  EXPECT_FALSE(dog.fired()) << "a start waited for the FIFO's writer";
}

TEST(UserFiles, EngineFilesAndParserLibrariesFailTheStart)
{
  SpecialFiles files;
  FifoWatchdog dog(files.fifo());
  struct Case {
    std::string what, config, message, debug;
  };
  std::vector<Case> cases;
  for (const auto &c : files.special_and_over(kQvEngineFileMaxBytes))
    cases.push_back({std::string("engine: ") + c.what, infer_config(c.path), "Failed to load model engine file",
                     "cannot read the engine file: " + c.path + " " + c.reason});
  for (const auto &c : files.special())
    cases.push_back({std::string("parser library: ") + c.what,
                     infer_config(KESA_GRID_DETECTOR, R"(, "custom-lib-path": ")" + c.path +
                                                          R"(", "parse-bbox-func-name": "parse_boxes")"),
                     "Custom parser function \"parse_boxes\" not found in \"" + c.path + "\"", c.path + " " + c.reason});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    TempConfig config(c.config);
    const auto result = start("Gst-QvInfer", config.path());
    EXPECT_EQ(result.first, GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(result.second.size(), 1u);
    EXPECT_EQ(result.second[0].message, c.message);
    EXPECT_NE(result.second[0].debug.find(c.debug), std::string::npos) << result.second[0].debug;
  }
  EXPECT_FALSE(dog.fired()) << "a start waited for the FIFO's writer";
}

} // namespace
