/* Results of the analytics element, carried as user records (QvUserMeta) in
 * the batch metadata: one QvAnalyticsObjInfo on each object with a result,
 * one QvAnalyticsFrameMeta on each frame of a configured stream.
 *
 * A consumer recognises them by kind: compare base_meta.meta_type with
 * qv_get_user_meta_type() of the descriptor strings below. The payloads hold
 * C++ standard containers, so the records are for C++ consumers only; C code
 * can still use the descriptors. */
#ifndef VOREL_ANALYTICS_META_H
#define VOREL_ANALYTICS_META_H

#define QV_ANALYTICS_OBJ_USER_META_DESCRIPTOR "TARVENN.QVANALYTICSOBJ.USER_META"
#define QV_ANALYTICS_FRAME_USER_META_DESCRIPTOR "TARVENN.QVANALYTICSFRAME.USER_META"

#ifdef __cplusplus

#include <glib.h>

#include <string>
#include <unordered_map>
#include <vector>

/* The result of one object in one frame. */
struct QvAnalyticsObjInfo {
  /* Labels of the region-of-interest rules the object satisfied. */
  std::vector<std::string> roiStatus;
  /* Labels of the overcrowding regions the object is in. */
  std::vector<std::string> ocStatus;
  /* Labels of the lines the object was counted on in this frame. */
  std::vector<std::string> lcStatus;
  /* " DIR:" label " " of the last direction rule that held, else empty. */
  std::string dirStatus;
  /* unique-id of the element that wrote it. */
  guint unique_id;
  /* The object's status text (" ROI:RF " and direction pieces). */
  std::string objStatus;
};

/* The result of one frame. */
struct QvAnalyticsFrameMeta {
  /* Per enabled overcrowding label: overcrowded in this frame. */
  std::unordered_map<std::string, bool> ocStatus;
  /* Per enabled ROI or overcrowding label: objects in it (an overcrowding
   * region's count replaces a ROI's of the same label). */
  std::unordered_map<std::string, guint32> objInROIcnt;
  /* Per enabled line label: objects counted on it in this frame. */
  std::unordered_map<std::string, guint64> objLCCurrCnt;
  /* Per enabled line label: distinct object ids counted since the element
   * started. */
  std::unordered_map<std::string, guint64> objLCCumCnt;
  /* unique-id of the element that wrote it. */
  guint unique_id;
  /* Per class id: objects of the frame. */
  std::unordered_map<gint32, guint32> objCnt;
};

#endif /* __cplusplus */

#endif /* VOREL_ANALYTICS_META_H */
