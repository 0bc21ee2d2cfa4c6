/* Pool limits, record reuse and the initial values of fresh records. */
#include <set>

#include "meta_fixtures.h"

namespace {

using AcquireFn = gpointer (*)(QvBatchMeta *);

// Describes one of the batch's six pools so one parameterized test can cover them all. The member
// pointer selects the pool from any batch, `kind` and `record_size` are what that pool must
// report, and `acquire` wraps the typed acquire function behind a common signature.
struct PoolKind {
  const char *name;
  QvMetaPool *QvBatchMeta::*pool;
  QvMetaType kind;
  guint record_size;
  AcquireFn acquire;
};

// Each lambda converts the typed record pointer to `gpointer` so every acquire function fits
// `AcquireFn`.
const PoolKind kFrame{"frame", &QvBatchMeta::frame_meta_pool, QV_FRAME_META, sizeof(QvFrameMeta),
                      [](QvBatchMeta *b) -> gpointer { return qv_acquire_frame_meta_from_pool(b); }};
const PoolKind kObject{"object", &QvBatchMeta::obj_meta_pool, QV_OBJ_META, sizeof(QvObjectMeta),
                       [](QvBatchMeta *b) -> gpointer { return qv_acquire_obj_meta_from_pool(b); }};
const PoolKind kClassifier{"classifier", &QvBatchMeta::classifier_meta_pool, QV_CLASSIFIER_META,
                           sizeof(QvClassifierMeta),
                           [](QvBatchMeta *b) -> gpointer { return qv_acquire_classifier_meta_from_pool(b); }};
const PoolKind kDisplay{"display", &QvBatchMeta::display_meta_pool, QV_DISPLAY_META, sizeof(QvDisplayMeta),
                        [](QvBatchMeta *b) -> gpointer { return qv_acquire_display_meta_from_pool(b); }};
const PoolKind kUser{"user", &QvBatchMeta::user_meta_pool, QV_USER_META, sizeof(QvUserMeta),
                     [](QvBatchMeta *b) -> gpointer { return qv_acquire_user_meta_from_pool(b); }};
const PoolKind kLabel{"label", &QvBatchMeta::label_info_meta_pool, QV_LABEL_INFO_META, sizeof(QvLabelInfo),
                      [](QvBatchMeta *b) -> gpointer { return qv_acquire_label_info_meta_from_pool(b); }};

// One pool at one batch size, with `limit` the record count expected before acquire starts
// returning null.
struct LimitCase {
  PoolKind kind;
  guint batch_size;
  guint limit;
};

// Lets gtest print a failing case as its pool name and batch size.
std::ostream &operator<<(std::ostream &os, const LimitCase &c)
{
  return os << c.kind.name << " B=" << c.batch_size;
}

class PoolLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PoolLimitTest, HandsOutDistinctRecordsUpToItsLimitThenNull)
{
  const LimitCase &c = GetParam();
  BatchPtr batch = make_batch(c.batch_size);
  // Applies the member pointer to pick this kind's pool out of the batch.
  QvMetaPool *pool = batch.get()->*c.kind.pool;
  EXPECT_EQ(pool->meta_type, c.kind.kind);
  EXPECT_EQ(pool->max_elements_in_pool, c.limit);
  EXPECT_EQ(pool->element_size, c.kind.record_size);

  // A set drops duplicates, so its size equals `limit` only if every acquire returned a distinct
  // record.
  std::set<gpointer> records;
  for (guint i = 0; i < c.limit; i++) {
    gpointer record = c.kind.acquire(batch.get());
    ASSERT_NE(record, nullptr) << "record " << i;
    // Each record begins with a `QvBaseMeta` whose `batch_meta` points back at the batch it came
    // from.
    EXPECT_EQ(static_cast<QvBaseMeta *>(record)->batch_meta, batch.get());
    records.insert(record);
  }
  EXPECT_EQ(records.size(), c.limit);
  // Past the limit acquire returns null. Repeating the call must not disturb the counters checked
  // next.
  EXPECT_EQ(c.kind.acquire(batch.get()), nullptr);
  EXPECT_EQ(c.kind.acquire(batch.get()), nullptr);
  EXPECT_EQ(pool->num_full_element, c.limit);
  EXPECT_EQ(g_list_length(pool->full_list), c.limit);
  // All handed-out records sit on the full list and none on the empty list, since nothing was
  // detached.
  EXPECT_EQ(pool->num_empty_elements, 0u);
}

