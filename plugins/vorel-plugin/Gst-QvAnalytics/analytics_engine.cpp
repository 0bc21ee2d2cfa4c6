/*
 * Turns the detected objects of each frame into rule results. process_object copies the boxes of
 * every frame whose pad_index names a configured stream into a fresh QvAnalyticsProcessParams and
 * hands it to checkObj. checkObj appends each object's bottom centre to its track, then runs the
 * ROI, overcrowding, direction and line-crossing tests in that order. Tracks and the ids already
 * counted on each line are kept in the Analytics object per pad_index, so they carry over from
 * batch to batch, while all counts in the params start empty for each frame. Once a frame is
 * analysed, object results are attached first, then the frame's drawings and counts.
 */
#include "analytics_engine.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>

#include "analytics_geometry.h"
#include "analytics_output.h"

// Defined here and declared extern in the header, so the output code logs under the same category.
GST_DEBUG_CATEGORY(gst_qv_analytics_debug);
#define GST_CAT_DEFAULT gst_qv_analytics_debug

void qv_analytics_debug_init(void)
{
  static gsize once = 0;
  // g_once_init_enter lets exactly one caller run the initialisation, even when several threads
  // arrive at once; the constructor calls this before any logging.
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(gst_qv_analytics_debug, "qvanalytics", 0, "Template qvanalytics");
    g_once_init_leave(&once, 1);
  }
}

namespace {

/* Detector boxes are floats: truncate, saturating (NaN and negatives give
 * 0), since a plain cast is undefined out of range. */
guint32 box_extent(gfloat v)
{
  // Written as a negated comparison so that NaN, for which every comparison is false, takes this
  // branch too.
  if (!(v > 0.0f))
    return 0;
  // 4294967296 is 2 to the 32nd, exactly representable as a float, so anything at or above it
  // saturates; for example 1e10f gives G_MAXUINT32 and 12.9f gives 12.
  if (v >= 4294967296.0f)
    return G_MAXUINT32;
  return static_cast<guint32>(v);
}

/* Direction rules: the largest angle, in degrees, from the arrow. */
float direction_threshold(DIRECTION_MODE mode)
{
  // Any mode outside the three named ones gets the balanced 45 degrees.
  switch (mode) {
  case strict:
    return 25.0f;
  case loose:
    return 75.0f;
  case balanced:
  default:
    return 45.0f;
  }
}

} // namespace

int frame_extent(guint size)
{
  // Sizes above G_MAXINT are capped so that the conversion to int stays in range; an ordinary size
  // such as 1920 passes unchanged.
  return static_cast<int>(MIN(size, static_cast<guint>(G_MAXINT)));
}

// The anchor is the bottom centre of the box; for example left 100, width 50, top 20 and height 80
// give (125, 100).
unsigned int insert_obj(QvTrackMap &obj_map, const QvObjInfo &obj_info)
{
  /* Unsigned 32-bit and unclipped, as the box is given. */
  const guint32 x = obj_info.left + obj_info.width / 2;
  const guint32 y = obj_info.top + obj_info.height;
  const cv::Point pt(static_cast<int>(x), static_cast<int>(y));
  // operator[] creates a zero-length track the first time an id is seen.
  QvTrack &track = obj_map[obj_info.object_id];
  // On the first point, start and end are the same, so the first step has zero length; after that
  // the old end moves into start, and only the last two points are kept.
  if (track.length == 0)
    track.track_start = pt;
  else
    track.track_start = track.track_end;
  track.track_end = pt;
  // Saturating at G_MAXUINT keeps the length at or above 3 for long-lived ids, so checkObj's test
  // never wraps back to zero.
  if (track.length < G_MAXUINT)
    ++track.length;
  return track.length;
}

