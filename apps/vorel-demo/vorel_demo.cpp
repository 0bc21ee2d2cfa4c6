/* The main job: H.264 and H.265 clips decoded by Gst-QvVpuDecode, batched by
 * Gst-QvStreamMux, searched for objects by Gst-QvInfer (an ONNX detector on
 * the TensorRT-interface back-end), checked by Gst-QvAnalytics, then shown two
 * ways: every source in one mosaic (Gst-QvMultiStreamTiler, Gst-QvConverter)
 * written as JPEG pictures by Gst-QvJpuEncode, and each source on its own
 * branch of Gst-QvStreamDemux. The program draws the detected boxes into the
 * frames itself (the project has no on-screen display), prints a progress
 * line while it runs and a summary at the end, and fails when frames are
 * lost, no picture was written or, on its own clips, nothing was found. */
#include <gst/gst.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "demo_boxes.h"
#include "demo_counts.h"
#include "demo_inputs.h"
#include "demo_pipeline.h"
#include "gst_vorel_meta.h"

namespace {

struct Options {
  guint sources = 4;
  std::vector<std::string> inputs;
  guint frames = 100;
  guint clip_width = 640, clip_height = 360;
  guint width = 1920, height = 1080;
  guint every = 10;
  guint seconds = 0;
  std::string out = "out";
  std::string clips;
  std::string infer_config, analytics_config;
};

void usage(const char *argv0)
{
  g_print("usage: %s [option value]...\n"
          "  --sources N             sources, 1-64 (default 4); source i reads input i modulo their number\n"
          "  --input FILE            a video file: MP4, Matroska or an H.264/H.265 elementary stream\n"
          "                          (repeatable; default: the demo's own H.264 and H.265 clips)\n"
          "  --frames F              pictures of the demo's clips (default 100)\n"
          "  --clip-width W          picture size of the demo's clips (default 640x360)\n"
          "  --clip-height H\n"
          "  --width W --height H    the muxer's frame size (default 1920x1080, the size the\n"
          "                          example analytics rules are drawn for)\n"
          "  --every K               write every K-th mosaic as a JPEG picture (default 10)\n"
          "  --seconds S             run S seconds, reading the inputs over and over\n"
          "                          (elementary streams only; the demo then makes its clips so)\n"
          "  --out DIR               pictures (default out)\n"
          "  --clips DIR             where the demo's clips are made once (default DIR/clips)\n"
          "  --infer-config FILE     Gst-QvInfer configuration (default: the ONNX ball detector)\n"
          "  --analytics-config FILE Gst-QvAnalytics rules (default: the element's example)\n",
          argv0);
}

bool parse_number(const char *text, guint low, guint high, guint *value)
{
  char *end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (!*text || *end || n < low || n > high)
    return false;
  *value = static_cast<guint>(n);
  return true;
}

bool parse(int argc, char **argv, Options &o)
{
  struct Number {
    const char *name;
    guint *value;
    guint low, high;
  };
  const Number numbers[] = {
      {"--sources", &o.sources, 1, 64},         {"--frames", &o.frames, 1, 100000},
      {"--clip-width", &o.clip_width, 16, 4096}, {"--clip-height", &o.clip_height, 16, 4096},
      {"--width", &o.width, 16, 4096},           {"--height", &o.height, 16, 4096},
      {"--every", &o.every, 1, 1000000},         {"--seconds", &o.seconds, 1, 7 * 24 * 3600},
  };
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(argv[0]);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      usage(argv[0]);
      return false;
    }
    const char *v = argv[i + 1];
    bool known = true, ok = true;
    if (a == "--input")
      o.inputs.push_back(v);
    else if (a == "--out")
      o.out = v;
    else if (a == "--clips")
      o.clips = v;
    else if (a == "--infer-config")
      o.infer_config = v;
    else if (a == "--analytics-config")
      o.analytics_config = v;
    else {
      known = false;
      for (const Number &n : numbers) {
        if (a == n.name) {
          known = true;
          ok = parse_number(v, n.low, n.high, n.value);
          if (!ok)
            g_printerr("%s takes a number from %u to %u\n", n.name, n.low, n.high);
        }
      }
    }
    if (!known) {
      usage(argv[0]);
      return false;
    }
    if (!ok)
      return false;
  }
  return true;
}

/* The demo's data (detector configuration, labels, model) lies in
 * share/vorel-demo and the analytics element's example rules in share/vorel,
 * next to the program's bin directory, in the build tree as after
 * installation. */
