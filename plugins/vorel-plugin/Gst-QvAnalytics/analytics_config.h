/* The analytics configuration: display settings and, per stream number, the
 * rules of the four kinds, as read from the element's JSON file. */
#ifndef VOREL_ANALYTICS_CONFIG_H
#define VOREL_ANALYTICS_CONFIG_H

#include <glib.h>

#include <opencv2/core/types.hpp>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

typedef enum {
  balanced = 0,
  strict = 1,
  loose = 2
} DIRECTION_MODE;

struct ROIInfo {
  bool enable = false;
  std::vector<cv::Point> roi_pts;
  std::string roi_label;
  bool inverse_roi = false;
  std::vector<int> class_id;
  int stream_id = 0;
};

struct OverCrowdingInfo {
  bool enable = false;
  std::vector<cv::Point> roi_pts;
  std::string oc_label;
  std::vector<int> class_id;
  int stream_id = 0;
  int object_threshold = 1;
};

struct LineCrossingInfo {
  bool enable = false;
  bool extended = true;
  std::string lc_label;
  std::pair<double, double> lc_dir;
  std::vector<double> lc_info;
  /* Direction from point 0 to point 1, the line from point 2 to point 3. */
  std::vector<cv::Point> lcdir_pts;
  std::vector<int> class_id;
  int stream_id = 0;
  DIRECTION_MODE mode = loose;
};

struct DirectionInfo {
  bool enable = false;
  std::string dir_label;
  std::pair<double, double> dir_data;
  /* The direction runs from point 0 to point 1. */
  std::vector<cv::Point> dir_pts;
  std::vector<int> class_id;
  int stream_id = 0;
  DIRECTION_MODE mode = balanced;
};

struct QvAnalyticsStreamInfo {
  std::vector<ROIInfo> roi_info;
  std::vector<OverCrowdingInfo> overcrowding_info;
  std::vector<LineCrossingInfo> linecrossing_info;
  std::vector<DirectionInfo> direction_info;
  int config_width = 0;
  int config_height = 0;
};

/* Stream number (the frames' pad_index) to its rules. */
typedef std::unordered_map<int, QvAnalyticsStreamInfo> QvAnalyticsStreamMap;

struct GstQvAnalyticsParams {
  gboolean enable = TRUE;
  guint font_size = 0;
  guint osd_mode = 0;
  guint config_width = 0;
  guint config_height = 0;
  gboolean display_obj_cnt = FALSE;
  QvAnalyticsStreamMap *stream_analytics_info = nullptr;
};

/* Reads cfg_file_path into init_params: the "property" keys present replace
 * the caller's values, the rules are added to *stream_analytics_info. FALSE
 * at the first problem, after printing what the user must fix (nothing for
 * JSON syntax and type errors), with *reason (when given) saying where and
 * what; what was stored before stays. Whenever the file is JSON, the places
 * of the members the reader does not know (top-level members, "property"
 * keys, keys of stream members) are appended to *unknown (when given), and
 * so are stream members not named "stream-N", each with " (read as stream
 * M)" after it. */
gboolean gst_qv_analytics_parse_json_config_file(GstQvAnalyticsParams *init_params, const gchar *cfg_file_path,
                                                 std::string *reason = nullptr,
                                                 std::vector<std::string> *unknown = nullptr);

#endif /* VOREL_ANALYTICS_CONFIG_H */
