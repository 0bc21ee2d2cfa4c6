/* The main job: H.264 and H.265 clips decoded by Gst-QvVpuDecode, batched by
 * Gst-QvStreamMux, searched for objects by Gst-QvInfer (an ONNX detector on
 * the TensorRT-interface back-end), checked by Gst-QvAnalytics, then shown two
 * ways: every source in one mosaic (Gst-QvMultiStreamTiler, Gst-QvConverter)
 * written as JPEG pictures by Gst-QvJpuEncode, and each source on its own
 * branch of Gst-QvStreamDemux. The program draws the detected boxes into the
 * frames itself (the project has no on-screen display), prints its pipeline
 * as a shell command, a progress line every second while it runs and a
 * summary at the end, and fails when frames are lost, no picture was
 * written or, on its own clips, nothing was found. Ctrl-C stops it, once
 * every element has started, with the summary of what was analysed; a
 * second Ctrl-C ends it at once. */
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

/* To standard output when asked for, to standard error after a mistake. */
void usage(const char *argv0, bool asked)
{
  (asked ? g_print : g_printerr)("usage: %s [option value]...\n"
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
      usage(argv[0], true);
      std::exit(0);
    }
    const Number *number = nullptr;
    for (const Number &n : numbers)
      if (a == n.name)
        number = &n;
    const bool text = a == "--input" || a == "--out" || a == "--clips" || a == "--infer-config" ||
                      a == "--analytics-config";
    if (!number && !text) {
      g_printerr("unknown option %s\n", a.c_str());
      usage(argv[0], false);
      return false;
    }
    if (i + 1 >= argc) {
      g_printerr("%s needs a value\n", a.c_str());
      usage(argv[0], false);
      return false;
    }
    const char *v = argv[i + 1];
    if (number) {
      if (!parse_number(v, number->low, number->high, number->value)) {
        g_printerr("%s takes a number from %u to %u, not %s\n", number->name, number->low, number->high, v);
        return false;
      }
    } else if (a == "--input") {
      o.inputs.push_back(v);
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--clips") {
      o.clips = v;
    } else if (a == "--infer-config") {
      o.infer_config = v;
    } else {
      o.analytics_config = v;
    }
  }
  return true;
}

/* A folder beside the program's bin directory. */
std::string beside_bin(const char *folder)
{
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar *bin = g_path_get_dirname(exe ? exe : ".");
  gchar *dir = g_build_filename(bin, "..", folder, nullptr);
  std::string out = dir;
  g_free(dir);
  g_free(bin);
  g_free(exe);
  return out;
}

/* The demo's data (detector configuration, labels, model) lies in
 * share/vorel-demo and the analytics element's example rules in share/vorel,
 * next to the program's bin directory, in the build tree as after
 * installation. */
std::string share_dir()
{
  return beside_bin("share");
}

/* When elements of ours are missing, where their plug-ins are: GStreamer
 * looks only in its own folder unless GST_PLUGIN_PATH names another. Empty
 * when every missing element is someone else's. */
std::string plugin_path_hint(GstParseContext *context)
{
  gchar **missing = gst_parse_context_get_missing_elements(context);
  bool ours = false;
  for (gchar **name = missing; name && *name; ++name)
    ours |= g_str_has_prefix(*name, "Gst-Qv") != FALSE;
  g_strfreev(missing);
  if (!ours)
    return "";
  const std::string hint = "\n(are the Vorel plug-ins on GST_PLUGIN_PATH? It must name their folder";
  /* Beside bin/: plugins in the build tree, lib/gstreamer-1.0 in an
   * installation. */
  for (const char *folder : {"plugins", "lib/gstreamer-1.0"}) {
    gchar *dir = g_canonicalize_filename(beside_bin(folder).c_str(), nullptr);
    gchar *muxer = g_build_filename(dir, "libvorel_streammux.so", nullptr);
    const std::string found = g_file_test(muxer, G_FILE_TEST_IS_REGULAR) ? dir : "";
    g_free(muxer);
    g_free(dir);
    if (!found.empty())
      return hint + ": GST_PLUGIN_PATH=" + found + ")";
  }
  return hint + ": plugins in the build tree, lib/gstreamer-1.0 in an installation)";
}

