/*
 * Builds the output of an analysed frame. attach_object_meta adds each object's status text as a
 * label to its classifier results and attaches a user record with the object's rule results.
 * attach_display_meta fills a display record with the rule drawings through DisplayWriter and
 * attaches a frame user record with the counts. Each payload is a one-element array from new[];
 * release_payload frees it with delete[] and copy_payload duplicates it, both typed per record
 * kind. Both attach functions hold the batch's meta lock while they change the metadata.
 */
#include "analytics_output.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>

#include "vorel_analytics_meta.h"

#define GST_CAT_DEFAULT gst_qv_analytics_debug

namespace {

/* Bytes of the heap buffer of a rule's text, NUL included. */
const gsize MAX_DISPLAY_LEN = 128;

// Colour components are red, green, blue and alpha, each from 0 to 1.
const QvOSD_ColorParams kYellow = {1.0, 1.0, 0.0, 1.0};
const QvOSD_ColorParams kRed = {1.0, 0.0, 0.0, 1.0};
const QvOSD_ColorParams kGreen = {0.0, 1.0, 0.0, 1.0};
const QvOSD_ColorParams kBlack = {0.0, 0.0, 0.0, 1.0};
const QvOSD_ColorParams kWhite = {1.0, 1.0, 1.0, 1.0};

// One shared buffer for every text entry's font name; fill_text points at it without copying,
// which works because it has static storage.
char kSerif[] = "Serif";

// Returns a new one-element copy of the record's payload, or null when the record or its payload
// is absent.
template <typename T>
gpointer copy_payload(gpointer data)
{
  auto *user_meta = static_cast<QvUserMeta *>(data);
  if (!user_meta || !user_meta->user_meta_data)
    return nullptr;
  T *copy = new T[1]();
  copy[0] = *static_cast<const T *>(user_meta->user_meta_data);
  return copy;
}

// Clearing the pointer after deleting makes a repeated release do nothing.
template <typename T>
void release_payload(gpointer data)
{
  auto *user_meta = static_cast<QvUserMeta *>(data);
  if (!user_meta || !user_meta->user_meta_data)
    return;
  delete[] static_cast<T *>(user_meta->user_meta_data);
  user_meta->user_meta_data = nullptr;
}

/* Gives a user record its payload and callbacks; the kind number is asked
 * of the registry every time, as other producers do. */
void set_user_record(QvUserMeta *user_meta, const char *descriptor, gpointer payload, QvMetaCopyFunc copy_func,
                     QvMetaReleaseFunc release_func)
{
  /* A record handed out again still holds its previous payload. */
  if (user_meta->base_meta.release_func && user_meta->user_meta_data)
    user_meta->base_meta.release_func(user_meta, nullptr);
  // The record takes ownership of the payload; its release callback frees it.
  user_meta->user_meta_data = payload;
  user_meta->base_meta.meta_type = qv_get_user_meta_type(descriptor);
  user_meta->base_meta.copy_func = copy_func;
  user_meta->base_meta.release_func = release_func;
}

// Unlike operator[], this inserts nothing. An absent key gives a value-initialised result, so an
// OverCrowdStatus comes back as false with count 0.
template <typename Map>
typename Map::mapped_type value_or_zero(const Map &map, const typename Map::key_type &key)
{
  const auto found = map.find(key);
  return found == map.end() ? typename Map::mapped_type() : found->second;
}

/* Writes the drawings of a frame into its display record, leaving out what
 * does not fit (16 entries of each kind, 256 points a polygon). A missing
 * record takes nothing. */
class DisplayWriter {
public:
  // With a null display record every call does nothing, and fitted() stays true, because room
  // returns before it clears the flag.
  DisplayWriter(QvDisplayMeta *display, guint font_size) : display_(display), font_size_(font_size) {}

  /* The text is stored whole (the count text). */
  void text(const std::string &s, guint x, guint y, const QvOSD_ColorParams &colour)
  {
    // g_strdup copies the whole string, so the entry owns its own text.
    if (QvOSD_TextParams *t = next_text())
      fill_text(t, g_strdup(s.c_str()), x, y, colour);
  }

