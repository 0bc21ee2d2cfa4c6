/*
 * Tests the reader that fills QvInferParams from a JSON config file, and the validity check run
 * before start. Read writes the text to a temporary file, parses it, and keeps both the result and
 * everything printed to the error stream. with_required and without build "property" groups around
 * the four required keys. Each row of the table states the expected result, the exact printed text
 * and an optional field check. The later tests cover unopenable paths, strings replaced on a
 * second read, gst_qvinfer_params_check and the input size taken from infer-dims.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "infer_params.h"
#include "print_capture.h"
#include "temp_config.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

// Params are allocated when the object is built and freed when it is destroyed. The temporary file
// and the print capture exist only while the parse runs, so err holds exactly what that parse
// printed.
struct Read {
  QvInferParams *params = gst_qvinfer_params_alloc();
  gboolean ok = FALSE;
  std::string err;

  explicit Read(const std::string &text)
  {
    TempConfig file(text);
    PrintCapture capture;
    ok = gst_qv_infer_parse_config_file(params, file.path());
    err = capture.err;
  }
  ~Read() { gst_qvinfer_params_free(params); }
  const Property &p() const { return params->property; }
  const ClassAttrsAll &a() const { return params->classAttrsAll; }
};

/* The four required keys, then extra text inside the "property" group. */
std::string with_required(const std::string &extra = "", const std::string &after = "")
{
  // extra is placed inside the "property" object after infer-dims, so it must begin with a comma.
  // after goes at the top level, after the property object closes. For example, with_required("",
  // R"(, "class-attrs-all": {...})") gives {"property": {...}, "class-attrs-all": {...}}.
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": "m.so",
             "infer-dims": [3, 544, 960])" +
         extra + "}" + after + "}";
}

// Entries are matched by substring on the key text, and each kept entry is joined with ", ". The
// text never gets a leading or trailing comma, whichever key is dropped.
std::string without(const char *key)
{
  std::string all[] = {R"("num-detected-classes": 4)", R"("batch-size": 2)", R"("model-engine-file": "m.so")",
                       R"("infer-dims": [3, 544, 960])"};
  std::string text;
  for (const std::string &kv : all) {
    if (kv.find(key) != std::string::npos)
      continue;
    text += (text.empty() ? "" : ", ") + kv;
  }
  return R"({"property": {)" + text + "}}";
}

// printed is compared exactly with the captured error text, so "" asserts that nothing was
// printed. check runs only when it is set.
struct Case {
  const char *name;
  std::string json;
  gboolean ok;
  const char *printed;
  std::function<void(const Read &)> check;
};

// These are the values left when only the four required keys are given. The large constants are
// UINT32_MAX and INT32_MAX.
void defaults(const Read &r)
{
  const Property &p = r.p();
  EXPECT_EQ(p.num_detected_classes, 4);
  EXPECT_EQ(p.batch_size, 2u);
  EXPECT_STREQ(p.model_engine_file, "m.so");
  EXPECT_EQ(p.infer_dims.x, 3);
  EXPECT_EQ(p.infer_dims.y, 544);
  EXPECT_EQ(p.infer_dims.z, 960);
  EXPECT_FLOAT_EQ(p.net_scale_factor, 1.0f);
  EXPECT_EQ(p.input_object_max_width, 4294967295u);
  EXPECT_EQ(p.input_object_max_height, 4294967295u);
  EXPECT_EQ(p.workspace_size, 4294967295u);
  EXPECT_EQ(p.secondary_reinfer_interval, 2147483647u);
  EXPECT_EQ(p.maintain_aspect_ratio, TRUE);
  EXPECT_EQ(p.symmetric_padding, FALSE);
  EXPECT_EQ(p.process_mode, 1);
  EXPECT_EQ(p.cluster_mode, 2);
  EXPECT_EQ(p.network_type, 0);
  EXPECT_EQ(p.labelfile_path, nullptr);
  EXPECT_TRUE(p.operate_on_class_ids.empty());
  EXPECT_FLOAT_EQ(p.pixel_normalization_std.x, 1.0f);
  EXPECT_FLOAT_EQ(p.pixel_normalization_std.z, 1.0f);
  EXPECT_FLOAT_EQ(p.offsets.y, 0.0f);
  EXPECT_FLOAT_EQ(r.a().nms_iou_threshold, 0.5f);
  EXPECT_EQ(r.a().topk, 5);
  EXPECT_EQ(r.a().detected_max_w, 4294967295u);
}

