/* The stream demuxer against memcpy, run by hand through
 * bench/streamdemux_bench.sh: batches of 16 x 1280x720 I420 frames split
 * into 16 pads (each to fakesink sync=false), and a plain memcpy of the same
 * bytes (each frame into one of 256 rotating destinations, as many as the
 * demuxer's pool may hold). Prints frames per second of both and the ratio.
 *
 * Usage: streamdemux_bench [batches]   (default 600)
 * GST_PLUGIN_PATH must name the build's plug-in folder; VOREL_BENCH_FORMAT=tsv
 * prints the figures as name<TAB>value lines (bench/run_all reads them). */
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_figures.h"
#include "cuda_runtime.h"
#include "gst_vorel_meta.h"
#include "surface_allocator.h"

namespace {

const guint kWidth = 1280, kHeight = 720, kSources = 16, kBatchBuffers = 4, kDestinations = 256;
const size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;

double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* A batch as the muxer makes it: 16 filled slots, source i in slot i. */
GstBuffer *make_batch(guint seed)
{
  GstAllocator *alloc =
      qv_surface_allocator_new(&qv_surface_spec_streammux, 0, kSources, kWidth, kHeight, QVBUF_COLOR_FORMAT_YUV420);
  GstMemory *mem = gst_allocator_alloc(alloc, 64, nullptr);
  gst_object_unref(alloc);
  GstBuffer *buf = gst_buffer_new();
  gst_buffer_append_memory(buf, mem);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_WRITE);
  auto *surface = reinterpret_cast<QvBufSurface *>(map.data);
  surface->numFilled = kSources;
  for (guint i = 0; i < kSources; ++i)
    cudaMemset(surface->surfaceList[i].dataPtr, static_cast<int>(seed + i), kFrameBytes);
  gst_buffer_unmap(buf, &map);
  QvBatchMeta *meta = qv_create_batch_meta(kSources);
  for (guint i = 0; i < kSources; ++i) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(meta);
    frame->pad_index = i;
    frame->source_id = i;
    frame->batch_id = i;
    qv_add_frame_meta_to_batch(meta, frame);
  }
  gst_buffer_add_qv_meta(buf, meta, nullptr, qv_batch_meta_copy_func, qv_batch_meta_release_func);
  return buf;
}

double demuxer_fps(guint batches)
{
  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *demux = gst_element_factory_make("Gst-QvStreamDemux", nullptr);
  if (!demux) {
    std::fprintf(stderr, "Gst-QvStreamDemux not found: set GST_PLUGIN_PATH\n");
    std::exit(1);
  }
  gst_bin_add(GST_BIN(pipeline), demux);
  for (guint i = 0; i < kSources; ++i) {
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad *video = gst_element_request_pad_simple(demux, "video_%u");
    GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(video, sinkpad);
    gst_object_unref(sinkpad);
    gst_object_unref(video);
  }
  GstPad *src = gst_pad_new("benchsrc", GST_PAD_SRC);
  GstPad *demux_sink = gst_element_get_static_pad(demux, "sink");
  gst_pad_link(src, demux_sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_pad_set_active(src, TRUE);
  gst_pad_push_event(src, gst_event_new_stream_start("bench"));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));

  std::vector<GstBuffer *> ready;
  for (guint i = 0; i < kBatchBuffers; ++i)
    ready.push_back(make_batch(i));
  /* Warm-up: the output pool is made and grows to what the run needs
   * before the clock starts. */
  for (guint b = 0; b < 16; ++b)
    gst_pad_push(src, gst_buffer_ref(ready[b % kBatchBuffers]));
  const double t0 = now_s();
  for (guint b = 0; b < batches; ++b)
    if (gst_pad_push(src, gst_buffer_ref(ready[b % kBatchBuffers])) != GST_FLOW_OK)
      std::fprintf(stderr, "push failed\n");
  gst_pad_push_event(src, gst_event_new_eos()); /* returns once all is split */
  const double elapsed = now_s() - t0;

  for (GstBuffer *b : ready)
    gst_buffer_unref(b);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_pad_set_active(src, FALSE);
  gst_object_unref(src);
  gst_object_unref(demux_sink);
  gst_object_unref(pipeline);
  return batches * kSources / elapsed;
}

double memcpy_fps(guint batches)
{
  std::vector<std::vector<guint8>> sources(kBatchBuffers * kSources, std::vector<guint8>(kFrameBytes));
  for (size_t i = 0; i < sources.size(); ++i)
    std::memset(sources[i].data(), static_cast<int>(i), kFrameBytes);
  std::vector<std::vector<guint8>> destinations(kDestinations, std::vector<guint8>(kFrameBytes));
  size_t next = 0;
  const double t0 = now_s();
  for (guint b = 0; b < batches; ++b)
    for (guint i = 0; i < kSources; ++i) {
      std::memcpy(destinations[next].data(), sources[(b % kBatchBuffers) * kSources + i].data(), kFrameBytes);
      next = (next + 1) % kDestinations;
    }
  const double elapsed = now_s() - t0;
  volatile guint8 sink = destinations[next][0];
  (void)sink;
  return batches * kSources / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  const guint batches = argc > 1 ? static_cast<guint>(std::strtoul(argv[1], nullptr, 10)) : 600;
  const double demux = demuxer_fps(batches);
  const double copy = memcpy_fps(batches);
  if (bench_figures_wanted()) {
    bench_figure("demuxer_fps", demux);
    bench_figure("memcpy_fps", copy);
    return 0;
  }
  std::printf("split %u batches of %u x %ux%u I420 into %u pads\n", batches, kSources, kWidth, kHeight, kSources);
  std::printf("  Gst-QvStreamDemux  %8.1f frames/s\n", demux);
  std::printf("  memcpy             %8.1f frames/s\n", copy);
  std::printf("  ratio to memcpy    %8.2f\n", demux / copy);
  return 0;
}
