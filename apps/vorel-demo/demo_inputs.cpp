#include "demo_inputs.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace {

GstPadProbeReturn drop_first(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *left = static_cast<guint *>(data);
  if (*left == 0)
    return GST_PAD_PROBE_OK;
  --*left;
  return GST_PAD_PROBE_DROP;
}

/* Runs a pipeline to its end, writing the filesink named "file" to
 * location and dropping the first skip pictures of the element named "src";
 * FALSE with the reason on an error. */
bool run_to_end(GstElement *pipeline, const std::string &location, guint skip, std::string *error)
{
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(sink, "location", location.c_str(), nullptr);
  gst_object_unref(sink);
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstPad *src_pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BUFFER, drop_first, &skip, nullptr);
  gst_object_unref(src_pad);
  gst_object_unref(src);

  bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg) {
    *error = "no end after ten minutes";
    ok = false;
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError *e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    *error = e->message;
    g_clear_error(&e);
    ok = false;
  }
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return ok;
}

/* One clip: videotestsrc's ball on its wavy path from picture skip on, in
 * the given colours, turned and shifted by the filters, then encoded. */
struct ClipRecipe {
  std::string colours;
  guint skip;
  std::string filters;
  std::string encoder;
};

/* A clip still to be made, with its pipeline. */
struct ClipJob {
  std::string path;
  guint skip = 0;
  std::unique_ptr<GstElement, decltype(&gst_object_unref)> pipeline{nullptr, gst_object_unref};
};

/* Makes the clip under a hidden name of its own in the same folder and
 * renames it into place once complete: runs that make the same clip at the
 * same time each write their own file, and whichever renames last puts a
 * whole clip in place, as the other did. */
bool make_clip(const ClipJob &job, std::string *error)
{
  gchar *dir = g_path_get_dirname(job.path.c_str());
  gchar *base = g_path_get_basename(job.path.c_str());
  gchar *temp = g_strdup_printf("%s/.%s.XXXXXX", dir, base);
  g_free(base);
  g_free(dir);
  g_print("Making %s\n", job.path.c_str());
  const int fd = g_mkstemp_full(temp, O_WRONLY | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    close(fd);
    ok = run_to_end(job.pipeline.get(), temp, job.skip, error);
    if (ok && g_rename(temp, job.path.c_str()) != 0) {
      *error = std::string("cannot rename ") + temp + ": " + g_strerror(errno);
      ok = false;
    }
    if (!ok)
      g_remove(temp);
  } else {
    *error = std::string("cannot create a file in its folder: ") + g_strerror(errno);
  }
  if (!ok)
    *error = job.path + ": " + *error;
  g_free(temp);
  return ok;
}

/* The Debian package of each element the clips are made with (filesink and
 * capsfilter come with GStreamer itself). */
const struct {
  const char *element, *package;
} kElementPackages[] = {
    {"videotestsrc", "gstreamer1.0-plugins-base"}, {"videoflip", "gstreamer1.0-plugins-good"},
    {"videobox", "gstreamer1.0-plugins-good"},     {"mp4mux", "gstreamer1.0-plugins-good"},
    {"x264enc", "gstreamer1.0-plugins-ugly"},      {"x265enc", "gstreamer1.0-plugins-bad"},
    {"h264parse", "gstreamer1.0-plugins-bad"},     {"h265parse", "gstreamer1.0-plugins-bad"},
};

} // namespace

std::string demo_package_hint(const std::vector<std::string> &missing)
{
  /* Each package once, with the missing elements it brings. */
  std::vector<std::pair<std::string, std::vector<std::string>>> packages;
  for (const std::string &element : missing) {
    for (const auto &known : kElementPackages) {
      if (element != known.element)
        continue;
      auto it = std::find_if(packages.begin(), packages.end(),
                             [&](const auto &p) { return p.first == known.package; });
      if (it == packages.end())
        packages.push_back({known.package, {element}});
      else
        it->second.push_back(element);
    }
  }
  std::string hint;
  for (const auto &[package, elements] : packages) {
    hint += (hint.empty() ? "(install " : ", ") + package + " for ";
    for (size_t i = 0; i < elements.size(); ++i)
      hint += (i == 0 ? "" : i + 1 == elements.size() ? " and " : ", ") + elements[i];
  }
  return hint.empty() ? hint : hint + ")";
}

const char *demo_codec_name(DemoCodec codec)
{
  return codec == DemoCodec::H264 ? "H.264" : "H.265";
}

