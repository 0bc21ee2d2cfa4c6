/* The example metadata reader (examples/meta_reader.c) run as a user runs it:
 * the example parser's detector followed by a classifier on its objects,
 * every frame printed with its object, label and classifier result; and a
 * configuration that cannot be read ends it with the element's reason. */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "onnx_fixture.h"
#include "temp_config.h"

namespace {

using qvtest::TempConfig;

// `status` stays -1 unless the reader exited normally, for instance when a signal ended it.
struct ReaderRun {
  int status = -1;
  std::string out, err;
};

ReaderRun run_reader(const std::vector<std::string> &args)
{
  // `argv` holds the reader's path, then the arguments, then the null that `g_spawn_sync` needs at
  // the end. `G_SPAWN_DEFAULT` does not search PATH, so `META_READER` is used as a path.
  std::vector<gchar *> argv{const_cast<gchar *>(META_READER)};
  for (const std::string &a : args)
    argv.push_back(const_cast<gchar *>(a.c_str()));
  argv.push_back(nullptr);
  ReaderRun r;
  gchar *out = nullptr, *err = nullptr;
  GError *error = nullptr;
  gint wait_status = 0;
  // Standard output and error are captured whole, and the call returns only once the reader has
  // exited.
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                           &wait_status, &error))
      << (error ? error->message : "");
  g_clear_error(&error);
  r.out = out ? out : "";
  r.err = err ? err : "";
  g_free(out);
  g_free(err);
  if (WIFEXITED(wait_status))
    r.status = WEXITSTATUS(wait_status);
  return r;
}

TEST(ExampleMetaReader, PrintsFramesObjectsLabelsAndClassifierResults)
{
  TempConfig detector(R"({"property": {"num-detected-classes": 1, "batch-size": 1,
      "model-engine-file": ")" + onnx_fixture_path("boxes_scores_detector.onnx") +
                      R"(", "labelfile-path": ")" LABELS_BALL R"(", "infer-dims": [3, 180, 320],
      "net-scale-factor": 0.00392156862745098, "cluster-mode": 2, "output-blob-names": "boxes,scores",
      "custom-lib-path": ")" EXAMPLE_PARSER R"(", "parse-bbox-func-name": "parse_boxes_scores"},
    "class-attrs-all": {"pre-cluster-threshold": 0.5, "nms-iou-threshold": 0.2}})");
  // Eight labels, c0 to c7, one for each of the classifier's eight classes; they match the `c%u`
  // that the result line is parsed with.
  TempConfig labels("c0;c1;c2;c3;c4;c5;c6;c7\n");
  TempConfig classifier(R"({"property": {"num-detected-classes": 8, "batch-size": 1,
      "process-mode": 2, "network-type": 1, "classifier-threshold": 0.0,
      "model-engine-file": ")" + onnx_fixture_path("classifier.onnx") +
                        R"(", "labelfile-path": ")" + labels.path() +
                        R"(", "infer-dims": [3, 224, 224], "output-blob-names": "prob"}})");

  // Six frames via `-n`, then the detector configuration followed by the classifier's.
  const ReaderRun r = run_reader({"-n", "6", detector.path(), classifier.path()});
  ASSERT_EQ(r.status, 0) << r.err;

  /* The elements' own progress lines share standard output: keep the
   * reader's. Each frame: its line, one object labelled by the labels file,
   * and that object's classifier result labelled by the classifier's. */
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("frame ", 0) == 0 || line.rfind("  ", 0) == 0 || line.find(" frames") != std::string::npos)
      lines.push_back(line);
  // Three lines per frame (frame, object, classifier result) plus the closing count: 6 * 3 + 1 =
  // 19.
  ASSERT_EQ(lines.size(), 6u * 3 + 1) << r.out;
  for (unsigned f = 0; f < 6; f++) {
    const char *frame = lines[3 * f].c_str(), *object = lines[3 * f + 1].c_str(),
               *result = lines[3 * f + 2].c_str();
    // The start values all differ from the expected ones (source, slot and class_id are 1;
    // label_class 0 against result_class 1; probability -1), so a field sscanf did not fill fails
    // the checks.
    unsigned frame_num = 0, source = 1, slot = 1, objects = 0, class_id = 1, label_class = 0, result_class = 1;
    int classifier = 0, end = 0;
    char label[64] = "";
    float confidence = 0, left = 0, top = 0, width = 0, height = 0, probability = -1;
    // `%n` is not counted in sscanf's return, hence 4. `end` holds how far the parse reached, and
    // `frame[end] == 0` proves nothing follows the object count.
    EXPECT_EQ(sscanf(frame, "frame %u source %u slot %u objects %u%n", &frame_num, &source, &slot, &objects, &end),
              4)
        << frame;
    EXPECT_TRUE(frame_num == f && source == 0 && slot == 0 && objects == 1 && frame[end] == 0) << frame;
    // Reset so that a line which stops matching before `%n` leaves `end` at 0. `object[end]` is
    // then the line's first character, and the check fails.
    end = 0;
    EXPECT_EQ(sscanf(object, "  object class %u label \"%63[^\"]\" confidence %f box %f %f %f %f%n", &class_id, label,
                     &confidence, &left, &top, &width, &height, &end),
              7)
        << object;
    EXPECT_TRUE(class_id == 0 && std::string(label) == "ball" && confidence >= 0.5f && confidence <= 1.0f &&
                width > 10 && height > 10 && object[end] == 0)
        << object;
    end = 0;
    EXPECT_EQ(sscanf(result, "    classifier %d label \"c%u\" class %u probability %f%n", &classifier, &label_class,
                     &result_class, &probability, &end),
              4)
        << result;
    EXPECT_TRUE(label_class == result_class && probability > 0 && probability <= 1 && result[end] == 0) << result;
  }
  EXPECT_EQ(lines.back(), "6 frames");
}

// The missing file fails the detector's setup. The reader then exits with status 1, reports the
// element's error on standard error and still prints its frame count, here 0.
TEST(ExampleMetaReader, AConfigurationThatCannotBeReadEndsItWithTheReason)
{
  const ReaderRun r = run_reader({"/nonexistent/detector.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error from"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("0 frames"), std::string::npos) << r.out;
}

} // namespace
