/* Geometry of the analytics rules: class matching, clipping, direction of a
 * step and crossing of a line.
 *
 * Points come from hand-written files and detector boxes, so any int is
 * possible: products are formed in 128 bits and sums in 64, never wrapping. */
#ifndef VOREL_ANALYTICS_GEOMETRY_H
#define VOREL_ANALYTICS_GEOMETRY_H

#include <glib.h>

#include <opencv2/core/types.hpp>

#include <utility>
#include <vector>

#include "analytics_config.h"

struct QvObjInfo;

/* min_val below it, val below max_val, else max_val - 1: a coordinate at or
 * past the frame's size lands on its last pixel. */
int clamp(gint64 val, int min_val, int max_val);

/* {-1} matches every class; otherwise the list names the classes (an empty
 * list matches none). */
bool check_id(const std::vector<int> &class_id, int id);

/* 0 <= x < width and 0 <= y < height. */
bool check_index(cv::Point pts, int width, int height);

/* Orders points by x only. */
bool cmp(cv::Point p0, cv::Point p1);

/* a, b, c of the line a*x + b*y = c through both points. */
struct QvLineCoefficients {
  __int128 a, b, c;
};
QvLineCoefficients get_line(cv::Point start, cv::Point end);

/* Where the line through p0, p1 meets the line through p2, p3, when that is
 * inside the frame. */
bool calcIntersectPoint(cv::Point p0, cv::Point p1, cv::Point p2, cv::Point p3, cv::Point &dst, int width,
                        int height);

/* The top, right, bottom and left edges of the box, clipped to the frame:
 * eight points, two per edge. */
std::vector<cv::Point> get_boundry(const QvObjInfo &AnalyticObj, int width, int height);

/* The end points of the line to test: p0, p1 themselves, or the line
 * prolonged to the frame's border when extended is set. FALSE (after a
 * message) when the line does not meet the border twice. */
bool get_point(cv::Point p0, cv::Point p1, int extended, int width, int height,
               std::pair<cv::Point, cv::Point> &ends);

/* Whether segment p1-p2 properly crosses segment p3-p4: each one's end
 * points lie strictly on both sides of the other. */
bool checkIntersect(cv::Point p1, cv::Point p2, cv::Point p3, cv::Point p4);

/* Whether the step p1 -> p2 points along the arrow p3 -> p4: within
 * threshold degrees either way, and forwards. */
bool checkDirection(cv::Point p1, cv::Point p2, cv::Point p3, cv::Point p4, float threshold);

/* Whether the step crosses the rule's line (prolonged when extended). */
bool checkCenterPoint(const LineCrossingInfo &lc, cv::Point track_start, cv::Point track_end, int width,
                      int height);

#endif /* VOREL_ANALYTICS_GEOMETRY_H */
