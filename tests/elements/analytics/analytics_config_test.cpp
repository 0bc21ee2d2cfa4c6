/*
 * Drives gst_qv_analytics_parse_json_config_file through a table of JSON texts. For each text it
 * checks the returned flag, the exact text printed to standard output, that nothing went to
 * standard error, and the resulting params and per-stream rule map. Read writes each text to a
 * temporary file and presets the params to known values, so a check can tell which values the file
 * changed. It captures printing around the call and keeps the outcome for the row's optional check
 * function. Further tests cover the reason string of a failed read, a file that cannot be opened,
 * and the contents of the example configuration.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics_config.h"
#include "print_capture.h"
#include "temp_config.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

/* The caller's values before a read: what the element puts there. */
struct Read {
  // Filled by the reader through params.stream_analytics_info, keyed by the stream number taken
  // from each member name.
  QvAnalyticsStreamMap map;
  GstQvAnalyticsParams params;
  gboolean ok = FALSE;
  std::string out, err;

  // Presets every display setting so keeps_caller_values can tell which ones the file changed; the
  // reader adds rules to map, which starts empty.
  explicit Read(const std::string &text)
  {
    params.enable = TRUE;
    params.font_size = 12;
    params.osd_mode = 2;
    params.display_obj_cnt = FALSE;
    params.config_width = 1920;
    params.config_height = 1080;
    params.stream_analytics_info = &map;
    // The file and the capture live only for this constructor, so the printed text is copied out
    // while capture is still alive.
    TempConfig file(text);
    PrintCapture capture;
    ok = gst_qv_analytics_parse_json_config_file(&params, file.path());
    out = capture.out;
    err = capture.err;
  }
  // map.at throws std::out_of_range when no rule went to stream n, and gtest reports that as a
  // failure of the row.
  const QvAnalyticsStreamInfo &stream(int n) const { return map.at(n); }
};

// One row of the table: name becomes the test name, ok is the expected return, printed is the
// exact expected standard output, and check, when not null, inspects the Read afterwards.
struct Case {
  const char *name;
  std::string json;
  gboolean ok;
  const char *printed;
  std::function<void(const Read &)> check;
};

// Passes only when the file added no stream and left every preset from Read's constructor in
// place, as with {} or null.
void keeps_caller_values(const Read &r)
{
  EXPECT_TRUE(r.map.empty());
  EXPECT_EQ(r.params.enable, TRUE);
  EXPECT_EQ(r.params.font_size, 12u);
  EXPECT_EQ(r.params.osd_mode, 2u);
  EXPECT_EQ(r.params.display_obj_cnt, FALSE);
  EXPECT_EQ(r.params.config_width, 1920u);
  EXPECT_EQ(r.params.config_height, 1080u);
}

// Pairs the integers as x, y: {0, 0, 100, 0} gives (0, 0) and (100, 0). Callers pass an even
// count.
std::vector<cv::Point> pts(std::initializer_list<int> xy)
{
  std::vector<cv::Point> out;
  for (auto it = xy.begin(); it != xy.end(); it += 2)
    out.emplace_back(it[0], it[1]);
  return out;
}

