/* Gst-QvInfer in GstHarness pipelines: start and its refusals, what the
 * configuration decides, the input check, downstream failures,
 * end-of-stream, and stopping while the stages work. */
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "gstqvinfer.h"
#include "infer_test_frames.h"
#include "onnx_fixture.h"
#include "print_capture.h"
#include "regular_file.h"
#include "special_files.h"
#include "surface_fixture.h"
#include "temp_config.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

/* A configuration of the fixture detector (planar RGB, 64 x 32, batch 2)
 * with extra members of "property". */
std::string detector_config(const std::string &extra = "", const std::string &engine = KESA_GRID_DETECTOR)
{
  // The extra text goes in after "infer-dims", so it must begin with a comma; a key repeated
  // there, such as batch-size, follows the default one, and the failure cases below expect the
  // later value to be the one judged. An empty engine gives "model-engine-file": "".
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")" + engine +
         R"(", "infer-dims": [3, 32, 64])" + extra + "}}";
}

// The same required members as detector_config, joined to the engine macro by literal
// concatenation, so that groups with other names or other neighbours can be built around them.
const std::string kRequired = R"("num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")" KESA_GRID_DETECTOR
                              R"(", "infer-dims": [3, 32, 64])";

/* The fixture detector's "property" group with extra members, then other
 * top-level members. */
std::string with_groups(const std::string &property, const std::string &top)
{
  // Both arguments must begin with a comma when not empty: with_groups("", R"(, "a": {})") gives
  // {"property": {...required...}, "a": {}}.
  return "{\"property\": {" + kRequired + property + "}" + top + "}";
}

/* The element with a bus of its own; the harness, when one is made, owns
 * the element. */
class InferElement : public ::testing::Test {
protected:
  // With a harness, its teardown disposes of the element; without one, the element must be brought
  // to NULL before its last reference goes. drop() clears the pointers, so nothing is released
  // twice.
  ~InferElement() override
  {
    if (h_)
      gst_harness_teardown(h_);
    else if (element_) {
      gst_element_set_state(element_, GST_STATE_NULL);
      gst_object_unref(element_);
    }
    if (bus_)
      gst_object_unref(bus_);
  }

  // The path is set only when one is given, so the "no path" cases leave the property unset rather
  // than empty. The private bus lets tests read the element's messages without a pipeline.
  GstElement *make(const char *config)
  {
    element_ = gst_element_factory_make("Gst-QvInfer", nullptr);
    EXPECT_NE(element_, nullptr);
    if (config)
      g_object_set(element_, "config-file-path", config, nullptr);
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
    return element_;
  }

  /* The engine's state record. */
  const QvInferState &state() { return reinterpret_cast<GstQvInfer *>(element_)->engine->state(); }

  GstHarness *harness()
  {
    // The harness links the element's "sink" and "src" pads and from here on owns the element.
    h_ = gst_harness_new_with_element(element_, "sink", "src");
    // GStreamer expects stream-start and then a segment before any buffer, so every fresh or
    // restarted harness goes through begin_stream.
    begin_stream(h_);
    return h_;
  }

  static void begin_stream(GstHarness *h)
  {
    GstSegment segment;
    // A default TIME segment is enough, since the tests never look at timestamps.
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_stream_start("qvinfer-test"));
    gst_harness_push_event(h, gst_event_new_segment(&segment));
  }

  /* The texts of the errors posted so far, with their domains. */
  std::vector<std::pair<GQuark, std::string>> errors()
  {
    std::vector<std::pair<GQuark, std::string>> out;
    // Only the domain and text of each message are kept, which is what the error comparisons below
    // check.
    for (const auto &m : qvtest::pop_messages(bus_))
      out.emplace_back(m.domain, m.text);
    return out;
  }

  // Ends one case of a loop so the next make() starts on a new element and bus; the fixture's
  // destructor then finds nothing left to free.
  void drop()
  {
    if (h_) {
      gst_harness_teardown(h_);
      h_ = nullptr;
    } else {
      gst_element_set_state(element_, GST_STATE_NULL);
      gst_object_unref(element_);
    }
    // Cleared in both branches, because the harness teardown has already released the element.
    element_ = nullptr;
    gst_object_unref(bus_);
    bus_ = nullptr;
  }

  // Set by make(); after harness() it is owned by h_.
  GstElement *element_ = nullptr;
  GstHarness *h_ = nullptr;
  // The bus handed to the element in make(); the fixture holds its own reference until drop() or
  // destruction.
  GstBus *bus_ = nullptr;
};

