/* The metadata step on batches built through the metadata library alone. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tiler_meta.h"

namespace {

/* A batch of max_frames with `frames` frame records, each pad_index k. */
QvBatchMeta *batch_with_frames(guint max_frames, guint frames)
{
  // Frame records come from the batch's pool, so max_frames bounds how many can be acquired. Each
  // record gets pad_index and batch_id k and frame_num 7, values the tiled frame is expected not
  // to carry.
  QvBatchMeta *batch = qv_create_batch_meta(max_frames);
  for (guint k = 0; k < frames; ++k) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    frame->pad_index = k;
    frame->batch_id = k;
    frame->frame_num = 7;
    qv_add_frame_meta_to_batch(batch, frame);
  }
  return batch;
}

QvFrameMeta *nth_frame(QvBatchMeta *batch, guint k)
{
  return qv_get_nth_frame_meta(batch->frame_meta_list, k);
}

// The rect and the detector box get the same values, the text params are zeroed, and the object is
// added with no parent.
QvObjectMeta *add_object(QvBatchMeta *batch, QvFrameMeta *frame, float left, float top, float width, float height,
                         guint64 id = 1)
{
  QvObjectMeta *o = qv_acquire_obj_meta_from_pool(batch);
  o->rect_params = {};
  o->rect_params.left = left;
  o->rect_params.top = top;
  o->rect_params.width = width;
  o->rect_params.height = height;
  o->detector_bbox_info = {left, top, width, height};
  o->text_params = {};
  o->object_id = id;
  qv_add_obj_meta_to_frame(frame, o, nullptr);
  return o;
}

/* 1920x1080 frames in a 2x2 grid of a 1920x1080 picture. */
const QvTilerPlacement kQuad = {2, 960, 540, 1920, 1080};

TEST(TilerMeta, ObjectsMoveIntoTheirTilesOfOneNewFrame)
{
  QvBatchMeta *batch = batch_with_frames(4, 4);
  // Frame 1 lands in the top-right tile, origin (960, 0), scaled by 960/1920 = 0.5. Its left
  // becomes 10*0.5 + 960 = 965, its top 10 and its size 50x25; the text offsets become 1010 and
  // 20.5, truncated to 20.
  QvObjectMeta *second = add_object(batch, nth_frame(batch, 1), 10, 20, 100, 50, 42);
  second->rect_params.border_width = 3;
  second->rect_params.border_color = {0.25, 0.5, 0.75, 1.0};
  second->text_params.display_text = g_strdup("car 42");
  second->text_params.x_offset = 100;
  second->text_params.y_offset = 41;
  static char font[] = "Serif";
  second->text_params.font_params = {font, 12, {1, 1, 1, 1}};
  second->text_params.set_bg_clr = 1;
  second->class_id = 5; /* not copied */
  char *text = second->text_params.display_text;
  // Frame 3 fills the bottom-right tile exactly, with origin and size both 960, 540.
  add_object(batch, nth_frame(batch, 3), 0, 0, 1920, 1080, 43);
  /* Display and user records of the old frames go back to their pools. */
  qv_add_display_meta_to_frame(nth_frame(batch, 0), qv_acquire_display_meta_from_pool(batch));
  // Free display records before the rebuild, so the one attached to frame 0 can be seen returned
  // to the pool.
  const guint empty_displays = batch->display_meta_pool->num_empty_elements;

  // The four frame records are replaced by a single frame that holds every object, in frame order.
  ASSERT_TRUE(qv_tiler_rebuild_batch_meta(batch, kQuad));

  ASSERT_EQ(g_list_length(batch->frame_meta_list), 1u);
  EXPECT_EQ(batch->num_frames_in_batch, 1u);
  QvFrameMeta *tiled = nth_frame(batch, 0);
  EXPECT_EQ(tiled->batch_id, 0u);
  EXPECT_EQ(tiled->frame_num, 0);
  EXPECT_EQ(tiled->pad_index, G_MAXUINT) << "fields not set keep what the pool hands out";
  EXPECT_EQ(tiled->display_meta_list, nullptr);
  EXPECT_EQ(batch->display_meta_pool->num_empty_elements, empty_displays + 1);
  ASSERT_EQ(g_list_length(tiled->obj_meta_list), 2u);

  auto *a = static_cast<QvObjectMeta *>(tiled->obj_meta_list->data);
  EXPECT_EQ(a->object_id, 42u);
  EXPECT_FLOAT_EQ(a->rect_params.left, 965);
  EXPECT_FLOAT_EQ(a->rect_params.top, 10);
  EXPECT_FLOAT_EQ(a->rect_params.width, 50);
  EXPECT_FLOAT_EQ(a->rect_params.height, 25);
  EXPECT_EQ(a->rect_params.border_width, 3u);
  EXPECT_EQ(a->rect_params.border_color.blue, 0.75);
  EXPECT_FLOAT_EQ(a->detector_bbox_info.left, 965);
  EXPECT_FLOAT_EQ(a->detector_bbox_info.top, 10);
  EXPECT_FLOAT_EQ(a->detector_bbox_info.width, 50);
  EXPECT_FLOAT_EQ(a->detector_bbox_info.height, 25);
  EXPECT_EQ(a->text_params.display_text, text) << "the text moved, not copied";
  EXPECT_STREQ(a->text_params.display_text, "car 42");
  EXPECT_EQ(a->text_params.x_offset, 1010u);
  EXPECT_EQ(a->text_params.y_offset, 20u) << "20.5 truncated";
  EXPECT_EQ(a->text_params.font_params.font_name, font);
  EXPECT_EQ(a->text_params.font_params.font_size, 12u);
  EXPECT_EQ(a->text_params.set_bg_clr, 1);
  EXPECT_EQ(a->class_id, G_MAXINT) << "not copied";
  EXPECT_EQ(a->parent, nullptr);

  auto *b = static_cast<QvObjectMeta *>(tiled->obj_meta_list->next->data);
  EXPECT_EQ(b->object_id, 43u);
  EXPECT_FLOAT_EQ(b->rect_params.left, 960);
  EXPECT_FLOAT_EQ(b->rect_params.top, 540);
  EXPECT_FLOAT_EQ(b->rect_params.width, 960);
  EXPECT_FLOAT_EQ(b->rect_params.height, 540);
  qv_destroy_batch_meta(batch);
}