bool checkRoiFilter(const std::vector<cv::Point> &region, const QvObjInfo &obj, int width, int height)
{
  // Reading the unsigned coordinate as gint32 makes values above G_MAXINT negative, and the clamp
  // then puts them at 0.
  const gint64 left = static_cast<gint32>(obj.left);
  const gint64 top = static_cast<gint32>(obj.top);
  const int x0 = clamp(left, 0, width);
  const int y0 = clamp(top, 0, height);
  // The right edge is the unsigned 32-bit sum. If it lies before the frame's width, the box width
  // is used; otherwise the width runs to the last column. For example, with a frame 1920 wide,
  // left 1800 and width 200: 2000 is not below 1920, so w is 1920 - 1800 - 1 = 119 and the test
  // point's x is 1800 + 59 = 1859.
  const gint64 w = static_cast<guint32>(obj.width + obj.left) < static_cast<guint32>(width)
                     ? gint64(static_cast<gint32>(obj.width))
                     : width - left - 1;
  const gint64 h = static_cast<guint32>(obj.height + obj.top) < static_cast<guint32>(height)
                     ? gint64(static_cast<gint32>(obj.height))
                     : height - top - 1;
  const cv::Point2f pt(static_cast<float>(x0 + w / 2), static_cast<float>(y0 + h));
  // With measureDist false, pointPolygonTest returns +1, 0 or -1, so any result of zero or above
  // means inside or on the edge.
  return cv::pointPolygonTest(region, pt, false) >= 0;
}

// Stores the display options that process_object passes on to attach_display_meta.
Analytics::Analytics(guint osd_mode, guint font_size, gboolean display_obj_cnt)
  : osd_mode(osd_mode), font_size(font_size), display_obj_cnt(display_obj_cnt)
{
  qv_analytics_debug_init();
}

// Each enabled rule whose class list matches is applied independently, so an object inside two
// regions carries both labels and adds to both counts.
void Analytics::Roi_Filter(QvAnalyticsProcessParams *ProcessParams, const std::vector<ROIInfo> &roi_info,
                           QvObjInfo &AnalyticObj)
{
  const int width = frame_extent(ProcessParams->frame_width);
  const int height = frame_extent(ProcessParams->frame_height);
  for (const ROIInfo &roi : roi_info) {
    if (!roi.enable || !check_id(roi.class_id, AnalyticObj.class_id))
      continue;
    const bool inside = checkRoiFilter(roi.roi_pts, AnalyticObj, width, height);
    // An object is counted when inside differs from inverse_roi: inside with inverse_roi unset, or
    // outside with it set.
    if (inside == roi.inverse_roi)
      continue;
    AnalyticObj.roiStatus.push_back(roi.roi_label);
    AnalyticObj.str_obj_status += " ROI:RF ";
    update_para(ProcessParams->objInROIcnt, roi.roi_label);
  }
}

// Counts this frame's objects inside each region. The first object creates the label's status with
// count 1; each later one adds one and sets the flag once the count exceeds object_threshold. With
// a threshold of 3, the fourth object raises the count to 4 and sets overCrowding.
void Analytics::Overcrowding_Detection(QvAnalyticsProcessParams *ProcessParams,
                                       const std::vector<OverCrowdingInfo> &oc_info, QvObjInfo &AnalyticObj)
{
  const int width = frame_extent(ProcessParams->frame_width);
  const int height = frame_extent(ProcessParams->frame_height);
  for (const OverCrowdingInfo &oc : oc_info) {
    if (!oc.enable || !check_id(oc.class_id, AnalyticObj.class_id) ||
        !checkRoiFilter(oc.roi_pts, AnalyticObj, width, height))
      continue;
    AnalyticObj.ocStatus.push_back(oc.oc_label);
    // This is the same map that Roi_Filter counts into, so an ROI rule and an overcrowding rule
    // with the same label add to one count.
    update_para(ProcessParams->objInROIcnt, oc.oc_label);
    auto found = ProcessParams->ocStatus.find(oc.oc_label);
    if (found == ProcessParams->ocStatus.end()) {
      ProcessParams->ocStatus[oc.oc_label].overCrowdingCount = 1;
      continue;
    }
    OverCrowdStatus &status = found->second;
    ++status.overCrowdingCount;
    if (status.overCrowdingCount > static_cast<guint32>(oc.object_threshold))
      status.overCrowding = true;
  }
}