using Errors = std::vector<std::pair<GQuark, std::string>>;
using Messages = std::vector<std::pair<GstMessageType, std::string>>;

// An NV12 surface of 64 x 32 on the given GPU; InputCheck passes 1 to get a buffer from a GPU
// other than the one the element uses.
GstBuffer *surface(guint gpu_id = 0)
{
  return qvtest::make_surface_buffer(&qv_surface_spec_streammux, gpu_id, 2, 64, 32, QVBUF_COLOR_FORMAT_NV12);
}

// Each bad configuration must fail the start with exactly one resource error and leave the engine
// with no parameters, pools, back-end, library handle or labels. The same element must then start
// from a good file.
TEST_F(InferElement, StartRefusals)
{
  TempConfig labels("car\nbus\n");
  TempConfig good(detector_config(R"(, "labelfile-path": ")" + std::string(labels.path()) + "\""));
  // An empty engine string, refused like a missing one.
  TempConfig no_engine(detector_config("", ""));
  // Written out in full so that batch-size is 0 from the first mention.
  TempConfig batch0(R"({"property": {"num-detected-classes": 4, "batch-size": 0, "model-engine-file": "m.so",
    "infer-dims": [3, 32, 64]}})");
  TempConfig colour3(detector_config(R"(, "model-color-format": 3)"));
  TempConfig order2(detector_config(R"(, "network-input-order": 2)"));
  TempConfig channels(detector_config(R"(, "model-color-format": 2)"));
  // No "property" group at all, which the element reports as a missing engine file.
  TempConfig only_attrs(R"({"class-attrs-all": {"threshold": 0.5}})");
  /* The model is loaded at start: what does not load refuses it. */
  TempConfig no_model(detector_config("", VOREL_CUSTOM_PARSERS));
  TempConfig wrong_version(detector_config("", KESA_WRONG_VERSION));
  TempConfig nine_dims(detector_config("", KESA_9_DIMS));
  TempConfig other_input(detector_config(R"(, "input-blob-name": "image")"));
  TempConfig many_outputs(detector_config("", KESA_17_OUTPUTS));
  // Names the custom library; the next config asks it for a parser function that it lacks.
  const std::string lib = R"(, "custom-lib-path": ")" + std::string(VOREL_CUSTOM_PARSERS) + "\"";
  TempConfig no_parser(detector_config(lib + R"(, "parse-bbox-func-name": "parse_no_box")"));
  const struct {
    const char *what;
    const char *path;
    std::string error;
  } cases[] = {
      {"no path", nullptr, "Failed to read config file"},
      {"empty path", "", "Failed to read config file"},
      {"no engine", no_engine.path(), "Please Input KESA engine file!"},
      {"no property group", only_attrs.path(), "Please Input KESA engine file!"},
      {"batch size 0", batch0.path(), "Failed to read config file"},
      {"colour format 3", colour3.path(), "Failed to read config file"},
      {"input order 2", order2.path(), "Failed to read config file"},
      {"channel mismatch", channels.path(), "Failed to read config file"},
      {"an ELF file that is no model", no_model.path(), "Failed to load model engine file"},
      {"a wrong interface version", wrong_version.path(), "Failed to load model engine file"},
      {"an output of 9 dimensions", nine_dims.path(), "Failed to load model engine file"},
      {"an input name the model lacks", other_input.path(), "Failed to load model engine file"},
      {"17 outputs", many_outputs.path(), "Failed to init output-buffer-pool"},
      {"a parser the library lacks", no_parser.path(),
       "Custom parser function \"parse_no_box\" not found in \"" + std::string(VOREL_CUSTOM_PARSERS) + "\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Holds what the element prints, so the failures do not clutter the test output.
    PrintCapture quiet;
    make(c.path);
    // Going from NULL to PAUSED passes through READY, where the start runs, so the failure shows
    // here.
    EXPECT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(errors(), (Errors{{GST_RESOURCE_ERROR, c.error}}));
    // A refused start must undo every step it took, so a later start begins with nothing left
    // over.
    EXPECT_EQ(state().infer_params, nullptr);
    EXPECT_EQ(state().pInferBufferPool, nullptr);
    EXPECT_EQ(state().pOutputBufferPool, nullptr);
    EXPECT_EQ(state().backend, nullptr);
    EXPECT_EQ(state().lib_handle, nullptr);
    EXPECT_TRUE(state().clsLabels.empty());
    /* A later start with a good file holds the labels once, however often
     * it starts. */
    g_object_set(element_, "config-file-path", good.path(), nullptr);
    // Two stop-and-start rounds: the list still holds two labels after the second, so a restart
    // does not load them again on top of the first.
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
      EXPECT_EQ(state().clsLabels, (QvInferLabels{{"car"}, {"bus"}}));
      ASSERT_EQ(gst_element_set_state(element_, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    }
    // The good starts post nothing, and any error left over from the refused start was already
    // taken above.
    EXPECT_EQ(errors(), Errors{});
    drop();
  }
}

// Values from the configuration file replace the properties set before start. A file without the
// keys still resets them to primary mode and no tensor meta; a process-mode of 3 is not taken, so
// the property keeps its value.
TEST_F(InferElement, ConfigurationDecidesOverProperties)
{
  TempConfig none(detector_config());
  TempConfig secondary(detector_config(R"(, "process-mode": 2, "output-tensor-meta": true)"));
  TempConfig mode3(detector_config(R"(, "process-mode": 3)"));
  const struct {
    const char *what;
    const char *path;
    gint mode_property;
    gboolean tensor_property;
    gint mode;
    gboolean tensor_meta;
  } cases[] = {
      {"no keys: primary, no tensor meta", none.path(), PROCESS_MODEL_OBJECTS, TRUE, PROCESS_MODEL_FULL_FRAME,
       FALSE},
      {"file says secondary", secondary.path(), PROCESS_MODEL_FULL_FRAME, FALSE, PROCESS_MODEL_OBJECTS, TRUE},
      {"mode 3 leaves the property", mode3.path(), PROCESS_MODEL_OBJECTS, FALSE, PROCESS_MODEL_OBJECTS, FALSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    make(c.path);
    // Set after the path but before the start, so that the start is what overwrites them.
    g_object_set(element_, "process-mode", c.mode_property, "output-tensor-meta", c.tensor_property, nullptr);
    ASSERT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    gint mode = 0;
    gboolean tensor_meta = FALSE;
    // Read back after the start, once the file has been applied.
    g_object_get(element_, "process-mode", &mode, "output-tensor-meta", &tensor_meta, nullptr);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(tensor_meta, c.tensor_meta);
    drop();
  }
}

// Keys the reader does not know are gathered into a single warning, posted before any error. In
// the "several" case the expected list is in sorted order rather than the file's order, and the
// empty object "class_attrs_all" is named as well.
TEST_F(InferElement, UnknownKeysAreNamedInOneWarning)
{
  const struct {
    const char *what;
    std::string json;
    const char *unknown; /* nullptr: no warning */
    const char *error;   /* nullptr: the start succeeds */
  } cases[] = {
      {"a misspelt class attribute", with_groups("", R"(, "class-attrs-all": {"pre-cluster-treshold": 0.5})"),
       R"("class-attrs-all"."pre-cluster-treshold")", nullptr},
      {"a misspelt group", "{\"properties\": {" + kRequired + "}}", R"("properties")",
       "Please Input KESA engine file!"},
      {"several, an empty one too",
       with_groups(R"(, "net-scale-facter": 0.5, "infer_dims": [3, 32, 64])",
                   R"(, "comment": "a detector", "class_attrs_all": {})"),
       R"("class_attrs_all", "comment", "property"."infer_dims", "property"."net-scale-facter")", nullptr},
      {"beside a value of the wrong type", R"({"property": {"batch-size": "2", "labelfile_path": "l.txt"}})",
       R"("property"."labelfile_path")", "Failed to read config file"},
      {"keys read and then ignored are known",
       with_groups(R"(, "tensor-meta-pool-size": 4, "enable-dbscan": true, "classifier-type": "c")",
                   R"(, "class-attrs-all": {"threshold": 0.2, "eps": 0.1, "minBoxes": 2, "detected-max-h": 9})"),
       nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    TempConfig config(c.json);
    make(config.path());
    EXPECT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED),
              c.error ? GST_STATE_CHANGE_FAILURE : GST_STATE_CHANGE_SUCCESS);
    /* The warning comes first, and a failure names the keys again: they
     * may be why it fails. */
    const std::string warning = std::string("Unknown keys in config file ") + config.path() + " are ignored: " +
                                (c.unknown ? c.unknown : "");
    // The expected order is the warning first, then the error, when the case has one.
    Messages expected, posted;
    if (c.unknown)
      expected.emplace_back(GST_MESSAGE_WARNING, warning);
    if (c.error)
      expected.emplace_back(GST_MESSAGE_ERROR, c.error);
    // Only errors and warnings count; other messages on the bus are ignored.
    for (const auto &m : qvtest::pop_messages(bus_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
      posted.emplace_back(m.type, m.text);
      // An error that follows the warning repeats its text in the debug string, after a newline.
      if (m.type == GST_MESSAGE_ERROR && c.unknown) {
        EXPECT_NE(m.debug.find("\n" + warning), std::string::npos) << m.debug;
      }
    }
    // A case with neither a warning nor an error expects the bus to carry no error or warning at
    // all.
    EXPECT_EQ(posted, expected);
    drop();
  }
}

// Every unreadable file posts one error with the same text; the debug string names the file and
// the exact reason.
TEST_F(InferElement, AFileThatCannotBeReadSaysWhyInTheDebugText)
{
  // The 32-bit signed range, which every integer key expects.
  const std::string integer = "must be an integer from -2147483648 to 2147483647";
  const struct {
    const char *what;
    std::string json;
    std::string why;
  } cases[] = {
      {"a fraction", detector_config(R"(, "batch-size": 2.5)"), R"("property"."batch-size" )" + integer + ", not 2.5"},
      {"a string for an integer", detector_config(R"(, "network-type": "abc")"),
       R"("property"."network-type" )" + integer + R"(, not "abc")"},
      {"a boolean for an integer", detector_config(R"(, "gie-unique-id": true)"),
       R"("property"."gie-unique-id" )" + integer + ", not true"},
      {"beyond 32 bits", detector_config(R"(, "interval": 4294967296)"),
       R"("property"."interval" )" + integer + ", not 4294967296"},
      {"a number for a boolean", detector_config(R"(, "symmetric-padding": 1)"),
       R"("property"."symmetric-padding" must be true or false, not 1)"},
      {"a number for a string", detector_config(R"(, "labelfile-path": 7)"),
       R"("property"."labelfile-path" must be a string, not 7)"},
      {"two dimensions", detector_config(R"(, "infer-dims": [3, 544])"),
       R"("property"."infer-dims" must be an array of exactly 3 integers)"},
      {"a string among the offsets", detector_config(R"(, "offsets": [1, "2", 3])"),
       R"("property"."offsets" must be an array of exactly 3 numbers, not [1,"2",3])"},
      {"a string among class ids", detector_config(R"(, "filter-out-class-ids": [0, "car"])"),
       R"("property"."filter-out-class-ids" must be an array of integers)"},
      {"a class attribute", with_groups("", R"(, "class-attrs-all": {"topk": "5"})"),
       R"("class-attrs-all"."topk" )" + integer + R"(, not "5")"},
      {"a long value cut short", detector_config(R"(, "mean-file": [")" + std::string(60, 'x') + "\"]"),
       R"("property"."mean-file" must be a string, not [")" + std::string(35, 'x') + "..."},
      {"a second group in place of the first", with_groups("", R"(, "property": {"batch-size": 2})"),
       R"("property"."num-detected-classes" is required: an integer)"},
      {"a group that is no object", R"({"property": [1]})", R"("property" must be an object, not [1])"},
      {"no object at all", "[1, 2]", "the file must hold a JSON object, not [1,2]"},
      {"a batch of none", detector_config(R"(, "batch-size": 0)"), "batch-size must be at least 1"},
      {"a negative batch", detector_config(R"(, "batch-size": -1)"), "batch-size must be at least 1, not -1"},
      {"not JSON", "{\"property\": ", "is not valid JSON"},
  };
  // Each case writes its own temporary file, so the path must appear in the debug text.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    TempConfig config(c.json);
    make(config.path());
    EXPECT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    const auto posted = qvtest::pop_messages(bus_);
    // ASSERT, so the index below is never out of range.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Failed to read config file");
    EXPECT_NE(posted[0].debug.find(config.path()), std::string::npos) << posted[0].debug;
    EXPECT_NE(posted[0].debug.find(c.why), std::string::npos) << posted[0].debug;
    drop();
  }
  /* Without a file named, the debug text says so. */
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    PrintCapture quiet;
    make(path);
    EXPECT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    const auto posted = qvtest::pop_messages(bus_);
    ASSERT_EQ(posted.size(), 1u);
    // The part after the first newline is the reason; with no newline, npos + 1 wraps to 0 and the
    // whole text is compared. An empty path and no path are told apart.
    EXPECT_EQ(posted[0].debug.substr(posted[0].debug.find('\n') + 1),
              path ? "config-file-path is empty" : "config-file-path is not set");
    drop();
  }
}

