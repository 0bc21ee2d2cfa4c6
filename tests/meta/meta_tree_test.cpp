/* Attach, detach, clear and lookup on the record tree. */
#include <algorithm>
#include <functional>
#include <vector>

#include "meta_fixtures.h"

namespace {

// Takes three numbers per pool in fixed order: empty count, empty list length and full count. Two
// snapshots are equal only if no record moved between the empty and full sides of any pool.
std::vector<guint> pool_state(QvBatchMeta *batch)
{
  std::vector<guint> state;
  for (QvMetaPool *pool : {batch->frame_meta_pool, batch->obj_meta_pool, batch->classifier_meta_pool,
                           batch->display_meta_pool, batch->user_meta_pool, batch->label_info_meta_pool}) {
    state.push_back(pool->num_empty_elements);
    state.push_back(g_list_length(pool->empty_list));
    state.push_back(pool->num_full_element);
  }
  return state;
}

/* A batch with one of everything, plus an object of a second batch attached
 * to its frame (attaching does not check batches). */
struct Tree {
  // Batch size 2 gives the frame pool room for both `frame` and `frame2`.
  BatchPtr batch = make_batch(2);
  BatchPtr other = make_batch(1);
  QvFrameMeta *frame = add_frame(batch.get());
  QvFrameMeta *frame2 = add_frame(batch.get());
  QvObjectMeta *obj = add_object(batch.get(), frame, "car");
  QvObjectMeta *obj2 = add_object(batch.get(), frame, "bus");
  // `foreign` comes from `other`'s pool but is linked into `frame`, so it counts in
  // `frame->num_obj_meta`.
  QvObjectMeta *foreign = add_object(other.get(), frame, "van");
  // `loose` is acquired but never attached, so no list holds it.
  QvObjectMeta *loose = qv_acquire_obj_meta_from_pool(batch.get());
  QvClassifierMeta *classifier = add_classifier(batch.get(), obj);
  QvLabelInfo *label = add_label(batch.get(), classifier, "red");
  QvLabelInfo *label2 = add_label(batch.get(), classifier);
  QvDisplayMeta *display = add_display(batch.get(), frame, 2);
  // The three user records are acquired here and attached in the constructor, one to each level of
  // the tree.
  QvUserMeta *frame_user = qv_acquire_user_meta_from_pool(batch.get());
  QvUserMeta *obj_user = qv_acquire_user_meta_from_pool(batch.get());
  QvUserMeta *batch_user = qv_acquire_user_meta_from_pool(batch.get());
  /* Set by the cases that need them. */
  GList *stale_head = nullptr;
  // Filled only by the case that needs a second classifier with its own label list.
  QvClassifierMeta *spare = nullptr;

  Tree()
  {
    qv_add_user_meta_to_frame(frame, frame_user);
    qv_add_user_meta_to_obj(obj, obj_user);
    qv_add_user_meta_to_batch(batch.get(), batch_user);
  }
  ~Tree()
  {
    /* The foreign object is only unlinked by this batch's destruction. */
    batch.reset();
    other.reset();
  }