std::string share_dir()
{
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar *bin = g_path_get_dirname(exe ? exe : ".");
  gchar *dir = g_build_filename(bin, "..", "share", nullptr);
  std::string out = dir;
  g_free(dir);
  g_free(bin);
  g_free(exe);
  return out;
}

/* Shared by the streaming threads' probes and the main loop. */
struct Run {
  std::mutex lock;
  DemoCounts counts;
  std::vector<guint64> demuxed;
  guint64 mosaics = 0;
  guint64 pictures = 0;
  guint every = 1;
  bool drawing_failed = false;
};

/* After the analytics element: counts the results and draws the boxes into
 * the batch's frames, before the tee hands the batch to both branches. */
GstPadProbeReturn on_results(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  if (!batch)
    return GST_PAD_PROBE_OK;
  bool drawn = true;
  GstMapInfo map;
  if (gst_buffer_n_memory(buf) == 1 && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    const auto *surface = reinterpret_cast<const QvBufSurface *>(map.data);
    qv_acquire_meta_lock(batch);
    for (QvFrameMetaList *f = batch->frame_meta_list; f; f = f->next) {
      auto *frame = static_cast<QvFrameMeta *>(f->data);
      if (frame->batch_id < surface->numFilled && frame->obj_meta_list)
        drawn &= demo_draw_boxes(*surface, frame->batch_id,
                                 demo_frame_boxes(frame, surface->surfaceList[frame->batch_id].width)) != FALSE;
    }
    qv_release_meta_lock(batch);
    gst_buffer_unmap(buf, &map);
  }
  std::lock_guard<std::mutex> guard(run->lock);
  run->counts.add_batch(batch);
  run->drawing_failed |= !drawn;
  return GST_PAD_PROBE_OK;
}

/* Before the encoder: every every-th mosaic goes on, the others are dropped. */
GstPadProbeReturn on_mosaic(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  std::lock_guard<std::mutex> guard(run->lock);
  if (run->mosaics++ % run->every != 0)
    return GST_PAD_PROBE_DROP;
  ++run->pictures;
  return GST_PAD_PROBE_OK;
}

struct SourceProbe {
  Run *run;
  guint source;
};

GstPadProbeReturn on_demuxed(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *probe = static_cast<SourceProbe *>(data);
  std::lock_guard<std::mutex> guard(probe->run->lock);
  ++probe->run->demuxed[probe->source];
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement *pipeline, const char *element, const char *pad_name, GstPadProbeCallback callback,
               gpointer data)
{
  GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), element);
  GstPad *pad = gst_element_get_static_pad(e, pad_name);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, data, nullptr);
  gst_object_unref(pad);
  gst_object_unref(e);
}

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int)
{
  g_interrupted = 1;
  std::signal(SIGINT, SIG_DFL); /* a second Ctrl-C ends the program at once */
}

void print_progress(Run &run, double seconds, bool tty)
{
  std::lock_guard<std::mutex> guard(run.lock);
  const DemoCounts &c = run.counts;
  g_print("%s%7.1f s  frames %-8" G_GUINT64_FORMAT " %7.1f fps  objects %-8" G_GUINT64_FORMAT
          " in regions %-8" G_GUINT64_FORMAT " line crossings %-4" G_GUINT64_FORMAT "%s",
          tty ? "\r" : "", seconds, c.frames, seconds > 0 ? c.frames / seconds : 0.0, c.objects,
          c.total_in_region(), c.total_crossings(), tty ? "" : "\n");
}