// A labels file that cannot be read does not stop the start: the element prints a line, posts one
// warning with the open-read code, and falls back to class numbers.
TEST_F(InferElement, ALabelsFileThatCannotBeOpenedIsWarnedOnce)
{
  qvtest::SpecialFiles files;
  // Fires if something blocks waiting for the FIFO's writer, which would mean a start opened the
  // FIFO and waited.
  qvtest::FifoWatchdog dog(files.fifo());
  // Special files and files beyond kQvLabelsFileMaxBytes, each with the reason that the debug text
  // must contain; a missing file is added to them.
  std::vector<qvtest::SpecialPath> paths = files.special_and_over(kQvLabelsFileMaxBytes);
  paths.push_back({"a missing file", "/nonexistent/labels.txt", "No such file or directory"});
  for (const auto &c : paths) {
    SCOPED_TRACE(c.what);
    PrintCapture printed;
    TempConfig config(detector_config(R"(, "labelfile-path": ")" + c.path + "\""));
    make(config.path());
    ASSERT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    // The printed line matches exactly, with no trailing newline.
    EXPECT_EQ(printed.out, "Could not open labels file:" + c.path);
    const auto posted = qvtest::pop_messages(bus_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, GST_MESSAGE_WARNING);
    EXPECT_TRUE(posted[0].matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ));
    EXPECT_EQ(posted[0].text, "Could not open labels file:" + c.path);
    EXPECT_NE(posted[0].debug.find(c.path), std::string::npos) << posted[0].debug;
    EXPECT_NE(posted[0].debug.find(c.reason), std::string::npos) << posted[0].debug;
    EXPECT_NE(posted[0].debug.find("objects are labelled by class number"), std::string::npos);
    drop();
  }
  // Checked after every case has run, because any of them could have blocked on the FIFO.
  EXPECT_FALSE(dog.fired()) << "a start waited for the FIFO's writer";
  /* No labels file named: classes as numbers is what was asked. */
  PrintCapture printed;
  TempConfig config(detector_config());
  make(config.path());
  ASSERT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  // Even with no path set, the element prints the line with "(null)", but it posts no warning.
  EXPECT_EQ(printed.out, "Could not open labels file:(null)");
  EXPECT_TRUE(qvtest::pop_messages(bus_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)).empty());
}