// Shared by the "engine missing" case and the case where model-engine-file is null, so a JSON null
// counts as absent.
const char *kNoEngine = "Error: Please set the value of model-engine-file in the confige-file of Gst-QvQvInfer";

// Type errors are expected to fail with nothing printed, even when required keys are also missing.
// "batch size as a string" lacks two required keys, yet no missing-key message is expected. A file
// with no property keys at all is accepted, and so is 2000-deep nesting of a different shape is
// not: the 2000-level array is refused.
const Case kCases[] = {
    {"minimal file, defaults", with_required(), TRUE, "", defaults},
    {"classes missing", without("num-detected-classes"), FALSE,
     "Error: Please set the value of num-detected-classes in the confige-file of Gst-QvQvInfer", nullptr},
    {"batch size missing", without("batch-size"), FALSE,
     "Error: Please set the value of batch_size in the confige-file of Gst-QvQvInfer", nullptr},
    {"engine missing", without("model-engine-file"), FALSE, kNoEngine, nullptr},
    {"dims missing", without("infer-dims"), FALSE,
     "Error: Please set the value of infer-dims in the confige-file of Gst-QvQvInfer", nullptr},
    {"a null required key is missing", R"({"property": {"num-detected-classes": 4, "batch-size": 2,
      "model-engine-file": null, "infer-dims": [3, 4, 5]}})",
     FALSE, kNoEngine, nullptr},
    {"batch size as a string", R"({"property": {"num-detected-classes": 4, "batch-size": "4"}})", FALSE, "",
     nullptr},
    {"property not an object", R"({"property": 5})", FALSE, "", nullptr},
    {"top level array", R"([1, 2])", FALSE, "", nullptr},
    {"top level number", "7", FALSE, "", nullptr},
    {"not JSON", R"({"property": {)", FALSE, "", nullptr},
    {"two dims", R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": "m",
      "infer-dims": [3, 544]}})",
     FALSE, "", nullptr},
    {"real dim", R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": "m",
      "infer-dims": [3, 544, 4.5]}})",
     FALSE, "", nullptr},
    {"unsigned beyond int32", with_required(R"(, "input-object-max-width": 4294967295)"), FALSE, "", nullptr},
    {"bool of wrong type", with_required(R"(, "enable-dbscan": 1)"), FALSE, "", nullptr},
    {"key without effect still type-checked", with_required(R"(, "mean-file": 3)"), FALSE, "", nullptr},
    {"offsets of four", with_required(R"(, "offsets": [1, 2, 3, 4])"), FALSE, "", nullptr},
    {"list element of wrong type", with_required(R"(, "operate-on-class-ids": [1, "a"])"), FALSE, "", nullptr},
    {"list not an array", with_required(R"(, "filter-out-class-ids": 3)"), FALSE, "", nullptr},
    {"class-attrs-all not an object", with_required("", R"(, "class-attrs-all": [1])"), FALSE, "", nullptr},
    {"class attr of wrong type", with_required("", R"(, "class-attrs-all": {"topk": "5"})"), FALSE, "", nullptr},
    {"integral real and integer as number", with_required(R"(, "net-scale-factor": 1, "interval": 4.0)"), TRUE, "",
     [](const Read &r) {
       EXPECT_FLOAT_EQ(r.p().net_scale_factor, 1.0f);
       EXPECT_EQ(r.p().interval, 4u);
     }},
    {"batch size 4.0", R"({"property": {"num-detected-classes": 4, "batch-size": 4.0, "model-engine-file": "m",
      "infer-dims": [3, 2, 2]}})",
     TRUE, "", [](const Read &r) { EXPECT_EQ(r.p().batch_size, 4u); }},
    {"comments and trailing text", "// a detector\n" + with_required(R"(, /* c */ "interval": 3)") + " trailing",
     TRUE, "", [](const Read &r) { EXPECT_EQ(r.p().interval, 3u); }},
    {"8-bit and 32-bit wrap",
     R"({"property": {"num-detected-classes": 300, "batch-size": 2, "model-engine-file": "m",
      "infer-dims": [3, 2, 2], "gie-unique-id": -1, "cluster-mode": -1}})",
     TRUE, "",
     [](const Read &r) {
       // 300 wraps to 44 (300 − 256), so num-detected-classes keeps 8 bits. -1 is stored as
       // 4294967295 for the 32-bit gie-unique-id and as 255 for the 8-bit cluster-mode.
       EXPECT_EQ(r.p().num_detected_classes, 44);
       EXPECT_EQ(r.p().gie_unique_id, 4294967295u);
       EXPECT_EQ(r.p().cluster_mode, 255);
     }},
    {"null vector components left alone",
     with_required(R"(, "offsets": [null, 2.5, 3], "normalization-std": [[], {}, 2])"), TRUE, "",
     [](const Read &r) {
       // A null component leaves the default in place: offsets.x stays 0. [] and {} also leave
       // normalization-std's x at 1, while the last component takes 2.
       EXPECT_FLOAT_EQ(r.p().offsets.x, 0.0f);
       EXPECT_FLOAT_EQ(r.p().offsets.y, 2.5f);
       EXPECT_FLOAT_EQ(r.p().offsets.z, 3.0f);
       EXPECT_FLOAT_EQ(r.p().pixel_normalization_std.x, 1.0f);
       EXPECT_FLOAT_EQ(r.p().pixel_normalization_std.z, 2.0f);
     }},
    {"class lists, null elements stored as 0",
     with_required(R"(, "operate-on-class-ids": [0, 1], "filter-out-class-ids": [null, 7])"), TRUE, "",
     [](const Read &r) {
       EXPECT_EQ(r.p().operate_on_class_ids, (std::vector<int>{0, 1}));
       // Unlike vector components, a null list element is stored as 0 rather than skipped, so
       // [null, 7] becomes {0, 7}.
       EXPECT_EQ(r.p().filter_out_class_ids, (std::vector<int>{0, 7}));
     }},
    {"empty list absent", with_required(R"(, "operate-on-class-ids": [])"), TRUE, "",
     [](const Read &r) { EXPECT_TRUE(r.p().operate_on_class_ids.empty()); }},
    {"strings and booleans",
     with_required(R"(, "labelfile-path": "l.txt", "maintain-aspect-ratio": false, "output-tensor-meta": true,
                   "input-blob-name": "", "process-mode": 2)"),
     TRUE, "",
     [](const Read &r) {
       EXPECT_STREQ(r.p().labelfile_path, "l.txt");
       EXPECT_STREQ(r.p().input_blob_name, "");
       EXPECT_EQ(r.p().maintain_aspect_ratio, FALSE);
       EXPECT_EQ(r.p().output_tensor_meta, TRUE);
       EXPECT_EQ(r.p().process_mode, 2);
     }},
    {"class attributes", with_required("", R"(, "class-attrs-all": {"pre-cluster-threshold": 0.25, "topk": 9,
      "nms-iou-threshold": 1, "detected-max-w": -1})"),
     TRUE, "",
     [](const Read &r) {
       EXPECT_FLOAT_EQ(r.a().pre_cluster_threshold, 0.25f);
       EXPECT_EQ(r.a().topk, 9);
       EXPECT_FLOAT_EQ(r.a().nms_iou_threshold, 1.0f);
       EXPECT_EQ(r.a().detected_max_w, 4294967295u);
     }},
    {"only class-attrs-all", R"({"class-attrs-all": {"threshold": 0.5}})", TRUE, "",
     [](const Read &r) {
       // A file with only class-attrs-all is accepted and prints nothing, even though
       // model-engine-file stays unset.
       EXPECT_EQ(r.p().model_engine_file, nullptr);
       EXPECT_FLOAT_EQ(r.a().threshold, 0.5f);
     }},
    {"top level null", "null", TRUE, "", nullptr},
    {"empty property group", R"({"property": {}})", TRUE, "", nullptr},
    {"deep nesting", std::string(2000, '[') + std::string(2000, ']'), FALSE, "", nullptr},
};