const Case kCases[] = {
  {"empty object", "{}", TRUE, "", keeps_caller_values},
  {"null", "null", TRUE, "", keeps_caller_values},
  {"comments of both kinds", "// head\n{ /* a */ \"property\": /* b */ { // c\n \"osd-mode\": 1 } }\n// tail", TRUE,
   "", [](const Read &r) { EXPECT_EQ(r.params.osd_mode, 1u); }},
  {"empty file", "", FALSE, "", nullptr},
  {"syntax error", "{\"property\": {", FALSE, "", nullptr},
  {"nesting too deep for the parser", std::string(5000, '[') + std::string(5000, ']'), FALSE, "", nullptr},

  {"property values of every key",
   R"({"property": {"enable": false, "osd-mode": 0, "display-obj-cnt": true, "display-font-size": 14.0,
                    "config-width": 1280, "config-height": 720}})",
   TRUE, "",
   [](const Read &r) {
     // Each key overrides its preset; 14.0 is accepted for the unsigned font size and stored as
     // 14.
     EXPECT_EQ(r.params.enable, FALSE);
     EXPECT_EQ(r.params.osd_mode, 0u);
     EXPECT_EQ(r.params.display_obj_cnt, TRUE);
     EXPECT_EQ(r.params.font_size, 14u);
     EXPECT_EQ(r.params.config_width, 1280u);
     EXPECT_EQ(r.params.config_height, 720u);
   }},
  {"negative font size", R"({"property": {"display-font-size": -1}})", FALSE, "", nullptr},
  {"enable as a number", R"({"property": {"enable": 1}})", FALSE, "", nullptr},
  {"osd-mode as a string", R"({"property": {"osd-mode": "2"}})", FALSE, "", nullptr},
  {"a failing key keeps what came before it", R"({"property": {"enable": false, "osd-mode": 1.5}})", FALSE, "",
   [](const Read &r) { EXPECT_EQ(r.params.enable, FALSE); }},
  {"null and empty property values are absent", R"({"property": {"enable": null, "osd-mode": [], "config-width": {}}})",
   TRUE, "", keeps_caller_values},

  {"roi rule with every setting",
   R"({"roi-filtering": {"stream-0": {"enable": true, "class-id": [-1], "roi-door": [0, 0, 100, 0, 100, 100]}}})",
   TRUE, "",
   [](const Read &r) {
     // The label is the key after "roi-", so "roi-door" gives "door"; stream_id comes from
     // "stream-0", and inverse_roi stays false when absent.
     ASSERT_EQ(r.stream(0).roi_info.size(), 1u);
     const ROIInfo &roi = r.stream(0).roi_info[0];
     EXPECT_TRUE(roi.enable);
     EXPECT_EQ(roi.roi_label, "door");
     // Six integers become three points.
     EXPECT_EQ(roi.roi_pts, pts({0, 0, 100, 0, 100, 100}));
     EXPECT_FALSE(roi.inverse_roi);
     EXPECT_EQ(roi.class_id, std::vector<int>{-1});
     EXPECT_EQ(roi.stream_id, 0);
   }},
  {"roi rule without enable", R"({"roi-filtering": {"stream-0": {"roi-door": [0, 0, 100, 0, 100, 100]}}})", TRUE, "",
   [](const Read &r) {
     // Without enable and class-id, a rule is disabled and has an empty class list.
     const ROIInfo &roi = r.stream(0).roi_info.at(0);
     EXPECT_FALSE(roi.enable);
     EXPECT_TRUE(roi.class_id.empty());
   }},
  {"roi with five integers", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 100, 0, 100]}}})", FALSE,
   "Error:Please check points info in Roi Filter!!!", nullptr},
  {"roi with seven integers", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 100, 0, 100, 100, 5]}}})", FALSE,
   "Error:Please check points info in Roi Filter!!!", nullptr},
  {"roi with eight integers", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 100, 0, 100, 100, 0, 100]}}})", TRUE,
   "", [](const Read &r) { EXPECT_EQ(r.stream(0).roi_info.at(0).roi_pts.size(), 4u); }},
  {"overcrowding with five integers", R"({"overcrowding": {"stream-0": {"roi-a": [0, 0, 1, 1, 2]}}})", FALSE,
   "Error:Please check points info in Over Crowding!!!", nullptr},
  {"direction with three integers", R"({"direction-detection": {"stream-0": {"direction-a": [0, 0, 1]}}})", FALSE,
   "Error:Please check direction point info in Direction Dection!!!", nullptr},
  {"line with seven integers",
   R"({"line-crossing": {"stream-0": {"line-crossing-a": [0, 0, 1, 1, 2, 2, 3]}}})", FALSE,
   "Error:Please check point info in Line Crossing!!!", nullptr},
  {"direction keeps its first two points",
   R"({"direction-detection": {"stream-0": {"direction-a": [1, 2, 3, 4, 5, 6]}}})", TRUE, "",
   [](const Read &r) { EXPECT_EQ(r.stream(0).direction_info.at(0).dir_pts, pts({1, 2, 3, 4})); }},
  {"line keeps its first four points",
   R"({"line-crossing": {"stream-0": {"line-crossing-a": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]}}})", TRUE, "",
   [](const Read &r) { EXPECT_EQ(r.stream(0).linecrossing_info.at(0).lcdir_pts, pts({1, 2, 3, 4, 5, 6, 7, 8})); }},

  {"strict direction mode for every rule of the member",
   R"({"direction-detection": {"stream-0": {"direction-a": [0, 0, 1, 1], "mode": "strict", "direction-b": [0, 0, 2, 2]}}})",
   TRUE, "",
   [](const Read &r) {
     // "mode" sits between the two rules in the text, yet it applies to both, not only to the rule
     // after it.
     ASSERT_EQ(r.stream(0).direction_info.size(), 2u);
     EXPECT_EQ(r.stream(0).direction_info[0].mode, strict);
     EXPECT_EQ(r.stream(0).direction_info[1].mode, strict);
   }},
  {"unknown direction mode",
   R"({"direction-detection": {"stream-0": {"direction-a": [0, 0, 1, 1], "direction-b": [0, 0, 2, 2], "mode": "fast"}}})",
   TRUE, "Unknown value 'fast' in for key 'mode' using 'balanced'\n",
   [](const Read &r) {
     // An unknown mode is named on standard output, and the default, balanced, is used for every
     // rule of the member.
     EXPECT_EQ(r.stream(0).direction_info.at(0).mode, balanced);
     EXPECT_EQ(r.stream(0).direction_info.at(1).mode, balanced);
   }},
  {"absent direction mode", R"({"direction-detection": {"stream-0": {"direction-a": [0, 0, 1, 1]}}})", TRUE, "",
   [](const Read &r) { EXPECT_EQ(r.stream(0).direction_info.at(0).mode, balanced); }},
  {"empty mode counts as absent",
   R"({"direction-detection": {"stream-0": {"direction-a": [0, 0, 1, 1], "mode": null}},
       "line-crossing": {"stream-0": {"line-crossing-a": [0, 0, 1, 1, 2, 2, 3, 3], "mode": []}}})",
   TRUE, "",
   [](const Read &r) {
     // null and [] count as no mode, so each group keeps its own default: balanced for direction,
     // loose for line crossing.
     EXPECT_EQ(r.stream(0).direction_info.at(0).mode, balanced);
     EXPECT_EQ(r.stream(0).linecrossing_info.at(0).mode, loose);
   }},
  {"mode that is not a string", R"({"direction-detection": {"stream-0": {"direction-a": [0, 0, 1, 1], "mode": 1}}})",
   FALSE, "", nullptr},
  {"line defaults", R"({"line-crossing": {"stream-0": {"line-crossing-a": [0, 0, 1, 1, 2, 2, 3, 3]}}})", TRUE, "",
   [](const Read &r) {
     // Line rules default to loose mode, extended true and disabled.
     const LineCrossingInfo &lc = r.stream(0).linecrossing_info.at(0);
     EXPECT_EQ(lc.mode, loose);
     EXPECT_TRUE(lc.extended);
     EXPECT_FALSE(lc.enable);
   }},
  {"unknown line mode",
   R"({"line-crossing": {"stream-0": {"line-crossing-a": [0, 0, 1, 1, 2, 2, 3, 3], "mode": "quick", "extended": false}}})",
   TRUE, "Unknown value 'quick' in for key 'mode' using 'loose'\n",
   [](const Read &r) {
     // The unknown mode falls back to loose, while extended: false from the same member is still
     // applied.
     EXPECT_EQ(r.stream(0).linecrossing_info.at(0).mode, loose);
     EXPECT_FALSE(r.stream(0).linecrossing_info.at(0).extended);
   }},
  {"overcrowding threshold", R"({"overcrowding": {"stream-0": {"roi-q": [0, 0, 9, 0, 9, 9], "object-threshold": 3}}})",
   TRUE, "", [](const Read &r) { EXPECT_EQ(r.stream(0).overcrowding_info.at(0).object_threshold, 3); }},
  {"overcrowding threshold default", R"({"overcrowding": {"stream-0": {"roi-": [0, 0, 9, 0, 9, 9]}}})", TRUE, "",
   [](const Read &r) {
     // The threshold defaults to 1, and the key "roi-" gives an empty label rather than failing.
     EXPECT_EQ(r.stream(0).overcrowding_info.at(0).object_threshold, 1);
     EXPECT_EQ(r.stream(0).overcrowding_info.at(0).oc_label, "");
   }},
  {"negative overcrowding threshold",
   R"({"overcrowding": {"stream-0": {"roi-q": [0, 0, 9, 0, 9, 9], "object-threshold": -1}}})", FALSE, "", nullptr},
  {"inverse roi that is not a boolean", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 9, 0, 9, 9], "inverse-roi": 1}}})",
   FALSE, "", nullptr},

  {"enable-only roi member", R"({"roi-filtering": {"stream-0": {"enable": true}}})", FALSE,
   "Error:Roi Filter can't parse points info of roi, please check!\n", nullptr},
  {"enable-only overcrowding member", R"({"overcrowding": {"stream-0": {"enable": true}}})", FALSE,
   "Error:Over Crowding can't parse points info of oc roi, please check!\n", nullptr},
  {"enable-only direction member", R"({"direction-detection": {"stream-0": {"enable": true}}})", FALSE,
   "Error:Direction Detection can't parse points info of direction, please check!\n", nullptr},
  {"enable-only line member", R"({"line-crossing": {"stream-0": {"enable": true}}})", FALSE,
   "Error:Line Crossing can't parse points info of direction and line, please check!\n", nullptr},
  {"unknown key in overcrowding", R"({"overcrowding": {"stream-0": {"colour": 1, "roi-q": [0, 0, 9, 0, 9, 9]}}})", TRUE,
   "Error:Unknown key 'colour' in group in 'Over Crowding'\n",
   [](const Read &r) { EXPECT_EQ(r.stream(0).overcrowding_info.size(), 1u); }},
  {"unknown keys in every group",
   R"({"roi-filtering": {"stream-0": {"roi": 1, "roi-a": [0, 0, 9, 0, 9, 9]}},
       "direction-detection": {"stream-0": {"direction": 1, "direction-a": [0, 0, 9, 9]}},
       "line-crossing": {"stream-0": {"line": 1, "line-crossing-a": [0, 0, 9, 9, 1, 1, 5, 5]}}})",
   TRUE,
   "Error:Unknown key 'roi' in group in 'Roi Filter'\n"
   "Error:Unknown key 'direction' in group in 'Direction Detection'\n"
   "Error:Unknown key 'line' in group in 'Line Crossing'\n",
   nullptr},

  {"members with the same stream number merge in name order",
   R"({"roi-filtering": {"stream-1": {"roi-b": [0, 0, 9, 0, 9, 9]}, "stream-01": {"roi-a": [0, 0, 9, 0, 9, 9]},
                         "zzzzzzz1": {"roi-c": [0, 0, 9, 0, 9, 9]}, "stream-": {"roi-zero": [0, 0, 9, 0, 9, 9]}}})",
   TRUE, "",
   [](const Read &r) {
     // Members are read in name order, and their number comes from the eighth character on.
     // "stream-01" < "stream-1" < "zzzzzzz1" all give 1, so rules a, b, c land in that order,
     // although the file lists b first. "stream-", with nothing after the dash, gives 0.
     ASSERT_EQ(r.stream(1).roi_info.size(), 3u);
     EXPECT_EQ(r.stream(1).roi_info[0].roi_label, "a");
     EXPECT_EQ(r.stream(1).roi_info[1].roi_label, "b");
     EXPECT_EQ(r.stream(1).roi_info[2].roi_label, "c");
     EXPECT_EQ(r.stream(0).roi_info.at(0).roi_label, "zero");
   }},
  {"rules of one member in key order",
   R"({"roi-filtering": {"stream-2": {"roi-b": [0, 0, 9, 0, 9, 9], "roi-a": [0, 0, 9, 0, 9, 9], "enable": true}}})",
   TRUE, "",
   [](const Read &r) {
     // roi-b comes before roi-a in the file, yet a is first. enable, last in the file, still
     // reaches the second rule, and each rule carries stream 2.
     ASSERT_EQ(r.stream(2).roi_info.size(), 2u);
     EXPECT_EQ(r.stream(2).roi_info[0].roi_label, "a");
     EXPECT_TRUE(r.stream(2).roi_info[1].enable);
     EXPECT_EQ(r.stream(2).roi_info[1].stream_id, 2);
   }},
  {"one entry for a stream in two groups",
   R"({"roi-filtering": {"stream-3": {"roi-a": [0, 0, 9, 0, 9, 9]}},
       "line-crossing": {"stream-3": {"line-crossing-l": [0, 0, 9, 9, 1, 1, 5, 5]}}})",
   TRUE, "",
   [](const Read &r) {
     // Both groups add to the same map entry, so the map holds one stream and the untouched rule
     // lists stay empty.
     ASSERT_EQ(r.map.size(), 1u);
     EXPECT_EQ(r.stream(3).roi_info.size(), 1u);
     EXPECT_EQ(r.stream(3).linecrossing_info.size(), 1u);
     EXPECT_TRUE(r.stream(3).overcrowding_info.empty());
     EXPECT_TRUE(r.stream(3).direction_info.empty());
   }},
  {"a failing group stops the read",
   R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 9, 0, 9, 9]}},
       "overcrowding": {"stream-0": {"roi-q": [0, 0, 9, 0, 9, 9]}},
       "direction-detection": {"stream-0": {"direction-a": [0, 0]}},
       "line-crossing": {"stream-0": {"line-crossing-l": [0, 0, 9, 9, 1, 1, 5, 5]}}})",
   FALSE, "Error:Please check direction point info in Direction Dection!!!",
   [](const Read &r) {
     // Rules of groups before the failing one stay in the map; the line-crossing group after it
     // adds nothing, although its member is valid.
     EXPECT_EQ(r.stream(0).roi_info.size(), 1u);
     EXPECT_EQ(r.stream(0).overcrowding_info.size(), 1u);
     EXPECT_TRUE(r.stream(0).linecrossing_info.empty());
   }},
  {"empty member is skipped", R"({"roi-filtering": {"stream-0": {}, "stream-1": null}})", TRUE, "", keeps_caller_values},

  {"member name shorter than seven characters", R"({"roi-filtering": {"s-0": {"roi-a": [0, 0, 9, 0, 9, 9]}}})", FALSE,
   "", nullptr},
  {"member that is not an object", R"({"roi-filtering": {"stream-0": [1, 2]}})", FALSE, "", nullptr},
  {"member that is a number", R"({"overcrowding": {"stream-0": 5}})", FALSE, "", nullptr},
  {"group that is not an object", R"({"line-crossing": [1]})", FALSE, "", nullptr},
  {"property that is not an object", R"({"property": "on"})", FALSE, "", nullptr},
  {"top level that is not an object", "[1, 2]", FALSE, "", nullptr},
  {"null in a point list", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, null, 0, 9, 9]}}})", FALSE, "", nullptr},
  {"empty list in a class list", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 9, 0, 9, 9], "class-id": [[], 1]}}})",
   FALSE, "", nullptr},
  {"class list that is not a list", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 9, 0, 9, 9], "class-id": 1}}})",
   FALSE, "", nullptr},
  {"point list that is not a list", R"({"roi-filtering": {"stream-0": {"roi-a": "0 0 9 0 9 9"}}})", FALSE, "", nullptr},
  {"empty point list", R"({"roi-filtering": {"stream-0": {"roi-a": null}}})", FALSE,
   "Error:Please check points info in Roi Filter!!!", nullptr},
  {"integers out of range", R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 9, 0, 9, 4294967296]}}})", FALSE, "",
   nullptr},
};