// Uses only the track's last step. For example, (100,100) to (103,104) has a Manhattan length of 3
// + 4 = 7, which is long enough.
void Analytics::Direction_Detection(QvAnalyticsProcessParams *, const std::vector<DirectionInfo> &dir_info,
                                    QvObjInfo &AnalyticObj, const QvTrackMap &obj_map)
{
  const auto track = obj_map.find(AnalyticObj.object_id);
  if (track == obj_map.end())
    return;
  const cv::Point track_start = track->second.track_start;
  const cv::Point track_end = track->second.track_end;
  /* A step shorter than 6 pixels (Manhattan) is jitter, not movement. */
  const gint64 step = std::llabs(gint64(track_end.x) - track_start.x) + std::llabs(gint64(track_end.y) - track_start.y);
  for (const DirectionInfo &dir : dir_info) {
    if (!dir.enable || !check_id(dir.class_id, AnalyticObj.class_id))
      continue;
    if (!checkDirection(track_start, track_end, dir.dir_pts[0], dir.dir_pts[1], direction_threshold(dir.mode)) ||
        step < 6)
      continue;
    // Each matching rule overwrites dirStatus, so it keeps the last match, while str_obj_status
    // collects every match.
    AnalyticObj.dirStatus = " DIR:" + dir.dir_label + " ";
    AnalyticObj.str_obj_status += AnalyticObj.dirStatus;
  }
}

// Each id counts at most once per line label over the stream's lifetime. A rule is skipped when
// its line points 2 and 3 coincide or fall outside the frame. The step must cross the line,
// prolonged when extended. The mode then decides the direction test: balanced allows up to 90
// degrees from the arrow, strict allows 45, loose takes any direction, and any other mode never
// counts.
void Analytics::Line_Crossing(QvAnalyticsProcessParams *ProcessParams, const std::vector<LineCrossingInfo> &lc_info,
                              QvObjInfo &AnalyticObj, const QvTrackMap &obj_map, QvLineCrossingRecord &cumLC)
{
  const auto track = obj_map.find(AnalyticObj.object_id);
  if (track == obj_map.end())
    return;
  const cv::Point track_start = track->second.track_start;
  const cv::Point track_end = track->second.track_end;
  const int width = frame_extent(ProcessParams->frame_width);
  const int height = frame_extent(ProcessParams->frame_height);
  for (const LineCrossingInfo &lc : lc_info) {
    if (!lc.enable || !check_id(lc.class_id, AnalyticObj.class_id))
      continue;
    const cv::Point &p2 = lc.lcdir_pts[2], &p3 = lc.lcdir_pts[3];
    if (p2 == p3 || !check_index(p2, width, height) || !check_index(p3, width, height))
      continue;
    // operator[] creates the label's empty set on first use.
    std::unordered_set<int> &counted = cumLC[lc.lc_label];
    if (counted.count(AnalyticObj.object_id) != 0)
      continue;
    if (!checkCenterPoint(lc, track_start, track_end, width, height))
      continue;
    bool along;
    switch (lc.mode) {
    case balanced:
      along = checkDirection(track_start, track_end, lc.lcdir_pts[0], lc.lcdir_pts[1], 90.0f);
      break;
    case strict:
      along = checkDirection(track_start, track_end, lc.lcdir_pts[0], lc.lcdir_pts[1], 45.0f);
      break;
    case loose:
      along = true;
      break;
    default:
      along = false;
      break;
    }
    if (!along)
      continue;
    AnalyticObj.lcStatus.push_back(lc.lc_label);
    update_para(ProcessParams->objLCCurrCnt, lc.lc_label);
    // Recording the id only after it has been counted makes the check above skip any later
    // crossing of the same line by that id.
    counted.insert(AnalyticObj.object_id);
  }
}

