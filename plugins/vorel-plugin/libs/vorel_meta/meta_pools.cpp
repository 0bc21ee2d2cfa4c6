/* The batch, its six bounded pools and the batch lock. */
#include "meta_private.h"

namespace vorel_meta {
namespace {

/* O(1) append: the tail is tracked instead of walking the list. */
void append_link(GList **head, GList **tail, gpointer data)
{
  // g_list_alloc gives a link whose next is NULL, so the new link ends the list; when the list is
  // empty (tail NULL) it also becomes the head.
  GList *link = g_list_alloc();
  link->data = data;
  link->prev = *tail;
  if (*tail)
    (*tail)->next = link;
  else
    *head = link;
  *tail = link;
}

// These adapters run once per record, when pool_acquire creates it; a reused record does not go
// through them again.
void init_fresh_frame(gpointer record, QvBatchMeta *batch)
{
  qv_init_frame_meta(static_cast<QvFrameMeta *>(record), batch);
}

void init_fresh_obj(gpointer record, QvBatchMeta *batch)
{
  qv_init_obj_meta(static_cast<QvObjectMeta *>(record), batch);
}

void init_fresh_classifier(gpointer record, QvBatchMeta *batch)
{
  qv_init_classifier_meta(static_cast<QvClassifierMeta *>(record), batch);
}

void init_fresh_display(gpointer record, QvBatchMeta *batch)
{
  qv_init_display_meta(static_cast<QvDisplayMeta *>(record), batch);
}

void init_fresh_label(gpointer record, QvBatchMeta *batch)
{
  qv_init_labelinfo_meta(static_cast<QvLabelInfo *>(record), batch);
}

/* Kind and callbacks are the producer's to set. */
void init_fresh_user(gpointer record, QvBatchMeta *batch)
{
  auto *user = static_cast<QvUserMeta *>(record);
  user->base_meta.batch_meta = batch;
  user->base_meta.meta_type = QV_USER_META;
}

void free_classifier_state(gpointer record)
{
  // Frees the classifier type string that a copy duplicated into the record's private state; only
  // classifier records have this step when the pool is released.
  ClassifierState *state = record_private(static_cast<QvClassifierMeta *>(record));
  g_free(state->owned_classifier_type);
  state->owned_classifier_type = nullptr;
}

template <typename T>
QvMetaPool *create_pool(QvMetaType kind, guint max_elements, void (*init_fresh)(gpointer, QvBatchMeta *),
                        void (*free_state)(gpointer) = nullptr)
{
  // The private Pool wraps the public QvMetaPool: callers get &pool->pub, and pool_of maps it
  // back. Each record is a Record<T>, which holds the public T and private state at state_offset.
  Pool *pool = g_new0(Pool, 1);
  pool->pub.meta_type = kind;
  pool->pub.max_elements_in_pool = max_elements;
  pool->pub.element_size = sizeof(T);
  pool->pub.copy_func = qv_meta_pool_copy_func;
  pool->pub.release_func = qv_meta_pool_release_func;
  pool->record_size = sizeof(Record<T>);
  pool->state_offset = offsetof(Record<T>, priv);
  pool->init_fresh = init_fresh;
  pool->free_state = free_state;
  return &pool->pub;
}

void destroy_pool(QvMetaPool *pool)
{
  // The release function set by create_pool frees every record and then the pool itself, so the
  // pointer dangles afterwards.
  if (pool && pool->release_func)
    pool->release_func(pool, nullptr);
}

} // namespace

gpointer pool_acquire(QvBatchMeta *batch, QvMetaPool *public_pool)
{
  Pool *pool = pool_of(public_pool);
  QvMetaPool &p = pool->pub;
  // Free records are reused first, in the order they were returned, because pool_return appends at
  // the tail; a reused record is not reinitialised here.
  if (p.empty_list) {
    GList *head = p.empty_list;
    gpointer record = head->data;
    p.empty_list = head->next;
    if (p.empty_list)
      p.empty_list->prev = nullptr;
    else
      pool->empty_tail = nullptr;
    g_list_free_1(head);
    p.num_empty_elements--;
    in_free_list(pool, record) = false;
    return record;
  }
  // num_full_element counts records created, whether attached or not, so the cap bounds memory:
  // with a limit of 2 and both records out, a third acquire gets NULL until one is returned.
  if (p.num_full_element >= p.max_elements_in_pool)
    return nullptr;
  gpointer record = g_malloc0(pool->record_size);
  pool->init_fresh(record, batch);
  append_link(&p.full_list, &pool->full_tail, record);
  p.num_full_element++;
  return record;
}

void pool_return(QvMetaPool *public_pool, gpointer record)
{
  Pool *pool = pool_of(public_pool);
  bool &free = in_free_list(pool, record);
  // A record already on the free list is ignored, so a second return cannot queue it twice and
  // hand it to two acquirers.
  if (free)
    return;
  free = true;
  append_link(&pool->pub.empty_list, &pool->empty_tail, record);
  pool->pub.num_empty_elements++;
}

} // namespace vorel_meta