/* Shared by the streaming threads' probes and the main loop. */
struct Run {
  std::mutex lock;
  DemoCounts counts;
  std::vector<guint64> demuxed;
  guint64 mosaic_batches = 0;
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

/* Before the tiler: the first batch and every every-th after it go on to be
 * written, the others are dropped before anything is tiled, converted or
 * encoded for them. A drop here gives up this branch's reference only: the
 * demuxer's branch still has the batch and its metadata. */
GstPadProbeReturn on_mosaic_batch(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  std::lock_guard<std::mutex> guard(run->lock);
  if (run->mosaic_batches++ % run->every != 0)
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

void print_progress(Run &run, double seconds, DemoRate &rate, gint64 now, bool tty)
{
  std::lock_guard<std::mutex> guard(run.lock);
  const DemoCounts &c = run.counts;
  g_print("%s%7.1f s  frames %-8" G_GUINT64_FORMAT " %7.1f fps  objects %-8" G_GUINT64_FORMAT
          " in regions %-8" G_GUINT64_FORMAT " line crossings %-4" G_GUINT64_FORMAT "%s",
          tty ? "\r" : "", seconds, c.frames, rate.update(now, c.frames), c.objects, c.total_in_region(),
          c.total_crossings(), tty ? "" : "\n");
  fflush(stdout);
}

/* "a 3, b 5" from a table of counts. */
template <typename Map> std::string list_counts(const Map &map)
{
  std::string s;
  for (const auto &[name, count] : map)
    s += (s.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
  return s.empty() ? "none" : s;
}

/* Prints an error or warning from the bus the way gst-launch-1.0 does: the
 * element, its message and the debug text that says why. */
void print_message(GstMessage *msg)
{
  GError *e = nullptr;
  gchar *debug = nullptr;
  const bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
  if (error)
    gst_message_parse_error(msg, &e, &debug);
  else
    gst_message_parse_warning(msg, &e, &debug);
  std::string from = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "the pipeline";
  if (GST_IS_ELEMENT(GST_MESSAGE_SRC(msg))) {
    GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(msg)));
    if (factory && from != GST_OBJECT_NAME(factory))
      from += std::string(" (") + GST_OBJECT_NAME(factory) + ")";
  }
  g_printerr("\n%s from %s: %s\n", error ? "error" : "warning", from.c_str(), e->message);
  if (debug) {
    /* Without the line that says where in the code the message was made. */
    gchar *path = GST_MESSAGE_SRC(msg) ? gst_object_get_path_string(GST_MESSAGE_SRC(msg)) : g_strdup("");
    gchar **lines = g_strsplit(debug, "\n", -1);
    for (gchar **line = lines; *line; ++line)
      if (**line && !(line == lines && *path && strstr(*line, path)))
        g_printerr("  %s\n", *line);
    g_strfreev(lines);
    g_free(path);
  }
  g_clear_error(&e);
  g_free(debug);
}

/* Prints the errors and warnings waiting on the bus; TRUE when there was an
 * error among them. */
bool print_waiting_messages(GstBus *bus)
{
  bool error = false;
  while (GstMessage *msg =
             gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
    error |= GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
    print_message(msg);
    gst_message_unref(msg);
  }
  return error;
}

/* Ends the input of one decoder. At the first buffer after the end was
 * asked for, end-of-stream goes to the decoder in its place; from then on
 * every buffer is answered with end-of-stream, so the source stops, and
 * the events that follow are dropped (an event sent into a pad that has
 * ended would count as an error). Ending here rather than at the source
 * matters for looping sources: a source reads its whole clip as one buffer,
 * and the parser would push all its pictures before an end-of-stream sent
 * to the source. */
GstPadProbeReturn end_input(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *ended = static_cast<std::atomic<bool> *>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    /* A source that ends on its own before the next buffer ends the
     * decoder as usual. */
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS && !ended->exchange(true))
      return GST_PAD_PROBE_OK;
    return *ended ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (!ended->exchange(true)) {
    GstPad *decoder = gst_pad_get_peer(pad);
    if (decoder) {
      gst_pad_send_event(decoder, gst_event_new_eos());
      gst_object_unref(decoder);
    }
  }
  gst_mini_object_unref(GST_MINI_OBJECT(GST_PAD_PROBE_INFO_DATA(info)));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_EOS;
  return GST_PAD_PROBE_HANDLED;
}

