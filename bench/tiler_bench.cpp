/* The tiler against GStreamer's compositor, run by hand through
 * bench/tiler_bench.sh.
 *
 * Both make 1920x1080 I420 pictures of sixteen 640x360 I420 frames, each
 * scaled to 480x270 into its place of a 4x4 grid, fed ready frames so only
 * the composing counts: the tiler takes one batch of 16 slots per picture,
 * the compositor 16 system-memory streams (bilinear scaling, as many
 * threads as it offers for blending and for each pad's scaling). Each is
 * timed from its first picture to the end of the stream, several times in
 * turn; prints the median pictures per second and process CPU per picture
 * of both, and their ratios (CPU per picture says more on a loaded
 * machine).
 *
 * Usage: tiler_bench [pictures] [runs]
 * GST_PLUGIN_PATH must name the build's plug-in folder; VOREL_BENCH_FORMAT=tsv
 * prints the figures as name<TAB>value lines (bench/run_all reads them). */
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "cuda_runtime.h"
#include "surface_allocator.h"

namespace {

const guint kSources = 16, kSrcWidth = 640, kSrcHeight = 360, kOutWidth = 1920, kOutHeight = 1080, kGrid = 4;

double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Test picture i: luma ramps, flat chroma of its own. */
std::vector<guint8> picture(guint i)
{
  std::vector<guint8> f(static_cast<size_t>(kSrcWidth) * kSrcHeight * 3 / 2, static_cast<guint8>(60 + 8 * i));
  for (guint y = 0; y < kSrcHeight; ++y)
    for (guint x = 0; x < kSrcWidth; ++x)
      f[static_cast<size_t>(y) * kSrcWidth + x] = static_cast<guint8>((x + 2 * y + 16 * i) & 0xff);
  return f;
}

/* One batch of the sixteen pictures, as the muxer makes them. */
GstBuffer *surface_batch()
{
  GstAllocator *alloc = qv_surface_allocator_new(&qv_surface_spec_streammux, 0, kSources, kSrcWidth, kSrcHeight,
                                                 QVBUF_COLOR_FORMAT_YUV420);
  GstMemory *mem = gst_allocator_alloc(alloc, 64, nullptr);
  gst_object_unref(alloc);
  GstBuffer *buf = gst_buffer_new();
  gst_buffer_append_memory(buf, mem);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  surf->numFilled = kSources;
  for (guint i = 0; i < kSources; ++i) {
    const std::vector<guint8> pixels = picture(i);
    cudaMemcpy(surf->surfaceList[i].dataPtr, pixels.data(), pixels.size(), cudaMemcpyHostToDevice);
  }
  gst_buffer_unmap(buf, &map);
  return buf;
}

/* Pushes count buffers sharing frame's memory, 30 per second of stream time. */
void feed(GstElement *src, GstBuffer *frame, guint count)
{
  for (guint i = 0; i < count; ++i) {
    GstBuffer *b = gst_buffer_copy(frame);
    GST_BUFFER_PTS(b) = gst_util_uint64_scale(i, GST_SECOND, 30);
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale(1, GST_SECOND, 30);
    if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK)
      break;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
}

GstElement *launch(const std::string &desc)
{
  GError *err = nullptr;
  GstElement *p = gst_parse_launch(desc.c_str(), &err);
  if (!p) {
    fprintf(stderr, "cannot build pipeline: %s\n", err ? err->message : "?");
    exit(1);
  }
  return p;
}

double cpu_s()
{
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* What one run measured. */
struct Speed {
  double fps;      /* pictures per second, wall clock */
  double cpu_ms;   /* process CPU milliseconds per picture */
};

struct FirstBuffer {
  std::atomic<bool> seen{false};
  std::atomic<double> at{0};
};

GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *first = static_cast<FirstBuffer *>(data);
  if (!first->seen.exchange(true))
    first->at = now_s();
  return GST_PAD_PROBE_OK;
}

/* Plays the pipeline, feeding frames[i] to the appsrc "src<i>"; pictures
 * per second from the first picture at the sink "out" to end-of-stream, and
 * the process CPU per picture over the whole run. */
Speed run(GstElement *pipeline, const std::vector<GstBuffer *> &frames, guint pictures)
{
  const double c0 = cpu_s();
  FirstBuffer first;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &first, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<std::thread> feeders;
  for (size_t i = 0; i < frames.size(); ++i) {
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), ("src" + std::to_string(i)).c_str());
    feeders.emplace_back(feed, src, frames[i], pictures);
    gst_object_unref(src);
  }
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double t1 = now_s();
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError *err;
    gst_message_parse_error(msg, &err, nullptr);
    fprintf(stderr, "pipeline error: %s\n", err->message);
    exit(1);
  }
  gst_message_unref(msg);
  gst_object_unref(bus);
  for (auto &t : feeders)
    t.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  /* The first picture came before the clock started. */
  return {(pictures - 1) / (t1 - first.at), 1000 * (cpu_s() - c0) / pictures};
}