// insert_obj runs before the tests so that the track ends at this frame's point. objCnt counts
// every object per class, whatever rules match.
void Analytics::checkObj(const QvAnalyticsStreamInfo &StreamInfo, QvAnalyticsProcessParams *ProcessParams,
                         QvTrackMap &obj_map, QvLineCrossingRecord &cumLC)
{
  for (QvObjInfo &obj : ProcessParams->objList) {
    const unsigned int n = insert_obj(obj_map, obj);
    update_para(ProcessParams->objCnt, obj.class_id);
    Roi_Filter(ProcessParams, StreamInfo.roi_info, obj);
    Overcrowding_Detection(ProcessParams, StreamInfo.overcrowding_info, obj);
    /* Direction and crossing look at the last step, from a track's third point on. */
    if (n >= 3) {
      Direction_Detection(ProcessParams, StreamInfo.direction_info, obj, obj_map);
      Line_Crossing(ProcessParams, StreamInfo.linecrossing_info, obj, obj_map, cumLC);
    }
  }
  // This covers every configured line, disabled ones too; a line with no crossings gets an empty
  // set and a cumulative count of 0.
  for (const LineCrossingInfo &lc : StreamInfo.linecrossing_info)
    ProcessParams->objLCCumCnt[lc.lc_label] = cumLC[lc.lc_label].size();
}

bool Analytics::process_object(QvBatchMeta *batch_meta, const QvAnalyticsStreamMap *stream_analytics_info,
                               int unique_id)
{
  // Frames whose pad has no configured rules get no analytics metadata at all.
  for (GList *l = batch_meta->frame_meta_list; l; l = l->next) {
    auto *frame = static_cast<QvFrameMeta *>(l->data);
    if (!frame)
      continue;
    /* An all-ones pad_index (a frame of no pad) names no stream. */
    const int pad_index = static_cast<int>(frame->pad_index);
    if (pad_index < 0)
      continue;
    const auto stream = stream_analytics_info->find(pad_index);
    if (stream == stream_analytics_info->end())
      continue;
    // A fresh params object per frame makes objCnt, objInROIcnt, objLCCurrCnt and the overcrowding
    // status per-frame values.
    QvAnalyticsProcessParams params;
    params.frame_width = frame->pipeline_width;
    params.frame_height = frame->pipeline_height;
    for (GList *o = frame->obj_meta_list; o; o = o->next) {
      const auto *obj = static_cast<const QvObjectMeta *>(o->data);
      if (!obj)
        continue;
      QvObjInfo info;
      info.left = box_extent(obj->detector_bbox_info.left);
      info.top = box_extent(obj->detector_bbox_info.top);
      info.width = box_extent(obj->detector_bbox_info.width);
      info.height = box_extent(obj->detector_bbox_info.height);
      // Only the low 32 bits of the id are kept, taken as int, to key the track and crossing maps.
      info.object_id = static_cast<int>(static_cast<guint32>(obj->object_id));
      info.class_id = obj->class_id;
      // objList follows obj_meta_list in order, skipping null entries. attach_object_meta relies
      // on this when it walks both lists together.
      params.objList.push_back(std::move(info));
    }
    // operator[] creates the stream's track map and crossing record on the first frame from that
    // pad.
    checkObj(stream->second, &params, history_obj[pad_index], cumLc[pad_index]);
    attach_object_meta(batch_meta, frame, &params, unique_id);
    // The warning fires once per engine, for the first frame whose drawings did not all fit.
    if (!attach_display_meta(batch_meta, frame, &params, stream->second, osd_mode, font_size, display_obj_cnt,
                             unique_id) &&
        !warned_drawing_limits) {
      GST_WARNING("stream %d has more rules than a display record holds (16 of each kind, 256 points a region): "
                  "the rest are not drawn",
                  pad_index);
      warned_drawing_limits = true;
    }
  }
  return true;
}