/* The debug lines of the "qvinfer" category while it lives. */
class DebugCapture {
public:
  // INFO is needed for the category's lines to reach log functions; the added function receives
  // every category's messages, so log() filters them.
  DebugCapture()
  {
    gst_debug_set_threshold_for_name("qvinfer", GST_LEVEL_INFO);
    gst_debug_add_log_function(log, this, nullptr);
  }
  // Removed before the threshold is lowered, so no call arrives on a capture that is being
  // destroyed.
  ~DebugCapture()
  {
    gst_debug_remove_log_function(log);
    gst_debug_set_threshold_for_name("qvinfer", GST_LEVEL_NONE);
  }
  bool saw(const std::string &text)
  {
    // log() can run on whichever thread emits a line, so reading the lines takes the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &line : lines_)
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }

private:
  static void log(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *, gint, GObject *,
                  GstDebugMessage *message, gpointer self)
  {
    // Lines from other categories are dropped.
    if (g_strcmp0(gst_debug_category_get_name(category), "qvinfer") != 0)
      return;
    auto *capture = static_cast<DebugCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    // Formats the message now, since it is only valid during the call.
    capture->lines_.push_back(gst_debug_message_get(message));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Which runtime runs the model depends on the engine file itself: the ELF model library goes to
// TVM, and an ONNX file goes to the TensorRT-interface runtime, as the debug line shows.
TEST_F(InferElement, BackEndFromTheEngineFile)
{
  /* An ONNX model: not ELF, refused by the TVM runtime. */
  TempConfig elf(detector_config());
  // The ONNX fixture has its own input size and named outputs, so it gets its own configuration.
  TempConfig other(R"({"property": {"num-detected-classes": 1, "batch-size": 1, "model-engine-file": ")" +
                   onnx_fixture_path("detector.onnx") +
                   R"(", "infer-dims": [3, 180, 320], "output-blob-names": "output_cov,output_bbox"}})");
  const struct {
    const char *what;
    const char *path;
    const char *line;
  } cases[] = {{"model library", elf.path(), "model back-end: TVM runtime"},
               {"ONNX model", other.path(), "model back-end: TensorRT-interface runtime"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DebugCapture debug;
    make(c.path);
    ASSERT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(debug.saw(c.line));
    drop();
  }
}

