/* The inference element against its model, run by hand.
 *
 *   element  Gst-QvInfer with the fixture grid detector, batch 4, network
 *            3 x 544 x 960, fed ready NV12 batches of four 1920x1080 frames
 *            (each with a white disc) from appsrc: pre-processing, the model,
 *            parsing, clustering and metadata, on the element's three threads;
 *   model    the same model through the TVM runtime stand-in on an already
 *            prepared batch tensor.
 * Prints frames per second of both, their ratio and the element's overhead
 * (the share of the element's time per frame not spent in the model), and
 * the process CPU time per frame of both, as medians of several runs.
 *
 * Usage: infer_bench [batches] [runs]
 * GST_PLUGIN_PATH must name the build's plug-in folder; VOREL_BENCH_FORMAT=tsv
 * prints the figures as name<TAB>value lines (bench/run_all reads them). */
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "cuda_runtime.h"
#include "gst_vorel_meta.h"
#include "infer_tvm_model.h"
#include "surface_allocator.h"

namespace {

const guint kWidth = 1920, kHeight = 1080, kBatch = 4, kNetW = 960, kNetH = 544;

double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s()
{
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool in_disc(guint x, guint y, guint cx, guint cy, guint r)
{
  const long dx = static_cast<long>(x) - cx, dy = static_cast<long>(y) - cy;
  return dx * dx + dy * dy <= static_cast<long>(r) * r;
}

/* Four NV12 frames, black with a white disc at a different place each. */
GstMemory *make_frames()
{
  GstAllocator *alloc =
      qv_surface_allocator_new(&qv_surface_spec_streammux, 0, kBatch, kWidth, kHeight, QVBUF_COLOR_FORMAT_NV12);
  GstMemory *mem = gst_allocator_alloc(alloc, 64, nullptr);
  gst_object_unref(alloc);
  GstMapInfo map;
  gst_memory_map(mem, &map, GST_MAP_READWRITE);
  auto *surface = reinterpret_cast<QvBufSurface *>(map.data);
  std::vector<guint8> frame(kWidth * kHeight * 3 / 2, 128);
  for (guint i = 0; i < kBatch; ++i) {
    const QvBufSurfaceParams &slot = surface->surfaceList[i];
    for (guint y = 0; y < kHeight; ++y)
      for (guint x = 0; x < kWidth; ++x)
        frame[y * kWidth + x] = in_disc(x, y, 300 + 400 * i, 200 + 200 * i, 60) ? 235 : 16;
    cudaMemcpy(slot.dataPtr, frame.data(), std::min<size_t>(frame.size(), slot.dataSize), cudaMemcpyHostToDevice);
  }
  surface->numFilled = kBatch;
  gst_memory_unmap(mem, &map);
  return mem;
}

/* A new buffer over the shared frames with a batch record of its own. */
GstBuffer *batch_buffer(GstMemory *frames)
{
  GstBuffer *buf = gst_buffer_new();
  gst_buffer_append_memory(buf, gst_memory_ref(frames));
  QvBatchMeta *batch = qv_create_batch_meta(kBatch);
  for (guint i = 0; i < kBatch; ++i) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    frame->pad_index = i;
    frame->source_id = i;
    frame->batch_id = i;
    frame->pipeline_width = kWidth;
    frame->pipeline_height = kHeight;
    qv_add_frame_meta_to_batch(batch, frame);
  }
  batch->num_frames_in_batch = kBatch;
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

struct Counter {
  guint buffers = 0;
  guint objects = 0;
  double first = 0, last = 0;
  double cpu_first = 0, cpu_last = 0;
};

struct Rate {
  double fps;
  double cpu_ms_per_frame;
};

/* Batches the element gets before timing starts: the model is loaded and
 * warmed up by the first one out, and its pools make and touch their
 * buffers (up to 8 each) over the first few, once per run. The model alone
 * is timed after a warm-up run too. */
const guint kWarmupBatches = 10;

/* Frames per second of the element over batches, counted from the
 * kWarmupBatches-th buffer out. */
Rate run_element(const std::string &config, GstMemory *frames, guint batches, guint *objects)
{
  const std::string desc = "appsrc name=src format=time block=true max-bytes=0 max-buffers=4 ! Gst-QvInfer "
                           "config-file-path=" +
                           config + " ! fakesink name=sink sync=false signal-handoffs=true";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  if (!pipeline) {
    std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
    std::exit(1);
  }
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  Counter counter;
  g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *buf, GstPad *, gpointer data) {
                     auto *c = static_cast<Counter *>(data);
                     const double t = now_s();
                     if (++c->buffers == kWarmupBatches) {
                       c->first = t;
                       c->cpu_first = cpu_s();
                     }
                     c->last = t;
                     c->cpu_last = cpu_s();
                     QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
                     for (GList *l = batch ? batch->frame_meta_list : nullptr; l; l = l->next)
                       c->objects += static_cast<QvFrameMeta *>(l->data)->num_obj_meta;
                   }),
                   &counter);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (guint i = 0; i < batches + kWarmupBatches; ++i)
    gst_app_src_push_buffer(GST_APP_SRC(src), batch_buffer(frames));
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg =
      gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::fprintf(stderr, "element error: %s\n", err->message);
    std::exit(1);
  }
  gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  *objects = counter.objects;
  const double out = (counter.buffers - kWarmupBatches) * kBatch;
  return Rate{out / (counter.last - counter.first), 1e3 * (counter.cpu_last - counter.cpu_first) / out};
}

