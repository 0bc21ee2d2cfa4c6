/* Attaching, detaching and clearing records of the tree.
 *
 * A parent that belongs to no batch is left alone: there is no lock to take
 * and no pool its records could go back to. */
#include "meta_private.h"

namespace vorel_meta {

// Counts every link, including those with NULL data and records of other batches, which are only
// dropped with their links; for the list own A, NULL, foreign B it returns 3 and retires A alone.
guint retire_list(QvBatchMeta *batch, GList *list, void (*retire)(QvBatchMeta *, gpointer))
{
  guint links = 0;
  /* retire only touches the record's own lists, never the links walked here. */
  for (GList *l = list; l; l = l->next) {
    links++;
    if (l->data && owned_by(l->data, batch))
      retire(batch, l->data);
  }
  // The links are freed only after the walk, since the loop still follows next pointers.
  g_list_free(list);
  return links;
}

// The hint is used only while its head is still the list's head; otherwise the walk starts at the
// head. If a producer appended D after the hinted C, the loop moves from C to D and links the
// record after D.
void append_to_list(GList **list, ListTail &tail, gpointer record)
{
  GList *link = g_list_alloc();
  link->data = record;
  // g_list_alloc returns a zeroed link, so a new head needs no prev or next set.
  if (!*list) {
    *list = link;
  } else {
    GList *last = tail.last && tail.head == *list ? tail.last : *list;
    while (last->next)
      last = last->next;
    last->next = link;
    link->prev = last;
  }
  // Records the new end as the hint for the next append to this list.
  tail.head = *list;
  tail.last = link;
}

void retire_label(QvBatchMeta *batch, QvLabelInfo *label)
{
  // A second retire of the same label returns at once, so the pool never holds it twice.
  if (record_private(label)->in_free_list)
    return;
  qv_init_labelinfo_meta(label, batch);
  pool_return(batch->label_info_meta_pool, label);
}

void retire_classifier(QvBatchMeta *batch, QvClassifierMeta *classifier)
{
  if (record_private(classifier)->in_free_list)
    return;
  ListTail *tails = record_private(classifier)->tails;
  // Children go back first; take empties the list and forgets the hint, so the init below finds no
  // links to free.
  retire_list(batch, take(&classifier->label_info_list, tails[0]), retire_as<QvLabelInfo, retire_label>);
  qv_init_classifier_meta(classifier, batch);
  pool_return(batch->classifier_meta_pool, classifier);
}

// No free-list check here: pool_return itself skips a record already in the free list.
void retire_user(QvBatchMeta *batch, QvUserMeta *user)
{
  /* Kind, callbacks and payload stay: the payload is released only when the
   * batch is destroyed. */
  pool_return(batch->user_meta_pool, user);
}

void retire_object(QvBatchMeta *batch, QvObjectMeta *obj)
{
  if (record_private(obj)->in_free_list)
    return;
  ListTail *tails = record_private(obj)->tails;
  // Indexes 0 and 1 match ParentState's order: classifiers, then users.
  retire_list(batch, take(&obj->classifier_meta_list, tails[0]), retire_as<QvClassifierMeta, retire_classifier>);
  retire_list(batch, take(&obj->obj_user_meta_list, tails[1]), retire_as<QvUserMeta, retire_user>);
  qv_init_obj_meta(obj, batch);
  pool_return(batch->obj_meta_pool, obj);
}

void retire_display(QvBatchMeta *batch, QvDisplayMeta *display)
{
  if (record_private(display)->in_free_list)
    return;
  qv_init_display_meta(display, batch);
  pool_return(batch->display_meta_pool, display);
}

void retire_frame(QvBatchMeta *batch, QvFrameMeta *frame)
{
  if (record_private(frame)->in_free_list)
    return;
  ListTail *tails = record_private(frame)->tails;
  // Objects, displays and users use tails 0, 1 and 2, in that order.
  retire_list(batch, take(&frame->obj_meta_list, tails[0]), retire_as<QvObjectMeta, retire_object>);
  retire_list(batch, take(&frame->display_meta_list, tails[1]), retire_as<QvDisplayMeta, retire_display>);
  retire_list(batch, take(&frame->frame_user_meta_list, tails[2]), retire_as<QvUserMeta, retire_user>);
  qv_init_frame_meta(frame, batch);
  pool_return(batch->frame_meta_pool, frame);
}

namespace {

QvBatchMeta *batch_of(gconstpointer record)
{
  return static_cast<const QvBaseMeta *>(record)->batch_meta;
}

/* One list of the tree: where it is, its tail hint and its counter. */
struct Slot {
  GList **list;
  ListTail *tail;
  // NULL for lists whose length the public record does not count.
  guint *counter;
};

/* Parents outside any batch have neither a lock nor a private part. */
template <typename T>
bool in_a_batch(const T *parent)
{
  // A NULL parent is also treated as being outside a batch.
  return parent && parent->base_meta.batch_meta;
}

template <typename T>
Slot record_slot(T *record, GList **list, int index, guint *counter = nullptr)
{
  // Callers check in_a_batch first, so the record has the private part that holds its tails.
  return {list, &record_private(record)->tails[index], counter};
}

Slot batch_slot(QvBatchMeta *batch, GList **list, int index, guint *counter = nullptr)
{
  return {list, &batch_tails(batch)[index], counter};
}

void attach(QvBatchMeta *batch, const Slot &slot, gpointer record)
{
  // A NULL record is ignored. Attaching the same record twice adds two links and counts 2.
  if (!batch || !record)
    return;
  BatchLock lock(batch);
  append_to_list(slot.list, *slot.tail, record);
  if (slot.counter)
    (*slot.counter)++;
}

/* Only a record whose link is in the list leaves it: detaching one that is
 * not there would hand it to the pool a second time. */
template <typename T, void (*Retire)(QvBatchMeta *, T *)>
void detach(QvBatchMeta *batch, const Slot &slot, T *record)
{
  // A NULL record, or one from another batch or from none, is ignored entirely: it is not even
  // unlinked.
  if (!record || !owned_by(record, batch))
    return;
  BatchLock lock(batch);
  // Linear search; only the first link holding the record is removed.
  GList *link = g_list_find(*slot.list, record);
  if (!link)
    return;
  *slot.list = g_list_delete_link(*slot.list, link);
  // The hinted last link may be the one just deleted.
  forget(*slot.tail);
  /* Producers may append uncounted records; never wrap below 0. */
  if (slot.counter && *slot.counter > 0)
    (*slot.counter)--;
  // The record is retired only after its link is gone, still under the lock.
  Retire(batch, record);
}

template <typename T, void (*Retire)(QvBatchMeta *, T *)>
void clear(QvBatchMeta *batch, const Slot &slot, GList *expected, bool counter_to_zero)
{
  if (!batch)
    return;
  BatchLock lock(batch);
  // The caller's list must still be the slot's current head; a stale or unrelated pointer clears
  // nothing.
  if (expected != *slot.list)
    return;
  // Links are counted before the counter is adjusted, including foreign and NULL entries.
  const guint links = retire_list(batch, take(slot.list, *slot.tail), retire_as<T, Retire>);
  if (!slot.counter)
    return;
  // Frame and object counts are zeroed; other counters drop by the number of links, floored at 0.
  // With num_labels 5 and 3 links the result is 2; with num_labels 2 and 3 links it is 0.
  if (counter_to_zero)
    *slot.counter = 0;
  else
    *slot.counter = *slot.counter > links ? *slot.counter - links : 0;
}

} // namespace
} // namespace vorel_meta