// Buffers that fail the input check return a flow error and post an error, and they are not
// counted as work. After a reset, a good buffer comes out as the same buffer.
TEST_F(InferElement, InputCheck)
{
  TempConfig config(detector_config());
  make(config.path());
  GstHarness *h = harness();
  PrintCapture quiet;

  // A surface on GPU 1 is refused as a resource error.
  EXPECT_EQ(gst_harness_push(h, surface(1)), GST_FLOW_ERROR);
  EXPECT_EQ(errors(), (Errors{{GST_RESOURCE_ERROR,
                               "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvInfer!"}}));
  // Plain memory is not a surface; next comes a surface with a second memory block, which is
  // refused in the same way.
  EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, 64, nullptr)), GST_FLOW_ERROR);
  GstBuffer *two = surface();
  gst_buffer_append_memory(two, gst_allocator_alloc(nullptr, 16, nullptr));
  EXPECT_EQ(gst_harness_push(h, two), GST_FLOW_ERROR);
  const Errors stream = {{GST_STREAM_ERROR, "Input buffer is not a usable video surface"}};
  EXPECT_EQ(errors(), (Errors{stream[0], stream[0]}));
  /* Refused buffers are not counted: end-of-stream passes at once. */
  EXPECT_EQ(state().current_batch_num.load(), 0u);
  EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  EXPECT_EQ(gst_harness_buffers_received(h), 0u);

  /* A good buffer goes through unchanged. */
  gst_element_set_state(element_, GST_STATE_READY);
  gst_harness_play(h);
  begin_stream(h);
  GstBuffer *in = surface();
  // An extra reference keeps `in` valid, so the pulled buffer can be compared by pointer.
  ASSERT_EQ(gst_harness_push(h, gst_buffer_ref(in)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(out, in);
  gst_buffer_unref(out);
  gst_buffer_unref(in);
}

/* A downstream whose chain function the test controls: it can hold each
 * buffer until released, and answers with a chosen result. */
class Downstream {
public:
  // Replacing the harness sink pad's chain and event functions means buffers no longer reach the
  // harness's queue; this object is found again through the pad's private pointer.
  explicit Downstream(GstHarness *h)
  {
    gst_pad_set_element_private(h->sinkpad, this);
    gst_pad_set_chain_function(h->sinkpad, chain);
    gst_pad_set_event_function(h->sinkpad, event);
  }
  // The notify wakes a chain call that is blocked on hold_.
  void hold(bool on)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = on;
    cond_.notify_all();
  }
  // Atomic, because the streaming thread reads it inside chain without the lock.
  void answer(GstFlowReturn ret) { answer_ = ret; }
  /* Waits until n buffers have arrived. */
  void wait_buffers(unsigned n)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return buffers_ >= n; });
  }
  /* What arrived, in order: 'b' a buffer, 'e' end-of-stream. */
  std::string log()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