TEST(InferConfigReader, Cases)
{
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Read r(c.json);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.err, c.printed);
    if (c.check)
      c.check(r);
  }
}

// A missing path and an empty path each print the same message once, and both return FALSE.
TEST(InferConfigReader, UnopenableFile)
{
  QvInferParams *params = gst_qvinfer_params_alloc();
  PrintCapture capture;
  EXPECT_FALSE(gst_qv_infer_parse_config_file(params, "/nonexistent/infer.json"));
  EXPECT_FALSE(gst_qv_infer_parse_config_file(params, ""));
  EXPECT_EQ(capture.err, "Error: cannnot parsing The confige-file of Gst-QvInfer!\n"
                         "Error: cannnot parsing The confige-file of Gst-QvInfer!\n");
  gst_qvinfer_params_free(params);
}

/* A key read twice replaces the earlier copy (no leak under LeakSanitizer). */
TEST(InferConfigReader, StringsReplaced)
{
  QvInferParams *params = gst_qvinfer_params_alloc();
  TempConfig first(with_required(R"(, "custom-lib-path": "a.so")"));
  TempConfig second(with_required(R"(, "custom-lib-path": "b.so")"));
  ASSERT_TRUE(gst_qv_infer_parse_config_file(params, first.path()));
  ASSERT_TRUE(gst_qv_infer_parse_config_file(params, second.path()));
  EXPECT_STREQ(params->property.custom_lib_path, "b.so");
  gst_qvinfer_params_free(params);
  // Freeing null is expected to be accepted without a crash.
  gst_qvinfer_params_free(nullptr);
}

