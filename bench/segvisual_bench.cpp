/* The segmentation visualiser's painting: a batch of four 1280x720 planar
 * RGB outputs from 320x180 class maps per call, against writing the same
 * bytes with memset. Both report output megapixels per second (Mpix/s). */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <cstring>
#include <vector>

#include "gst_vorel_infer.h"
#include "segvisual_render.h"

namespace {

const guint kBatch = 4, kWidth = 1280, kHeight = 720, kMapWidth = 320, kMapHeight = 180;
const size_t kSlotBytes = size_t(3) * kWidth * kHeight;

void release_payload(gpointer data, gpointer)
{
  auto *seg = static_cast<QvInferSegmentationMeta *>(static_cast<QvUserMeta *>(data)->user_meta_data);
  g_free(seg->class_map);
  g_free(seg);
}

/* kBatch frame records, each with a map of stripes and blocks of a few
 * classes (like a segmenter's output). */
QvBatchMeta *make_batch()
{
  QvBatchMeta *batch = qv_create_batch_meta(kBatch);
  for (guint i = 0; i < kBatch; ++i) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    qv_add_frame_meta_to_batch(batch, frame);
    auto *seg = g_new0(QvInferSegmentationMeta, 1);
    seg->classes = 8;
    seg->width = kMapWidth;
    seg->height = kMapHeight;
    seg->class_map = g_new0(gint, kMapWidth * kMapHeight);
    for (guint y = 0; y < kMapHeight; ++y)
      for (guint x = 0; x < kMapWidth; ++x)
        seg->class_map[y * kMapWidth + x] = gint((x / 40 + y / 30 + i) % 8);
    QvUserMeta *user = qv_acquire_user_meta_from_pool(batch);
    user->base_meta.meta_type = QVINFER_SEGMENTATION_META;
    user->base_meta.release_func = release_payload;
    user->user_meta_data = seg;
    qv_add_user_meta_to_frame(frame, user);
  }
  return batch;
}

void set_rate(benchmark::State &state)
{
  state.counters["Mpix/s"] = benchmark::Counter(double(kBatch) * kWidth * kHeight * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_Draw(benchmark::State &state)
{
  void *block = nullptr;
  cudaMalloc(&block, kBatch * kSlotBytes);
  std::vector<QvBufSurfaceParams> slots(kBatch);
  for (guint i = 0; i < kBatch; ++i) {
    slots[i].width = kWidth;
    slots[i].height = kHeight;
    slots[i].colorFormat = QVBUF_COLOR_FORMAT_RGB;
    slots[i].dataSize = guint(kSlotBytes);
    slots[i].dataPtr = static_cast<guint8 *>(block) + i * kSlotBytes;
  }
  QvBufSurface out = {};
  out.batchSize = kBatch;
  out.surfaceList = slots.data();
  QvBatchMeta *batch = make_batch();
  void *table = nullptr;
  /* Once untimed: the colour table and the first touch of the output. */
  draw(batch, &out, nullptr, -1, &table);
  for (auto _ : state)
    benchmark::DoNotOptimize(draw(batch, &out, nullptr, -1, &table));
  set_rate(state);
  qv_destroy_batch_meta(batch);
  cudaFree(table);
  cudaFree(block);
}
BENCHMARK(BM_Draw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memset(benchmark::State &state)
{
  std::vector<guint8> bytes(kBatch * kSlotBytes);
  int value = 0;
  std::memset(bytes.data(), value, bytes.size());
  for (auto _ : state) {
    std::memset(bytes.data(), ++value & 0xff, bytes.size());
    benchmark::ClobberMemory();
  }
  set_rate(state);
}
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