private:
  static Downstream *of(GstPad *pad) { return static_cast<Downstream *>(gst_pad_get_element_private(pad)); }
  // Runs on the element's pushing thread: it counts and logs the buffer, wakes wait_buffers, then
  // blocks while held, and returns the chosen result to the element.
  static GstFlowReturn chain(GstPad *pad, GstObject *, GstBuffer *buf)
  {
    Downstream *self = of(pad);
    gst_buffer_unref(buf);
    std::unique_lock<std::mutex> lock(self->mutex_);
    ++self->buffers_;
    self->log_ += 'b';
    self->cond_.notify_all();
    self->cond_.wait(lock, [self] { return !self->hold_; });
    return self->answer_;
  }
  // Only end-of-stream is logged; stream-start, segment and caps are accepted and dropped.
  static gboolean event(GstPad *pad, GstObject *, GstEvent *ev)
  {
    Downstream *self = of(pad);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_EOS) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->log_ += 'e';
    }
    gst_event_unref(ev);
    return TRUE;
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  bool hold_ = false;
  unsigned buffers_ = 0;
  std::string log_;
  std::atomic<GstFlowReturn> answer_{GST_FLOW_OK};
};

// A downstream failure cannot be returned from the push that caused it, because that push returns
// before the buffer reaches downstream; it must come back on a later push.
TEST_F(InferElement, DownstreamFailureComesBackUpstream)
{
  TempConfig config(detector_config());
  make(config.path());
  GstHarness *h = harness();
  Downstream down(h);
  down.answer(GST_FLOW_NOT_NEGOTIATED);
  ASSERT_EQ(gst_harness_push(h, surface()), GST_FLOW_OK);
  // The first buffer has reached downstream and has been answered NOT_NEGOTIATED.
  down.wait_buffers(1);
  /* The failure is recorded once the push has returned to the element. */
  GstFlowReturn ret = GST_FLOW_OK;
  // Pushes until one returns the failure, waiting each time for the n-th buffer to arrive; the
  // bound of 1000 keeps a regression from hanging the test.
  for (unsigned n = 2; n < 1000 && ret == GST_FLOW_OK; ++n) {
    ret = gst_harness_push(h, surface());
    if (ret == GST_FLOW_OK)
      down.wait_buffers(n);
    g_thread_yield();
  }
  EXPECT_EQ(ret, GST_FLOW_NOT_NEGOTIATED);
}

