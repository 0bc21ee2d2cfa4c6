/*
 * Table-driven tests of the analytics geometry helpers (clamp, check_id, get_point,
 * checkIntersect, checkCenterPoint, calcIntersectPoint, checkDirection) and of the engine's
 * Direction_Detection and Line_Crossing on a 1920x1080 frame. The engine tests build one object
 * with object_id -1 and a track map keyed by the same -1, so the engine finds that object's last
 * step. They then read the verdict from the object's status strings. For line crossing, the
 * counted helper also checks that the crossing record and the per-label count agree with the
 * status.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <climits>

#include "analytics_engine.h"
#include "analytics_geometry.h"
#include "print_capture.h"

namespace {

const int W = 1920, H = 1080;

// Upper limit 10 maps to 9, so results lie in [0, 9]; the gint64 extremes show no overflow on the
// way to int.
TEST(AnalyticsGeometry, ClampPutsTheLimitOnTheLastPixel)
{
  const struct {
    gint64 val;
    int expected;
  } cases[] = {{-5, 0}, {0, 0}, {5, 5}, {9, 9}, {10, 9}, {G_MAXINT64, 9}, {G_MININT64, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(clamp(c.val, 0, 10), c.expected) << c.val;
}

// A list of exactly {-1} matches every id; with other entries -1 is just a value, so {-1, 3} takes
// 3 and -1 but not 0. An empty list matches nothing.
TEST(AnalyticsGeometry, CheckIdMatchesClassLists)
{
  const struct {
    std::vector<int> list;
    int id;
    bool match;
  } cases[] = {{{-1}, 0, true}, {{-1}, 7, true}, {{-1}, -1, true}, {{-1, 3}, 3, true}, {{-1, 3}, -1, true},
               {{-1, 3}, 0, false}, {{}, 0, false}, {{}, -1, false}, {{2, 5}, 5, true}, {{2, 5}, 4, false}};
  for (const auto &c : cases)
    EXPECT_EQ(check_id(c.list, c.id), c.match) << c.id;
}

/* A track whose last step runs from `from` to `to`. */
QvTrackMap track(cv::Point from, cv::Point to)
{
  QvTrackMap map;
  // Key -1 must equal obj.object_id, or the engine sees no track for the object.
  map[-1] = QvTrack{3, from, to};
  return map;
}

// Arrow (0,0)-(100,0) points east, and every step starts at (500,500). For example, to (510,495)
// is the step (10,-5), about 26.6 degrees off: balanced and loose accept it, strict does not.
// Steps of 5 pixels or less count for no mode, and right angles or backwards count for none.
TEST(AnalyticsDirection, StepAgainstArrowByMode)
{
  const struct {
    cv::Point to;
    bool balanced_holds, strict_holds, loose_holds;
  } cases[] = {
    {{510, 500}, true, true, true},    /* along the arrow */
    {{505, 500}, false, false, false}, /* 5 pixels: too short */
    {{506, 500}, true, true, true},    /* 6 pixels is enough */
    {{510, 520}, false, false, true},  /* about +63 degrees */
    {{510, 480}, false, false, true},  /* about -63 degrees: the same, the other way */
    {{510, 495}, true, false, true},   /* about -27 degrees */
    {{490, 500}, false, false, false}, /* backwards */
    {{500, 510}, false, false, false}, /* at right angles */
    {{500, 490}, false, false, false},
  };
  Analytics engine(2, 12, FALSE);
  const DIRECTION_MODE modes[] = {balanced, strict, loose};
  for (const auto &c : cases) {
    const bool expected[] = {c.balanced_holds, c.strict_holds, c.loose_holds};
    for (int m = 0; m < 3; ++m) {
      DirectionInfo dir;
      dir.enable = true;
      dir.class_id.assign(1, -1);
      dir.dir_label = "east";
      dir.dir_pts = {{0, 0}, {100, 0}};
      dir.mode = modes[m];
      QvAnalyticsProcessParams params;
      params.frame_width = W;
      params.frame_height = H;
      QvObjInfo obj;
      obj.object_id = -1;
      // On a match the label is written padded as " DIR:east " into both dirStatus and
      // str_obj_status.
      engine.Direction_Detection(&params, {dir}, obj, track({500, 500}, c.to));
      EXPECT_EQ(!obj.dirStatus.empty(), expected[m]) << "to (" << c.to.x << ", " << c.to.y << ") mode " << m;
      if (expected[m]) {
        EXPECT_EQ(obj.dirStatus, " DIR:east ");
        EXPECT_EQ(obj.str_obj_status, " DIR:east ");
      }
    }
  }
}