TEST(InferConfigCheck, WhatStartRequires)
{
  // Builds a file that passes the reader, so every failure below comes from the check alone. Only
  // dims, extra keys and batch vary.
  auto file = [](const std::string &dims, const std::string &extra, int batch = 2) {
    return R"({"property": {"num-detected-classes": 4, "batch-size": )" + std::to_string(batch) +
           R"(, "model-engine-file": "m", "infer-dims": )" + dims + extra + "}}";
  };
  const struct {
    const char *name;
    std::string json;
    gboolean ok;
  } cases[] = {
      {"planar RGB", file("[3, 544, 960]", ""), TRUE},
      {"interleaved RGB", file("[544, 960, 3]", R"(, "network-input-order": 1)"), TRUE},
      {"GRAY", file("[1, 28, 28]", R"(, "model-color-format": 2)"), TRUE},
      {"BGR", file("[3, 28, 28]", R"(, "model-color-format": 1)"), TRUE},
      {"batch 0", file("[3, 2, 2]", "", 0), FALSE},
      {"zero dim", file("[3, 0, 2]", ""), FALSE},
      {"negative dim", file("[3, 2, -2]", ""), FALSE},
      {"colour format 3", file("[3, 2, 2]", R"(, "model-color-format": 3)"), FALSE},
      {"order 2", file("[3, 2, 2]", R"(, "network-input-order": 2)"), FALSE},
      {"RGB with one channel", file("[1, 2, 2]", ""), FALSE},
      {"GRAY with three channels", file("[3, 2, 2]", R"(, "model-color-format": 2)"), FALSE},
      {"interleaved channel read from z", file("[3, 2, 2]", R"(, "network-input-order": 1)"), FALSE},
      {"slot beyond 32 bits", file("[3, 20000, 20000]", ""), FALSE},
      {"batch beyond 32 bits", file("[3, 1000, 1000]", "", 400), FALSE},
  };
  // The interleaved cases expect channels in z. [544, 960, 3] passes, while [3, 2, 2] with order 1
  // is refused because its z is 2. 3×20000×20000 and 3×1000×1000×400 are both 1.2e9 values, and
  // both are expected to be refused.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Read r(c.json);
    ASSERT_TRUE(r.ok);
    std::string why;
    EXPECT_EQ(gst_qvinfer_params_check(r.params, &why), c.ok);
    // why must be empty exactly when the check passes, and non-empty whenever it refuses.
    EXPECT_EQ(why.empty(), c.ok == TRUE);
  }
}

TEST(InferConfigCheck, InputSize)
{
  Read planar(with_required());
  guint w = 0, h = 0;
  // Planar dims are read as channels, height, width, so [3, 544, 960] gives 960x544. The
  // interleaved order below reads [544, 960, 3] as height, width, channels, which gives the same
  // size.
  gst_qvinfer_params_input_size(planar.params, &w, &h);
  EXPECT_EQ(w, 960u);
  EXPECT_EQ(h, 544u);
  Read interleaved(R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": "m",
    "infer-dims": [544, 960, 3], "network-input-order": 1}})");
  gst_qvinfer_params_input_size(interleaved.params, &w, &h);
  EXPECT_EQ(w, 960u);
  EXPECT_EQ(h, 544u);
}

} // namespace
