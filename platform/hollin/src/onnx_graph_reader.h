/* The part of an ONNX model file the runtime needs before OpenCV reads it:
 * the graph's real inputs and its outputs with their element types and
 * shapes, and whether any tensor keeps its data in an external file. A
 * protobuf wire-format reader of our own; every read is bounds-checked. */
#ifndef HOLLIN_ONNX_GRAPH_READER_H
#define HOLLIN_ONNX_GRAPH_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hollin {

/* ONNX TensorProto.DataType codes this runtime knows. */
enum OnnxElemType : int32_t {
  kOnnxFloat = 1,
  kOnnxUint8 = 2,
  kOnnxInt8 = 3,
  kOnnxUint16 = 4,
  kOnnxInt16 = 5,
  kOnnxInt32 = 6,
  kOnnxInt64 = 7,
  kOnnxString = 8,
  kOnnxBool = 9,
  kOnnxFloat16 = 10,
  kOnnxDouble = 11,
  kOnnxUint32 = 12,
  kOnnxUint64 = 13,
  kOnnxComplex64 = 14,
  kOnnxComplex128 = 15,
  kOnnxBfloat16 = 16
};

struct OnnxTensorInfo {
  std::string name;
  bool is_tensor = false;     // has TypeProto.tensor_type
  int32_t elem_type = 0;      // 0: not given
  bool has_shape = false;
  std::vector<int64_t> dims;  // -1: symbolic, 0 or not given
  std::vector<bool> named;    // per dim: a symbol (a non-empty dim_param) rather than a value or nothing
};

struct OnnxGraphNames;

/* A node's names, and the graphs its attributes hold (If branches, Loop
 * bodies). */
struct OnnxNodeNames {
  std::string name, op_type;
  std::vector<std::string> inputs, outputs;  // "": an optional one left out
  std::vector<OnnxGraphNames> subgraphs;
};

/* The names a graph defines and uses. */
struct OnnxGraphNames {
  std::vector<std::string> inputs, initializers, outputs;
  std::vector<OnnxNodeNames> nodes;  // file order
};

struct OnnxGraphInfo {
  std::vector<OnnxTensorInfo> inputs;   // graph inputs that are not initializers
  std::vector<OnnxTensorInfo> outputs;  // graph order
  bool external_data = false;           // some tensor has data_location EXTERNAL
  OnnxGraphNames names;                 // the top graph's
};

/* Nesting deeper than this (messages inside messages) refuses the file. */
constexpr int kMaxNesting = 64;

/* No tensor or shape of a model may hold more elements: OpenCV indexes
 * with int, and a shape that claims more is a lie or a network no CPU runs. */
constexpr uint64_t kMaxTensorElements = 0x7fffffffu;

/* False with a reason when the bytes are not a well-formed model with a graph:
 * bad varints, groups, lengths beyond the enclosing message, a known field of
 * the wrong wire type, or nesting deeper than kMaxNesting. Every tensor held
 * in the file (initializers, sparse parts, attribute values, in subgraphs
 * too) must hold exactly the data its shape and element type need, raw or in
 * the one typed field of its type, and no tensor or shape may count more
 * than kMaxTensorElements elements; the reason names the tensor. Tensors
 * kept in external files are only flagged. */
bool read_onnx_graph(const uint8_t *data, size_t size, OnnxGraphInfo &info, std::string &error);

/* False with a reason naming the node and the name when a node, of the graph
 * or of a subgraph, takes an input that nothing before it defines: a graph
 * input, an initializer or an earlier node's output (in a subgraph also what
 * the enclosing graphs define before the node that holds it), or when a
 * graph output is none of these. An empty name is an optional input left
 * out. */
bool check_onnx_names(const OnnxGraphNames &graph, std::string &error);

} // namespace hollin

#endif