/* The pipeline's decoders, each with a reference. */
std::vector<GstElement *> decoders_of(GstElement *pipeline)
{
  std::vector<GstElement *> decoders;
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "Gst-QvVpuDecode"))
      decoders.push_back(GST_ELEMENT(gst_object_ref(element)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return decoders;
}

/* Asks every decoder of the pipeline to end its input. What the decoders
 * hold and what is on its way behind them is still analysed, so the counts
 * stay whole. */
void end_inputs(GstElement *pipeline)
{
  for (GstElement *decoder : decoders_of(pipeline)) {
    GstPad *sink = gst_element_get_static_pad(decoder, "sink");
    if (GstPad *feed = gst_pad_get_peer(sink)) {
      const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                      GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
      gst_pad_add_probe(feed, types, end_input, new std::atomic<bool>(false),
                        [](gpointer ended) { delete static_cast<std::atomic<bool> *>(ended); });
      gst_object_unref(feed);
    }
    gst_object_unref(sink);
    gst_object_unref(decoder);
  }
}

/* Stops the pipeline; with drop, at once, dropping what is on its way. A
 * decoder takes a moment to stop (it finishes the pictures it holds), and a
 * bin stops its elements one after the other: with many sources that adds
 * up to seconds, so the decoders are stopped first, all at the same time. */
void stop(GstElement *pipeline, bool drop)
{
  const std::vector<GstElement *> decoders = decoders_of(pipeline);
  /* A flush from each decoder's input down to the sinks empties every
   * queue on the way, so no element works on frames nobody waits for. */
  if (drop) {
    for (GstElement *decoder : decoders) {
      GstPad *sink = gst_element_get_static_pad(decoder, "sink");
      gst_pad_send_event(sink, gst_event_new_flush_start());
      gst_object_unref(sink);
    }
  }
  std::vector<GThread *> threads;
  for (GstElement *decoder : decoders)
    threads.push_back(g_thread_new(
        "stop-decoder",
        [](gpointer element) -> gpointer {
          gst_element_set_state(GST_ELEMENT(element), GST_STATE_NULL);
          gst_object_unref(element);
          return nullptr;
        },
        decoder));
  for (GThread *thread : threads)
    g_thread_join(thread);
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

/* Plays the pipeline until its end-of-stream (asked for after the given
 * seconds), an error, a hang after the end was asked for, or Ctrl-C.
 * Returns the seconds it ran, or a negative number when it could not
 * start; *ok is FALSE on an error or a hang. */
double play(GstElement *pipeline, Run &run, guint sources, guint seconds, bool *ok)
{
  const bool tty = isatty(STDOUT_FILENO);
  const gint64 start = g_get_monotonic_time();
  DemoRate rate(start);
  gint64 next_progress = start + G_USEC_PER_SEC, end_deadline = 0;
  g_print("starting %u source%s...\n", sources, sources == 1 ? "" : "s");
  GstBus *bus = gst_element_get_bus(pipeline);
  *ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  if (!*ok) {
    /* A failed start has posted its reasons. */
    if (!print_waiting_messages(bus))
      g_printerr("the pipeline could not start\n");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    return -1.0;
  }
  while (*ok) {
    GstMessage *msg = gst_bus_timed_pop_filtered(
        bus, 100 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
    const gint64 now = g_get_monotonic_time();
    if (msg) {
      const GstMessageType type = GST_MESSAGE_TYPE(msg);
      if (type != GST_MESSAGE_EOS)
        print_message(msg);
      gst_message_unref(msg);
      if (type == GST_MESSAGE_ERROR)
        *ok = false;
      if (type != GST_MESSAGE_WARNING)
        break;
      continue;
    }
    if (g_interrupted) {
      g_print("\nstopping (Ctrl-C again ends the program at once)\n");
      break;
    }
    const bool time_up = seconds && now - start >= gint64{seconds} * G_USEC_PER_SEC;
    if (!end_deadline && time_up) {
      end_inputs(pipeline);
      end_deadline = now + 60 * G_USEC_PER_SEC;
    }
    if (end_deadline && now > end_deadline) {
      g_printerr("\nno end-of-stream 60 s after it was asked for\n");
      *ok = false;
    }
    if (now >= next_progress) {
      print_progress(run, (now - start) / 1e6, rate, now, tty);
      next_progress += G_USEC_PER_SEC;
      if (next_progress <= now)
        next_progress = now + G_USEC_PER_SEC;
    }
  }
  const gint64 end = g_get_monotonic_time();
  const double elapsed = (end - start) / 1e6;
  print_progress(run, elapsed, rate, end, tty);
  if (tty)
    g_print("\n");
  /* The encoder's files are complete once it has stopped. */
  stop(pipeline, g_interrupted);
  print_waiting_messages(bus);
  gst_object_unref(bus);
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
  /* Progress lines as they come, also into a pipe or a log. */
  setvbuf(stdout, nullptr, _IOLBF, 0);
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
      g_printerr("cannot make the clips: %s\n", error.c_str());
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
  /* The words printed are the words launched. */
  const std::string text = demo_pipeline_text(config);
  const char *plugin_path = g_getenv("GST_PLUGIN_PATH");
  g_print("Pipeline (a shell command):\n%s\n", demo_shell_command(text, plugin_path ? plugin_path : "").c_str());
  const std::vector<std::vector<std::string>> lines = demo_pipeline_words(text);
  std::vector<const gchar *> words;
  for (const std::vector<std::string> &line : lines)
    for (const std::string &word : line)
      words.push_back(word.c_str());
  words.push_back(nullptr);
  GError *err = nullptr;
  GstParseContext *context = gst_parse_context_new();
  GstElement *pipeline = gst_parse_launchv_full(words.data(), context, GST_PARSE_FLAG_NONE, &err);
  if (!pipeline || err) {
    g_printerr("cannot build the pipeline: %s%s\n", err ? err->message : "unknown",
               plugin_path_hint(context).c_str());
    gst_parse_context_free(context);
    g_clear_error(&err);
    if (pipeline)
      gst_object_unref(pipeline);
    return 1;
  }
  gst_parse_context_free(context);

  Run run;
  run.every = opt.every;
  run.demuxed.assign(opt.sources, 0);
  std::vector<SourceProbe> source_probes(opt.sources);
  add_probe(pipeline, "analytics", "src", on_results, &run);
  add_probe(pipeline, "tiler", "sink", on_mosaic_batch, &run);
  for (guint i = 0; i < opt.sources; ++i) {
    source_probes[i] = {&run, i};
    add_probe(pipeline, ("out_" + std::to_string(i)).c_str(), "sink", on_demuxed, &source_probes[i]);
  }

  std::signal(SIGINT, on_interrupt);
  bool ok = false;
  const double seconds = play(pipeline, run, opt.sources, opt.seconds, &ok);
  gst_object_unref(pipeline);
  if (seconds < 0)
    return 1;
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
  if (written == 0)
    g_print("Pictures:        0 mosaics (every %u-th batch): no picture was written to %s\n", opt.every,
            opt.out.c_str());
  else
    g_print("Pictures:        %u mosaics (every %u-th batch) in %s/output_1.jpg .. output_%u.jpg\n", written,
            opt.every, opt.out.c_str(), written);

  /* Ctrl-C stops the run with frames still on their way: what it counted
   * is reported, but lost frames and missing pictures say nothing then. */
  if (status == 0 && !g_interrupted) {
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
    if (own_clips && (c.objects == 0 || c.total_in_region() + c.total_crossings() == 0)) {
      g_printerr("nothing was detected or counted in the demo's own clips\n");
      status = 1;
    }
  }
  if (status == 0 && run.drawing_failed) {
    g_printerr("boxes could not be drawn into some frames\n");
    status = 1;
  }
  return status;
}