  // Combines both batches' pool snapshots with eleven list lengths and counters. A no-op case must
  // leave this vector unchanged.
  std::vector<guint> state() const
  {
    std::vector<guint> s = pool_state(batch.get());
    for (guint v : pool_state(other.get()))
      s.push_back(v);
    for (guint v : {batch->num_frames_in_batch, g_list_length(batch->frame_meta_list),
                    g_list_length(batch->batch_user_meta_list), frame->num_obj_meta,
                    g_list_length(frame->obj_meta_list), g_list_length(frame->display_meta_list),
                    g_list_length(frame->frame_user_meta_list), g_list_length(obj->classifier_meta_list),
                    g_list_length(obj->obj_user_meta_list), classifier->num_labels,
                    g_list_length(classifier->label_info_list)})
      s.push_back(v);
    return s;
  }
};

TEST(Attach, AppendsInOrderAndCounts)
{
  Tree t;
  EXPECT_EQ(t.batch->num_frames_in_batch, 2u);
  EXPECT_EQ(qv_get_nth_frame_meta(t.batch->frame_meta_list, 1), t.frame2);
  // Three objects: `obj`, `obj2` and `foreign`. `loose` is not among them.
  EXPECT_EQ(t.frame->num_obj_meta, 3u);
  EXPECT_EQ(g_list_nth_data(t.frame->obj_meta_list, 0), t.obj);
  EXPECT_EQ(g_list_nth_data(t.frame->obj_meta_list, 2), t.foreign);
  EXPECT_EQ(t.classifier->num_labels, 2u);
  EXPECT_EQ(g_list_nth_data(t.classifier->label_info_list, 1), t.label2);
}

TEST(Attach, KeepsTheParentTheProducerSet)
{
  Tree t;
  QvObjectMeta *child = qv_acquire_obj_meta_from_pool(t.batch.get());
  child->parent = t.obj;
  // Passing `obj2` as the third argument does not replace a parent the producer already set on
  // `child`.
  qv_add_obj_meta_to_frame(t.frame, child, t.obj2);
  EXPECT_EQ(child->parent, t.obj);
}

TEST(Detach, FrameCascadeReturnsEverythingBelowIt)
{
  BatchPtr batch = make_batch(2);
  QvFrameMeta *frame = add_frame(batch.get());
  add_frame(batch.get());
  // Two objects with one classifier each and three labels per classifier give 2 + 2 + 6 records
  // below the frame, plus one display and one user record.
  for (int i = 0; i < 2; i++) {
    QvClassifierMeta *classifier = add_classifier(batch.get(), add_object(batch.get(), frame, "obj"));
    for (int j = 0; j < 3; j++)
      add_label(batch.get(), classifier, "label");
  }
  add_display(batch.get(), frame, 1);
  qv_add_user_meta_to_frame(frame, qv_acquire_user_meta_from_pool(batch.get()));

  qv_remove_frame_meta_from_batch(batch.get(), frame);

  // The second frame stays attached. Everything under the detached frame returns to its own pool's
  // empty side.
  EXPECT_EQ(batch->num_frames_in_batch, 1u);
  EXPECT_EQ(batch->frame_meta_pool->num_empty_elements, 1u);
  EXPECT_EQ(batch->obj_meta_pool->num_empty_elements, 2u);
  EXPECT_EQ(batch->classifier_meta_pool->num_empty_elements, 2u);
  EXPECT_EQ(batch->label_info_meta_pool->num_empty_elements, 6u);
  EXPECT_EQ(batch->display_meta_pool->num_empty_elements, 1u);
  EXPECT_EQ(batch->user_meta_pool->num_empty_elements, 1u);
  EXPECT_EQ(frame->obj_meta_list, nullptr);
  EXPECT_EQ(frame->display_meta_list, nullptr);
  EXPECT_EQ(frame->frame_user_meta_list, nullptr);
}

TEST(Detach, RecordOfAnotherBatchInACascadeIsOnlyUnlinked)
{
  Tree t;
  const guint other_free = t.other->obj_meta_pool->num_empty_elements;
  qv_remove_frame_meta_from_batch(t.batch.get(), t.frame);
  // `obj` and `obj2` return to `batch`'s pool. `foreign` is not added to either pool's empty side.
  EXPECT_EQ(t.batch->obj_meta_pool->num_empty_elements, 2u);
  EXPECT_EQ(t.other->obj_meta_pool->num_empty_elements, other_free);
  /* Not reset either: it still belongs to its own batch, text and all. */
  EXPECT_STREQ(t.foreign->text_params.display_text, "van");
}

struct NoOpCase {
  const char *name;
  std::function<void(Tree &)> prepare;
  std::function<void(Tree &)> op;
};

std::ostream &operator<<(std::ostream &os, const NoOpCase &c)
{
  return os << c.name;
}

class NoOpTest : public ::testing::TestWithParam<NoOpCase> {};

TEST_P(NoOpTest, ChangesNoListCounterOrPool)
{
  Tree t;
  if (GetParam().prepare)
    GetParam().prepare(t);
  // The snapshot is taken after `prepare`, so only `op` is judged.
  const std::vector<guint> before = t.state();
  GetParam().op(t);
  EXPECT_EQ(t.state(), before);
}

// Used as `prepare` by cases whose operation needs no setup.
void none(Tree &) {}

INSTANTIATE_TEST_SUITE_P(
  Tree, NoOpTest,
  ::testing::Values(
    NoOpCase{"ForeignBatchObject", none, [](Tree &t) { qv_remove_obj_meta_from_frame(t.frame, t.foreign); }},
    NoOpCase{"ObjectNeverAttached", none, [](Tree &t) { qv_remove_obj_meta_from_frame(t.frame, t.loose); }},
    NoOpCase{"ObjectOfAnotherFrame", none, [](Tree &t) { qv_remove_obj_meta_from_frame(t.frame2, t.obj); }},
    NoOpCase{"DoubleDetachFrame", [](Tree &t) { qv_remove_frame_meta_from_batch(t.batch.get(), t.frame2); },
             [](Tree &t) { qv_remove_frame_meta_from_batch(t.batch.get(), t.frame2); }},
    NoOpCase{"DoubleDetachObject", [](Tree &t) { qv_remove_obj_meta_from_frame(t.frame, t.obj2); },
             [](Tree &t) { qv_remove_obj_meta_from_frame(t.frame, t.obj2); }},
    NoOpCase{"DoubleDetachClassifier", [](Tree &t) { qv_remove_classifier_meta_from_obj(t.obj, t.classifier); },
             [](Tree &t) { qv_remove_classifier_meta_from_obj(t.obj, t.classifier); }},
    NoOpCase{"DoubleDetachLabel",
             [](Tree &t) { qv_remove_label_info_meta_from_classifier(t.classifier, t.label); },
             [](Tree &t) { qv_remove_label_info_meta_from_classifier(t.classifier, t.label); }},
    NoOpCase{"DoubleDetachDisplay", [](Tree &t) { qv_remove_display_meta_from_frame(t.frame, t.display); },
             [](Tree &t) { qv_remove_display_meta_from_frame(t.frame, t.display); }},
    NoOpCase{"DoubleDetachFrameUser", [](Tree &t) { qv_remove_user_meta_from_frame(t.frame, t.frame_user); },
             [](Tree &t) { qv_remove_user_meta_from_frame(t.frame, t.frame_user); }},
    NoOpCase{"DoubleDetachObjectUser", [](Tree &t) { qv_remove_user_meta_from_obj(t.obj, t.obj_user); },
             [](Tree &t) { qv_remove_user_meta_from_obj(t.obj, t.obj_user); }},
    NoOpCase{"DoubleDetachBatchUser",
             [](Tree &t) { qv_remove_user_meta_from_batch(t.batch.get(), t.batch_user); },
             [](Tree &t) { qv_remove_user_meta_from_batch(t.batch.get(), t.batch_user); }},
    NoOpCase{"ClearWithListTakenBeforeFirstAttach", none,
             [](Tree &t) { qv_clear_obj_meta_list(t.frame, nullptr); }},
    NoOpCase{"ClearWithStaleHead",
             [](Tree &t) {
               // The head is captured while `obj` is still first. After `obj` is removed the
               // frame's list starts elsewhere, and clearing with the old head must change
               // nothing.
               t.stale_head = t.frame->obj_meta_list;
               qv_remove_obj_meta_from_frame(t.frame, t.obj);
             },
             [](Tree &t) { qv_clear_obj_meta_list(t.frame, t.stale_head); }},
    NoOpCase{"ClearLabelsWithAnotherClassifiersList",
             [](Tree &t) {
               // `spare` has its own label list. Passing that list to clear `classifier` must not
               // touch either classifier.
               t.spare = add_classifier(t.batch.get(), t.obj2);
               add_label(t.batch.get(), t.spare);
             },
             [](Tree &t) { qv_clear_label_info_meta_list(t.classifier, t.spare->label_info_list); }},
    NoOpCase{"ClearFrameListWithNull", none, [](Tree &t) { qv_clear_frame_meta_list(t.batch.get(), nullptr); }},
    NoOpCase{"NullArguments", none, [](Tree &t) {
               // Each add and remove with a null on either side returns without changing any list,
               // counter or pool.
               qv_add_frame_meta_to_batch(nullptr, t.frame);
               qv_add_frame_meta_to_batch(t.batch.get(), nullptr);
               qv_add_obj_meta_to_frame(nullptr, t.loose, nullptr);
               qv_add_obj_meta_to_frame(t.frame, nullptr, nullptr);
               qv_add_classifier_meta_to_obj(t.obj, nullptr);
               qv_add_classifier_meta_to_obj(nullptr, t.classifier);
               qv_add_label_info_meta_to_classifier(t.classifier, nullptr);
               qv_add_label_info_meta_to_classifier(nullptr, t.label);
               qv_add_display_meta_to_frame(t.frame, nullptr);
               qv_add_user_meta_to_batch(t.batch.get(), nullptr);
               qv_add_user_meta_to_frame(t.frame, nullptr);
               qv_add_user_meta_to_obj(t.obj, nullptr);
               qv_remove_frame_meta_from_batch(nullptr, t.frame);
               qv_remove_frame_meta_from_batch(t.batch.get(), nullptr);
               qv_remove_obj_meta_from_frame(nullptr, t.obj);
               qv_remove_obj_meta_from_frame(t.frame, nullptr);
               qv_remove_classifier_meta_from_obj(nullptr, t.classifier);
               qv_remove_classifier_meta_from_obj(t.obj, nullptr);
               qv_remove_label_info_meta_from_classifier(nullptr, t.label);
               qv_remove_label_info_meta_from_classifier(t.classifier, nullptr);
               qv_remove_display_meta_from_frame(nullptr, t.display);
               qv_remove_display_meta_from_frame(t.frame, nullptr);
               qv_remove_user_meta_from_frame(t.frame, nullptr);
               qv_remove_user_meta_from_obj(nullptr, t.obj_user);
               qv_remove_user_meta_from_batch(t.batch.get(), nullptr);
               // Each clear with a null owner leaves the given list attached and its records out
               // of the pools.
               qv_clear_frame_meta_list(nullptr, t.batch->frame_meta_list);
               qv_clear_batch_user_meta_list(nullptr, t.batch->batch_user_meta_list);
               qv_clear_obj_meta_list(nullptr, t.frame->obj_meta_list);
               qv_clear_classifier_meta_list(nullptr, t.obj->classifier_meta_list);
               qv_clear_label_info_meta_list(nullptr, t.classifier->label_info_list);
               qv_clear_display_meta_list(nullptr, t.frame->display_meta_list);
               qv_clear_frame_user_meta_list(nullptr, t.frame->frame_user_meta_list);
               qv_clear_obj_user_meta_list(nullptr, t.obj->obj_user_meta_list);
               // Copying classifications needs both a source list and a target object. A null in
               // either slot copies nothing.
               qv_copy_classification_list(nullptr, t.obj2);
               qv_copy_classification_list(t.obj->classifier_meta_list, nullptr);
             }}),
  [](const ::testing::TestParamInfo<NoOpCase> &info) { return std::string(info.param.name); });

TEST(Detach, TwiceThenTwoAcquiresGiveDifferentRecords)
{
  Tree t;
  qv_remove_obj_meta_from_frame(t.frame, t.obj2);
  // The second detach of `obj2` changes nothing, so the pool holds `obj2` once.
  qv_remove_obj_meta_from_frame(t.frame, t.obj2);
  QvObjectMeta *a = qv_acquire_obj_meta_from_pool(t.batch.get());
  QvObjectMeta *b = qv_acquire_obj_meta_from_pool(t.batch.get());
  EXPECT_EQ(a, t.obj2);
  // `obj2` is reused once, and the next acquire gets a fresh record because the object pool limit
  // is 200 at B=2.
  EXPECT_NE(a, b);
}

/* Attaching does not check for a second link; the pool still takes the
 * record back once. */
TEST(Detach, RecordLinkedTwiceEntersThePoolOnce)
{
  Tree t;
  // `obj2` now appears twice in the frame's list, which reads obj, obj2, foreign, obj2.
  qv_add_obj_meta_to_frame(t.frame, t.obj2, nullptr);
  qv_clear_obj_meta_list(t.frame, t.frame->obj_meta_list);
  EXPECT_EQ(t.frame->num_obj_meta, 0u);
  // Clearing returns `obj` and `obj2` once each, for 2, and skips `foreign`, which belongs to
  // `other`.
  EXPECT_EQ(t.batch->obj_meta_pool->num_empty_elements, 2u);
  QvObjectMeta *a = qv_acquire_obj_meta_from_pool(t.batch.get());
  QvObjectMeta *b = qv_acquire_obj_meta_from_pool(t.batch.get());
  // Two reused records and one fresh one are all distinct, so no record was handed out twice.
  QvObjectMeta *c = qv_acquire_obj_meta_from_pool(t.batch.get());
  EXPECT_NE(a, b);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
}

TEST(Clear, EmptiesEachListAndResetsItsCounter)
{
  Tree t;
  qv_clear_label_info_meta_list(t.classifier, t.classifier->label_info_list);
  EXPECT_EQ(t.classifier->label_info_list, nullptr);
  EXPECT_EQ(t.classifier->num_labels, 0u);
  // Both labels go back to the label pool, and the counter is reset along with the list.
  EXPECT_EQ(t.batch->label_info_meta_pool->num_empty_elements, 2u);

  qv_clear_obj_user_meta_list(t.obj, t.obj->obj_user_meta_list);
  qv_clear_frame_user_meta_list(t.frame, t.frame->frame_user_meta_list);
  qv_clear_batch_user_meta_list(t.batch.get(), t.batch->batch_user_meta_list);
  // The object, frame and batch user lists each held one record, for 3 in total.
  EXPECT_EQ(t.batch->user_meta_pool->num_empty_elements, 3u);

  qv_clear_display_meta_list(t.frame, t.frame->display_meta_list);
  EXPECT_EQ(t.frame->display_meta_list, nullptr);
  EXPECT_EQ(t.batch->display_meta_pool->num_empty_elements, 1u);

  qv_clear_classifier_meta_list(t.obj, t.obj->classifier_meta_list);
  EXPECT_EQ(t.obj->classifier_meta_list, nullptr);
  // Only `obj` had a classifier, and its labels were already cleared above.
  EXPECT_EQ(t.batch->classifier_meta_pool->num_empty_elements, 1u);

  qv_clear_obj_meta_list(t.frame, t.frame->obj_meta_list);
  EXPECT_EQ(t.frame->obj_meta_list, nullptr);
  EXPECT_EQ(t.frame->num_obj_meta, 0u);
  // `obj` and `obj2` return to `batch`'s pool. `other`'s pool stays at 0 because `foreign` is only
  // unlinked.
  EXPECT_EQ(t.batch->obj_meta_pool->num_empty_elements, 2u);
  EXPECT_EQ(t.other->obj_meta_pool->num_empty_elements, 0u);

  qv_clear_frame_meta_list(t.batch.get(), t.batch->frame_meta_list);
  EXPECT_EQ(t.batch->frame_meta_list, nullptr);
  EXPECT_EQ(t.batch->num_frames_in_batch, 0u);
  // Clearing the frame list returns both frames and resets the batch's frame count.
  EXPECT_EQ(t.batch->frame_meta_pool->num_empty_elements, 2u);
}

/* Producers may append labels without counting them; removing them must
 * not wrap num_labels past 0. */
TEST(UncountedLabel, LeavesNumLabelsAtZero)
{
  // The first removal clears the whole list. The second detaches the uncounted label first and
  // then the counted one.
  const std::function<void(QvClassifierMeta *, QvLabelInfo *)> removals[] = {
    [](QvClassifierMeta *c, QvLabelInfo *) { qv_clear_label_info_meta_list(c, c->label_info_list); },
    [](QvClassifierMeta *c, QvLabelInfo *uncounted) {
      qv_remove_label_info_meta_from_classifier(c, uncounted);
      qv_remove_label_info_meta_from_classifier(c, static_cast<QvLabelInfo *>(c->label_info_list->data));
    },
  };
  for (const auto &remove : removals) {
    BatchPtr batch = make_batch(1);
    QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch.get());
    add_label(batch.get(), classifier);
    QvLabelInfo *uncounted = qv_acquire_label_info_meta_from_pool(batch.get());
    // This appends without counting, so `num_labels` stays 1 while the list holds two labels.
    classifier->label_info_list = g_list_append(classifier->label_info_list, uncounted);
    ASSERT_EQ(classifier->num_labels, 1u);

    remove(classifier, uncounted);
    EXPECT_EQ(classifier->label_info_list, nullptr);
    EXPECT_EQ(classifier->num_labels, 0u);
    // Both labels return to the pool whatever the count said.
    EXPECT_EQ(batch->label_info_meta_pool->num_empty_elements, 2u);
  }
}