// Runs ReadsAsExpected once for each row of kCases.
class ConfigReader : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigReader, ReadsAsExpected)
{
  const Case &c = GetParam();
  const Read r(c.json);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.out, c.printed);
  // No row writes to standard error; only the unopenable-file test below expects that.
  EXPECT_EQ(r.err, "");
  if (c.check)
    c.check(r);
}

// gtest allows only letters, digits and underscores in test names, so "roi with five integers"
// becomes "roi_with_five_integers"; the names must also stay unique across the table.
INSTANTIATE_TEST_SUITE_P(Table, ConfigReader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name = info.param.name;
                           for (char &ch : name)
                             if (!g_ascii_isalnum(ch))
                               ch = '_';
                           return name;
                         });

// The three-argument form fills reason on failure. Each expected text must appear somewhere in it,
// naming the group, member and key involved where there is one.
TEST(ConfigReaderFile, AFailedReadSaysWhereAndWhy)
{
  const struct {
    std::string json, reason;
  } cases[] = {
    {"[1]", "the file does not hold a JSON object"},
    {R"({"property": {"osd-mode": "2"}})", "\"property\": \"osd-mode\" must be an unsigned integer"},
    {R"({"property": {"enable": 1}})", "\"property\": \"enable\" must be a boolean"},
    {R"({"overcrowding": {"stream-1": {"object-threshold": -1, "roi-a": [0, 0, 1, 0, 1, 1]}}})",
     "\"overcrowding\" member \"stream-1\": \"object-threshold\" must be an unsigned integer"},
    {R"({"roi-filtering": {"stream-0": {"class-id": [1, "x"], "roi-a": [0, 0, 1, 0, 1, 1]}}})",
     "\"roi-filtering\" member \"stream-0\": \"class-id\" must be an array of integers"},
    {R"({"roi-filtering": {"stream-0": {"roi-a": [0, 0, 1, 0, 1]}}})",
     "\"roi-a\" holds 5 integers, not an even number of at least 6"},
    {R"({"direction-detection": {"stream-2": {"enable": true}}})",
     "\"direction-detection\" member \"stream-2\": no \"direction-\" key with points"},
    {R"({"line-crossing": {"s": {}}})", "\"line-crossing\": member name \"s\" is shorter than seven characters"},
    {R"({"line-crossing": {"stream-0": {"mode": 3, "line-crossing-a": [0, 0, 1, 1, 2, 2, 3, 3]}}})",
     "\"mode\" must be a string"},
    {"{\"property\": ", "not valid JSON"},
  };
  for (const auto &c : cases) {
    QvAnalyticsStreamMap map;
    // No presets here: only the return value and the reason are checked.
    GstQvAnalyticsParams params;
    params.stream_analytics_info = &map;
    TempConfig file(c.json);
    // Keeps the reader's printing out of the test log.
    PrintCapture quiet;
    std::string reason;
    // The JSON is streamed with a failure to show which row it came from.
    EXPECT_FALSE(gst_qv_analytics_parse_json_config_file(&params, file.path(), &reason)) << c.json;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.json << "\n gave: " << reason;
  }
}

