/* qv_copy_classification_list: deep copies, bounded texts, exhausted pools. */
#include <cstring>
#include <string>
#include <vector>

#include "meta_fixtures.h"

namespace {

// Snapshot of one QvLabelInfo that can be compared with ==. `text` copies result_label into a
// std::string, so later writes to the record leave the snapshot alone. `long_text` keeps the
// pointer itself, so equality compares addresses, not contents.
struct LabelView {
  guint num_classes, result_class_id, label_id;
  float prob;
  std::string text;
  const gchar *long_text;
  bool operator==(const LabelView &o) const
  {
    // prob is compared exactly, which holds because the snapshot copies the float unchanged from
    // the record.
    return num_classes == o.num_classes && result_class_id == o.result_class_id && label_id == o.label_id &&
           prob == o.prob && text == o.text && long_text == o.long_text;
  }
};

// Snapshot of one QvClassifierMeta. `type` is kept as a pointer, so == and the checks below can
// tell a shared string from a duplicated one.
struct ClassifierView {
  guint num_labels;
  gint component;
  const gchar *type;
  std::vector<LabelView> labels;
  bool operator==(const ClassifierView &o) const
  {
    return num_labels == o.num_labels && component == o.component && type == o.type && labels == o.labels;
  }
};

// Walks the classifier list and each classifier's label_info_list in list order, so index c of the
// result is the c-th classifier. A null list gives an empty vector.
std::vector<ClassifierView> view(GList *classifiers)
{
  std::vector<ClassifierView> out;
  for (GList *l = classifiers; l; l = l->next) {
    auto *c = static_cast<QvClassifierMeta *>(l->data);
    // num_labels is read from the record rather than counted, so tests can check it against
    // labels.size().
    ClassifierView v{c->num_labels, c->unique_component_id, c->classifier_type, {}};
    for (GList *m = c->label_info_list; m; m = m->next) {
      auto *label = static_cast<QvLabelInfo *>(m->data);
      v.labels.push_back({label->num_classes, label->result_class_id, label->label_id, label->result_prob,
                          label->result_label, label->pResult_label});
    }
    out.push_back(v);
  }
  return out;
}

/* An object with two classifier results of two labels each; the first keeps
 * the library's static "" type, the second has a producer's type. */
QvObjectMeta *classified_object(QvBatchMeta *batch, QvFrameMeta *frame)
{
  QvObjectMeta *obj = add_object(batch, frame);
  for (gint c = 0; c < 2; c++) {
    QvClassifierMeta *classifier = add_classifier(batch, obj);
    // Ids 10 and 11 tell the two results apart after they are copied.
    classifier->unique_component_id = 10 + c;
    if (c == 1)
      classifier->classifier_type = "colour";
    for (guint l = 0; l < 2; l++) {
      // Only the first label of each result gets a heap long text; the second keeps nullptr, so
      // the copy is checked on both the duplicate and the null path.
      QvLabelInfo *label = add_label(batch, classifier, l == 0 ? "a longer label" : nullptr);
      label->num_classes = 4;
      label->result_class_id = l;
      // Gives label ids 0, 1, 2, 3 across the object, one per label.
      label->label_id = 2 * c + l;
      // Probabilities 0.25 for the first label and 0.5 for the second.
      label->result_prob = 0.25f * (l + 1);
      // For example c = 1, l = 0 writes "label-1-0", bounded by the field's size.
      g_snprintf(label->result_label, sizeof label->result_label, "label-%d-%u", c, l);
    }
  }
  return obj;
}

// The parameter is true to copy within the source batch and false to copy into a second batch.
class CopyTest : public ::testing::TestWithParam<bool> {};

TEST_P(CopyTest, CopiesEveryResultInOrderWithItsOwnTexts)
{
  const bool same_batch = GetParam();
  BatchPtr src_batch = make_batch(1);
  // other stays empty when copying within one batch; dst_batch points into whichever batch is the
  // target.
  BatchPtr other = same_batch ? nullptr : make_batch(1);
  QvBatchMeta *dst_batch = same_batch ? src_batch.get() : other.get();
  QvObjectMeta *src = classified_object(src_batch.get(), add_frame(src_batch.get()));
  QvObjectMeta *dst = add_object(dst_batch, add_frame(dst_batch));
  // Taken before the copy, it gives both the unchanged-source check and the expected values.
  const std::vector<ClassifierView> before = view(src->classifier_meta_list);

  qv_copy_classification_list(src->classifier_meta_list, dst);

  // The comparison includes the long_text and type pointers, so the source records must keep their
  // own strings, not just equal ones.
  EXPECT_EQ(view(src->classifier_meta_list), before) << "the source must not change";
  const std::vector<ClassifierView> copy = view(dst->classifier_meta_list);
  ASSERT_EQ(copy.size(), 2u);
  for (size_t c = 0; c < copy.size(); c++) {
    SCOPED_TRACE(c);
    auto *record = static_cast<QvClassifierMeta *>(g_list_nth_data(dst->classifier_meta_list, c));
    // The copy must be stamped with the destination batch. In the OtherBatch case this differs
    // from the source's batch.
    EXPECT_EQ(record->base_meta.batch_meta, dst_batch);
    EXPECT_EQ(record->base_meta.meta_type, QV_CLASSIFIER_META);
    EXPECT_EQ(copy[c].num_labels, before[c].num_labels);
    EXPECT_EQ(copy[c].component, before[c].component);
    ASSERT_EQ(copy[c].labels.size(), 2u);
    for (size_t l = 0; l < 2; l++) {
      const LabelView &got = copy[c].labels[l];
      const LabelView &want = before[c].labels[l];
      EXPECT_EQ(got.label_id, want.label_id);
      EXPECT_EQ(got.result_class_id, want.result_class_id);
      EXPECT_EQ(got.num_classes, want.num_classes);
      EXPECT_EQ(got.prob, want.prob);
      EXPECT_EQ(got.text, want.text);
      // A heap long text must be duplicated: a different pointer with the same contents. A null
      // one stays null.
      if (want.long_text) {
        EXPECT_NE(got.long_text, want.long_text);
        EXPECT_STREQ(got.long_text, want.long_text);
      } else {
        EXPECT_EQ(got.long_text, nullptr);
      }
    }
  }
  /* The static "" is shared, a real type is duplicated. */
  EXPECT_EQ(copy[0].type, before[0].type);
  // The producer's type must be a new string with equal text.
  EXPECT_NE(copy[1].type, before[1].type);
  EXPECT_STREQ(copy[1].type, "colour");
}

// Names the two instances SameBatch and OtherBatch instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Batches, CopyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "SameBatch" : "OtherBatch";
                         });