  /* A rule's text, cut to MAX_DISPLAY_LEN - 1 characters. */
  G_GNUC_PRINTF(4, 5) void rule_text(cv::Point at, const QvOSD_ColorParams &colour, const char *format, ...)
  {
    QvOSD_TextParams *t = next_text();
    if (!t)
      return;
    // The buffer is zero-filled, and g_vsnprintf writes at most MAX_DISPLAY_LEN bytes including
    // the NUL, truncating longer text.
    auto *buf = static_cast<char *>(g_malloc0(MAX_DISPLAY_LEN));
    va_list args;
    va_start(args, format);
    g_vsnprintf(buf, MAX_DISPLAY_LEN, format, args);
    va_end(args);
    fill_text(t, buf, static_cast<guint>(at.x), static_cast<guint>(at.y), colour);
  }

  void polygon(const std::vector<cv::Point> &pts)
  {
    if (!room(&QvDisplayMeta::num_polygons))
      return;
    // The entry is used even when the points get cut, so the polygon is still drawn, with its
    // first points only.
    QvOSD_PolygonParams &p = display_->polygon_params[display_->num_polygons++];
    const size_t n = std::min<size_t>(pts.size(), QV_OSD_MAX_POLYGON_POINTS);
    if (n < pts.size())
      fitted_ = false;
    for (size_t i = 0; i < n; ++i) {
      // point_2d holds x and y interleaved, two slots per point.
      p.point_2d[2 * i] = pts[i].x;
      p.point_2d[2 * i + 1] = pts[i].y;
    }
    p.num_pts = static_cast<unsigned int>(n);
    p.border_width = 2;
    p.isClosed = true;
    p.border_color = kRed;
    p.has_bg_color = 0;
    p.bg_color = kWhite;
  }

  void line(cv::Point from, cv::Point to)
  {
    if (!room(&QvDisplayMeta::num_lines))
      return;
    QvOSD_LineParams &l = display_->line_params[display_->num_lines++];
    set_ends(l, from, to);
    l.line_width = 2;
    l.line_color = kGreen;
  }

  void arrow(cv::Point from, cv::Point to)
  {
    if (!room(&QvDisplayMeta::num_arrows))
      return;
    QvOSD_ArrowParams &a = display_->arrow_params[display_->num_arrows++];
    set_ends(a, from, to);
    a.arrow_width = 2;
    a.arrow_head = END_HEAD;
    a.arrow_color = kYellow;
  }

  bool fitted() const { return fitted_; }

private:
  /* Lines and arrows: negative coordinates wrap, as texts' offsets do. */
  template <typename Record>
  static void set_ends(Record &r, cv::Point from, cv::Point to)
  {
    r.x1 = static_cast<unsigned int>(from.x);
    r.y1 = static_cast<unsigned int>(from.y);
    r.x2 = static_cast<unsigned int>(to.x);
    r.y2 = static_cast<unsigned int>(to.y);
  }

  /* Whether the kind counted by count has a free entry. */
  bool room(guint QvDisplayMeta::*count)
  {
    if (!display_)
      return false;
    // Each kind has its own counter, so a full text list does not stop lines, arrows or polygons.
    if (display_->*count >= QV_META_MAX_DISPLAY_ELEMENTS) {
      fitted_ = false;
      return false;
    }
    return true;
  }

  QvOSD_TextParams *next_text()
  {
    if (!room(&QvDisplayMeta::num_labels))
      return nullptr;
    // Incrementing num_labels here reserves the entry before fill_text fills it.
    return &display_->text_params[display_->num_labels++];
  }

  void fill_text(QvOSD_TextParams *t, char *text, guint x, guint y, const QvOSD_ColorParams &colour)
  {
    t->display_text = text;
    t->x_offset = x;
    t->y_offset = y;
    t->font_params.font_name = kSerif;
    t->font_params.font_size = font_size_;
    t->font_params.font_color = colour;
    t->set_bg_clr = 1;
    t->text_bg_clr = kBlack;
  }

  QvDisplayMeta *display_;
  guint font_size_;
  bool fitted_ = true;
};

// For {2:3, 0:5} the text is "Count for ClassId0=5 ClassId2=3"; class -1 prints as 4294967295.
std::string count_text(const std::unordered_map<int, unsigned int> &objCnt)
{
  /* Classes in ascending order taken as unsigned: class -1 comes last. */
  const std::map<guint, guint> ordered(objCnt.begin(), objCnt.end());
  std::string text = "Count for";
  // 48 bytes hold the fixed text plus two unsigned numbers of up to ten digits each.
  char piece[48];
  for (const auto &c : ordered) {
    g_snprintf(piece, sizeof piece, " ClassId%u=%u", c.first, c.second);
    text += piece;
  }
  return text;
}

} // namespace

