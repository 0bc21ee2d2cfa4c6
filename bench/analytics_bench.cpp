/* The analytics engine over batches of 16 frames x 50 tracked objects, with
 * two regions, one overcrowding region, two direction rules and two lines
 * per stream. Target: 100,000 objects a second on one core. */
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>

#include <string>
#include <unistd.h>

#include "analytics_config.h"
#include "analytics_engine.h"

namespace {

const int kFrames = 16;
const int kObjects = 50;

std::string stream_rules(int stream)
{
  const std::string name = "\"stream-" + std::to_string(stream) + "\"";
  return "\"roi-filtering\": {" + name + R"(: {"enable": true, "class-id": [-1],
             "roi-left": [0, 0, 960, 0, 960, 1079, 0, 1079],
             "roi-centre": [400, 200, 1500, 200, 1700, 900, 300, 900]}},
          "overcrowding": {)" + name + R"(: {"enable": true, "class-id": [0, 1], "object-threshold": 10,
             "roi-crowd": [200, 100, 1700, 100, 1700, 1000, 200, 1000]}},
          "direction-detection": {)" + name + R"(: {"enable": true, "class-id": [-1], "mode": "balanced",
             "direction-east": [100, 500, 900, 500], "direction-south": [500, 100, 500, 900]}},
          "line-crossing": {)" + name + R"(: {"enable": true, "class-id": [-1], "mode": "balanced",
             "line-crossing-gate": [100, 500, 900, 500, 960, 100, 960, 1000],
             "line-crossing-door": [500, 100, 500, 900, 100, 540, 1800, 560]}})";
}

/* One rule set per stream: the groups of all streams merged by hand. */
QvAnalyticsStreamMap read_rules()
{
  QvAnalyticsStreamMap streams;
  GstQvAnalyticsParams params;
  params.stream_analytics_info = &streams;
  for (int s = 0; s < kFrames; ++s) {
    gchar *path = nullptr;
    const gint fd = g_file_open_tmp("qvanalytics-bench-XXXXXX.json", &path, nullptr);
    close(fd);
    const std::string json = "{" + stream_rules(s) + "}";
    g_file_set_contents(path, json.c_str(), -1, nullptr);
    if (!gst_qv_analytics_parse_json_config_file(&params, path))
      g_error("benchmark configuration rejected");
    g_unlink(path);
    g_free(path);
  }
  return streams;
}

/* Objects move diagonally by a few pixels a batch, so that every track
 * has a step to test against the direction rules and the lines. */
QvBatchMeta *make_batch(int step)
{
  QvBatchMeta *batch = qv_create_batch_meta(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    frame->pad_index = f;
    frame->pipeline_width = 1920;
    frame->pipeline_height = 1080;
    qv_add_frame_meta_to_batch(batch, frame);
    for (int o = 0; o < kObjects; ++o) {
      QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
      obj->class_id = o % 3;
      obj->object_id = static_cast<guint64>(o);
      const float x = static_cast<float>((o * 37 + step * 7) % 1800);
      const float y = static_cast<float>((o * 53 + step * 5) % 950);
      obj->detector_bbox_info = {x, y, 60.0f, 120.0f};
      qv_add_obj_meta_to_frame(frame, obj, nullptr);
      qv_add_classifier_meta_to_obj(obj, qv_acquire_classifier_meta_from_pool(batch));
    }
  }
  return batch;
}

void BM_AnalyticsProcessBatch(benchmark::State &state)
{
  const QvAnalyticsStreamMap streams = read_rules();
  Analytics engine(2, 12, TRUE);
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QvBatchMeta *batch = make_batch(step++);
    state.ResumeTiming();
    engine.process_object(batch, &streams, 15);
    state.PauseTiming();
    qv_destroy_batch_meta(batch);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kObjects);
}
BENCHMARK(BM_AnalyticsProcessBatch)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
