/* Fuzz target: the ONNX graph reader of the TensorRT-interface runtime,
 * which reads every engine file before OpenCV sees it. */
#include <string>

#include "fuzz_support.h"
#include "onnx_graph_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  hollin::OnnxGraphInfo info;
  std::string error;
  if (!hollin::read_onnx_graph(data, size, info, error) && error.empty())
    __builtin_trap(); /* a refusal always says why */
  return 0;
}
