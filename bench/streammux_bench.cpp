/* The stream muxer against GStreamer's videoscale, run by hand through
 * bench/streammux_bench.sh.
 *
 *   scale    four 1280x720 I420 sources into 1920x1080: the muxer (batches of
 *            four) and four videoscale branches (bilinear, one thread per
 *            core each), both fed ready frames so only the scaling counts;
 *            prints frames per second of both and their ratio.
 *   stalled  three sources at 25 fps and one that never sends, time-out
 *            40 ms: prints the process CPU use while the muxer waits.
 *
 * Usage: streammux_bench [frames-per-source] [stalled-seconds]
 * GST_PLUGIN_PATH must name the build's plug-in folder; VOREL_BENCH_FORMAT=tsv
 * prints the figures as name<TAB>value lines (bench/run_all reads them). */
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>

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

const guint kSrcWidth = 1280, kSrcHeight = 720, kOutWidth = 1920, kOutHeight = 1080, kSources = 4;

double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s()
{
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* A test picture: luma ramps, flat chroma. */
std::vector<guint8> picture(guint w, guint h)
{
  std::vector<guint8> f(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (guint y = 0; y < h; ++y)
    for (guint x = 0; x < w; ++x)
      f[static_cast<size_t>(y) * w + x] = static_cast<guint8>((x + 2 * y) & 0xff);
  return f;
}

GstBuffer *surface_frame(guint w, guint h)
{
  GstAllocator *alloc = qv_surface_allocator_new(&qv_surface_spec_jpudecode, 0, 1, w, h, QVBUF_COLOR_FORMAT_YUV420);
  GstMemory *mem = gst_allocator_alloc(alloc, 64, nullptr);
  gst_object_unref(alloc);
  GstBuffer *buf = gst_buffer_new();
  gst_buffer_append_memory(buf, mem);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  const QvBufSurfaceParams &slot = reinterpret_cast<QvBufSurface *>(map.data)->surfaceList[0];
  const std::vector<guint8> pixels = picture(w, h);
  cudaMemcpy(slot.dataPtr, pixels.data(), pixels.size(), cudaMemcpyHostToDevice);
  gst_buffer_unmap(buf, &map);
  return buf;
}

GstBuffer *system_frame(guint w, guint h)
{
  const std::vector<guint8> pixels = picture(w, h);
  return gst_buffer_new_memdup(pixels.data(), pixels.size());
}

/* Feeds the same ready frame to appsrc 'count' times, one every 'period_s'
 * seconds (0: as fast as it is taken). */
void feed(GstElement *src, GstBuffer *frame, guint count, double period_s, std::atomic<bool> *stop)
{
  for (guint i = 0; i < count && !(stop && *stop); ++i) {
    if (gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(frame)) != GST_FLOW_OK)
      break;
    if (period_s > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(period_s));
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

/* Steady state only: from the first buffer at any sink (pools made, pages
 * touched) to the end of the stream. */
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

/* Plays the pipeline, runs the feeders and waits for its end; seconds from
 * the first output buffer to end-of-stream. */
double run(GstElement *pipeline, std::vector<std::thread> &feeders)
{
  FirstBuffer first;
  GstIterator *it = gst_bin_iterate_sinks(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &first, nullptr);
    gst_object_unref(pad);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg =
      gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double t1 = now_s(), t0 = first.at;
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
  return t1 - t0;
}

std::string appsrcs(const char *caps, const char *tail)
{
  std::string d;
  for (guint i = 0; i < kSources; ++i)
    d += " appsrc name=src" + std::to_string(i) + " max-buffers=4 block=true " + caps + " ! " +
         (tail ? std::string(tail) : "m.sink_" + std::to_string(i));
  return d;
}

double muxer_fps(guint frames)
{
  GstElement *p = launch("Gst-QvStreamMux name=m width=" + std::to_string(kOutWidth) + " height=" +
                         std::to_string(kOutHeight) + " live-source=false ! fakesink sync=false" +
                         appsrcs("", nullptr));
  GstBuffer *frame = surface_frame(kSrcWidth, kSrcHeight);
  std::vector<std::thread> feeders;
  for (guint i = 0; i < kSources; ++i) {
    GstElement *src = gst_bin_get_by_name(GST_BIN(p), ("src" + std::to_string(i)).c_str());
    feeders.emplace_back(feed, src, frame, frames, 0.0, nullptr);
    gst_object_unref(src);
  }
  const double s = run(p, feeders);
  gst_buffer_unref(frame);
  gst_object_unref(p);
  /* The first batch came before the clock started. */
  return kSources * (frames - 1) / s;
}

double videoscale_fps(guint frames)
{
  const std::string caps = "caps=video/x-raw,format=I420,width=" + std::to_string(kSrcWidth) +
                           ",height=" + std::to_string(kSrcHeight) + ",framerate=30/1";
  const std::string tail = "videoscale method=bilinear n-threads=" +
                           std::to_string(std::thread::hardware_concurrency()) + " ! video/x-raw,width=" +
                           std::to_string(kOutWidth) + ",height=" + std::to_string(kOutHeight) +
                           " ! fakesink sync=false";
  GstElement *p = launch(appsrcs(caps.c_str(), tail.c_str()));
  GstBuffer *frame = system_frame(kSrcWidth, kSrcHeight);
  std::vector<std::thread> feeders;
  for (guint i = 0; i < kSources; ++i) {
    GstElement *src = gst_bin_get_by_name(GST_BIN(p), ("src" + std::to_string(i)).c_str());
    g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
    feeders.emplace_back(feed, src, frame, frames, 0.0, nullptr);
    gst_object_unref(src);
  }
  const double s = run(p, feeders);
  gst_buffer_unref(frame);
  gst_object_unref(p);
  /* The first frame came before the clock started. */
  return (kSources * frames - 1) / s;
}

/* Three sources at 25 fps, the fourth stalled: CPU seconds per second while
 * the muxer waits for it between time-outs (as a percentage of one core). */
double stalled(double seconds)
{
  GstElement *p = launch("Gst-QvStreamMux name=m width=" + std::to_string(kOutWidth) + " height=" +
                         std::to_string(kOutHeight) + " batched-push-timeout=40 ! fakesink sync=false" +
                         appsrcs("", nullptr));
  /* Frames of the slot's size are copied, not scaled: what is left is the
   * muxer's own waiting. */
  GstBuffer *frame = surface_frame(kOutWidth, kOutHeight);
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  std::vector<GstElement *> srcs;
  for (guint i = 0; i < kSources; ++i)
    srcs.push_back(gst_bin_get_by_name(GST_BIN(p), ("src" + std::to_string(i)).c_str()));
  gst_element_set_state(p, GST_STATE_PLAYING);
  for (guint i = 0; i + 1 < kSources; ++i)
    feeders.emplace_back(feed, srcs[i], frame, G_MAXUINT, 0.04, &stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double c0 = cpu_s(), t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpu_s(), t1 = now_s();
  stop = true;
  for (auto &t : feeders)
    t.join();
  gst_app_src_end_of_stream(GST_APP_SRC(srcs.back()));
  /* The muxer drains on its last end-of-stream: let it finish before the
   * pipeline stops. */
  GstBus *bus = gst_element_get_bus(p);
  GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  for (GstElement *s : srcs)
    gst_object_unref(s);
  gst_buffer_unref(frame);
  gst_object_unref(p);
  return 100.0 * (c1 - c0) / (t1 - t0);
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  const guint frames = argc > 1 ? static_cast<guint>(atoi(argv[1])) : 300;
  const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
  if (!gst_element_factory_find("Gst-QvStreamMux")) {
    fprintf(stderr, "Gst-QvStreamMux not found: set GST_PLUGIN_PATH to the build's plugins folder\n");
    return 1;
  }
  /* Warm both up once (thread pools, ORC code). */
  muxer_fps(10);
  videoscale_fps(10);
  const double mux = muxer_fps(frames);
  const double scale = videoscale_fps(frames);
  const double stalled_cpu = stalled(seconds);
  if (bench_figures_wanted()) {
    bench_figure("muxer_fps", mux);
    bench_figure("videoscale_fps", scale);
    bench_figure("stalled_cpu_percent", stalled_cpu);
    gst_deinit();
    return 0;
  }
  printf("scale %ux%u I420 -> %ux%u, %u sources x %u frames\n", kSrcWidth, kSrcHeight, kOutWidth, kOutHeight,
         kSources, frames);
  printf("  Gst-QvStreamMux: %8.1f fps\n", mux);
  printf("  videoscale:      %8.1f fps (bilinear, n-threads=%u)\n", scale, std::thread::hardware_concurrency());
  printf("  ratio muxer / videoscale: %.2f\n", mux / scale);
  printf("stalled source: process CPU %.1f%% of one core over %.1f s (3 sources at 25 fps, 1 stalled, "
         "time-out 40 ms)\n",
         stalled_cpu, seconds);
  gst_deinit();
  return 0;
}