using namespace vorel_meta;

QvBatchMeta *qv_create_batch_meta(guint max_batch_size)
{
  /* Limits wrap as unsigned 32-bit products, like the batch size itself. */
  const guint frames = 2u * max_batch_size;
  // For a batch size of 4 this gives 8 frames, 400 objects, 8000 classifiers, 80 displays, (4 +
  // 400) * 20 + 20 = 8100 user metas and 160000 labels.
  const guint objects = 100u * max_batch_size;
  const guint classifiers = 20u * objects;
  const guint displays = 20u * max_batch_size;
  const guint users = (max_batch_size + objects) * 20u + 20u;
  const guint labels = 20u * classifiers;

  // Only the public part is handed out; qv_destroy_batch_meta casts it back to BatchRecord to free
  // the whole allocation.
  QvBatchMeta *batch = &static_cast<BatchRecord *>(g_malloc0(sizeof(BatchRecord)))->pub;
  batch->base_meta.batch_meta = batch;
  batch->base_meta.meta_type = QV_BATCH_META;
  batch->base_meta.copy_func = qv_batch_meta_copy_func;
  batch->base_meta.release_func = qv_batch_meta_release_func;
  batch->max_frames_in_batch = max_batch_size;
  batch->frame_meta_pool = create_pool<QvFrameMeta>(QV_FRAME_META, frames, init_fresh_frame);
  batch->obj_meta_pool = create_pool<QvObjectMeta>(QV_OBJ_META, objects, init_fresh_obj);
  batch->classifier_meta_pool =
    create_pool<QvClassifierMeta>(QV_CLASSIFIER_META, classifiers, init_fresh_classifier, free_classifier_state);
  batch->display_meta_pool = create_pool<QvDisplayMeta>(QV_DISPLAY_META, displays, init_fresh_display);
  batch->user_meta_pool = create_pool<QvUserMeta>(QV_USER_META, users, init_fresh_user);
  batch->label_info_meta_pool = create_pool<QvLabelInfo>(QV_LABEL_INFO_META, labels, init_fresh_label);
  g_rec_mutex_init(&batch->meta_mutex);
  return batch;
}

gboolean qv_destroy_batch_meta(QvBatchMeta *batch_meta)
{
  if (!batch_meta)
    return FALSE;
  // Held across retiring and pool destruction so no other thread can acquire from a pool that is
  // being freed; it is unlocked before g_rec_mutex_clear, which must not be given a locked mutex.
  g_rec_mutex_lock(&batch_meta->meta_mutex);
  ListTail *tails = batch_tails(batch_meta);
  // The attached lists are detached and retired while their records still exist, because the pool
  // destruction below frees every record's memory.
  if (batch_meta->frame_meta_list) {
    retire_list(batch_meta, take(&batch_meta->frame_meta_list, tails[0]), retire_as<QvFrameMeta, retire_frame>);
    batch_meta->num_frames_in_batch = 0;
  }
  retire_list(batch_meta, take(&batch_meta->batch_user_meta_list, tails[1]), retire_as<QvUserMeta, retire_user>);

  destroy_pool(batch_meta->frame_meta_pool);
  destroy_pool(batch_meta->obj_meta_pool);
  destroy_pool(batch_meta->classifier_meta_pool);
  destroy_pool(batch_meta->display_meta_pool);
  destroy_pool(batch_meta->user_meta_pool);
  destroy_pool(batch_meta->label_info_meta_pool);

  g_rec_mutex_unlock(&batch_meta->meta_mutex);
  g_rec_mutex_clear(&batch_meta->meta_mutex);
  g_free(reinterpret_cast<BatchRecord *>(batch_meta));
  return TRUE;
}