TEST(TilerMeta, ClassifierResultsAreDeepCopies)
{
  QvBatchMeta *batch = batch_with_frames(1, 1);
  QvObjectMeta *o = add_object(batch, nth_frame(batch, 0), 1, 2, 3, 4);
  QvClassifierMeta *c = qv_acquire_classifier_meta_from_pool(batch);
  c->unique_component_id = 9;
  QvLabelInfo *l = qv_acquire_label_info_meta_from_pool(batch);
  std::strcpy(l->result_label, "red");
  l->pResult_label = g_strdup("dark red");
  l->result_prob = 0.5f;
  qv_add_label_info_meta_to_classifier(c, l);
  qv_add_classifier_meta_to_obj(o, c);

  // One column with a 100x100 tile for a 100x100 frame is a scale of one, so only the copying is
  // under test. Both label strings are read through the new records.
  ASSERT_TRUE(qv_tiler_rebuild_batch_meta(batch, {1, 100, 100, 100, 100}));
  auto *n = static_cast<QvObjectMeta *>(nth_frame(batch, 0)->obj_meta_list->data);
  ASSERT_EQ(g_list_length(n->classifier_meta_list), 1u);
  auto *nc = static_cast<QvClassifierMeta *>(n->classifier_meta_list->data);
  EXPECT_EQ(nc->unique_component_id, 9);
  ASSERT_EQ(g_list_length(nc->label_info_list), 1u);
  auto *nl = static_cast<QvLabelInfo *>(nc->label_info_list->data);
  EXPECT_STREQ(nl->result_label, "red");
  EXPECT_STREQ(nl->pResult_label, "dark red");
  EXPECT_FLOAT_EQ(nl->result_prob, 0.5f);
  qv_destroy_batch_meta(batch);
}

