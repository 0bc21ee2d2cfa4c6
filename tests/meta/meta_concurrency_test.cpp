/* Several producers on one batch at once: the batch lock keeps the pools
 * and lists whole, and no record is handed to two producers. */
#include <thread>
#include <vector>

#include "meta_fixtures.h"

namespace {

TEST(Concurrency, ProducersOnOneBatchNeverShareARecord)
{
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  constexpr int kHeld = 5;
  BatchPtr batch = make_batch(1);
  QvFrameMeta *frame = add_frame(batch.get());

  std::vector<int> clashes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        /* Each thread marks what it holds; a record handed out twice shows
         * another thread's mark before it is given back. */
        std::vector<QvObjectMeta *> held;
        for (int i = 0; i < kHeld; i++) {
          QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch.get());
          if (!obj)
            break;
          obj->unique_component_id = t;
          qv_add_obj_meta_to_frame(frame, obj, nullptr);
          QvLabelInfo *label = qv_acquire_label_info_meta_from_pool(batch.get());
          QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch.get());
          qv_add_label_info_meta_to_classifier(classifier, label);
          qv_add_classifier_meta_to_obj(obj, classifier);
          held.push_back(obj);
        }
        for (QvObjectMeta *obj : held) {
          clashes[t] += obj->unique_component_id != t;
          qv_remove_obj_meta_from_frame(frame, obj);
        }
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(clashes[t], 0) << "thread " << t;
  EXPECT_EQ(frame->obj_meta_list, nullptr);
  EXPECT_EQ(frame->num_obj_meta, 0u);
  QvMetaPool *objects = batch->obj_meta_pool;
  EXPECT_EQ(objects->num_empty_elements, objects->num_full_element);
  EXPECT_EQ(g_list_length(objects->empty_list), objects->num_full_element);
  EXPECT_LE(objects->num_full_element, static_cast<guint>(kThreads * kHeld));
}

} // namespace