// Unlike the table rows, a file that cannot be opened is reported on standard error, with nothing
// on standard output.
TEST(ConfigReaderFile, MissingFileIsReportedOnStandardError)
{
  QvAnalyticsStreamMap map;
  GstQvAnalyticsParams params;
  params.stream_analytics_info = &map;
  PrintCapture capture;
  EXPECT_FALSE(gst_qv_analytics_parse_json_config_file(&params, "/nonexistent/qvanalytics.json"));
  EXPECT_EQ(capture.err, "Error: cannnot parsing The confige-file of Gst-QvAnalytics!\n");
  EXPECT_EQ(capture.out, "");
}

// The example configuration must read without printing and give streams 0 and 1 rules of all four
// kinds.
TEST(ConfigReaderFile, ShippedExampleHasEveryRuleKindForTwoStreams)
{
  QvAnalyticsStreamMap map;
  GstQvAnalyticsParams params;
  params.stream_analytics_info = &map;
  PrintCapture capture;
  ASSERT_TRUE(gst_qv_analytics_parse_json_config_file(&params, VOREL_ANALYTICS_EXAMPLE_CONFIG));
  EXPECT_EQ(capture.out, "");
  for (int stream : {0, 1}) {
    // Labels each failure with the stream it came from.
    SCOPED_TRACE(stream);
    const QvAnalyticsStreamInfo &info = map.at(stream);
    EXPECT_FALSE(info.roi_info.empty());
    EXPECT_FALSE(info.overcrowding_info.empty());
    EXPECT_FALSE(info.direction_info.empty());
    EXPECT_FALSE(info.linecrossing_info.empty());
    // Every line-crossing point must fall inside a 1920 by 1080 frame.
    for (const LineCrossingInfo &lc : info.linecrossing_info)
      for (const cv::Point &p : lc.lcdir_pts)
        EXPECT_TRUE(p.x >= 0 && p.x < 1920 && p.y >= 0 && p.y < 1080);
  }
}

} // namespace