bool demo_make_clips(const std::string &dir, guint width, guint height, guint frames, bool elementary,
                     std::vector<DemoInput> *clips, std::string *error)
{
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
    *error = "cannot create " + dir;
    return false;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(frames);
  /* On the muxer's 1920x1080 frames the example analytics rules count: the
   * white ball of source 0 crosses the line "Exit" downwards about 30
   * pictures in (shifted down by a 90th of the height, so that it does not
   * stop right on the line), the yellow one of source 1 the line "Gate"
   * eastwards about 20 pictures in. B-pictures in the H.264 clip make the
   * decoder reorder. */
  const std::string shift = std::to_string(height / 90);
  const ClipRecipe h264_recipe = {
      "", 180, "videoflip video-direction=vert ! videobox top=-" + shift + " bottom=" + shift,
      "x264enc speed-preset=veryfast key-int-max=25 bframes=2 bitrate=1000 ! h264parse ! " +
          std::string(elementary ? "video/x-h264,stream-format=byte-stream" : "mp4mux")};
  const ClipRecipe h265_recipe = {"foreground-color=0xffffff00 background-color=0xff202060", 80,
                                  "videoflip video-direction=180",
                                  "x265enc speed-preset=veryfast key-int-max=25 bitrate=1000 ! h265parse ! "
                                  "video/x-h265,stream-format=byte-stream"};
  const std::string h264 = dir + "/ball-white-" + size + (elementary ? ".h264" : ".mp4");
  const std::string h265 = dir + "/ball-yellow-" + size + ".h265";

  /* Every pipeline is built before any runs, so that one message names
   * every element that is not installed. */
  std::vector<ClipJob> jobs;
  std::vector<std::string> missing;
  for (const auto &[path, recipe] : {std::make_pair(h264, &h264_recipe), std::make_pair(h265, &h265_recipe)}) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
      continue;
    const std::string description =
        "videotestsrc name=src pattern=ball motion=wavy " + recipe->colours +
        " num-buffers=" + std::to_string(recipe->skip + frames) + " ! video/x-raw,format=I420,width=" +
        std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=25/1 ! " + recipe->filters +
        " ! " + recipe->encoder + " ! filesink name=file";
    GstParseContext *context = gst_parse_context_new();
    GError *err = nullptr;
    ClipJob job;
    job.path = path;
    job.skip = recipe->skip;
    job.pipeline.reset(gst_parse_launch_full(description.c_str(), context, GST_PARSE_FLAG_NONE, &err));
    gchar **absent = gst_parse_context_get_missing_elements(context);
    const bool any_absent = absent && *absent;
    for (gchar **name = absent; name && *name; ++name)
      if (std::find(missing.begin(), missing.end(), *name) == missing.end())
        missing.push_back(*name);
    g_strfreev(absent);
    gst_parse_context_free(context);
    if ((err || !job.pipeline) && !any_absent) {
      *error = path + ": " + (err ? err->message : "cannot build the pipeline");
      g_clear_error(&err);
      return false;
    }
    g_clear_error(&err);
    jobs.push_back(std::move(job));
  }
  if (!missing.empty()) {
    *error = "GStreamer has no element";
    for (size_t i = 0; i < missing.size(); ++i)
      *error += (i == 0 ? " \"" : ", \"") + missing[i] + "\"";
    const std::string hint = demo_package_hint(missing);
    if (!hint.empty())
      *error += "\n" + hint;
    return false;
  }
  for (const ClipJob &job : jobs)
    if (!make_clip(job, error))
      return false;
  clips->clear();
  clips->push_back({h264, DemoCodec::H264, elementary ? "" : "qtdemux", width, height});
  clips->push_back({h265, DemoCodec::H265, "", width, height});
  return true;
}

bool demo_probe_input(const std::string &path, DemoInput *input, std::string *error)
{
  GError *err = nullptr;
  gchar *uri = gst_filename_to_uri(path.c_str(), &err);
  GstDiscoverer *discoverer = uri ? gst_discoverer_new(30 * GST_SECOND, &err) : nullptr;
  GstDiscovererInfo *info = discoverer ? gst_discoverer_discover_uri(discoverer, uri, &err) : nullptr;
  bool ok = false;
  if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
    GstDiscovererStreamInfo *top = gst_discoverer_info_get_stream_info(info);
    GList *videos = gst_discoverer_info_get_video_streams(info);
    if (!videos) {
      *error = path + ": no video stream";
    } else {
      auto *video = GST_DISCOVERER_VIDEO_INFO(videos->data);
      GstCaps *caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(video));
      const gchar *codec = gst_structure_get_name(gst_caps_get_structure(caps, 0));
      input->path = path;
      input->width = gst_discoverer_video_info_get_width(video);
      input->height = gst_discoverer_video_info_get_height(video);
      input->demuxer.clear();
      ok = true;
      if (g_str_equal(codec, "video/x-h264")) {
        input->codec = DemoCodec::H264;
      } else if (g_str_equal(codec, "video/x-h265")) {
        input->codec = DemoCodec::H265;
      } else {
        *error = path + ": the video is " + codec + ", not H.264 or H.265";
        ok = false;
      }
      if (ok && GST_IS_DISCOVERER_CONTAINER_INFO(top)) {
        GstCaps *container = gst_discoverer_stream_info_get_caps(top);
        const gchar *kind = gst_structure_get_name(gst_caps_get_structure(container, 0));
        if (g_str_equal(kind, "video/quicktime"))
          input->demuxer = "qtdemux";
        else if (g_str_equal(kind, "video/x-matroska") || g_str_equal(kind, "video/webm"))
          input->demuxer = "matroskademux";
        else {
          *error = path + ": container " + kind + " is not MP4 or Matroska";
          ok = false;
        }
        gst_caps_unref(container);
      }
      gst_caps_unref(caps);
    }
    gst_discoverer_stream_info_list_free(videos);
    gst_discoverer_stream_info_unref(top);
  } else if (error->empty()) {
    *error = path + ": " + (err ? err->message : "not a video file GStreamer can read");
  }
  if (info)
    gst_discoverer_info_unref(info);
  if (discoverer)
    g_object_unref(discoverer);
  g_clear_error(&err);
  g_free(uri);
  return ok;
}
