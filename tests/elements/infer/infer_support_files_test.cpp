/*
 * Checks three support helpers of the inference element against temporary files. parseLabelsFile
 * reads a labels file into label rows, one row per non-empty line, split at semicolons. isElFFile
 * tells an ELF library from other model files by its leading bytes. split cuts a string at a
 * separator. Each table-driven test traces the row's name, so a failure points at its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "infer_support_files.h"
#include "print_capture.h"
#include "temp_config.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

TEST(InferLabelsFile, Lines)
{
  // A line of only "\r" still gives a row holding one empty label, while a truly empty line gives
  // no row. Carriage returns are dropped anywhere in a line, so "r\red" reads as "red".
  const struct {
    const char *name;
    std::string text;
    QvInferLabels labels;
  } cases[] = {
      {"windows line ends", "car\r\nbus\r\n", {{"car"}, {"bus"}}},
      {"a lone carriage return", "\r\nbus\n", {{""}, {"bus"}}},
      {"empty line skipped", "car\n\nbus\n", {{"car"}, {"bus"}}},
      {"trailing separator", "a;b;c;\n", {{"a", "b", "c", ""}}},
      {"last line without line end", "car\nbus", {{"car"}, {"bus"}}},
      {"nothing trimmed", " a ;;b\n", {{" a ", "", "b"}}},
      {"carriage returns inside", "r\red;gr\reen\n", {{"red", "green"}}},
      {"empty file", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig file(c.text);
    QvInferLabels labels;
    // A successful parse must print nothing, which the capture checks.
    PrintCapture capture;
    EXPECT_TRUE(parseLabelsFile(file.path(), labels));
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(capture.out, "");
  }
}

TEST(InferLabelsFile, Unopenable)
{
  // Prefilled, so the test can show that a failed open leaves the labels as they were.
  QvInferLabels labels = {{"kept"}};
  PrintCapture capture;
  EXPECT_FALSE(parseLabelsFile("/nonexistent/labels.txt", labels));
  EXPECT_FALSE(parseLabelsFile(nullptr, labels));
  // The two messages run on with no line end between them, and a null path prints as (null).
  EXPECT_EQ(capture.out, "Could not open labels file:/nonexistent/labels.txt"
                         "Could not open labels file:(null)");
  EXPECT_EQ(labels, (QvInferLabels{{"kept"}}));
}

// Only the full four-byte magic counts: three of its bytes, or an empty file, do not.
TEST(InferEngineFile, ElfMagic)
{
  const struct {
    const char *name;
    std::string bytes;
    bool elf;
  } cases[] = {
      {"ELF", std::string("\x7f" "ELF\x02\x01\x01", 7), true},
      {"ONNX", std::string("\x08\x07\x12\x04test", 8), false},
      {"three bytes of the magic", std::string("\x7f" "EL", 3), false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig file(c.bytes);
    EXPECT_EQ(isElFFile(file.path()), c.elf);
  }
  // An unopenable path returns false and writes this one line to standard error.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(isElFFile("/nonexistent/model.so"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open the file.\n");
}

TEST(InferSplit, Pieces)
{
  const struct {
    std::string text, separator;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b", ",", {"a", "b"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b", ""}},
      {"", ",", {""}},
      {"out_cov::out_bbox", "::", {"out_cov", "out_bbox"}},
      {"a,b", "", {"a,b"}},
  };
  // Empty pieces are kept at either end and between separators. Empty text gives one empty piece,
  // an empty separator returns the whole text, and separators may be longer than one character.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text + " / " + c.separator);
    EXPECT_EQ(split(c.text, c.separator), c.pieces);
  }
}

} // namespace