using namespace vorel_meta;

void qv_add_frame_meta_to_batch(QvBatchMeta *batch_meta, QvFrameMeta *frame_meta)
{
  if (batch_meta)
    attach(batch_meta, batch_slot(batch_meta, &batch_meta->frame_meta_list, 0, &batch_meta->num_frames_in_batch),
           frame_meta);
}

// The third argument is ignored.
void qv_add_obj_meta_to_frame(QvFrameMeta *frame_meta, QvObjectMeta *obj_meta, QvObjectMeta *)
{
  if (in_a_batch(frame_meta))
    attach(batch_of(frame_meta), record_slot(frame_meta, &frame_meta->obj_meta_list, 0, &frame_meta->num_obj_meta),
           obj_meta);
}

void qv_add_classifier_meta_to_obj(QvObjectMeta *obj_meta, QvClassifierMeta *classifier_meta)
{
  if (in_a_batch(obj_meta))
    attach(batch_of(obj_meta), record_slot(obj_meta, &obj_meta->classifier_meta_list, 0), classifier_meta);
}

void qv_add_label_info_meta_to_classifier(QvClassifierMeta *classifier_meta, QvLabelInfo *label_info_meta)
{
  if (in_a_batch(classifier_meta))
    attach(batch_of(classifier_meta),
           record_slot(classifier_meta, &classifier_meta->label_info_list, 0, &classifier_meta->num_labels),
           label_info_meta);
}