void qv_acquire_meta_lock(QvBatchMeta *batch_meta)
{
  // The mutex is recursive, so a thread that holds it can still call the acquire functions, which
  // lock it again.
  g_rec_mutex_lock(&batch_meta->meta_mutex);
}

void qv_release_meta_lock(QvBatchMeta *batch_meta)
{
  g_rec_mutex_unlock(&batch_meta->meta_mutex);
}

namespace {

template <typename T>
T *acquire(QvBatchMeta *batch, QvMetaPool *QvBatchMeta::*pool)
{
  // A NULL batch gives NULL without locking; otherwise the member pointer picks which of the six
  // pools to draw from, under the batch lock.
  if (!batch)
    return nullptr;
  BatchLock lock(batch);
  return static_cast<T *>(pool_acquire(batch, batch->*pool));
}

} // namespace

QvFrameMeta *qv_acquire_frame_meta_from_pool(QvBatchMeta *batch_meta)
{
  return acquire<QvFrameMeta>(batch_meta, &QvBatchMeta::frame_meta_pool);
}

QvObjectMeta *qv_acquire_obj_meta_from_pool(QvBatchMeta *batch_meta)
{
  return acquire<QvObjectMeta>(batch_meta, &QvBatchMeta::obj_meta_pool);
}

QvClassifierMeta *qv_acquire_classifier_meta_from_pool(QvBatchMeta *batch_meta)
{
  return acquire<QvClassifierMeta>(batch_meta, &QvBatchMeta::classifier_meta_pool);
}

QvDisplayMeta *qv_acquire_display_meta_from_pool(QvBatchMeta *batch_meta)
{
  return acquire<QvDisplayMeta>(batch_meta, &QvBatchMeta::display_meta_pool);
}

QvLabelInfo *qv_acquire_label_info_meta_from_pool(QvBatchMeta *batch_meta)
{
  return acquire<QvLabelInfo>(batch_meta, &QvBatchMeta::label_info_meta_pool);
}

QvUserMeta *qv_acquire_user_meta_from_pool(QvBatchMeta *batch_meta)
{
  return acquire<QvUserMeta>(batch_meta, &QvBatchMeta::user_meta_pool);
}

void qv_meta_pool_release_func(gpointer data, gpointer)
{
  if (!data)
    return;
  Pool *pool = pool_of(static_cast<QvMetaPool *>(data));
  /* Every record ever created, attached, free or never attached, is
   * released once here, in creation order. */
  for (GList *l = pool->pub.full_list; l; l = l->next) {
    auto *base = static_cast<QvBaseMeta *>(l->data);
    // The record's own release callback runs first, while its memory is still valid; a producer
    // may have installed it.
    if (base->release_func)
      base->release_func(base, nullptr);
    /* Library memory goes even if a producer replaced the callback. */
    if (pool->free_state)
      pool->free_state(base);
    g_free(base);
  }
  // Only the list links are left to free; every record they pointed to was freed above, and
  // records on the free list are also on full_list.
  g_list_free(pool->pub.empty_list);
  g_list_free(pool->pub.full_list);
  pool->pub.empty_list = nullptr;
  pool->pub.full_list = nullptr;
  g_free(pool);
}

gpointer qv_meta_pool_copy_func(gpointer, gpointer)
{
  log_not_implemented();
  return nullptr;
}
