#include "demo_inputs.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <cstdio>

namespace {

GstPadProbeReturn drop_first(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *left = static_cast<guint *>(data);
  if (*left == 0)
    return GST_PAD_PROBE_OK;
  --*left;
  return GST_PAD_PROBE_DROP;
}

/* Runs a pipeline description to its end, writing the filesink named "file"
 * to location and dropping the first skip pictures of the element named
 * "src"; FALSE with the reason on an error. */
bool run_to_end(const std::string &description, const std::string &location, guint skip, std::string *error)
{
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
  if (!pipeline || err) { /* err alone: a missing element */
    *error = err ? err->message : "cannot build the pipeline";
    g_clear_error(&err);
    if (pipeline)
      gst_object_unref(pipeline);
    return false;
  }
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
  gst_object_unref(pipeline);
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

/* Makes path from the recipe unless it exists; the clip appears under its
 * name only once complete. */
bool make_once(const std::string &path, const ClipRecipe &recipe, guint width, guint height, guint frames,
               std::string *error)
{
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
    return true;
  const std::string description =
      "videotestsrc name=src pattern=ball motion=wavy " + recipe.colours +
      " num-buffers=" + std::to_string(recipe.skip + frames) + " ! video/x-raw,format=I420,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=25/1 ! " + recipe.filters +
      " ! " + recipe.encoder + " ! filesink name=file";
  const std::string partial = path + ".part";
  g_print("Making %s\n", path.c_str());
  if (!run_to_end(description, partial, recipe.skip, error) || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    if (error->empty())
      *error = "cannot rename " + partial;
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

} // namespace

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
  if (!make_once(h264, h264_recipe, width, height, frames, error) ||
      !make_once(h265, h265_recipe, width, height, frames, error))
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
