/* One batch of metadata built and destroyed: 16 frames x 50 objects x 2
 * classifier results x 3 labels (7216 records and their links), as an
 * inference element would fill the muxer's batch; and batches of 160 and 320
 * such frames, whose rates show whether the cost stays linear in the
 * records once the records no longer fit in the caches. */
#include <benchmark/benchmark.h>

#include "vorel_meta.h"

namespace {

constexpr guint kObjects = 50, kClassifiers = 2, kLabels = 3;

constexpr guint records(guint frames)
{
  return frames * (1 + kObjects * (1 + kClassifiers * (1 + kLabels)));
}

void build_and_destroy(bool texts, guint frames)
{
  QvBatchMeta *batch = qv_create_batch_meta(frames);
  for (guint f = 0; f < frames; f++) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    frame->batch_id = f;
    qv_add_frame_meta_to_batch(batch, frame);
    for (guint o = 0; o < kObjects; o++) {
      QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
      obj->class_id = static_cast<gint>(o % 4);
      if (texts)
        obj->text_params.display_text = g_strdup("vehicle");
      qv_add_obj_meta_to_frame(frame, obj, nullptr);
      for (guint c = 0; c < kClassifiers; c++) {
        QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch);
        for (guint l = 0; l < kLabels; l++) {
          QvLabelInfo *label = qv_acquire_label_info_meta_from_pool(batch);
          label->label_id = l;
          label->result_prob = 0.5f;
          if (texts)
            label->pResult_label = g_strdup("a label longer than usual");
          qv_add_label_info_meta_to_classifier(classifier, label);
        }
        qv_add_classifier_meta_to_obj(obj, classifier);
      }
    }
  }
  benchmark::DoNotOptimize(batch->frame_meta_list);
  qv_destroy_batch_meta(batch);
}

void BM_BatchBuildDestroy(benchmark::State &state)
{
  const bool texts = state.range(0) != 0;
  const guint frames = static_cast<guint>(state.range(1));
  for (auto _ : state)
    build_and_destroy(texts, frames);
  state.counters["records"] = benchmark::Counter(static_cast<double>(records(frames)) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchBuildDestroy)
    ->ArgNames({"texts", "frames"})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({0, 160})
    ->Args({0, 320})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
