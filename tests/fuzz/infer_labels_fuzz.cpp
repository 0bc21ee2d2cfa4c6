/* Fuzz target: the labels file reader of the inference element. */
#include "fuzz_support.h"
#include "infer_support_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static qvfuzz::InputFile *file = [] {
    qvfuzz::silence_glib_printing();
    return new qvfuzz::InputFile();
  }();
  QvInferLabels labels;
  parseLabelsFile(file->write(data, size), labels);
  return 0;
}