// A rule is skipped when enable is left at its default, and also when its class list is empty,
// because check_id matches nothing against an empty list.
TEST(AnalyticsDirection, DisabledOrOtherClassRulesAreSkipped)
{
  Analytics engine(2, 12, FALSE);
  QvAnalyticsProcessParams params;
  params.frame_width = W;
  params.frame_height = H;
  DirectionInfo dir;
  dir.dir_pts = {{0, 0}, {100, 0}};
  dir.class_id.assign(1, -1);
  QvObjInfo obj;
  obj.object_id = -1;
  engine.Direction_Detection(&params, {dir}, obj, track({500, 500}, {600, 500}));
  EXPECT_TRUE(obj.dirStatus.empty()) << "a rule without enable applies";
  dir.enable = true;
  dir.class_id.clear();
  engine.Direction_Detection(&params, {dir}, obj, track({500, 500}, {600, 500}));
  EXPECT_TRUE(obj.dirStatus.empty()) << "a rule without class list applies";
}

// With flag 1 the line is stretched to the frame border, clamped to [0,1919]x[0,1079]; first lies
// behind p0 and second beyond p1. In the last case the slope is 0.5, so at x=1919 y = 100 +
// 1919*0.5 = 1059.5, kept as 1059. Flag 0 returns p0 and p1 unchanged.
TEST(AnalyticsLine, ExtendedEndsFollowTheBorder)
{
  const struct {
    cv::Point p0, p1;
    cv::Point first, second;
  } cases[] = {
    {{100, 500}, {200, 500}, {0, 500}, {1919, 500}},
    {{200, 500}, {100, 500}, {1919, 500}, {0, 500}},
    {{300, 100}, {300, 200}, {300, 0}, {300, 1079}},
    {{300, 200}, {300, 100}, {300, 1079}, {300, 0}},
    /* Through a corner: the corner is met on two edges, the far end is the
     * bottom edge. */
    {{0, 0}, {5, 5}, {0, 0}, {1079, 1079}},
    {{5, 5}, {0, 0}, {1079, 1079}, {0, 0}},
    {{0, 100}, {1000, 600}, {0, 100}, {1919, 1059}},
  };
  for (const auto &c : cases) {
    std::pair<cv::Point, cv::Point> ends;
    ASSERT_TRUE(get_point(c.p0, c.p1, 1, W, H, ends));
    EXPECT_EQ(ends.first, c.first) << c.p0 << c.p1;
    EXPECT_EQ(ends.second, c.second) << c.p0 << c.p1;
    ASSERT_TRUE(get_point(c.p0, c.p1, 0, W, H, ends));
    EXPECT_EQ(ends.first, c.p0);
    EXPECT_EQ(ends.second, c.p1);
  }
}

// A line that never enters the frame makes get_point fail and print its message, and
// checkCenterPoint then reports no crossing. Points 2 and 3 of lcdir_pts are the line; 0 and 1 are
// its arrow.
TEST(AnalyticsLine, LineMissingTheFrameIsNoCrossing)
{
  qvtest::PrintCapture capture;
  std::pair<cv::Point, cv::Point> ends;
  EXPECT_FALSE(get_point({3000, 0}, {3001, 1}, 1, W, H, ends));
  EXPECT_EQ(capture.out, "Please check extend line in Line_crossing!");
  LineCrossingInfo lc;
  lc.lcdir_pts = {{0, 0}, {1, 0}, {3000, 0}, {3001, 1}};
  EXPECT_FALSE(checkCenterPoint(lc, {2990, -5}, {2990, 5}, W, H));
}

