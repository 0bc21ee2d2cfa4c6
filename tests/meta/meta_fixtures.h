/* Small builders shared by the batch metadata tests. */
#ifndef VOREL_TESTS_META_FIXTURES_H
#define VOREL_TESTS_META_FIXTURES_H

#include <gtest/gtest.h>

#include <memory>

#include "vorel_meta.h"

/* Lets BatchPtr destroy the batch through qv_destroy_batch_meta when the pointer leaves scope,
   including when an ASSERT returns early. */
struct BatchDeleter {
  void operator()(QvBatchMeta *batch) const { qv_destroy_batch_meta(batch); }
};
using BatchPtr = std::unique_ptr<QvBatchMeta, BatchDeleter>;

/* Wraps qv_create_batch_meta so the caller owns the batch through BatchPtr. */
inline BatchPtr make_batch(guint batch_size)
{
  return BatchPtr(qv_create_batch_meta(batch_size));
}

/* A user payload that counts its releases: a second release is a double
 * free under ASan, a missing one a leak under LSan. */
struct CountedPayload {
  /* Points at the test's counter, which each release increments. */
  int *releases;
};

/* data is the QvUserMeta, not the payload. The callers here pass no user data. */
inline void release_counted_payload(gpointer data, gpointer user_data)
{
  EXPECT_EQ(user_data, nullptr);
  auto *user = static_cast<QvUserMeta *>(data);
  auto *payload = static_cast<CountedPayload *>(user->user_meta_data);
  ++*payload->releases;
  delete payload;
  /* Clearing the pointer lets acquire_counted_user see that the record holds no payload to
     release. */
  user->user_meta_data = nullptr;
}

/* A reused user record still holds its last payload: a producer releases it
 * before storing its own. */
inline QvUserMeta *acquire_counted_user(QvBatchMeta *batch, int *releases)
{
  /* Returns nullptr when the batch's user pool is empty, without touching anything. */
  QvUserMeta *user = qv_acquire_user_meta_from_pool(batch);
  if (!user)
    return nullptr;
  /* Releases the payload left behind by the record's previous user, so it is neither leaked nor
     overwritten. */
  if (user->user_meta_data && user->base_meta.release_func)
    user->base_meta.release_func(user, nullptr);
  user->base_meta.meta_type = QVINFER_TENSOR_OUTPUT_META;
  user->base_meta.release_func = release_counted_payload;
  /* The record now owns the payload, and release_counted_payload deletes it. */
  user->user_meta_data = new CountedPayload{releases};
  return user;
}

/* Takes a frame from the batch's pool and attaches it to the batch. */
inline QvFrameMeta *add_frame(QvBatchMeta *batch)
{
  QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
  qv_add_frame_meta_to_batch(batch, frame);
  return frame;
}

/* The optional text is put on the heap with g_strdup. The object is attached to the frame with a
   null parent. */
inline QvObjectMeta *add_object(QvBatchMeta *batch, QvFrameMeta *frame, const char *text = nullptr)
{
  QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
  if (text)
    obj->text_params.display_text = g_strdup(text);
  qv_add_obj_meta_to_frame(frame, obj, nullptr);
  return obj;
}

inline QvClassifierMeta *add_classifier(QvBatchMeta *batch, QvObjectMeta *obj)
{
  QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch);
  qv_add_classifier_meta_to_obj(obj, classifier);
  return classifier;
}

/* The optional long text is put on the heap with g_strdup before the label joins the classifier. */
inline QvLabelInfo *add_label(QvBatchMeta *batch, QvClassifierMeta *classifier, const char *long_text = nullptr)
{
  QvLabelInfo *label = qv_acquire_label_info_meta_from_pool(batch);
  if (long_text)
    label->pResult_label = g_strdup(long_text);
  qv_add_label_info_meta_to_classifier(classifier, label);
  return label;
}

/* Fills the first `texts` text slots and counts them in num_labels. For example, texts = 2 gives
   "text 0" and "text 1" with num_labels = 2. */
inline QvDisplayMeta *add_display(QvBatchMeta *batch, QvFrameMeta *frame, guint texts = 0)
{
  QvDisplayMeta *display = qv_acquire_display_meta_from_pool(batch);
  for (guint i = 0; i < texts; i++)
    display->text_params[display->num_labels++].display_text = g_strdup_printf("text %u", i);
  qv_add_display_meta_to_frame(frame, display);
  return display;
}

#endif /* VOREL_TESTS_META_FIXTURES_H */
