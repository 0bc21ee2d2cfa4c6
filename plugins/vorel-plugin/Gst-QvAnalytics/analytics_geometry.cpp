/*
 * Supplies the integer geometry behind the rule tests. Line crossing runs through
 * checkCenterPoint: get_point takes the rule's line as given, or prolongs it to the frame border
 * (directly when it is vertical or horizontal, otherwise by intersecting it with the four edges
 * from get_boundry through calcIntersectPoint). checkIntersect then tests the track's last step
 * against that segment, and checkDirection compares the step's angle with a rule's arrow. clamp,
 * check_index and check_id bound coordinates and match classes for the engine.
 */
#include "analytics_geometry.h"

#include <algorithm>
#include <cmath>

#include "analytics_engine.h"

namespace {

int sign(__int128 v)
{
  return (v > 0) - (v < 0);
}

} // namespace

// For a size of 1920: -5 gives 0, 1919 gives 1919, and 1920 or 5000 gives 1919.
int clamp(gint64 val, int min_val, int max_val)
{
  if (val < min_val)
    return min_val;
  if (val < max_val)
    return static_cast<int>(val);
  return max_val - 1;
}

bool check_id(const std::vector<int> &class_id, int id)
{
  // Only the single-element list {-1} matches every class; a longer list that contains -1 matches
  // class -1 only as a literal entry.
  if (class_id.size() == 1 && class_id[0] == -1)
    return true;
  return std::find(class_id.begin(), class_id.end(), id) != class_id.end();
}

bool check_index(cv::Point pts, int width, int height)
{
  return pts.x >= 0 && pts.x < width && pts.y >= 0 && pts.y < height;
}

// Used with stable_sort in get_point, so points with equal x keep the order in which the edges
// produced them.
bool cmp(cv::Point p0, cv::Point p1)
{
  return p0.x < p1.x;
}

// For (0,0) to (10,5): a = -5, b = 10, c = 0, and indeed -5*10 + 10*5 = 0 at the end point.
QvLineCoefficients get_line(cv::Point start, cv::Point end)
{
  QvLineCoefficients l;
  l.a = static_cast<__int128>(start.y) - end.y;
  l.b = static_cast<__int128>(end.x) - start.x;
  l.c = static_cast<__int128>(end.x) * start.y - static_cast<__int128>(end.y) * start.x;
  return l;
}

// Solves the two line equations by Cramer's rule. A zero determinant means the lines are parallel
// or identical, and the function returns false. The integer division truncates toward zero. For
// the lines (0,0)-(10,10) and (0,10)-(10,0), d = -200, and x = y = -1000 / -200 = 5.
bool calcIntersectPoint(cv::Point p0, cv::Point p1, cv::Point p2, cv::Point p3, cv::Point &dst, int width,
                        int height)
{
  const QvLineCoefficients l1 = get_line(p0, p1);
  const QvLineCoefficients l2 = get_line(p2, p3);
  const __int128 d = l1.a * l2.b - l2.a * l1.b;
  if (d == 0)
    return false;
  const __int128 x = (l1.c * l2.b - l2.c * l1.b) / d;
  if (x < 0 || x >= width)
    return false;
  const __int128 y = (l1.a * l2.c - l2.a * l1.c) / d;
  if (y < 0 || y >= height)
    return false;
  dst = cv::Point(static_cast<int>(x), static_cast<int>(y));
  return true;
}

// The corner weights walk right-top, right-bottom, left-bottom and left-top; each pair joins the
// previous corner to the next. For the whole 1920 by 1080 frame this gives (0,0)-(1919,0),
// (1919,0)-(1919,1079), (1919,1079)-(0,1079) and (0,1079)-(0,0).
std::vector<cv::Point> get_boundry(const QvObjInfo &AnalyticObj, int width, int height)
{
  static const int weight_x[4] = {1, 1, 0, 0};
  static const int weight_y[4] = {0, 1, 1, 0};
  const gint64 left = static_cast<gint32>(AnalyticObj.left);
  const gint64 top = static_cast<gint32>(AnalyticObj.top);
  std::vector<cv::Point> edges;
  edges.reserve(8);
  cv::Point start(static_cast<int>(left), static_cast<int>(top));
  for (int i = 0; i < 4; ++i) {
    const cv::Point corner(clamp(left + weight_x[i] * gint64(AnalyticObj.width), 0, width),
                           clamp(top + weight_y[i] * gint64(AnalyticObj.height), 0, height));
    edges.push_back(start);
    edges.push_back(corner);
    start = corner;
  }
  return edges;
}

