/* The main job: several synthetic sources of different sizes are uploaded to
 * device surfaces, batched and scaled by the stream muxer, run through the
 * analytics element, converted to RGB and back to system-memory BGRx. Every
 * N-th batch is written as a JPEG that stacks the frames of the batch, and a
 * summary is printed at the end. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gst_vorel_meta.h"

namespace {

struct Options {
  guint sources = 4;
  guint width = 1280;
  guint height = 720;
  guint frames = 100;
  guint every = 25;
  std::string out = "out";
  std::string analytics_config;
};

struct Stats {
  guint batches = 0;
  guint frames = 0;
  guint analytics_frames = 0;  // frames that carried analytics drawings
  guint written = 0;
  guint sink_batches = 0;
  std::string out;
  guint every = 1;
  guint width = 0, height = 0, slots = 0;
};

const char *const kPatterns[] = {"smpte", "ball", "snow", "pinwheel", "gamut", "circular", "zone-plate", "spokes"};

void usage(const char *argv0)
{
  g_printerr("usage: %s [--sources N] [--width W] [--height H] [--frames F] [--every K] [--out DIR]\n"
             "          [--analytics-config FILE]\n",
             argv0);
}

bool parse(int argc, char **argv, Options &o)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      usage(argv[0]);
      return false;
    }
    const char *v = argv[++i];
    const guint n = static_cast<guint>(std::strtoul(v, nullptr, 10));
    if (a == "--sources")
      o.sources = n;
    else if (a == "--width")
      o.width = n;
    else if (a == "--height")
      o.height = n;
    else if (a == "--frames")
      o.frames = n;
    else if (a == "--every")
      o.every = n;
    else if (a == "--out")
      o.out = v;
    else if (a == "--analytics-config")
      o.analytics_config = v;
    else {
      usage(argv[0]);
      return false;
    }
  }
  if (o.sources < 1 || o.sources > 64 || o.width < 2 || o.height < 2 || o.width > 8192 || o.height > 8192 ||
      o.every < 1) {
    g_printerr("sources must be 1-64, width and height 2-8192, every at least 1\n");
    return false;
  }
  return true;
}

std::string pipeline_text(const Options &o)
{
  std::string p;
  for (guint i = 0; i < o.sources; ++i) {
    /* Sources at half and at three quarters of the output size: the muxer
     * scales each to the output. */
    const guint div = i % 2 ? 4 : 2, mul = i % 2 ? 3 : 1;
    const guint sw = std::max(2u, o.width * mul / div & ~1u), sh = std::max(2u, o.height * mul / div & ~1u);
    p += "videotestsrc pattern=" + std::string(kPatterns[i % G_N_ELEMENTS(kPatterns)]) +
         " num-buffers=" + std::to_string(o.frames) + " ! video/x-raw,format=I420,width=" + std::to_string(sw) +
         ",height=" + std::to_string(sh) +
         ",framerate=25/1 ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_" + std::to_string(i) +
         " ";
  }
  p += "Gst-QvStreamMux name=m width=" + std::to_string(o.width) + " height=" + std::to_string(o.height) +
       " live-source=false ! ";
  if (!o.analytics_config.empty())
    p += "Gst-QvAnalytics config-file-path=\"" + o.analytics_config + "\" ! ";
  p += "Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB ! Gst-QvConverter name=download "
       "! video/x-raw,format=BGRx "
       "! appsink name=sink sync=false max-buffers=4";
  return p;
}

GstPadProbeReturn count_batch(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *stats = static_cast<Stats *>(data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf)) {
    ++stats->batches;
    stats->frames += batch->num_frames_in_batch;
    for (GList *l = batch->frame_meta_list; l; l = l->next)
      stats->analytics_frames += static_cast<QvFrameMeta *>(l->data)->display_meta_list != nullptr;
  }
  return GST_PAD_PROBE_OK;
}

/* The download holds every slot back to back: in BGRx the frames of a batch
 * form one picture of width x (height * slots). */