// These expectations, together with the B=4 row below, fit limits of 2·B frames, 100·B objects,
// 2000·B classifiers, 20·B displays, 40000·B labels and 2020·B + 20 users. For example, B=4 gives
// 2020·4 + 20 = 8100 users, and B=0 leaves only the user pool's 20.
INSTANTIATE_TEST_SUITE_P(Kinds, PoolLimitTest,
                         ::testing::Values(LimitCase{kFrame, 1, 2}, LimitCase{kObject, 1, 100},
                                           LimitCase{kClassifier, 1, 2000}, LimitCase{kDisplay, 1, 20},
                                           LimitCase{kUser, 1, 2040}, LimitCase{kLabel, 1, 40000},
                                           LimitCase{kFrame, 0, 0}, LimitCase{kObject, 0, 0},
                                           LimitCase{kClassifier, 0, 0}, LimitCase{kDisplay, 0, 0},
                                           LimitCase{kUser, 0, 20}, LimitCase{kLabel, 0, 0}));

// The limits are computed in `guint`, so they wrap modulo 2^32 instead of saturating or failing.
TEST(PoolLimits, AreUnsigned32BitProductsOfTheBatchSize)
{
  struct {
    guint batch_size;
    guint frames, objects, classifiers, displays, users, labels;
  } const cases[] = {
    {4, 8, 400, 8000, 80, 8100, 160000},
    /* 2^31: every product but the user pool's constant term wraps to 0. */
    {0x80000000u, 0, 0, 0, 0, 20, 0},
  };
  // With B = 2^31, each even multiplier is a multiple of 2^32. For example, 2·2^31 and 2020·2^31
  // both wrap to 0, leaving the user pool at 0 + 20.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.batch_size);
    BatchPtr batch = make_batch(c.batch_size);
    // The batch stores the requested size unchanged, even where the derived limits wrapped.
    EXPECT_EQ(batch->max_frames_in_batch, c.batch_size);
    EXPECT_EQ(batch->frame_meta_pool->max_elements_in_pool, c.frames);
    EXPECT_EQ(batch->obj_meta_pool->max_elements_in_pool, c.objects);
    EXPECT_EQ(batch->classifier_meta_pool->max_elements_in_pool, c.classifiers);
    EXPECT_EQ(batch->display_meta_pool->max_elements_in_pool, c.displays);
    EXPECT_EQ(batch->user_meta_pool->max_elements_in_pool, c.users);
    EXPECT_EQ(batch->label_info_meta_pool->max_elements_in_pool, c.labels);
  }
}

TEST(PoolReuse, DetachedFrameIsNextAcquireWithInitialValues)
{
  BatchPtr batch = make_batch(1);
  QvFrameMeta *first = add_frame(batch.get());
  QvFrameMeta *second = add_frame(batch.get());
  // Non-initial values are written into every field that reacquiring must reset.
  first->pad_index = 3;
  first->batch_id = 0;
  first->frame_num = 17;
  first->buf_pts = 40;
  first->source_frame_width = 640;
  first->pipeline_height = 480;
  first->bInferDone = TRUE;
  // A non-null `uContext` shows that reuse clears the producer's context pointer as well.
  first->base_meta.uContext = first;
  // An attached object makes the frame's detach cascade, so the record goes back with a non-empty
  // list.
  add_object(batch.get(), first, "car");

  qv_remove_frame_meta_from_batch(batch.get(), first);
  qv_remove_frame_meta_from_batch(batch.get(), second);
  EXPECT_EQ(batch->num_frames_in_batch, 0u);

  /* Oldest returned first, and no third record is created. */
  QvFrameMeta *again = qv_acquire_frame_meta_from_pool(batch.get());
  // Detached records come back in the order they were detached, with the first detached handed out
  // first.
  ASSERT_EQ(again, first);
  EXPECT_EQ(qv_acquire_frame_meta_from_pool(batch.get()), second);
  // With B=1 the frame pool limit is 2. Both existing records are reused, so no third one is
  // created and acquire returns null.
  EXPECT_EQ(qv_acquire_frame_meta_from_pool(batch.get()), nullptr);

  EXPECT_EQ(again->base_meta.batch_meta, batch.get());
  EXPECT_EQ(again->base_meta.meta_type, QV_FRAME_META);
  EXPECT_EQ(again->base_meta.uContext, nullptr);
  // Reacquired frames get the sentinel initial values rather than keeping what the producer wrote
  // before the detach.
  EXPECT_EQ(again->pad_index, G_MAXUINT);
  EXPECT_EQ(again->batch_id, G_MAXUINT);
  EXPECT_EQ(again->frame_num, G_MAXINT);
  EXPECT_EQ(again->buf_pts, G_MAXUINT64);
  EXPECT_EQ(again->source_frame_width, 0u);
  EXPECT_EQ(again->pipeline_height, 0u);
  EXPECT_FALSE(again->bInferDone);
  EXPECT_EQ(again->num_obj_meta, 0u);
  EXPECT_EQ(again->obj_meta_list, nullptr);
}

