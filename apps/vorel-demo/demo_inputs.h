/* The main job's video: its own H.264 and H.265 clips of videotestsrc's
 * moving ball, encoded once with GStreamer's x264enc and x265enc, or the
 * user's files (MP4, Matroska, or H.264/H.265 elementary streams). */
#ifndef VOREL_DEMO_INPUTS_H
#define VOREL_DEMO_INPUTS_H

#include <glib.h>

#include <string>
#include <vector>

enum class DemoCodec { H264, H265 };

struct DemoInput {
  std::string path;
  DemoCodec codec = DemoCodec::H264;
  /* The demuxer of the container, empty for an elementary stream. */
  std::string demuxer;
  guint width = 0, height = 0;
};

/* Makes (or finds, when made before) the clips in dir: clips of frames
 * pictures of width x height, an H.264 one in MP4 (or as an elementary
 * stream when elementary is set) and an H.265 elementary one. When elements
 * are not installed, *error names them all, with demo_package_hint's
 * hint on a line of its own. */
bool demo_make_clips(const std::string &dir, guint width, guint height, guint frames, bool elementary,
                     std::vector<DemoInput> *clips, std::string *error);

/* What to install for the missing elements of the clips' pipelines, as
 * "(install PACKAGE for ELEMENT and ELEMENT, PACKAGE for ELEMENT)": each
 * Debian package once; empty when none of them is an element the clips use. */
std::string demo_package_hint(const std::vector<std::string> &missing);

/* Finds the codec, container and picture size of a user's file. */
bool demo_probe_input(const std::string &path, DemoInput *input, std::string *error);

const char *demo_codec_name(DemoCodec codec);

#endif /* VOREL_DEMO_INPUTS_H */
