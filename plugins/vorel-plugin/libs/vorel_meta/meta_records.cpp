/* Initial values of each record kind and the kinds' own callbacks. */
#include "meta_private.h"

namespace vorel_meta {

// One shared empty string for every unset classifier_type; the library compares pointers against
// it, so a classifier_type equal to it is never freed and never copied.
const gchar empty_classifier_type[] = "";

namespace {

// Writes the common header that every record kind starts with; uContext is cleared on each init,
// so a reused record never carries the previous producer's context.
void init_base(QvBaseMeta *base, QvBatchMeta *batch, QvMetaType kind, QvMetaCopyFunc copy,
               QvMetaReleaseFunc release)
{
  base->batch_meta = batch;
  base->meta_type = kind;
  base->uContext = nullptr;
  base->copy_func = copy;
  base->release_func = release;
}

// Frees only the link cells, not the records they point to, so callers take or retire the records
// first; resetting to NULL makes a second call free nothing.
void free_list_links(GList **list)
{
  g_list_free(*list);
  *list = nullptr;
}

// g_free ignores NULL, and the pointer is reset, so calling this again on the same field after an
// init or a release does nothing.
void free_text(char **text)
{
  g_free(*text);
  *text = nullptr;
}

void free_display_texts(QvDisplayMeta *display)
{
  // The count is clamped to the array size, so a producer's num_labels larger than text_params
  // cannot walk past it; with num_labels 3, entries 0 to 2 are freed.
  const guint n = MIN(display->num_labels, (guint)QV_META_MAX_DISPLAY_ELEMENTS);
  for (guint i = 0; i < n; i++)
    free_text(&display->text_params[i].display_text);
}

// Only the library's own copy is freed; if classifier_type still points at it, it is first
// switched to the shared empty string so no freed pointer is left behind, while a producer's own
// string is left untouched.
void free_owned_classifier_type(QvClassifierMeta *classifier)
{
  // A classifier the producer allocated has no wrapper, so reading its private part would read
  // past its memory.
  if (!has_private(classifier))
    return;
  ClassifierState *priv = record_private(classifier);
  if (!priv->owned_classifier_type)
    return;
  if (classifier->classifier_type == priv->owned_classifier_type)
    classifier->classifier_type = empty_classifier_type;
  free_text(&priv->owned_classifier_type);
}

} // namespace
} // namespace vorel_meta

using namespace vorel_meta;

void qv_init_frame_meta(QvFrameMeta *frame_meta, QvBatchMeta *batch_meta)
{
  // Runs before init_base because has_private reads the old batch_meta; after init_base with a
  // batch, a producer's own record would look as if it had a private part.
  forget_tails(frame_meta);
  init_base(&frame_meta->base_meta, batch_meta, QV_FRAME_META, qv_meta_frame_copy_func,
            qv_meta_frame_release_func);
  frame_meta->pad_index = G_MAXUINT;
  frame_meta->batch_id = G_MAXUINT;
  frame_meta->frame_num = G_MAXINT;
  frame_meta->buf_pts = G_MAXUINT64;
  frame_meta->ntp_timestamp = G_MAXUINT64;
  frame_meta->source_id = G_MAXUINT;
  frame_meta->num_surfaces_per_frame = 0;
  frame_meta->source_frame_width = 0;
  frame_meta->source_frame_height = 0;
  frame_meta->surface_type = G_MAXUINT;
  frame_meta->surface_index = G_MAXUINT;
  frame_meta->num_obj_meta = 0;
  frame_meta->bInferDone = FALSE;
  // Retiring takes these lists before the init, so here they are normally empty; for a producer's
  // own record the records they point to are not freed.
  free_list_links(&frame_meta->obj_meta_list);
  free_list_links(&frame_meta->display_meta_list);
  free_list_links(&frame_meta->frame_user_meta_list);
  frame_meta->pipeline_width = 0;
  frame_meta->pipeline_height = 0;
}

void qv_init_obj_meta(QvObjectMeta *obj_meta, QvBatchMeta *batch_meta)
{
  forget_tails(obj_meta);
  init_base(&obj_meta->base_meta, batch_meta, QV_OBJ_META, qv_meta_obj_copy_func, qv_meta_obj_release_func);
  obj_meta->parent = nullptr;
  obj_meta->unique_component_id = G_MAXINT;
  obj_meta->class_id = G_MAXINT;
  obj_meta->object_id = G_MAXUINT64;
  obj_meta->confidence = 0;
  obj_meta->tracker_confidence = 0;
  free_text(&obj_meta->text_params.display_text);
  // obj_label is cleared by its first byte only.
  obj_meta->obj_label[0] = '\0';
  free_list_links(&obj_meta->classifier_meta_list);
  free_list_links(&obj_meta->obj_user_meta_list);
}

