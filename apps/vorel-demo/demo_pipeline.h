/* The main job's pipeline as a gst-launch-1.0 description:
 *
 *   source i: file -> demuxer/parser -> Gst-QvVpuDecode -> muxer pad i
 *   Gst-QvStreamMux -> Gst-QvInfer -> Gst-QvAnalytics -> tee
 *   tee -> Gst-QvMultiStreamTiler -> Gst-QvConverter (NV12) -> Gst-QvJpuEncode
 *   tee -> Gst-QvStreamDemux -> per source: Gst-QvConverter -> system-memory
 *          I420 -> fakesink
 *
 * Named elements: "analytics" (its output carries the results), "tiler"
 * (the batches to be written enter there), "encoder" and "out_<i>" (the
 * fakesink of source i). */
#ifndef VOREL_DEMO_PIPELINE_H
#define VOREL_DEMO_PIPELINE_H

#include <glib.h>

#include <string>
#include <vector>

#include "demo_inputs.h"

struct DemoPipelineConfig {
  /* Source i reads inputs[i % inputs.size()]. */
  std::vector<DemoInput> inputs;
  guint sources = 1;
  /* Read the inputs over and over (elementary streams only). */
  bool loop = false;
  /* The muxer's frame size. */
  guint width = 1920, height = 1080;
  guint mosaic_width = 1280, mosaic_height = 720;
  std::string infer_config, analytics_config, out_dir;
};

/* A string as one quoted gst-launch value. */
std::string demo_quote(const std::string &text);

std::string demo_pipeline_text(const DemoPipelineConfig &config);

/* The words of a description as gst-launch-1.0 takes them on its command
 * line: cut at blanks outside double quotes, one list per line. */
std::vector<std::vector<std::string>> demo_pipeline_words(const std::string &description);

/* The description as a shell command: gst-launch-1.0 -e (after
 * GST_PLUGIN_PATH=plugin_path unless that is empty), one line per line of
 * the description, every word a shell would change quoted. */
std::string demo_shell_command(const std::string &description, const std::string &plugin_path);

#endif /* VOREL_DEMO_PIPELINE_H */
