/* Declared operations that copy or attach nothing. */
#include <gst/gst.h>

#include "meta_private.h"

// Every operation in this file only logs this GStreamer warning and leaves its arguments
// untouched.
void vorel_meta::log_not_implemented()
{
  GST_WARNING("Needs to be improved!\n");
}

using vorel_meta::log_not_implemented;

// The classifier is not linked to the roi and stays wherever it already was.
void qv_add_classifier_meta_to_roi(QvRoiMeta *, QvClassifierMeta *)
{
  log_not_implemented();
}

void qv_remove_classifier_meta_from_roi(QvRoiMeta *, QvClassifierMeta *)
{
  log_not_implemented();
}

void qv_add_user_meta_to_roi(QvRoiMeta *, QvUserMeta *)
{
  log_not_implemented();
}

void qv_remove_user_meta_from_roi(QvRoiMeta *, QvUserMeta *)
{
  log_not_implemented();
}

// Always returns FALSE and gathers nothing.
gboolean qv_get_current_metadata_info(QvBatchMeta *)
{
  log_not_implemented();
  return FALSE;
}

// Returns NULL; the given list and its records stay as they are, unlike the typed clears, which do
// empty their lists.
QvMetaList *qv_clear_meta_list(QvBatchMeta *, QvMetaList *, QvMetaPool *)
{
  log_not_implemented();
  return nullptr;
}

// The copy operations leave the destination exactly as it was.
void qv_copy_frame_meta(QvFrameMeta *, QvFrameMeta *)
{
  log_not_implemented();
}

void qv_copy_obj_meta(QvObjectMeta *, QvObjectMeta *)
{
  log_not_implemented();
}

void qv_copy_classifier_meta(QvClassifierMeta *, QvClassifierMeta *)
{
  log_not_implemented();
}

void qv_copy_label_info_meta(QvLabelInfo *, QvLabelInfo *)
{
  log_not_implemented();
}

void qv_copy_display_meta(QvDisplayMeta *, QvDisplayMeta *)
{
  log_not_implemented();
}

void qv_copy_batch_user_meta_list(QvUserMetaList *, QvBatchMeta *)
{
  log_not_implemented();
}

void qv_copy_frame_user_meta_list(QvUserMetaList *, QvFrameMeta *)
{
  log_not_implemented();
}

void qv_copy_obj_user_meta_list(QvUserMetaList *, QvObjectMeta *)
{
  log_not_implemented();
}

void qv_copy_display_meta_list(QvDisplayMetaList *, QvFrameMeta *)
{
  log_not_implemented();
}

void qv_copy_frame_meta_list(QvFrameMetaList *, QvBatchMeta *)
{
  log_not_implemented();
}

void qv_copy_obj_meta_list(QvObjectMetaList *, QvFrameMeta *)
{
  log_not_implemented();
}

void qv_copy_label_info_list(QvLabelInfoList *, QvClassifierMeta *)
{
  log_not_implemented();
}
