/* The analytics engine: evaluates the objects of every frame of a batch
 * against the rules of the frame's stream and attaches the results. */
#ifndef VOREL_ANALYTICS_ENGINE_H
#define VOREL_ANALYTICS_ENGINE_H

#include <gst/gst.h>

#include <opencv2/core/types.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analytics_config.h"
#include "vorel_meta.h"

GST_DEBUG_CATEGORY_EXTERN(gst_qv_analytics_debug);
/* Creates the "qvanalytics" debug category (once). */
void qv_analytics_debug_init(void);

/* One object of the frame being analysed. */
struct QvObjInfo {
  guint32 left = 0;
  guint32 top = 0;
  guint32 width = 0;
  guint32 height = 0;
  int object_id = 0;
  gint32 class_id = 0;
  std::string str_obj_status;
  std::vector<std::string> roiStatus;
  std::vector<std::string> ocStatus;
  std::vector<std::string> lcStatus;
  std::string dirStatus;
};

struct OverCrowdStatus {
  bool overCrowding = false;
  guint32 overCrowdingCount = 0;
};

/* The working record of one frame. */
struct QvAnalyticsProcessParams {
  std::vector<QvObjInfo> objList;
  std::unordered_map<std::string, OverCrowdStatus> ocStatus;
  std::unordered_map<std::string, unsigned int> objInROIcnt;
  std::unordered_map<std::string, guint64> objLCCurrCnt;
  std::unordered_map<std::string, guint64> objLCCumCnt;
  std::unordered_map<int, unsigned int> objCnt;
  guint frame_width = 0;
  guint frame_height = 0;
};

/* What the direction and crossing tests need of an object's path: how many
 * points it has had (saturating) and the last two. Keeping only these bounds
 * the memory of a stream by its number of object ids. */
struct QvTrack {
  guint length = 0;
  cv::Point track_start;
  cv::Point track_end;
};
/* Object id to its track, per stream. */
typedef std::unordered_map<int, QvTrack> QvTrackMap;
/* Line label to the object ids already counted on it, per stream. */
typedef std::unordered_map<std::string, std::unordered_set<int>> QvLineCrossingRecord;

class Analytics {
public:
  Analytics(guint osd_mode, guint font_size, gboolean display_obj_cnt);

  void Roi_Filter(QvAnalyticsProcessParams *ProcessParams, const std::vector<ROIInfo> &roi_info,
                  QvObjInfo &AnalyticObj);
  void Overcrowding_Detection(QvAnalyticsProcessParams *ProcessParams, const std::vector<OverCrowdingInfo> &oc_info,
                              QvObjInfo &AnalyticObj);
  void Direction_Detection(QvAnalyticsProcessParams *ProcessParams, const std::vector<DirectionInfo> &dir_info,
                           QvObjInfo &AnalyticObj, const QvTrackMap &obj_map);
  void Line_Crossing(QvAnalyticsProcessParams *ProcessParams, const std::vector<LineCrossingInfo> &lc_info,
                     QvObjInfo &AnalyticObj, const QvTrackMap &obj_map, QvLineCrossingRecord &cumLC);
  /* Analyses every frame of a configured stream and attaches the results;
   * tracks and crossing records persist in the engine between calls. */
  bool process_object(QvBatchMeta *batch_meta, const QvAnalyticsStreamMap *stream_analytics_info, int unique_id);
  void checkObj(const QvAnalyticsStreamInfo &StreamInfo, QvAnalyticsProcessParams *ProcessParams,
                QvTrackMap &obj_map, QvLineCrossingRecord &cumLC);

private:
  guint osd_mode;
  guint font_size;
  gboolean display_obj_cnt;
  /* Per stream, keyed by pad_index and made on first use: any pad number
   * is safe, whatever the batch size. */
  std::unordered_map<int, QvTrackMap> history_obj;
  std::unordered_map<int, QvLineCrossingRecord> cumLc;
  bool warned_drawing_limits = false;
};

/* Appends the object's bottom centre to its track; returns the track's
 * length. */
unsigned int insert_obj(QvTrackMap &obj_map, const QvObjInfo &obj_info);

/* Whether the bottom centre of the part of the box inside the frame lies in
 * the region (an edge counts as inside). */
bool checkRoiFilter(const std::vector<cv::Point> &region, const QvObjInfo &obj, int width, int height);

/* Adds one to the key's count. */
template <typename Map, typename Key>
void update_para(Map &map, const Key &key)
{
  ++map[key];
}

/* A frame size as the geometry takes it. */
int frame_extent(guint size);

#endif /* VOREL_ANALYTICS_ENGINE_H */