void qv_add_display_meta_to_frame(QvFrameMeta *frame_meta, QvDisplayMeta *display_meta)
{
  if (in_a_batch(frame_meta))
    attach(batch_of(frame_meta), record_slot(frame_meta, &frame_meta->display_meta_list, 1), display_meta);
}

// Batch tail 1 is the user list; there is no counter for it.
void qv_add_user_meta_to_batch(QvBatchMeta *batch_meta, QvUserMeta *user_meta)
{
  if (batch_meta)
    attach(batch_meta, batch_slot(batch_meta, &batch_meta->batch_user_meta_list, 1), user_meta);
}

void qv_add_user_meta_to_frame(QvFrameMeta *frame_meta, QvUserMeta *user_meta)
{
  if (in_a_batch(frame_meta))
    attach(batch_of(frame_meta), record_slot(frame_meta, &frame_meta->frame_user_meta_list, 2), user_meta);
}

void qv_add_user_meta_to_obj(QvObjectMeta *obj_meta, QvUserMeta *user_meta)
{
  if (in_a_batch(obj_meta))
    attach(batch_of(obj_meta), record_slot(obj_meta, &obj_meta->obj_user_meta_list, 1), user_meta);
}

void qv_remove_frame_meta_from_batch(QvBatchMeta *batch_meta, QvFrameMeta *frame_meta)
{
  if (batch_meta)
    detach<QvFrameMeta, retire_frame>(
      batch_meta, batch_slot(batch_meta, &batch_meta->frame_meta_list, 0, &batch_meta->num_frames_in_batch),
      frame_meta);
}

void qv_remove_obj_meta_from_frame(QvFrameMeta *frame_meta, QvObjectMeta *obj_meta)
{
  if (in_a_batch(frame_meta))
    detach<QvObjectMeta, retire_object>(
      batch_of(frame_meta), record_slot(frame_meta, &frame_meta->obj_meta_list, 0, &frame_meta->num_obj_meta),
      obj_meta);
}

void qv_remove_classifier_meta_from_obj(QvObjectMeta *obj_meta, QvClassifierMeta *classifier_meta)
{
  if (in_a_batch(obj_meta))
    detach<QvClassifierMeta, retire_classifier>(
      batch_of(obj_meta), record_slot(obj_meta, &obj_meta->classifier_meta_list, 0), classifier_meta);
}

void qv_remove_label_info_meta_from_classifier(QvClassifierMeta *classifier_meta, QvLabelInfo *label_info_meta)
{
  if (in_a_batch(classifier_meta))
    detach<QvLabelInfo, retire_label>(
      batch_of(classifier_meta),
      record_slot(classifier_meta, &classifier_meta->label_info_list, 0, &classifier_meta->num_labels),
      label_info_meta);
}

void qv_remove_display_meta_from_frame(QvFrameMeta *frame_meta, QvDisplayMeta *display_meta)
{
  if (in_a_batch(frame_meta))
    detach<QvDisplayMeta, retire_display>(
      batch_of(frame_meta), record_slot(frame_meta, &frame_meta->display_meta_list, 1), display_meta);
}

void qv_remove_user_meta_from_frame(QvFrameMeta *frame_meta, QvUserMeta *user_meta)
{
  if (in_a_batch(frame_meta))
    detach<QvUserMeta, retire_user>(batch_of(frame_meta),
                                    record_slot(frame_meta, &frame_meta->frame_user_meta_list, 2), user_meta);
}