/* Attach appends without walking the list; that must hold up whatever
 * happened to the list since the last attach. */
struct AppendCase {
  const char *name;
  std::function<void(QvBatchMeta *, QvClassifierMeta *, QvLabelInfo **)> steps;
  std::vector<int> expected;
};

std::ostream &operator<<(std::ostream &os, const AppendCase &c)
{
  return os << c.name;
}

class AppendOrderTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendOrderTest, ListStaysWellFormedInAppendOrder)
{
  BatchPtr batch = make_batch(1);
  QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch.get());
  // Six labels cover the longest sequence of steps, which uses five of them.
  QvLabelInfo *labels[6];
  for (QvLabelInfo *&label : labels)
    label = qv_acquire_label_info_meta_from_pool(batch.get());

  GetParam().steps(batch.get(), classifier, labels);

  std::vector<int> order;
  GList *prev = nullptr;
  // Each node's `prev` must point at the node walked before it. Appends that reuse a stale tail
  // would break this.
  for (GList *l = classifier->label_info_list; l; prev = l, l = l->next) {
    EXPECT_EQ(l->prev, prev) << "broken back link";
    // `std::find` yields each label's index from 0 to 5, or 6 for data that is none of them.
    order.push_back(static_cast<int>(std::find(labels, labels + 6, l->data) - labels));
  }
  EXPECT_EQ(order, GetParam().expected);
}