// End-of-stream goes downstream only after every buffer already taken in; when idle it passes at
// once.
TEST_F(InferElement, EndOfStreamFollowsTheLastBuffer)
{
  TempConfig config(detector_config());
  make(config.path());
  GstHarness *h = harness();
  Downstream down(h);
  PrintCapture capture;

  /* Idle: end-of-stream passes at once. */
  std::thread idle([h] { gst_harness_push_event(h, gst_event_new_eos()); });
  // Pushed from another thread, yet joined at once; the print shows the element handled it.
  idle.join();
  EXPECT_EQ(down.log(), "e");
  EXPECT_EQ(capture.out, "infer EOS\n");

  gst_element_set_state(element_, GST_STATE_READY);
  gst_harness_play(h);
  begin_stream(h);
  // Held before pushing, so the first buffer stops inside chain.
  down.hold(true);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(gst_harness_push(h, surface()), GST_FLOW_OK);
  down.wait_buffers(1);
  // On another thread, because it must wait for the three held buffers.
  std::thread eos([h] { gst_harness_push_event(h, gst_event_new_eos()); });
  /* A window for an early end-of-stream to show. */
  g_usleep(100 * 1000);
  // The first 'e' comes from the idle phase; only one buffer is through, and no second 'e' has
  // overtaken the rest.
  EXPECT_EQ(down.log(), "eb");
  down.hold(false);
  eos.join();
  // After release, the other two buffers arrive, and then end-of-stream.
  EXPECT_EQ(down.log(), "ebbbe");
}

