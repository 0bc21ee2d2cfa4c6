/*
 * Adds up what the detector and the analytics element left in each batch's metadata into
 * DemoCounts, and derives a frame rate per interval in DemoRate. add_batch walks every frame and
 * object of a batch while holding the batch's meta lock. It reads the analytics results from the
 * frame and object user-meta lists. The total methods sum the per-label maps afterwards.
 */
#include "demo_counts.h"

#include "vorel_analytics_meta.h"

namespace {

/* The user-meta payload of the given kind in list, or NULL. */
gpointer find_user_meta(QvUserMetaList *list, QvMetaType kind)
{
  for (QvUserMetaList *l = list; l; l = l->next) {
    auto *user = static_cast<QvUserMeta *>(l->data);
    if (user->base_meta.meta_type == kind)
      return user->user_meta_data;
  }
  return nullptr;
}

} // namespace

void DemoCounts::add_batch(QvBatchMeta *batch)
{
  // The two meta types are looked up once, on the first call, as function-local statics.
  static const QvMetaType frame_kind = qv_get_user_meta_type(QV_ANALYTICS_FRAME_USER_META_DESCRIPTOR);
  static const QvMetaType object_kind = qv_get_user_meta_type(QV_ANALYTICS_OBJ_USER_META_DESCRIPTOR);
  ++batches;
  qv_acquire_meta_lock(batch);
  for (QvFrameMetaList *f = batch->frame_meta_list; f; f = f->next) {
    auto *frame = static_cast<QvFrameMeta *>(f->data);
    ++frames;
    ++frames_by_source[frame->pad_index];
    for (QvObjectMetaList *o = frame->obj_meta_list; o; o = o->next) {
      auto *object = static_cast<QvObjectMeta *>(o->data);
      ++objects;
      // An object with an empty label is counted under its class id, for example "class 2".
      ++objects_by_label[object->obj_label[0] ? object->obj_label : "class " + std::to_string(object->class_id)];
      auto *info = static_cast<QvAnalyticsObjInfo *>(find_user_meta(object->obj_user_meta_list, object_kind));
      if (info && !info->dirStatus.empty())
        ++directions;
    }
    auto *result = static_cast<QvAnalyticsFrameMeta *>(find_user_meta(frame->frame_user_meta_list, frame_kind));
    if (!result)
      continue;
    for (const auto &[label, count] : result->objInROIcnt)
      in_region[label] += count;
    // The source is added to the key, so the same line label on different sources is counted
    // apart, for example "Exit (source 0)".
    const std::string source = " (source " + std::to_string(frame->pad_index) + ")";
    for (const auto &[label, count] : result->objLCCurrCnt)
      crossings[label + source] += count;
    // A frame counts once, however many of its regions are overcrowded.
    for (const auto &[label, crowded] : result->ocStatus) {
      if (crowded) {
        ++overcrowded_frames;
        break;
      }
    }
  }
  qv_release_meta_lock(batch);
}

guint64 DemoCounts::total_crossings() const
{
  guint64 n = 0;
  for (const auto &entry : crossings)
    n += entry.second;
  return n;
}

guint64 DemoCounts::total_in_region() const
{
  guint64 n = 0;
  for (const auto &entry : in_region)
    n += entry.second;
  return n;
}

double DemoRate::update(gint64 now_us, guint64 frames)
{
  const gint64 span = now_us - last_us_;
  // Uses the frames added since the previous call: 250 more frames over 2,000,000 µs gives 125
  // fps. A zero or negative span gives 0.
  const double rate = span > 0 ? (frames - last_frames_) * 1e6 / span : 0.0;
  last_us_ = now_us;
  last_frames_ = frames;
  return rate;
}