Speed tiler_speed(GstBuffer *batch, guint pictures)
{
  GstElement *p = launch("appsrc name=src0 max-buffers=4 block=true ! Gst-QvMultiStreamTiler width=" +
                         std::to_string(kOutWidth) + " height=" + std::to_string(kOutHeight) +
                         " ! fakesink name=out sync=false");
  const Speed speed = run(p, {batch}, pictures);
  gst_object_unref(p);
  return speed;
}

Speed compositor_speed(const std::vector<GstBuffer *> &frames, guint pictures)
{
  const guint threads = std::thread::hardware_concurrency();
  std::string d = "compositor name=c background=black max-threads=" + std::to_string(threads) +
                  " ! video/x-raw,format=I420,width=" + std::to_string(kOutWidth) +
                  ",height=" + std::to_string(kOutHeight) + " ! fakesink name=out sync=false";
  const guint tw = kOutWidth / kGrid, th = kOutHeight / kGrid;
  for (guint i = 0; i < kSources; ++i)
    d += " appsrc name=src" + std::to_string(i) +
         " format=time max-buffers=4 block=true caps=video/x-raw,format=I420,width=" + std::to_string(kSrcWidth) +
         ",height=" + std::to_string(kSrcHeight) + ",framerate=30/1 ! c.sink_" + std::to_string(i);
  GstElement *p = launch(d);
  GstElement *c = gst_bin_get_by_name(GST_BIN(p), "c");
  for (guint i = 0; i < kSources; ++i) {
    GstPad *pad = gst_element_get_static_pad(c, ("sink_" + std::to_string(i)).c_str());
    GstStructure *config = gst_structure_new("GstVideoConverter", GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT,
                                             threads, GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD,
                                             GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_LINEAR, NULL);
    g_object_set(pad, "xpos", static_cast<gint>((i % kGrid) * tw), "ypos", static_cast<gint>((i / kGrid) * th),
                 "width", static_cast<gint>(tw), "height", static_cast<gint>(th), "converter-config", config, NULL);
    gst_structure_free(config);
    gst_object_unref(pad);
  }
  gst_object_unref(c);
  const Speed speed = run(p, frames, pictures);
  gst_object_unref(p);
  return speed;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  const guint pictures = argc > 1 ? static_cast<guint>(atoi(argv[1])) : 300;
  const guint runs = argc > 2 ? static_cast<guint>(atoi(argv[2])) : 5;
  if (!gst_element_factory_find("Gst-QvMultiStreamTiler")) {
    fprintf(stderr, "Gst-QvMultiStreamTiler not found: set GST_PLUGIN_PATH to the build's plugins folder\n");
    return 1;
  }
  GstBuffer *batch = surface_batch();
  std::vector<GstBuffer *> frames;
  for (guint i = 0; i < kSources; ++i) {
    const std::vector<guint8> pixels = picture(i);
    frames.push_back(gst_buffer_new_memdup(pixels.data(), pixels.size()));
  }
  /* Warm both up once (thread pools, ORC code). */
  tiler_speed(batch, 10);
  compositor_speed(frames, 10);
  std::vector<double> tiler_fps, tiler_cpu, compositor_fps, compositor_cpu;
  for (guint r = 0; r < runs; ++r) {
    const Speed t = tiler_speed(batch, pictures), c = compositor_speed(frames, pictures);
    tiler_fps.push_back(t.fps);
    tiler_cpu.push_back(t.cpu_ms);
    compositor_fps.push_back(c.fps);
    compositor_cpu.push_back(c.cpu_ms);
  }
  if (bench_figures_wanted()) {
    bench_figure("tiler_fps", median(tiler_fps));
    bench_figure("tiler_cpu_ms", median(tiler_cpu));
    bench_figure("compositor_fps", median(compositor_fps));
    bench_figure("compositor_cpu_ms", median(compositor_cpu));
  } else {
    printf("%u sources of %ux%u I420 into a %ux%u 4x4 mosaic, %u pictures, median of %u runs\n", kSources,
           kSrcWidth, kSrcHeight, kOutWidth, kOutHeight, pictures, runs);
    printf("  Gst-QvMultiStreamTiler: %8.1f pictures/s, %6.2f CPU ms a picture\n", median(tiler_fps),
           median(tiler_cpu));
    printf("  compositor:             %8.1f pictures/s, %6.2f CPU ms a picture (bilinear, %u threads)\n",
           median(compositor_fps), median(compositor_cpu), std::thread::hardware_concurrency());
    printf("  ratio tiler / compositor: %.2f pictures/s, %.2f CPU a picture\n",
           median(tiler_fps) / median(compositor_fps), median(tiler_cpu) / median(compositor_cpu));
  }
  for (GstBuffer *f : frames)
    gst_buffer_unref(f);
  gst_buffer_unref(batch);
  gst_deinit();
  return 0;
}