void add(QvClassifierMeta *c, QvLabelInfo *label)
{
  qv_add_label_info_meta_to_classifier(c, label);
}

// Appends the way a producer might, bypassing the library, so the library's own record of the list
// end goes stale.
void producer_append(QvClassifierMeta *c, QvLabelInfo *label)
{
  c->label_info_list = g_list_append(c->label_info_list, label);
}

INSTANTIATE_TEST_SUITE_P(
  Attach, AppendOrderTest,
  ::testing::Values(
    AppendCase{"Plain",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 add(c, l[2]);
               },
               {0, 1, 2}},
    AppendCase{"AfterProducerAppends",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 producer_append(c, l[1]);
                 producer_append(c, l[2]);
                 add(c, l[3]);
               },
               {0, 1, 2, 3}},
    AppendCase{"AfterProducerPrepends",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 // Prepending moves the head to a new node while the tail stays `l[0]`.
                 c->label_info_list = g_list_prepend(c->label_info_list, l[1]);
                 add(c, l[2]);
               },
               {1, 0, 2}},
    AppendCase{"AfterProducerStartsANewList",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 // The producer swaps in a fresh list. Attaching must follow the new list, not the
                 // old one.
                 GList *old = c->label_info_list;
                 c->label_info_list = nullptr;
                 producer_append(c, l[2]);
                 add(c, l[3]);
                 // Only the old links are freed. Their labels stay acquired and unlisted.
                 g_list_free(old);
               },
               {2, 3}},
    AppendCase{"AfterTailDetached",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 add(c, l[2]);
                 // Detaching the tail means the next attach must link after `l[1]`.
                 qv_remove_label_info_meta_from_classifier(c, l[2]);
                 add(c, l[3]);
               },
               {0, 1, 3}},
    AppendCase{"AfterHeadDetached",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 // Detaching the head leaves `l[1]` as both head and tail.
                 qv_remove_label_info_meta_from_classifier(c, l[0]);
                 add(c, l[2]);
               },
               {1, 2}},
    /* Freed links are reused at once: a producer's new list may start at
     * the address of the old one. */
    AppendCase{"AfterDetachToEmptyThenProducerAppend",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 qv_remove_label_info_meta_from_classifier(c, l[1]);
                 qv_remove_label_info_meta_from_classifier(c, l[0]);
                 // The list is empty here, so this append may reuse a freed link's address.
                 producer_append(c, l[2]);
                 producer_append(c, l[3]);
                 add(c, l[4]);
               },
               {2, 3, 4}},
    AppendCase{"AfterClearThenProducerAppend",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 // Clearing empties the list, so the producer starts a new one.
                 qv_clear_label_info_meta_list(c, c->label_info_list);
                 producer_append(c, l[2]);
                 add(c, l[3]);
               },
               {2, 3}},
    AppendCase{"AfterResetThenProducerAppend",
               [](QvBatchMeta *b, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 // Reinitializing the classifier drops its label list before the producer appends.
                 qv_init_classifier_meta(c, b);
                 producer_append(c, l[2]);
                 add(c, l[3]);
               },
               {2, 3}},
    AppendCase{"AfterReleaseThenProducerAppend",
               [](QvBatchMeta *, QvClassifierMeta *c, QvLabelInfo **l) {
                 add(c, l[0]);
                 add(c, l[1]);
                 // The release function also drops the label list.
                 qv_meta_classifier_release_func(c, nullptr);
                 producer_append(c, l[2]);
                 add(c, l[3]);
               },
               {2, 3}}),
  [](const ::testing::TestParamInfo<AppendCase> &info) { return std::string(info.param.name); });

