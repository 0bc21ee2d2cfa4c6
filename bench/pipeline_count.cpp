/* Runs one pipeline description to its end and counts what reached its
 * sinks, for the benchmark scripts that race our pipelines against stock
 * GStreamer ones (bench/density_bench.py). Timing, CPU and memory are taken
 * from outside (/usr/bin/time), so both kinds of pipeline are measured
 * alike.
 *
 * Every element named out_<anything> gets a counter on its sink pad: frames
 * (a buffer with batch metadata counts its frames, any other buffer one) and
 * buffers. With --every K, the element named by --gate (default "encoder")
 * lets only the first buffer and every K-th after it in, as the main job
 * does with its mosaics (it gates its tiler). After the end of stream the
 * pipeline is stopped (so that file sinks are complete) and the counts are
 * printed as name<TAB>value lines:
 *   out_<x>_frames, out_<x>_buffers   per counted sink
 *   frames                            frames over all counted sinks
 *   gate_buffers, gate_passed         buffers that reached the gated
 *                                     element, and those let in
 *   seconds                           PLAYING request to end of stream
 * Exits 1 (with the message) when the pipeline cannot be built or posts an
 * error.
 *
 * Usage: pipeline_count [--every K] [--gate NAME] <pipeline description>...
 * GST_PLUGIN_PATH must name the build's plug-in folder for our elements. */
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gst_vorel_meta.h"

namespace {

struct SinkCount {
  std::string name;
  std::atomic<guint64> frames{0};
  std::atomic<guint64> buffers{0};
};

GstPadProbeReturn on_sink_buffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *count = static_cast<SinkCount *>(data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
  const QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  count->frames += batch ? batch->num_frames_in_batch : 1;
  ++count->buffers;
  return GST_PAD_PROBE_OK;
}

struct Gate {
  std::string element = "encoder";
  guint every = 1;
  std::atomic<guint64> seen{0};
  std::atomic<guint64> passed{0};
};

GstPadProbeReturn on_gated_buffer(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *gate = static_cast<Gate *>(data);
  if (gate->seen++ % gate->every != 0)
    return GST_PAD_PROBE_DROP;
  ++gate->passed;
  return GST_PAD_PROBE_OK;
}

void probe_sink_pad(GstElement *element, GstPadProbeCallback callback, gpointer data)
{
  GstPad *pad = gst_element_get_static_pad(element, "sink");
  if (!pad) {
    std::fprintf(stderr, "%s has no sink pad\n", GST_ELEMENT_NAME(element));
    std::exit(2);
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, data, nullptr);
  gst_object_unref(pad);
}

void print_figure(const std::string &name, double value)
{
  std::printf("%s\t%.6g\n", name.c_str(), value);
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  Gate gate;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (std::strcmp(argv[first], "--every") == 0)
      gate.every = static_cast<guint>(std::atoi(argv[first + 1]));
    else if (std::strcmp(argv[first], "--gate") == 0)
      gate.element = argv[first + 1];
    else
      break;
  }
  if (first >= argc || gate.every < 1) {
    std::fprintf(stderr, "usage: %s [--every K] [--gate NAME] <pipeline description>...\n", argv[0]);
    return 2;
  }
  std::string description;
  for (int i = first; i < argc; ++i)
    description += std::string(i > first ? " " : "") + argv[i];

  /* A structure in a description (a compositor pad's converter-config)
   * names the scaling method by its enum type, which must exist first. */
  g_type_ensure(GST_TYPE_VIDEO_RESAMPLER_METHOD);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) {
    std::fprintf(stderr, "cannot build the pipeline: %s\n", error ? error->message : "unknown");
    return 1;
  }

  std::vector<std::unique_ptr<SinkCount>> sinks;
  bool gated = false;
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *element = GST_ELEMENT(g_value_get_object(&item));
    const gchar *name = GST_ELEMENT_NAME(element);
    if (g_str_has_prefix(name, "out_")) {
      sinks.push_back(std::make_unique<SinkCount>());
      sinks.back()->name = name;
      probe_sink_pad(element, on_sink_buffer, sinks.back().get());
    } else if (gate.element == name) {
      gated = true;
      probe_sink_pad(element, on_gated_buffer, &gate);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);

  const gint64 start = g_get_monotonic_time();
  bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg = ok ? gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                    static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))
                       : nullptr;
  const gint64 end = g_get_monotonic_time();
  if (!msg || GST_MESSAGE_TYPE(msg) != GST_MESSAGE_EOS) {
    ok = false;
    GError *e = nullptr;
    gchar *debug = nullptr;
    if (msg)
      gst_message_parse_error(msg, &e, &debug);
    std::fprintf(stderr, "pipeline failed: %s (%s)\n", e ? e->message : "cannot start", debug ? debug : "");
    g_clear_error(&e);
    g_free(debug);
  }
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!ok)
    return 1;

  guint64 frames = 0;
  for (const auto &s : sinks) {
    print_figure(s->name + "_frames", static_cast<double>(s->frames));
    print_figure(s->name + "_buffers", static_cast<double>(s->buffers));
    frames += s->frames;
  }
  print_figure("frames", static_cast<double>(frames));
  if (gated) {
    print_figure("gate_buffers", static_cast<double>(gate.seen));
    print_figure("gate_passed", static_cast<double>(gate.passed));
  }
  print_figure("seconds", (end - start) / 1e6);
  return 0;
}