/* Many small buffers with tracked objects through the stages' threads,
 * stopped while a second thread still pushes (for ThreadSanitizer). */
TEST_F(InferElement, StopWhileObjectsAreInFlight)
{
  using qvtest::add_box;
  using qvtest::painted;
  // Two label groups: four colours and two shades.
  TempConfig labels("white;red;green;blue\nbright;dark\n");
  PrintCapture quiet;
  // Both batch sizes, so that batches both fill and stay partial when the stop comes.
  for (int batch : {1, 2}) {
    SCOPED_TRACE(batch);
    TempConfig config(qvtest::object_classifier(labels.path(), R"(, "batch-size": )" + std::to_string(batch) +
                                                                  R"(, "secondary-reinfer-interval": 2)"));
    make(config.path());
    GstHarness *h = harness();
    // Pushes 200 two-frame buffers with three boxes per frame. The last add_box argument is
    // distinct per frame and box (0 to 2, then 10 to 12), and the widths vary with n % 5.
    std::thread pusher([h] {
      for (gint n = 0; n < 200; ++n) {
        GstBuffer *buf = painted(2, 32, 32, {{0, 4, 4, 16, 16, 255, 0, 0}, {1, 8, 8, 12, 12, 0, 255, 0}}, n);
        for (guint f = 0; f < 2; ++f)
          for (guint i = 0; i < 3; ++i)
            add_box(buf, f, 2.0f + 3 * i, 2.0f + 2 * i, 14.0f + (n % 5), 14.0f, f * 10 + i);
        // The pusher ends at the first push that does not return OK, which the stop below brings
        // about.
        if (gst_harness_push(h, buf) != GST_FLOW_OK)
          return;
      }
    });
    // Waits until output has flowed, so the stop meets stages that are at work.
    while (gst_harness_buffers_received(h) < 5)
      g_usleep(1000);
    // Stopped from this thread while the pusher may be inside a push.
    EXPECT_EQ(gst_element_set_state(element_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    // Joined only after the stop, since the pusher's loop ends when a push fails.
    pusher.join();
    drop();
  }
}

} // namespace