void write_batch_picture(Stats &stats, GstBuffer *buf)
{
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                      static_cast<gint>(stats.width), "height", G_TYPE_INT,
                                      static_cast<gint>(stats.height * stats.slots), "framerate", GST_TYPE_FRACTION,
                                      0, 1, nullptr);
  GstSample *stacked = gst_sample_new(buf, caps, nullptr, nullptr);
  GstCaps *jpeg = gst_caps_new_empty_simple("image/jpeg");
  GError *err = nullptr;
  GstSample *out = gst_video_convert_sample(stacked, jpeg, 10 * GST_SECOND, &err);
  if (out) {
    GstMapInfo map;
    GstBuffer *jb = gst_sample_get_buffer(out);
    gchar *path = g_strdup_printf("%s/batch_%05u.jpg", stats.out.c_str(), stats.sink_batches);
    if (gst_buffer_map(jb, &map, GST_MAP_READ)) {
      if (g_file_set_contents(path, reinterpret_cast<const gchar *>(map.data), map.size, nullptr))
        ++stats.written;
      gst_buffer_unmap(jb, &map);
    }
    g_free(path);
    gst_sample_unref(out);
  } else {
    g_printerr("JPEG encoding failed: %s\n", err ? err->message : "unknown");
    g_clear_error(&err);
  }
  gst_caps_unref(jpeg);
  gst_sample_unref(stacked);
  gst_caps_unref(caps);
}

GstFlowReturn on_sample(GstAppSink *sink, gpointer data)
{
  auto *stats = static_cast<Stats *>(data);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (!sample)
    return GST_FLOW_ERROR;
  GstBuffer *buf = gst_sample_get_buffer(sample);
  const gsize frame = static_cast<gsize>(stats->width) * stats->height * 4;
  if (stats->sink_batches % stats->every == 0 && gst_buffer_get_size(buf) >= frame * stats->slots)
    write_batch_picture(*stats, buf);
  ++stats->sink_batches;
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  Options opt;
  if (!parse(argc, argv, opt))
    return 2;
  if (g_mkdir_with_parents(opt.out.c_str(), 0755) != 0) {
    g_printerr("cannot create %s\n", opt.out.c_str());
    return 1;
  }

  const std::string text = pipeline_text(opt);
  g_print("Pipeline:\n  gst-launch-1.0 %s\n\n", text.c_str());
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(text.c_str(), &err);
  if (!pipeline) {
    g_printerr("cannot build the pipeline: %s\n", err ? err->message : "unknown");
    return 1;
  }

  Stats stats;
  stats.out = opt.out;
  stats.every = opt.every;
  stats.width = opt.width;
  stats.height = opt.height;
  stats.slots = opt.sources;

  /* The batch metadata travels with the device batches up to the download. */
  GstElement *download = gst_bin_get_by_name(GST_BIN(pipeline), "download");
  GstPad *download_sink = gst_element_get_static_pad(download, "sink");
  gst_pad_add_probe(download_sink, GST_PAD_PROBE_TYPE_BUFFER, count_batch, &stats, nullptr);
  gst_object_unref(download_sink);
  gst_object_unref(download);
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstAppSinkCallbacks callbacks = {};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &stats, nullptr);
  gst_object_unref(sink);

  const gint64 start = g_get_monotonic_time();
  int status = 0;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    status = 1;
  GstBus *bus = gst_element_get_bus(pipeline);
  while (status == 0) {
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError *e = nullptr;
      gchar *dbg = nullptr;
      gst_message_parse_error(msg, &e, &dbg);
      g_printerr("error from %s: %s (%s)\n", GST_OBJECT_NAME(msg->src), e->message, dbg ? dbg : "");
      g_clear_error(&e);
      g_free(dbg);
      status = 1;
    }
    gst_message_unref(msg);
    break;
  }
  const double seconds = (g_get_monotonic_time() - start) / 1e6;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);

  g_print("Sources:          %u (%ux%u output, %u frames each)\n", opt.sources, opt.width, opt.height, opt.frames);
  g_print("Batches:          %u (%u back in system memory)\n", stats.batches, stats.sink_batches);
  g_print("Frames:           %u in batches", stats.frames);
  if (!opt.analytics_config.empty())
    g_print(", %u with analytics drawings", stats.analytics_frames);
  g_print("\nTime:             %.2f s, %.1f frames per second\n", seconds, seconds > 0 ? stats.frames / seconds : 0.0);
  g_print("Pictures written: %u in %s/ (every %u-th batch, its frames stacked)\n", stats.written, opt.out.c_str(),
          opt.every);
  if (status == 0 && stats.frames != opt.sources * opt.frames) {
    g_printerr("expected %u frames, saw %u\n", opt.sources * opt.frames, stats.frames);
    status = 1;
  }
  if (status == 0 && stats.written == 0) {
    g_printerr("no picture was written\n");
    status = 1;
  }
  return status;
}