TEST(TilerMeta, AnExhaustedObjectPoolDropsOnlyTheObjectsItCannotHold)
{
  /* A batch of one holds at most 100 objects: the first copy finds the
   * pool empty; every later one gets the record the previous detach
   * returned. */
  QvBatchMeta *batch = batch_with_frames(1, 1);
  // All 100 object records of a batch of one are used here, each with its own heap text.
  for (guint64 id = 0; id < 100; ++id) {
    QvObjectMeta *o = add_object(batch, nth_frame(batch, 0), 1, 1, 1, 1, id);
    o->text_params.display_text = g_strdup_printf("object %u", static_cast<unsigned>(id));
  }
  ASSERT_EQ(qv_acquire_obj_meta_from_pool(batch), nullptr);

  ASSERT_TRUE(qv_tiler_rebuild_batch_meta(batch, {1, 10, 10, 10, 10}));
  QvFrameMeta *tiled = nth_frame(batch, 0);
  // Object 0 found no free record and is dropped, so 99 remain with ids 1 to 99 in order.
  ASSERT_EQ(g_list_length(tiled->obj_meta_list), 99u);
  guint64 id = 1;
  for (GList *l = tiled->obj_meta_list; l; l = l->next, ++id) {
    auto *o = static_cast<QvObjectMeta *>(l->data);
    EXPECT_EQ(o->object_id, id);
    gchar *want = g_strdup_printf("object %u", static_cast<unsigned>(id));
    EXPECT_STREQ(o->text_params.display_text, want);
    g_free(want);
  }
  qv_destroy_batch_meta(batch);
}

TEST(TilerMeta, WithoutAFrameRecordOrColumnsTheBatchStaysAsItWas)
{
  /* The frame pool of a batch of one holds two records: both in use. */
  QvBatchMeta *full = batch_with_frames(1, 2);
  add_object(full, nth_frame(full, 1), 10, 10, 10, 10);
  QvBatchMeta *fine = batch_with_frames(4, 2);
  add_object(fine, nth_frame(fine, 1), 10, 10, 10, 10);
  const struct {
    const char *what;
    QvBatchMeta *batch;
    QvTilerPlacement placement;
  } cases[] = {{"frame pool exhausted", full, kQuad}, {"no columns", fine, {0, 960, 540, 1920, 1080}}};
  for (const auto &c : cases) {
    // A refused rebuild leaves both frames, their batch ids and their objects as they were; a null
    // batch is refused as well.
    EXPECT_FALSE(qv_tiler_rebuild_batch_meta(c.batch, c.placement)) << c.what;
    ASSERT_EQ(g_list_length(c.batch->frame_meta_list), 2u) << c.what;
    EXPECT_EQ(nth_frame(c.batch, 1)->batch_id, 1u) << c.what;
    auto *o = static_cast<QvObjectMeta *>(nth_frame(c.batch, 1)->obj_meta_list->data);
    EXPECT_FLOAT_EQ(o->rect_params.left, 10) << c.what;
  }
  EXPECT_FALSE(qv_tiler_rebuild_batch_meta(nullptr, kQuad));
  qv_destroy_batch_meta(full);
  qv_destroy_batch_meta(fine);
}

TEST(TilerMeta, TextOffsetsSaturateInsteadOfOverflowing)
{
  QvBatchMeta *batch = batch_with_frames(1, 1);
  QvObjectMeta *o = add_object(batch, nth_frame(batch, 0), 0, 0, 1, 1);
  o->text_params.x_offset = G_MAXUINT;
  o->text_params.y_offset = 3;
  /* A 1x1 frame in a 4000x1 tile: sx 4000. */
  ASSERT_TRUE(qv_tiler_rebuild_batch_meta(batch, {1, 4000, 1, 1, 1}));
  auto *n = static_cast<QvObjectMeta *>(nth_frame(batch, 0)->obj_meta_list->data);
  EXPECT_EQ(n->text_params.x_offset, G_MAXUINT);
  EXPECT_EQ(n->text_params.y_offset, 3u);
  qv_destroy_batch_meta(batch);
}

} // namespace
