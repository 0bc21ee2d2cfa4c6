/* Fuzz target: the inference configuration reader with the reasons and
 * unknown keys it reports, and what start derives from a configuration it
 * accepts: the check, the network input size, the frame geometry for a few
 * source sizes and the output names. */
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "infer_params.h"
#include "infer_preprocess.h"
#include "infer_support_files.h"
#include "json_file.h"

namespace {

const guint kSourceSizes[][2] = {{1920, 1080}, {1, 1}, {7, 4096}, {65535, 3}};

void derive(const QvInferParams *params)
{
  std::string why;
  const Property &p = params->property;
  if (!p.model_engine_file || !*p.model_engine_file || !gst_qvinfer_params_check(params, &why))
    return;
  guint width = 0, height = 0;
  gst_qvinfer_params_input_size(params, &width, &height);
  for (const auto &s : kSourceSizes)
    qv_frame_geometry(s[0], s[1], width, height, p.maintain_aspect_ratio, p.symmetric_padding);
  if (p.output_blob_names)
    split(p.output_blob_names, ",");
}

qvfuzz::InputFile *setup()
{
  qvfuzz::silence_glib_printing();
  return new qvfuzz::InputFile();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static qvfuzz::InputFile *file = setup();
  QvInferParams *params = gst_qvinfer_params_alloc();
  std::string reason;
  std::vector<std::string> unknown;
  const gchar *path = file->write(data, size);
  if (gst_qv_infer_parse_config_file(params, path, &reason, &unknown))
    derive(params);
  if (!unknown.empty())
    qv_json_unknown_keys_message(path, unknown);
  gst_qvinfer_params_free(params);
  return 0;
}
