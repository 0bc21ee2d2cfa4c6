/* Deep copy of an object's classifier results onto another object. */
#include <cstring>

#include "meta_private.h"

using namespace vorel_meta;

namespace {

/* The source field may lack its NUL: read at most its 128 bytes. */
void copy_label_text(gchar *dst, const gchar *src)
{
  const void *nul = memchr(src, '\0', QV_META_MAX_LABEL_SIZE);
  const size_t n = nul ? static_cast<size_t>(static_cast<const gchar *>(nul) - src) : QV_META_MAX_LABEL_SIZE - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

/* Copies src's labels into dst, which is still detached. FALSE when the label
 * pool ran out before the last one. */
bool copy_labels(const QvClassifierMeta *src, QvClassifierMeta *dst, QvBatchMeta *dst_batch)
{
  for (GList *l = src->label_info_list; l; l = l->next) {
    auto *from = static_cast<const QvLabelInfo *>(l->data);
    if (!from)
      continue;
    QvLabelInfo *to = qv_acquire_label_info_meta_from_pool(dst_batch);
    if (!to)
      return false;
    to->num_classes = from->num_classes;
    copy_label_text(to->result_label, from->result_label);
    to->result_class_id = from->result_class_id;
    to->label_id = from->label_id;
    to->result_prob = from->result_prob;
    g_free(to->pResult_label);
    to->pResult_label = g_strdup(from->pResult_label);
    qv_add_label_info_meta_to_classifier(dst, to);
  }
  return true;
}

void copy_classifier_type(const QvClassifierMeta *src, QvClassifierMeta *dst)
{
  if (!src->classifier_type || src->classifier_type == empty_classifier_type)
    return;
  ClassifierState *priv = record_private(dst);
  g_free(priv->owned_classifier_type);
  priv->owned_classifier_type = g_strdup(src->classifier_type);
  dst->classifier_type = priv->owned_classifier_type;
}

} // namespace

void qv_copy_classification_list(QvClassifierMetaList *src_classifier_list, QvObjectMeta *dst_object_meta)
{
  if (!src_classifier_list || !dst_object_meta || !src_classifier_list->data)
    return;
  QvBatchMeta *src_batch = static_cast<QvClassifierMeta *>(src_classifier_list->data)->base_meta.batch_meta;
  QvBatchMeta *dst_batch = dst_object_meta->base_meta.batch_meta;
  if (!src_batch || !dst_batch)
    return;

  /* Source first, then the destination inside each acquire and attach. */
  BatchLock lock(src_batch);
  /* The source may be dst's own list, which grows as copies are attached. */
  const GList *const last = g_list_last(src_classifier_list);
  for (const GList *l = src_classifier_list; l; l = l == last ? nullptr : l->next) {
    auto *src = static_cast<const QvClassifierMeta *>(l->data);
    if (!src)
      continue;
    QvClassifierMeta *dst = qv_acquire_classifier_meta_from_pool(dst_batch);
    if (!dst)
      return;
    const bool complete = copy_labels(src, dst, dst_batch);
    /* A cut-short copy keeps the count of the labels it got. */
    if (complete)
      dst->num_labels = src->num_labels;
    dst->unique_component_id = src->unique_component_id;
    copy_classifier_type(src, dst);
    qv_add_classifier_meta_to_obj(dst_object_meta, dst);
    if (!complete)
      return;
  }
}