/* "a 3, b 5" from a table of counts. */
template <typename Map> std::string list_counts(const Map &map)
{
  std::string s;
  for (const auto &[name, count] : map)
    s += (s.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
  return s.empty() ? "none" : s;
}

/* Sends end-of-stream into one source. A source busy pushing into a full
 * queue takes the event only once it has pushed, so every source gets a
 * thread of its own and the main loop goes on meanwhile. */
gpointer send_eos(gpointer source)
{
  gst_element_send_event(GST_ELEMENT(source), gst_event_new_eos());
  gst_object_unref(source);
  return nullptr;
}

std::vector<GThread *> end_sources(GstElement *pipeline)
{
  std::vector<GThread *> threads;
  GstIterator *it = gst_bin_iterate_sources(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    threads.push_back(g_thread_new("end-source", send_eos, g_value_dup_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return threads;
}

/* Plays the pipeline until its end-of-stream (asked for after the given
 * seconds or on Ctrl-C), an error, or a hang after the end was asked for.
 * Returns the seconds it ran; *ok is FALSE on an error or a hang. */
double play(GstElement *pipeline, Run &run, guint seconds, bool *ok)
{
  const bool tty = isatty(STDOUT_FILENO);
  const gint64 start = g_get_monotonic_time();
  gint64 next_progress = start + G_USEC_PER_SEC, eos_deadline = 0;
  std::vector<GThread *> eos_senders;
  *ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  GstBus *bus = gst_element_get_bus(pipeline);
  while (*ok) {
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const gint64 now = g_get_monotonic_time();
    if (msg) {
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *e = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(msg, &e, &debug);
        g_printerr("\nerror from %s: %s (%s)\n", GST_OBJECT_NAME(msg->src), e->message, debug ? debug : "");
        g_clear_error(&e);
        g_free(debug);
        *ok = false;
      }
      gst_message_unref(msg);
      break;
    }
    const bool time_up = seconds && now - start >= gint64{seconds} * G_USEC_PER_SEC;
    if (!eos_deadline && (time_up || g_interrupted)) {
      eos_senders = end_sources(pipeline);
      eos_deadline = now + 60 * G_USEC_PER_SEC;
    }
    if (eos_deadline && now > eos_deadline) {
      g_printerr("\nno end-of-stream 60 s after it was asked for\n");
      *ok = false;
    }
    if (now >= next_progress) {
      print_progress(run, (now - start) / 1e6, tty);
      next_progress = now + G_USEC_PER_SEC;
    }
  }
  const double elapsed = (g_get_monotonic_time() - start) / 1e6;
  print_progress(run, elapsed, tty);
  if (tty)
    g_print("\n");
  gst_object_unref(bus);
  /* The encoder's files are complete once it has stopped; stopping also
   * lets a source that still holds the end-of-stream event take it. */
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GThread *thread : eos_senders)
    g_thread_join(thread);
  return elapsed;
}

std::string describe_sources(const std::vector<DemoInput> &inputs, guint sources)
{
  std::string s;
  for (size_t k = 0; k < inputs.size() && k < sources; ++k) {
    const DemoInput &in = inputs[k];
    gchar *name = g_path_get_basename(in.path.c_str());
    s += std::string("\n                 ") + demo_codec_name(in.codec) +
         (in.demuxer.empty() ? " elementary stream " : " in " + in.demuxer + " ") + name + " (" +
         std::to_string(in.width) + "x" + std::to_string(in.height) + "): sources";
    for (guint i = static_cast<guint>(k); i < sources; i += static_cast<guint>(inputs.size()))
      s += " " + std::to_string(i);
    g_free(name);
  }
  return s;
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  Options opt;
  if (!parse(argc, argv, opt))
    return 2;
  const std::string share = share_dir();
  if (opt.infer_config.empty())
    opt.infer_config = share + "/vorel-demo/config_infer_detector.json";
  if (opt.analytics_config.empty())
    opt.analytics_config = share + "/vorel/config_qvanalytics.json";
  if (opt.clips.empty())
    opt.clips = opt.out + "/clips";
  if (g_mkdir_with_parents(opt.out.c_str(), 0755) != 0) {
    g_printerr("cannot create %s\n", opt.out.c_str());
    return 1;
  }

  const bool own_clips = opt.inputs.empty();
  const bool loop = opt.seconds > 0;
  std::vector<DemoInput> inputs;
  std::string error;
  if (own_clips) {
    if (!demo_make_clips(opt.clips, opt.clip_width, opt.clip_height, opt.frames, loop, &inputs, &error)) {
      g_printerr("cannot make the clips: %s\n(x264enc and x265enc come with gstreamer1.0-plugins-ugly and -bad)\n",
                 error.c_str());
      return 1;
    }
  }
  for (const std::string &path : opt.inputs) {
    DemoInput input;
    if (!demo_probe_input(path, &input, &error)) {
      g_printerr("%s\n", error.c_str());
      return 1;
    }
    if (loop && !input.demuxer.empty()) {
      g_printerr("%s: --seconds reads its inputs over and over, which needs elementary streams\n", path.c_str());
      return 1;
    }
    inputs.push_back(input);
  }

  DemoPipelineConfig config;
  config.inputs = inputs;
  config.sources = opt.sources;
  config.loop = loop;
  config.width = opt.width;
  config.height = opt.height;
  config.infer_config = opt.infer_config;
  config.analytics_config = opt.analytics_config;
  config.out_dir = opt.out;
  const std::string text = demo_pipeline_text(config);
  g_print("Pipeline (gst-launch-1.0 syntax):\n%s\n", text.c_str());
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(text.c_str(), &err);
  if (!pipeline || err) {
    g_printerr("cannot build the pipeline: %s\n", err ? err->message : "unknown");
    g_clear_error(&err);
    if (pipeline)
      gst_object_unref(pipeline);
    return 1;
  }

  Run run;
  run.every = opt.every;
  run.demuxed.assign(opt.sources, 0);
  std::vector<SourceProbe> source_probes(opt.sources);
  add_probe(pipeline, "analytics", "src", on_results, &run);
  add_probe(pipeline, "encoder", "sink", on_mosaic, &run);
  for (guint i = 0; i < opt.sources; ++i) {
    source_probes[i] = {&run, i};
    add_probe(pipeline, ("out_" + std::to_string(i)).c_str(), "sink", on_demuxed, &source_probes[i]);
  }

  std::signal(SIGINT, on_interrupt);
  bool ok = false;
  const double seconds = play(pipeline, run, opt.seconds, &ok);
  gst_object_unref(pipeline);
  int status = ok ? 0 : 1;

  const DemoCounts &c = run.counts;
  guint written = 0;
  while (written < run.pictures) {
    gchar *path = g_strdup_printf("%s/output_%u.jpg", opt.out.c_str(), written + 1);
    const bool exists = g_file_test(path, G_FILE_TEST_IS_REGULAR);
    g_free(path);
    if (!exists)
      break;
    ++written;
  }
  guint64 demuxed = 0;
  for (guint64 n : run.demuxed)
    demuxed += n;

  g_print("\nSources:         %u, decoded into %ux%u frames%s\n", opt.sources, opt.width, opt.height,
          describe_sources(inputs, opt.sources).c_str());
  g_print("Frames:          %" G_GUINT64_FORMAT " in %" G_GUINT64_FORMAT " batches, %.1f s, %.1f frames per second\n",
          c.frames, c.batches, seconds, seconds > 0 ? c.frames / seconds : 0.0);
  g_print("Objects:         %" G_GUINT64_FORMAT " detected (%s)\n", c.objects, list_counts(c.objects_by_label).c_str());
  g_print("In regions:      %s (objects in the region, summed over frames)\n", list_counts(c.in_region).c_str());
  g_print("Line crossings:  %" G_GUINT64_FORMAT " (%s)\n", c.total_crossings(), list_counts(c.crossings).c_str());
  g_print("Directions:      %" G_GUINT64_FORMAT " objects moving along a direction rule\n", c.directions);
  g_print("Overcrowded:     %" G_GUINT64_FORMAT " frames\n", c.overcrowded_frames);
  g_print("Demuxed:         %" G_GUINT64_FORMAT " frames on %u source branches\n", demuxed, opt.sources);
  g_print("Pictures:        %u mosaics (every %u-th batch) in %s/output_1.jpg .. output_%u.jpg\n", written,
          opt.every, opt.out.c_str(), written);

  if (status == 0) {
    for (guint i = 0; i < opt.sources; ++i) {
      const auto found = c.frames_by_source.find(i);
      const guint64 analysed = found == c.frames_by_source.end() ? 0 : found->second;
      if (run.demuxed[i] != analysed || (own_clips && !loop && analysed != opt.frames)) {
        g_printerr("source %u: %" G_GUINT64_FORMAT " frames analysed, %" G_GUINT64_FORMAT " demuxed%s\n", i,
                   analysed, run.demuxed[i], own_clips && !loop ? (", clips of " + std::to_string(opt.frames)).c_str() : "");
        status = 1;
      }
    }
    if (written == 0 || written != run.pictures) {
      g_printerr("%" G_GUINT64_FORMAT " pictures sent to the encoder, %u written\n", run.pictures, written);
      status = 1;
    }
    if (run.drawing_failed) {
      g_printerr("boxes could not be drawn into some frames\n");
      status = 1;
    }
    if (own_clips && (c.objects == 0 || c.total_in_region() + c.total_crossings() == 0)) {
      g_printerr("nothing was detected or counted in the demo's own clips\n");
      status = 1;
    }
  }
  return status;
}