void qv_init_classifier_meta(QvClassifierMeta *classifier_meta, QvBatchMeta *batch_meta)
{
  // Also before init_base, for the same has_private reason as the tails.
  free_owned_classifier_type(classifier_meta);
  forget_tails(classifier_meta);
  init_base(&classifier_meta->base_meta, batch_meta, QV_CLASSIFIER_META, qv_meta_classifier_copy_func,
            qv_meta_classifier_release_func);
  classifier_meta->num_labels = 0;
  classifier_meta->unique_component_id = G_MAXINT;
  free_list_links(&classifier_meta->label_info_list);
  classifier_meta->classifier_type = empty_classifier_type;
}

void qv_init_labelinfo_meta(QvLabelInfo *label_info_meta, QvBatchMeta *batch_meta)
{
  init_base(&label_info_meta->base_meta, batch_meta, QV_LABEL_INFO_META, qv_meta_labelinfo_copy_func,
            qv_meta_labelinfo_release_func);
  label_info_meta->num_classes = 0;
  free_text(&label_info_meta->pResult_label);
  label_info_meta->result_class_id = G_MAXUINT;
  label_info_meta->label_id = G_MAXUINT;
  label_info_meta->result_prob = 0;
}

void qv_init_display_meta(QvDisplayMeta *display_meta, QvBatchMeta *batch_meta)
{
  init_base(&display_meta->base_meta, batch_meta, QV_DISPLAY_META, qv_meta_display_copy_func,
            qv_meta_display_release_func);
  /* Texts first: num_labels says how many there are. */
  free_display_texts(display_meta);
  display_meta->num_rects = 0;
  display_meta->num_labels = 0;
  display_meta->num_lines = 0;
  display_meta->num_arrows = 0;
  display_meta->num_circles = 0;
  display_meta->num_polygons = 0;
}

gpointer qv_batch_meta_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}

// Releasing a batch destroys it whole, with all its pools; the second argument is ignored.
void qv_batch_meta_release_func(gpointer data, gpointer)
{
  qv_destroy_batch_meta(static_cast<QvBatchMeta *>(data));
}

gpointer qv_meta_frame_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}

void qv_meta_frame_release_func(gpointer data, gpointer)
{
  auto *frame = static_cast<QvFrameMeta *>(data);
  if (!frame)
    return;
  // Hints are forgotten before the links go, so a later append never follows a freed link.
  forget_tails(frame);
  // Only links are freed; the child records stay in their pools and are released with the batch.
  free_list_links(&frame->obj_meta_list);
  free_list_links(&frame->display_meta_list);
  free_list_links(&frame->frame_user_meta_list);
}

gpointer qv_meta_obj_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}

void qv_meta_obj_release_func(gpointer data, gpointer)
{
  auto *obj = static_cast<QvObjectMeta *>(data);
  if (!obj)
    return;
  forget_tails(obj);
  free_list_links(&obj->classifier_meta_list);
  free_list_links(&obj->obj_user_meta_list);
  free_text(&obj->text_params.display_text);
}

gpointer qv_meta_classifier_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}

void qv_meta_classifier_release_func(gpointer data, gpointer)
{
  auto *classifier = static_cast<QvClassifierMeta *>(data);
  if (!classifier)
    return;
  forget_tails(classifier);
  free_list_links(&classifier->label_info_list);
  // Frees the library's copy of classifier_type and points the field at the shared empty string if
  // it held that copy.
  free_owned_classifier_type(classifier);
}

gpointer qv_meta_labelinfo_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}

void qv_meta_labelinfo_release_func(gpointer data, gpointer)
{
  auto *label = static_cast<QvLabelInfo *>(data);
  if (!label)
    return;
  free_text(&label->pResult_label);
}

gpointer qv_meta_display_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}

void qv_meta_display_release_func(gpointer data, gpointer)
{
  auto *display = static_cast<QvDisplayMeta *>(data);
  if (!display)
    return;
  free_display_texts(display);
}
