/* Who frees what: every text and payload handed to a batch is freed exactly
 * once, whether its record was detached, moved from, or still attached when
 * the batch goes. Run under ASan+LSan, a leak or double free fails here. */
#include "meta_fixtures.h"

namespace {

TEST(Ownership, EveryTextAndPayloadIsFreedOnce)
{
  int releases = 0;
  BatchPtr batch = make_batch(2);
  QvFrameMeta *kept = add_frame(batch.get());
  QvFrameMeta *dropped = add_frame(batch.get());

  /* Objects with heap texts; one text moves to a new object the way the
   * tiler rebuilds a frame, and the old object is then detached. */
  QvObjectMeta *source = add_object(batch.get(), dropped, "car");
  QvObjectMeta *moved_to = add_object(batch.get(), kept);
  moved_to->text_params.display_text = source->text_params.display_text;
  source->text_params.display_text = nullptr;
  qv_remove_obj_meta_from_frame(dropped, source);
  QvObjectMeta *with_classifiers = add_object(batch.get(), dropped, "bus");
  add_object(batch.get(), kept, "van");
  QvObjectMeta *never_attached = qv_acquire_obj_meta_from_pool(batch.get());
  never_attached->text_params.display_text = g_strdup("loose");

  /* Classifiers with labels holding long texts; the producer's own
   * classifier_type (a literal) is never freed, the library's copy is. */
  QvClassifierMeta *original = add_classifier(batch.get(), with_classifiers);
  original->classifier_type = "vehicletype";
  add_label(batch.get(), original, "a long label text");
  add_label(batch.get(), original);
  qv_copy_classification_list(with_classifiers->classifier_meta_list, moved_to);
  QvClassifierMeta *copy = static_cast<QvClassifierMeta *>(moved_to->classifier_meta_list->data);
  ASSERT_NE(copy->classifier_type, original->classifier_type);
  QvClassifierMeta *second_copy_target = add_classifier(batch.get(), moved_to);
  add_label(batch.get(), second_copy_target, "detached soon");
  qv_remove_classifier_meta_from_obj(moved_to, second_copy_target);

  /* Display texts, attached and not. */
  add_display(batch.get(), dropped, 3);
  add_display(batch.get(), kept, QV_META_MAX_DISPLAY_ELEMENTS);
  QvDisplayMeta *loose_display = qv_acquire_display_meta_from_pool(batch.get());
  loose_display->text_params[0].display_text = g_strdup("count");
  loose_display->num_labels = 1;

  /* Three user records: attached, detached, never attached. */
  qv_add_user_meta_to_frame(kept, acquire_counted_user(batch.get(), &releases));
  QvUserMeta *detached_user = acquire_counted_user(batch.get(), &releases);
  acquire_counted_user(batch.get(), &releases);
  qv_add_user_meta_to_obj(with_classifiers, detached_user);
  qv_remove_user_meta_from_obj(with_classifiers, detached_user);
  ASSERT_EQ(batch->user_meta_pool->num_full_element, 3u);

  qv_remove_frame_meta_from_batch(batch.get(), dropped);
  EXPECT_EQ(releases, 0) << "detaching must not release payloads";

  batch.reset();
  EXPECT_EQ(releases, 3);
}

TEST(Ownership, ResetFreesTheTextsItClears)
{
  BatchPtr batch = make_batch(1);
  QvFrameMeta *frame = add_frame(batch.get());
  QvObjectMeta *obj = add_object(batch.get(), frame, "person");
  QvLabelInfo *label = add_label(batch.get(), add_classifier(batch.get(), obj), "tall");
  qv_remove_obj_meta_from_frame(frame, obj);
  EXPECT_EQ(obj->text_params.display_text, nullptr);
  EXPECT_EQ(label->pResult_label, nullptr);

  /* A record reset on detach is released again at destroy: nothing may be
   * freed twice. */
  QvObjectMeta *again = qv_acquire_obj_meta_from_pool(batch.get());
  ASSERT_EQ(again, obj);
  again->text_params.display_text = g_strdup("second life");
  qv_init_obj_meta(again, batch.get());
  EXPECT_EQ(again->text_params.display_text, nullptr);
}

TEST(Ownership, DisplayResetFreesOnlyCountedTexts)
{
  BatchPtr batch = make_batch(1);
  QvDisplayMeta *display = qv_acquire_display_meta_from_pool(batch.get());
  static char not_owned[] = "static";
  display->text_params[0].display_text = g_strdup("owned");
  display->text_params[1].display_text = not_owned;
  display->num_labels = 1;
  qv_init_display_meta(display, batch.get());
  EXPECT_EQ(display->text_params[0].display_text, nullptr);
  EXPECT_EQ(display->text_params[1].display_text, not_owned);
  display->text_params[1].display_text = nullptr;

  /* A count past the array is bounded by the array. */
  for (auto &text : display->text_params)
    text.display_text = g_strdup("full");
  display->num_labels = QV_META_MAX_DISPLAY_ELEMENTS + 4;
}

} // namespace