// Strict crossing: touching an end, running along the line, or passing beyond the segment does not
// count. The INT_MIN/INT_MAX rows check that products of extreme coordinates still give the right
// sign.
TEST(AnalyticsLine, StrictCrossing)
{
  const struct {
    const char *what;
    cv::Point s1, s2, l1, l2;
    bool crosses;
  } cases[] = {
    {"through", {5, -5}, {5, 5}, {0, 0}, {10, 0}, true},
    {"ends on the line", {5, -5}, {5, 0}, {0, 0}, {10, 0}, false},
    {"starts on the line", {5, 0}, {5, 5}, {0, 0}, {10, 0}, false},
    {"along the line", {2, 0}, {8, 0}, {0, 0}, {10, 0}, false},
    {"parallel", {0, 5}, {10, 5}, {0, 0}, {10, 0}, false},
    {"beyond the segment's end", {15, -5}, {15, 5}, {0, 0}, {10, 0}, false},
    {"left of it", {-5, -5}, {-5, 5}, {0, 0}, {10, 0}, false},
    {"diagonals", {0, 0}, {10, 10}, {0, 10}, {10, 0}, true},
    {"extreme diagonals", {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}, true},
    {"extreme parallel", {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN + 1, INT_MIN}, {INT_MAX, INT_MAX - 1}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkIntersect(c.s1, c.s2, c.l1, c.l2), c.crosses) << c.what;
}

// Extended, the segment (100,500)-(200,500) reaches the full frame width, so a step at x=1500
// crosses it; unextended, only steps within x 100..200 cross.
TEST(AnalyticsLine, CenterPointWithAndWithoutExtension)
{
  LineCrossingInfo lc;
  lc.lcdir_pts = {{0, 0}, {0, 100}, {100, 500}, {200, 500}};
  lc.extended = true;
  EXPECT_TRUE(checkCenterPoint(lc, {1500, 490}, {1500, 510}, W, H));
  lc.extended = false;
  EXPECT_FALSE(checkCenterPoint(lc, {1500, 490}, {1500, 510}, W, H));
  EXPECT_TRUE(checkCenterPoint(lc, {150, 490}, {150, 510}, W, H));

  /* The corner line (0, 0)-(5, 5) is tested up to the bottom edge. */
  lc.lcdir_pts = {{0, 0}, {1, 0}, {0, 0}, {5, 5}};
  lc.extended = true;
  EXPECT_TRUE(checkCenterPoint(lc, {600, 500}, {500, 600}, W, H));
}

// Parallel lines give false and leave dst untouched; a meeting point outside the frame also gives
// false.
TEST(AnalyticsLine, IntersectionOfLines)
{
  cv::Point dst(-7, -7);
  EXPECT_FALSE(calcIntersectPoint({0, 0}, {10, 10}, {0, 5}, {10, 15}, dst, W, H)) << "parallel lines meet";
  EXPECT_EQ(dst, cv::Point(-7, -7));
  ASSERT_TRUE(calcIntersectPoint({0, 0}, {10, 10}, {0, 10}, {10, 0}, dst, W, H));
  EXPECT_EQ(dst, cv::Point(5, 5));
  EXPECT_FALSE(calcIntersectPoint({0, 0}, {10, 10}, {3000, 0}, {3000, 10}, dst, W, H)) << "outside the frame";
  /* Far-away defining points: only the meeting point has to be inside. */
  ASSERT_TRUE(calcIntersectPoint({INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, 100}, {INT_MAX, 100}, dst, W, H));
  EXPECT_EQ(dst, cv::Point(100, 100));
}

// Results inside the loops are not checked; each helper only has to run on every combination of
// extreme points. PrintCapture swallows the messages get_point prints.
TEST(AnalyticsLine, ExtremeCoordinatesStayDefined)
{
  const cv::Point extremes[] = {{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN},
                                {0, 0},             {INT_MAX, 0},       {0, INT_MIN}};
  qvtest::PrintCapture capture;
  for (const cv::Point &a : extremes)
    for (const cv::Point &b : extremes)
      for (const cv::Point &c : extremes) {
        std::pair<cv::Point, cv::Point> ends;
        get_point(a, b, 1, W, H, ends);
        checkIntersect(a, b, c, a);
        checkDirection(a, b, c, a, 45.0f);
        cv::Point dst;
        calcIntersectPoint(a, b, c, {1, 1}, dst, W, H);
      }
  // Both steps are about 2^32 long, so their dot product would wrap in int arithmetic; equal steps
  // must still agree.
  EXPECT_TRUE(checkDirection({INT_MIN, 0}, {INT_MAX, 0}, {INT_MIN, 0}, {INT_MAX, 0}, 45.0f))
    << "the dot product of long steps wrapped";
  EXPECT_FALSE(checkDirection({INT_MAX, 0}, {INT_MIN, 0}, {INT_MIN, 0}, {INT_MAX, 0}, 45.0f));
}

/* Whether Line_Crossing counts the last step from `from` to `to` of an
 * untracked object on the line lc (enabled for every class). */
bool counted(LineCrossingInfo lc, cv::Point from, cv::Point to)
{
  lc.enable = true;
  lc.class_id.assign(1, -1);
  lc.lc_label = "gate";
  Analytics engine(2, 12, FALSE);
  QvAnalyticsProcessParams params;
  params.frame_width = W;
  params.frame_height = H;
  QvObjInfo obj;
  obj.object_id = -1;
  QvLineCrossingRecord record;
  engine.Line_Crossing(&params, {lc}, obj, track(from, to), record);
  const bool in_status = obj.lcStatus == std::vector<std::string>{"gate"};
  EXPECT_EQ(record["gate"].count(-1) == 1, in_status);
  EXPECT_EQ(params.objLCCurrCnt["gate"] == 1, in_status);
  return in_status;
}

/* Against a line from (960, 300) to (960, 800) with its arrow pointing
 * right. */
TEST(AnalyticsLine, CrossingByMode)
{
  const struct {
    const char *what;
    DIRECTION_MODE mode;
    cv::Point from, to;
    bool counted;
  } cases[] = {
    {"balanced, along the arrow", balanced, {950, 500}, {970, 500}, true},
    {"balanced, 63 degrees off", balanced, {955, 490}, {965, 510}, true},
    {"balanced, against the arrow", balanced, {970, 500}, {950, 500}, false},
    {"strict, 27 degrees off", strict, {950, 500}, {970, 490}, true},
    {"strict, 63 degrees off one way", strict, {955, 480}, {965, 500}, false},
    {"strict, 63 degrees off the other way", strict, {955, 500}, {965, 480}, false},
    {"loose, against the arrow", loose, {970, 500}, {950, 500}, true},
    {"loose, not crossing", loose, {940, 500}, {950, 500}, false},
  };
  for (const auto &c : cases) {
    LineCrossingInfo lc;
    lc.extended = false;
    lc.mode = c.mode;
    lc.lcdir_pts = {{900, 500}, {1000, 500}, {960, 300}, {960, 800}};
    EXPECT_EQ(counted(lc, c.from, c.to), c.counted) << c.what;
  }
}

// A line with an end outside the frame (y=1080 equals H; x=-1) or of zero length is never counted,
// even in loose mode with a step spanning the whole width.
TEST(AnalyticsLine, LinesNeverCounted)
{
  const struct {
    const char *what;
    std::vector<cv::Point> pts;
  } cases[] = {
    {"point 3 outside the frame", {{900, 500}, {1000, 500}, {960, 300}, {960, 1080}}},
    {"point 2 outside the frame", {{900, 500}, {1000, 500}, {-1, 300}, {960, 800}}},
    {"no length", {{900, 500}, {1000, 500}, {960, 300}, {960, 300}}},
  };
  for (const auto &c : cases) {
    LineCrossingInfo lc;
    lc.mode = loose;
    lc.lcdir_pts = c.pts;
    EXPECT_FALSE(counted(lc, {0, 550}, {1919, 550})) << c.what;
  }
}

} // namespace