// The object starts with two results. Four afterwards means only the original two entries were
// copied, even though the copies are appended to the very list being read.
TEST(Copy, OntoTheSourceObjectItselfCopiesEachResultOnce)
{
  BatchPtr batch = make_batch(1);
  QvObjectMeta *obj = classified_object(batch.get(), add_frame(batch.get()));
  qv_copy_classification_list(obj->classifier_meta_list, obj);
  EXPECT_EQ(g_list_length(obj->classifier_meta_list), 4u);
}

TEST(Copy, ResultLabelIsBoundedToItsField)
{
  // Each case fills source_length bytes with 'x', terminates them or not, and gives the expected
  // length of the copied text.
  const struct {
    const char *name;
    size_t source_length;
    bool terminated;
    size_t expected_length;
  } cases[] = {
    {"empty", 0, true, 0},
    {"127 characters fit", 127, true, 127},
    {"unterminated field", QV_META_MAX_LABEL_SIZE, false, QV_META_MAX_LABEL_SIZE - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BatchPtr batch = make_batch(1);
    QvFrameMeta *frame = add_frame(batch.get());
    QvObjectMeta *src = add_object(batch.get(), frame);
    QvLabelInfo *label = add_label(batch.get(), add_classifier(batch.get(), src));
    // With length 0 this writes nothing, and the terminator below makes the text empty.
    memset(label->result_label, 'x', c.source_length);
    // The unterminated case fills the whole field, so index source_length would be past its end;
    // only terminated cases write it.
    if (c.terminated)
      label->result_label[c.source_length] = '\0';
    // Cleared so that any non-null pointer in the copy signals a write that went too far, which
    // the check below reports.
    label->pResult_label = nullptr;
    QvObjectMeta *dst = add_object(batch.get(), frame);

    qv_copy_classification_list(src->classifier_meta_list, dst);

    auto *copied = static_cast<QvClassifierMeta *>(dst->classifier_meta_list->data);
    auto *copied_label = static_cast<QvLabelInfo *>(copied->label_info_list->data);
    // The "127 characters fit" case fills 127 of 128 bytes plus the terminator, and all 127 must
    // survive. The unterminated case must come back cut to size - 1. strnlen is bounded so that an
    // unterminated copy is never read past the field.
    EXPECT_EQ(strnlen(copied_label->result_label, QV_META_MAX_LABEL_SIZE), c.expected_length);
    EXPECT_EQ(copied_label->pResult_label, nullptr) << "the copy ran past result_label";
  }
}

/* A destination pool that runs dry stops the copy; what was copied stays
 * consistent: every classifier's num_labels equals its list. */
TEST(Copy, IntoAnExhaustedPoolStopsWithConsistentCounts)
{
  // Each case says how many classifier and label records the destination pools still hold, and the
  // label count expected on each copied classifier.
  const struct {
    const char *name;
    guint classifiers_left;
    guint labels_left;
    std::vector<guint> expected_labels;
  } cases[] = {
    {"labels run out in the second result", 10, 3, {2, 1}},
    {"labels run out at once", 10, 0, {0}},
    {"one classifier left", 1, 10, {2}},
    {"no classifier left", 0, 10, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BatchPtr src_batch = make_batch(1);
    QvObjectMeta *src = classified_object(src_batch.get(), add_frame(src_batch.get()));
    BatchPtr dst_batch = make_batch(1);
    QvObjectMeta *dst = add_object(dst_batch.get(), add_frame(dst_batch.get()));
    // Drains the pool by acquiring records that are never returned, until classifiers_left remain.
    // If that is already the pool's size, nothing is taken.
    for (guint n = dst_batch->classifier_meta_pool->max_elements_in_pool; n > c.classifiers_left; n--)
      ASSERT_NE(qv_acquire_classifier_meta_from_pool(dst_batch.get()), nullptr);
    for (guint n = dst_batch->label_info_meta_pool->max_elements_in_pool; n > c.labels_left; n--)
      ASSERT_NE(qv_acquire_label_info_meta_from_pool(dst_batch.get()), nullptr);

    qv_copy_classification_list(src->classifier_meta_list, dst);

    std::vector<guint> got;
    for (const ClassifierView &v : view(dst->classifier_meta_list)) {
      // Each copied classifier must count exactly the labels it ended up with, even when the copy
      // stopped partway through its labels.
      EXPECT_EQ(v.num_labels, v.labels.size());
      got.push_back(static_cast<guint>(v.labels.size()));
    }
    EXPECT_EQ(got, c.expected_labels);
  }
}

// A zero-initialised classifier has no batch. The copy must take nothing from the destination pool
// and attach nothing.
TEST(Copy, SourceOfNoBatchCopiesNothing)
{
  BatchPtr batch = make_batch(1);
  QvObjectMeta *dst = add_object(batch.get(), add_frame(batch.get()));
  QvClassifierMeta orphan{};
  GList *list = g_list_append(nullptr, &orphan);
  qv_copy_classification_list(list, dst);
  // Frees only the list cell; the classifier lives on the stack.
  g_list_free(list);
  EXPECT_EQ(dst->classifier_meta_list, nullptr);
  EXPECT_EQ(batch->classifier_meta_pool->num_full_element, 0u);
}

} // namespace