TEST(PoolReuse, DisplayRecordComesBackWithoutCountsOrTexts)
{
  BatchPtr batch = make_batch(1);
  QvFrameMeta *frame = add_frame(batch.get());
  QvDisplayMeta *display = add_display(batch.get(), frame, 3);
  // The other shape counts are set so the reset can be checked for every counter, not only
  // `num_labels`.
  display->num_rects = 5;
  display->num_polygons = 2;
  display->num_lines = 1;

  qv_remove_display_meta_from_frame(frame, display);
  QvDisplayMeta *again = qv_acquire_display_meta_from_pool(batch.get());
  ASSERT_EQ(again, display);
  EXPECT_EQ(again->num_rects, 0u);
  EXPECT_EQ(again->num_labels, 0u);
  EXPECT_EQ(again->num_lines, 0u);
  EXPECT_EQ(again->num_arrows, 0u);
  EXPECT_EQ(again->num_circles, 0u);
  EXPECT_EQ(again->num_polygons, 0u);
  // Every text pointer is cleared, including slots beyond the three that `add_display` filled.
  for (const QvOSD_TextParams &text : again->text_params)
    EXPECT_EQ(text.display_text, nullptr);
}

TEST(PoolReuse, UserRecordKeepsKindCallbacksAndPayload)
{
  int releases = 0;
  {
    BatchPtr batch = make_batch(1);
    QvFrameMeta *frame = add_frame(batch.get());
    QvUserMeta *user = acquire_counted_user(batch.get(), &releases);
    gpointer payload = user->user_meta_data;
    qv_add_user_meta_to_frame(frame, user);
    qv_remove_user_meta_from_frame(frame, user);
    EXPECT_EQ(releases, 0);

    QvUserMeta *again = qv_acquire_user_meta_from_pool(batch.get());
    ASSERT_EQ(again, user);
    // The type, release function and payload set by `acquire_counted_user` survive the detach and
    // reacquire. The payload is not released on detach.
    EXPECT_EQ(again->base_meta.meta_type, QVINFER_TENSOR_OUTPUT_META);
    EXPECT_EQ(again->base_meta.release_func, release_counted_payload);
    EXPECT_EQ(again->user_meta_data, payload);
  }
  // The payload is released exactly once, when the batch is destroyed at the end of the inner
  // scope.
  EXPECT_EQ(releases, 1);
}

/* Fresh records are zero-filled before the initial values go in: fields the
 * library does not set must not hold heap garbage (ASan fills new
 * allocations with a non-zero byte, so this fails there when they do). */