// These four callbacks bind copy_payload and release_payload to each payload type; the second
// argument goes unused.
gpointer copy_obj_qvanalytics_meta(gpointer data, gpointer)
{
  return copy_payload<QvAnalyticsObjInfo>(data);
}

void release_obj_qvanalytics_meta(gpointer data, gpointer)
{
  release_payload<QvAnalyticsObjInfo>(data);
}

gpointer copy_frame_qvanalytics_meta(gpointer data, gpointer)
{
  return copy_payload<QvAnalyticsFrameMeta>(data);
}

void release_frame_qvanalytics_meta(gpointer data, gpointer)
{
  release_payload<QvAnalyticsFrameMeta>(data);
}

void attach_object_meta(QvBatchMeta *pBatchMeta, QvFrameMeta *pFrameMeta, QvAnalyticsProcessParams *process_params,
                        int unique_id)
{
  qv_acquire_meta_lock(pBatchMeta);
  auto info = process_params->objList.cbegin();
  // The walk skips null metas exactly as process_object did, so each QvObjInfo meets the meta it
  // was built from.
  for (GList *o = pFrameMeta->obj_meta_list; o && info != process_params->objList.cend(); o = o->next) {
    auto *obj = static_cast<QvObjectMeta *>(o->data);
    if (!obj)
      continue;
    const QvObjInfo &result = *info++;
    // ROI and direction matches always add to str_obj_status, so this test skips only objects with
    // no result of any kind.
    if (result.str_obj_status.empty() && result.ocStatus.empty() && result.lcStatus.empty())
      continue;
    for (GList *c = obj->classifier_meta_list; c; c = c->next) {
      auto *classifier = static_cast<QvClassifierMeta *>(c->data);
      if (!classifier)
        continue;
      QvLabelInfo *label = qv_acquire_label_info_meta_from_pool(pBatchMeta);
      if (!label) {
        // Only this classifier misses the text; the loop moves on to the next one.
        GST_WARNING("label pool exhausted: object status text not added to its classifier result");
        continue;
      }
      // Labels come from a pool and may be reused, so every field is reset and any earlier text is
      // freed before the new text is set.
      label->num_classes = 0;
      memset(label->result_label, 0, sizeof label->result_label);
      g_free(label->pResult_label);
      label->pResult_label = g_strdup(result.str_obj_status.c_str());
      label->result_class_id = 0;
      label->label_id = 0;
      label->result_prob = 0.0f;
      /* Appended without counting: num_labels keeps the classifier's own. */
      classifier->label_info_list = g_list_append(classifier->label_info_list, label);
    }
    // When no user record is available, the labels already appended stay on the object.
    QvUserMeta *user_meta = qv_acquire_user_meta_from_pool(pBatchMeta);
    if (!user_meta) {
      GST_WARNING("user meta pool exhausted: object result not attached");
      continue;
    }
    auto *payload = new QvAnalyticsObjInfo[1]();
    payload->roiStatus = result.roiStatus;
    payload->ocStatus = result.ocStatus;
    payload->lcStatus = result.lcStatus;
    payload->dirStatus = result.dirStatus;
    payload->unique_id = static_cast<guint>(unique_id);
    payload->objStatus = result.str_obj_status;
    set_user_record(user_meta, QV_ANALYTICS_OBJ_USER_META_DESCRIPTOR, payload, copy_obj_qvanalytics_meta,
                    release_obj_qvanalytics_meta);
    qv_add_user_meta_to_obj(obj, user_meta);
  }
  qv_release_meta_lock(pBatchMeta);
}