/* Frames per second of the model alone on a prepared batch tensor. */
Rate run_model(QvInferTvmModel &model, guint batches)
{
  const size_t bytes = sizeof(float) * 3 * kNetW * kNetH * kBatch;
  void *input = nullptr;
  cudaMalloc(&input, bytes);
  std::vector<float> tensor(bytes / sizeof(float), 0.0f);
  for (guint i = 0; i < kBatch; ++i)
    for (guint c = 0; c < 3; ++c)
      for (guint y = 0; y < kNetH; ++y)
        for (guint x = 0; x < kNetW; ++x)
          tensor[((i * 3 + c) * kNetH + y) * kNetW + x] = in_disc(x, y, 150 + 200 * i, 100 + 100 * i, 30) ? 1.0f : 0.0f;
  cudaMemcpy(input, tensor.data(), bytes, cudaMemcpyHostToDevice);
  std::vector<std::vector<guint8>> outputs;
  std::vector<void *> blocks;
  for (guint b : model.output_unit_bytes())
    outputs.emplace_back(static_cast<size_t>(b) * kBatch);
  for (auto &o : outputs)
    blocks.push_back(o.data());
  model.infer(input, blocks.data());
  const double start = now_s(), cpu_start = cpu_s();
  for (guint i = 0; i < batches; ++i)
    model.infer(input, blocks.data());
  const double frames = batches * kBatch;
  const Rate rate{frames / (now_s() - start), 1e3 * (cpu_s() - cpu_start) / frames};
  cudaFree(input);
  return rate;
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  const guint batches = argc > 1 ? static_cast<guint>(std::atoi(argv[1])) : 60;
  const guint runs = argc > 2 ? static_cast<guint>(std::atoi(argv[2])) : 5;

  const std::string config = std::string(g_get_tmp_dir()) + "/infer_bench_config.json";
  std::ofstream(config) << R"({"property": {"num-detected-classes": 4, "batch-size": 4, "model-engine-file": ")"
                        << KESA_GRID_DETECTOR
                        << R"(", "infer-dims": [3, 544, 960], "net-scale-factor": 0.00392156862745098,
      "maintain-aspect-ratio": true}, "class-attrs-all": {"pre-cluster-threshold": 0.5}})";

  QvInferTvmSettings settings;
  settings.engine_file = KESA_GRID_DETECTOR;
  settings.batch_size = kBatch;
  settings.dims[0] = 3;
  settings.dims[1] = kNetH;
  settings.dims[2] = kNetW;
  GMutex lock;
  g_mutex_init(&lock);
  QvInferTvmModel model(settings, &lock);
  model.load();

  GstMemory *frames = make_frames();
  std::vector<double> element_fps, model_fps, element_cpu, model_cpu;
  guint objects = 0;
  for (guint r = 0; r < runs; ++r) {
    const Rate e = run_element(config, frames, batches, &objects);
    const Rate m = run_model(model, batches);
    element_fps.push_back(e.fps);
    element_cpu.push_back(e.cpu_ms_per_frame);
    model_fps.push_back(m.fps);
    model_cpu.push_back(m.cpu_ms_per_frame);
  }
  gst_memory_unref(frames);
  const double e = median(element_fps), m = median(model_fps);
  if (bench_figures_wanted()) {
    bench_figure("element_fps", e);
    bench_figure("model_fps", m);
    bench_figure("element_cpu_ms_per_frame", median(element_cpu));
    bench_figure("model_cpu_ms_per_frame", median(model_cpu));
    bench_figure("objects_last_run", objects);
    g_mutex_clear(&lock);
    return 0;
  }
  std::printf("batches of %u frames 1920x1080 -> 960x544, %u batches, median of %u runs\n", kBatch, batches, runs);
  std::printf("element: %8.1f frames/s (%u objects in the last run)\n", e, objects);
  std::printf("model:   %8.1f frames/s\n", m);
  std::printf("element / model: %.3f; element overhead: %.1f%% of its time per frame\n", e / m, 100.0 * (1.0 - e / m));
  std::printf("CPU per frame: element %.2f ms, model %.2f ms\n", median(element_cpu), median(model_cpu));
  g_mutex_clear(&lock);
  return 0;
}