TEST(FreshRecords, HoldInitialValuesAndZeroElsewhere)
{
  BatchPtr batch = make_batch(1);
  // The batch itself is a base meta that points to itself and carries the batch release function.
  EXPECT_EQ(batch->base_meta.batch_meta, batch.get());
  EXPECT_EQ(batch->base_meta.meta_type, QV_BATCH_META);
  EXPECT_EQ(batch->base_meta.release_func, qv_batch_meta_release_func);
  EXPECT_EQ(batch->misc_batch_info[0], 0);
  EXPECT_EQ(batch->reserved[3], 0);

  QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch.get());
  EXPECT_EQ(frame->base_meta.release_func, qv_meta_frame_release_func);
  // Unset 64-bit and unsigned fields start at their maximum values, which mark them as not yet
  // filled.
  EXPECT_EQ(frame->ntp_timestamp, G_MAXUINT64);
  EXPECT_EQ(frame->source_id, G_MAXUINT);
  EXPECT_EQ(frame->surface_type, G_MAXUINT);
  EXPECT_EQ(frame->surface_index, G_MAXUINT);
  EXPECT_EQ(frame->misc_frame_info[0], 0);
  EXPECT_EQ(frame->reserved[3], 0);

  QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch.get());
  EXPECT_EQ(obj->base_meta.meta_type, QV_OBJ_META);
  EXPECT_EQ(obj->parent, nullptr);
  EXPECT_EQ(obj->unique_component_id, G_MAXINT);
  EXPECT_EQ(obj->class_id, G_MAXINT);
  EXPECT_EQ(obj->object_id, G_MAXUINT64);
  // `obj_label` reads as an empty string, and the mask, box and font fields read as zero or null.
  EXPECT_STREQ(obj->obj_label, "");
  EXPECT_EQ(obj->mask_params.data, nullptr);
  EXPECT_EQ(obj->mask_params.size, 0u);
  EXPECT_EQ(obj->mask_params.width, 0u);
  EXPECT_EQ(obj->rect_params.width, 0.0f);
  EXPECT_EQ(obj->rect_params.border_width, 0u);
  EXPECT_EQ(obj->detector_bbox_info.left, 0.0f);
  EXPECT_EQ(obj->tracker_bbox_info.height, 0.0f);
  EXPECT_EQ(obj->text_params.display_text, nullptr);
  EXPECT_EQ(obj->text_params.font_params.font_name, nullptr);
  EXPECT_EQ(obj->misc_obj_info[0], 0);

  QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch.get());
  EXPECT_EQ(classifier->unique_component_id, G_MAXINT);
  // The pointer is checked for non-null first, because `EXPECT_STREQ` on a null would report a
  // mismatch rather than show why.
  ASSERT_NE(classifier->classifier_type, nullptr);
  EXPECT_STREQ(classifier->classifier_type, "");

  QvLabelInfo *label = qv_acquire_label_info_meta_from_pool(batch.get());
  EXPECT_EQ(label->result_class_id, G_MAXUINT);
  EXPECT_EQ(label->label_id, G_MAXUINT);
  EXPECT_STREQ(label->result_label, "");
  // `result_label` reads as an empty string while `pResult_label` is null, so no heap text is
  // owned yet.
  EXPECT_EQ(label->pResult_label, nullptr);

  QvDisplayMeta *display = qv_acquire_display_meta_from_pool(batch.get());
  EXPECT_EQ(display->num_labels, 0u);
  // The last polygon slot checked is zero too, showing the whole display record was zero-filled.
  EXPECT_EQ(display->polygon_params[15].num_pts, 0u);

  QvUserMeta *user = qv_acquire_user_meta_from_pool(batch.get());
  EXPECT_EQ(user->base_meta.meta_type, QV_USER_META);
  // A fresh user record has no callbacks or payload until the producer sets them.
  EXPECT_EQ(user->base_meta.copy_func, nullptr);
  EXPECT_EQ(user->base_meta.release_func, nullptr);
  EXPECT_EQ(user->user_meta_data, nullptr);
}

TEST(BatchLifecycle, DestroyOfNullIsFalseAndAcquireFromNullIsNull)
{
  // Destroying null reports false, and acquiring from a null batch yields null.
  EXPECT_FALSE(qv_destroy_batch_meta(nullptr));
  EXPECT_EQ(qv_acquire_frame_meta_from_pool(nullptr), nullptr);
  EXPECT_EQ(qv_acquire_user_meta_from_pool(nullptr), nullptr);
  // Destroying a freshly created batch reports true.
  EXPECT_TRUE(qv_destroy_batch_meta(qv_create_batch_meta(1)));
}

} // namespace