// The display record and the user record can each be missing; the counts are still gathered, and
// the payload is freed when no record takes it. With osd_mode 0 no rules are drawn, mode 2 adds
// counts to the labels, and any other mode draws labels only. The object-count text depends on
// display_obj_cnt alone.
bool attach_display_meta(QvBatchMeta *pBatchMeta, QvFrameMeta *pFrameMeta, QvAnalyticsProcessParams *process_params,
                         const QvAnalyticsStreamInfo &stream_info, unsigned int osd_mode, unsigned int font_size,
                         int display_obj_cnt, int unique_id)
{
  QvDisplayMeta *display = qv_acquire_display_meta_from_pool(pBatchMeta);
  if (!display)
    GST_WARNING("display meta pool exhausted: frame drawings not attached");
  QvUserMeta *user_meta = qv_acquire_user_meta_from_pool(pBatchMeta);
  if (!user_meta)
    GST_WARNING("user meta pool exhausted: frame result not attached");
  auto *payload = new QvAnalyticsFrameMeta[1]();
  payload->unique_id = static_cast<guint>(unique_id);
  DisplayWriter draw(display, font_size);

  qv_acquire_meta_lock(pBatchMeta);
  payload->objCnt.insert(process_params->objCnt.begin(), process_params->objCnt.end());
  if (display_obj_cnt)
    draw.text(count_text(process_params->objCnt), 20, 20, kYellow);

  for (const ROIInfo &roi : stream_info.roi_info) {
    if (!roi.enable)
      continue;
    // Disabled rules are left out of the payload as well as the drawing.
    const unsigned int count = value_or_zero(process_params->objInROIcnt, roi.roi_label);
    payload->objInROIcnt[roi.roi_label] = count;
    if (osd_mode == 0)
      continue;
    // A rule's text is anchored at the first point of its region.
    if (osd_mode == 2)
      draw.rule_text(roi.roi_pts[0], kYellow, "%s=%d", roi.roi_label.c_str(), static_cast<int>(count));
    else
      draw.rule_text(roi.roi_pts[0], kYellow, "%s", roi.roi_label.c_str());
    draw.polygon(roi.roi_pts);
  }

  for (const OverCrowdingInfo &oc : stream_info.overcrowding_info) {
    if (!oc.enable)
      continue;
    const OverCrowdStatus status = value_or_zero(process_params->ocStatus, oc.oc_label);
    payload->ocStatus[oc.oc_label] = status.overCrowding;
    // The overcrowding count goes into objInROIcnt under its own label and replaces any value that
    // the ROI loop wrote under the same label.
    payload->objInROIcnt[oc.oc_label] = status.overCrowdingCount;
    if (osd_mode == 0)
      continue;
    if (osd_mode == 2)
      draw.rule_text(oc.roi_pts[0], kYellow, status.overCrowding ? "%s OverCrowding=True, Count=%d"
                                                                 : "%s OverCrowding=False, Count=%d",
                     oc.oc_label.c_str(), static_cast<int>(status.overCrowdingCount));
    else
      draw.rule_text(oc.roi_pts[0], kYellow, "%s", oc.oc_label.c_str());
    draw.polygon(oc.roi_pts);
  }

  for (const DirectionInfo &dir : stream_info.direction_info) {
    if (!dir.enable || osd_mode == 0)
      continue;
    draw.rule_text(dir.dir_pts[0], kRed, "%s", dir.dir_label.c_str());
    draw.arrow(dir.dir_pts[0], dir.dir_pts[1]);
  }

  for (const LineCrossingInfo &lc : stream_info.linecrossing_info) {
    if (!lc.enable)
      continue;
    // The cumulative count comes from checkObj's crossing record; the current count is only this
    // frame's crossings.
    const guint64 cumulative = value_or_zero(process_params->objLCCumCnt, lc.lc_label);
    payload->objLCCurrCnt[lc.lc_label] = value_or_zero(process_params->objLCCurrCnt, lc.lc_label);
    payload->objLCCumCnt[lc.lc_label] = cumulative;
    if (osd_mode == 0)
      continue;
    if (osd_mode == 2)
      draw.rule_text(lc.lcdir_pts[3], kGreen, "%s=%" G_GUINT64_FORMAT, lc.lc_label.c_str(), cumulative);
    else
      draw.rule_text(lc.lcdir_pts[3], kGreen, "%s ", lc.lc_label.c_str());
    // The line is drawn between points 2 and 3, and its direction arrow from point 0 to point 1.
    draw.line(lc.lcdir_pts[2], lc.lcdir_pts[3]);
    draw.arrow(lc.lcdir_pts[0], lc.lcdir_pts[1]);
  }

  if (display)
    qv_add_display_meta_to_frame(pFrameMeta, display);
  if (user_meta) {
    set_user_record(user_meta, QV_ANALYTICS_FRAME_USER_META_DESCRIPTOR, payload, copy_frame_qvanalytics_meta,
                    release_frame_qvanalytics_meta);
    qv_add_user_meta_to_frame(pFrameMeta, user_meta);
  } else {
    // With no user record nothing owns the payload, so it is freed here.
    delete[] payload;
  }
  qv_release_meta_lock(pBatchMeta);
  // False only when a display record existed and some drawing did not fit.
  return draw.fitted();
}