bool get_point(cv::Point p0, cv::Point p1, int extended, int width, int height,
               std::pair<cv::Point, cv::Point> &ends)
{
  if (!extended) {
    ends = {p0, p1};
    return true;
  }
  // Vertical and horizontal lines span the whole column or row, ordered so that the first end lies
  // on the p0 side.
  if (p0.x == p1.x) {
    const cv::Point top(p0.x, 0), bottom(p0.x, height - 1);
    ends = p0.y < p1.y ? std::make_pair(top, bottom) : std::make_pair(bottom, top);
    return true;
  }
  if (p0.y == p1.y) {
    const cv::Point left(0, p0.y), right(width - 1, p0.y);
    ends = p0.x < p1.x ? std::make_pair(left, right) : std::make_pair(right, left);
    return true;
  }
  QvObjInfo frame;
  frame.width = static_cast<guint32>(width);
  frame.height = static_cast<guint32>(height);
  const std::vector<cv::Point> edges = get_boundry(frame, width, height);
  std::vector<cv::Point> pts;
  // calcIntersectPoint treats each edge as an infinite line, so only the frame bounds limit which
  // intersections are kept.
  for (size_t e = 0; e < edges.size(); e += 2) {
    cv::Point pt;
    if (calcIntersectPoint(p0, p1, edges[e], edges[e + 1], pt, width, height))
      pts.push_back(pt);
  }
  if (pts.size() < 2) {
    g_print("Please check extend line in Line_crossing!");
    return false;
  }
  /* A line through a corner meets two edges there: the ends are the
   * extreme points, not the first two. */
  std::stable_sort(pts.begin(), pts.end(), cmp);
  ends = p0.x < p1.x ? std::make_pair(pts.front(), pts.back()) : std::make_pair(pts.back(), pts.front());
  return true;
}

// The cross-product values give the side on which each end point lies relative to the other
// segment. For the step (5,0)-(5,10) against the line (0,5)-(10,5), tc1 = -50 and tc2 = 50. An end
// point lying exactly on the other line gives 0 and is not counted as a crossing.
bool checkIntersect(cv::Point p1, cv::Point p2, cv::Point p3, cv::Point p4)
{
  if (std::max(p1.x, p2.x) < std::min(p3.x, p4.x) || std::max(p1.y, p2.y) < std::min(p3.y, p4.y))
    return false;
  typedef __int128 W;
  const W tc1 = (W(p1.x) - p2.x) * (W(p3.y) - p1.y) + (W(p1.y) - p2.y) * (W(p1.x) - p3.x);
  const W tc2 = (W(p1.x) - p2.x) * (W(p4.y) - p1.y) + (W(p1.y) - p2.y) * (W(p1.x) - p4.x);
  const W td1 = (W(p3.x) - p4.x) * (W(p1.y) - p3.y) + (W(p3.y) - p4.y) * (W(p3.x) - p1.x);
  const W td2 = (W(p3.x) - p4.x) * (W(p2.y) - p3.y) + (W(p3.y) - p4.y) * (W(p3.x) - p2.x);
  return sign(tc1) * sign(tc2) < 0 && sign(td1) * sign(td2) < 0;
}

// The difference of the two angles is wrapped into the range from -pi to pi before conversion to
// degrees. A zero-length step gives a dot product of 0 and fails. For the step (0,0)-(10,10)
// against the arrow (0,0)-(10,0), the angle is 45 degrees and the dot product is 100: balanced
// passes and strict fails.
bool checkDirection(cv::Point p1, cv::Point p2, cv::Point p3, cv::Point p4, float threshold)
{
  const gint64 vx = gint64(p2.x) - p1.x, vy = gint64(p2.y) - p1.y;
  const gint64 rx = gint64(p4.x) - p3.x, ry = gint64(p4.y) - p3.y;
  const __int128 dot = __int128(rx) * vx + __int128(ry) * vy;
  float theta = static_cast<float>(std::atan2(double(vy), double(vx)) - std::atan2(double(ry), double(rx)));
  if (double(theta) > 3.141592653589793)
    theta = static_cast<float>(theta - 6.283185307179586);
  if (double(theta) < -3.141592653589793)
    theta = static_cast<float>(theta + 6.283185307179586);
  const float degrees = static_cast<float>(theta * 180.0 / 3.141592653589793);
  /* The angle either side of the arrow counts alike. */
  return std::fabs(degrees) <= threshold && dot > 0;
}

// Returns false when an extended line cannot be brought to the border.
bool checkCenterPoint(const LineCrossingInfo &lc, cv::Point track_start, cv::Point track_end, int width,
                      int height)
{
  std::pair<cv::Point, cv::Point> line;
  if (!get_point(lc.lcdir_pts[2], lc.lcdir_pts[3], lc.extended, width, height, line))
    return false;
  return checkIntersect(track_start, track_end, line.first, line.second);
}
