/* The main job's pipeline as a gst-launch-1.0 description:
 *
 *   source i: file -> demuxer/parser -> Gst-QvVpuDecode -> muxer pad i
 *   Gst-QvStreamMux -> Gst-QvInfer -> Gst-QvAnalytics -> tee
 *   tee -> Gst-QvMultiStreamTiler -> Gst-QvConverter (NV12) -> Gst-QvJpuEncode
 *   tee -> Gst-QvStreamDemux -> per source: Gst-QvConverter -> system-memory
 *          I420 -> fakesink
 *
 * Elements the program reaches by name: "analytics" (its output carries the
 * results), "encoder" and "out_<i>" (the fakesink of source i). */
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

#endif /* VOREL_DEMO_PIPELINE_H */