TEST(GetNthFrame, IndexesTheListAndEndsInNull)
{
  BatchPtr batch = make_batch(2);
  // Three frames fit because the frame pool limit at B=2 is 4.
  QvFrameMeta *frames[] = {add_frame(batch.get()), add_frame(batch.get()), add_frame(batch.get())};
  const struct {
    guint index;
    QvFrameMeta *expected;
  } cases[] = {{0, frames[0]}, {1, frames[1]}, {2, frames[2]}, {3, nullptr}, {G_MAXUINT, nullptr}};
  // Indexes past the end, including `G_MAXUINT`, give null rather than wrapping around.
  for (const auto &c : cases)
    EXPECT_EQ(qv_get_nth_frame_meta(batch->frame_meta_list, c.index), c.expected) << c.index;
  EXPECT_EQ(qv_get_nth_frame_meta(nullptr, 0), nullptr);
}

TEST(BatchLock, IsRecursiveAcrossOperations)
{
  BatchPtr batch = make_batch(1);
  // The same thread takes the lock twice before doing tree operations. The test would hang here if
  // a second acquire by that thread blocked.
  qv_acquire_meta_lock(batch.get());
  qv_acquire_meta_lock(batch.get());
  QvFrameMeta *frame = add_frame(batch.get());
  add_object(batch.get(), frame);
  qv_remove_frame_meta_from_batch(batch.get(), frame);
  qv_release_meta_lock(batch.get());
  qv_release_meta_lock(batch.get());
  // The object came back through the frame's detach cascade while the lock was held twice.
  EXPECT_EQ(batch->obj_meta_pool->num_empty_elements, 1u);
}

} // namespace