void qv_remove_user_meta_from_obj(QvObjectMeta *obj_meta, QvUserMeta *user_meta)
{
  if (in_a_batch(obj_meta))
    detach<QvUserMeta, retire_user>(batch_of(obj_meta), record_slot(obj_meta, &obj_meta->obj_user_meta_list, 1),
                                    user_meta);
}

void qv_remove_user_meta_from_batch(QvBatchMeta *batch_meta, QvUserMeta *user_meta)
{
  if (batch_meta)
    detach<QvUserMeta, retire_user>(batch_meta, batch_slot(batch_meta, &batch_meta->batch_user_meta_list, 1),
                                    user_meta);
}

void qv_clear_frame_meta_list(QvBatchMeta *batch_meta, QvFrameMetaList *meta_list)
{
  // Here a NULL list is rejected, so num_frames_in_batch survives; in the object clear a NULL list
  // matches an empty obj_meta_list and num_obj_meta is reset to 0.
  if (batch_meta && meta_list)
    clear<QvFrameMeta, retire_frame>(
      batch_meta, batch_slot(batch_meta, &batch_meta->frame_meta_list, 0, &batch_meta->num_frames_in_batch),
      meta_list, true);
}

void qv_clear_batch_user_meta_list(QvBatchMeta *batch_meta, QvUserMetaList *meta_list)
{
  if (batch_meta)
    clear<QvUserMeta, retire_user>(batch_meta, batch_slot(batch_meta, &batch_meta->batch_user_meta_list, 1),
                                   meta_list, false);
}

void qv_clear_obj_meta_list(QvFrameMeta *frame_meta, QvObjectMetaList *meta_list)
{
  if (in_a_batch(frame_meta))
    clear<QvObjectMeta, retire_object>(
      batch_of(frame_meta), record_slot(frame_meta, &frame_meta->obj_meta_list, 0, &frame_meta->num_obj_meta),
      meta_list, true);
}

void qv_clear_classifier_meta_list(QvObjectMeta *obj_meta, QvClassifierMetaList *meta_list)
{
  if (in_a_batch(obj_meta))
    clear<QvClassifierMeta, retire_classifier>(
      batch_of(obj_meta), record_slot(obj_meta, &obj_meta->classifier_meta_list, 0), meta_list, false);
}

void qv_clear_label_info_meta_list(QvClassifierMeta *classifier_meta, QvLabelInfoList *meta_list)
{
  if (in_a_batch(classifier_meta))
    clear<QvLabelInfo, retire_label>(
      batch_of(classifier_meta),
      record_slot(classifier_meta, &classifier_meta->label_info_list, 0, &classifier_meta->num_labels), meta_list,
      false);
}

void qv_clear_display_meta_list(QvFrameMeta *frame_meta, QvDisplayMetaList *meta_list)
{
  if (in_a_batch(frame_meta))
    clear<QvDisplayMeta, retire_display>(
      batch_of(frame_meta), record_slot(frame_meta, &frame_meta->display_meta_list, 1), meta_list, false);
}

void qv_clear_frame_user_meta_list(QvFrameMeta *frame_meta, QvUserMetaList *meta_list)
{
  if (in_a_batch(frame_meta))
    clear<QvUserMeta, retire_user>(
      batch_of(frame_meta), record_slot(frame_meta, &frame_meta->frame_user_meta_list, 2), meta_list, false);
}

void qv_clear_obj_user_meta_list(QvObjectMeta *obj_meta, QvUserMetaList *meta_list)
{
  if (in_a_batch(obj_meta))
    clear<QvUserMeta, retire_user>(batch_of(obj_meta), record_slot(obj_meta, &obj_meta->obj_user_meta_list, 1),
                                   meta_list, false);
}

QvFrameMeta *qv_get_nth_frame_meta(QvFrameMetaList *frame_meta_list, guint index)
{
  // Returns NULL when index is past the end; no lock is taken.
  return static_cast<QvFrameMeta *>(g_list_nth_data(frame_meta_list, index));
}
