/* What the library keeps behind the public records.
 *
 * Each record (and the batch) is allocated inside a wrapper that begins with
 * the public record, so a record pointer is a wrapper pointer; the pool's
 * element_size stays the public size. Pools are wrapped the same way and keep
 * tail pointers, records keep tail hints for their lists: creating,
 * returning and attaching records append in O(1), and a batch is destroyed
 * in time linear in the records it created. */
#ifndef VOREL_META_PRIVATE_H
#define VOREL_META_PRIVATE_H

#include <cstddef>

#include "vorel_meta.h"

namespace vorel_meta {

/* Where the library last appended to one list of the tree, so that an
 * attach need not walk the list. Trusted only while the list still starts
 * at head: producers may append on their own (the hint then walks on to the
 * new end), and every unlink or free by the library forgets the hint. */
struct ListTail {
  GList *head;
  GList *last;
};

inline void forget(ListTail &tail)
{
  tail.head = nullptr;
  tail.last = nullptr;
}

/* Appends record at the end of *list, O(1) while the hint holds. */
void append_to_list(GList **list, ListTail &tail, gpointer record);

/* Takes a whole list away from its owner, before its records are retired. */
inline GList *take(GList **list, ListTail &tail)
{
  GList *taken = *list;
  *list = nullptr;
  forget(tail);
  return taken;
}

/* Library state behind a record, no more than its kind needs (labels are
 * most of a batch). Every kind's state starts with in_free_list: a second
 * return to the pool would let two producers acquire the same record. */
struct RecordState {
  bool in_free_list;
};

/* A parent also keeps the tail hints of its lists, in field order: a
 * frame's objects, displays and users; an object's classifiers and users. */
template <int Lists>
struct ParentState {
  bool in_free_list;
  ListTail tails[Lists];
};

struct ClassifierState {
  bool in_free_list;
  ListTail tails[1];
  /* A classifier_type copy made by the library, which it frees; a pointer
   * the producer stored in classifier_type is never freed. */
  gchar *owned_classifier_type;
};

template <typename T>
struct StateOf {
  using type = RecordState;
};
template <>
struct StateOf<QvFrameMeta> {
  using type = ParentState<3>;
};
template <>
struct StateOf<QvObjectMeta> {
  using type = ParentState<2>;
};
template <>
struct StateOf<QvClassifierMeta> {
  using type = ClassifierState;
};

template <typename T>
struct Record {
  T pub;
  typename StateOf<T>::type priv;
};

/* The batch: its frame list, then its user list. */
struct BatchRecord {
  QvBatchMeta pub;
  ListTail tails[2];
};

inline ListTail *batch_tails(QvBatchMeta *batch)
{
  return reinterpret_cast<BatchRecord *>(batch)->tails;
}

struct Pool {
  QvMetaPool pub;
  GList *empty_tail;
  GList *full_tail;
  gsize record_size;
  /* Where the record's state, and so its in_free_list, begins. */
  std::size_t state_offset;
  /* Sets the initial values of a zero-filled fresh record. */
  void (*init_fresh)(gpointer record, QvBatchMeta *batch);
  /* Frees library memory of a record, whatever its callback did; or NULL. */
  void (*free_state)(gpointer record);
};

inline Pool *pool_of(QvMetaPool *pool) { return reinterpret_cast<Pool *>(pool); }

inline bool &in_free_list(const Pool *pool, gpointer record)
{
  return reinterpret_cast<RecordState *>(static_cast<char *>(record) + pool->state_offset)->in_free_list;
}

template <typename T>
inline typename StateOf<T>::type *record_private(T *record)
{
  return &reinterpret_cast<Record<T> *>(record)->priv;
}

/* Only pool records carry a private part, and they always name their batch
 * (zero-filled fresh ones do not yet, but hold nothing either). A record a
 * producer allocated itself has a NULL batch. */
template <typename T>
inline bool has_private(const T *record)
{
  return record->base_meta.batch_meta != nullptr;
}

template <typename T>
inline void forget_tails(T *record)
{
  if (!has_private(record))
    return;
  for (ListTail &tail : record_private(record)->tails)
    forget(tail);
}

/* The static "" of an unset classifier_type: never freed, never copied. */
extern const gchar empty_classifier_type[];

/* Holds the batch lock for a scope. */
class BatchLock {
public:
  explicit BatchLock(QvBatchMeta *batch) : batch_(batch) { g_rec_mutex_lock(&batch_->meta_mutex); }
  ~BatchLock() { g_rec_mutex_unlock(&batch_->meta_mutex); }
  BatchLock(const BatchLock &) = delete;
  BatchLock &operator=(const BatchLock &) = delete;

private:
  QvBatchMeta *batch_;
};

/* A record the detaches and clears may return to batch's pools. Records of
 * another batch, or of none, are only ever unlinked. */
inline bool owned_by(gconstpointer record, const QvBatchMeta *batch)
{
  return batch != nullptr && static_cast<const QvBaseMeta *>(record)->batch_meta == batch;
}

/* Batch lock held. Hands out the oldest returned record, else a fresh one,
 * else NULL. */
gpointer pool_acquire(QvBatchMeta *batch, QvMetaPool *pool);

/* Batch lock held. Appends record to the pool's free list, unless it is
 * there already. */
void pool_return(QvMetaPool *pool, gpointer record);

/* Batch lock held, record owned by batch. Detach a record whose link the
 * caller has already taken out of its parent's list: what hangs below it goes
 * back to the pools, then the record is reset and returned. A record already
 * in its pool's free list is left alone. */
void retire_frame(QvBatchMeta *batch, QvFrameMeta *frame);
void retire_object(QvBatchMeta *batch, QvObjectMeta *obj);
void retire_classifier(QvBatchMeta *batch, QvClassifierMeta *classifier);
void retire_label(QvBatchMeta *batch, QvLabelInfo *label);
void retire_display(QvBatchMeta *batch, QvDisplayMeta *display);
void retire_user(QvBatchMeta *batch, QvUserMeta *user);

/* Batch lock held. Retires every record of list owned by batch, unlinks the
 * others and frees the links. Returns the number of links. */
guint retire_list(QvBatchMeta *batch, GList *list, void (*retire)(QvBatchMeta *, gpointer));

template <typename T, void (*Retire)(QvBatchMeta *, T *)>
void retire_as(QvBatchMeta *batch, gpointer record)
{
  Retire(batch, static_cast<T *>(record));
}

/* Logs the warning of an operation that is not implemented. */
void log_not_implemented();

} // namespace vorel_meta

#endif /* VOREL_META_PRIVATE_H */
