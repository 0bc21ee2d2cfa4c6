/* ONNX model bytes written by hand, field by field, for reader tests: the
 * protobuf wire format of the few onnx.proto messages a small model needs. */
#ifndef HOLLIN_TEST_ONNX_BUILDER_H
#define HOLLIN_TEST_ONNX_BUILDER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pb {

using Bytes = std::string;

inline Bytes varint(uint64_t v)
{
  Bytes b;
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    b.push_back(static_cast<char>(v ? c | 0x80 : c));
  } while (v);
  return b;
}
inline Bytes key(uint32_t field, int wire) { return varint((uint64_t(field) << 3) | unsigned(wire)); }
inline Bytes num(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }
inline Bytes len(uint32_t field, const Bytes &b) { return key(field, 2) + varint(b.size()) + b; }

} // namespace pb

namespace onnxb {

using pb::Bytes;

/* A dimension: a positive value, or a symbolic name when param is set. */
struct Dim {
  int64_t value;
  const char *param;
};
inline Dim V(int64_t v) { return {v, nullptr}; }
inline Dim P(const char *p) { return {0, p}; }

inline Bytes shape(std::initializer_list<Dim> dims)
{
  Bytes s;
  for (const Dim &d : dims)
    s += pb::len(1, d.param ? pb::len(2, d.param) : pb::num(1, static_cast<uint64_t>(d.value)));
  return s;
}

/* ValueInfoProto; no shape field at all when with_shape is false. */
inline Bytes value(const Bytes &name, int elem, std::initializer_list<Dim> dims, bool with_shape = true)
{
  Bytes tensor = pb::num(1, static_cast<uint64_t>(elem));
  if (with_shape)
    tensor += pb::len(2, shape(dims));
  return pb::len(1, name) + pb::len(2, pb::len(1, tensor));
}

inline Bytes node(const Bytes &op, std::initializer_list<Bytes> in, std::initializer_list<Bytes> out,
                  const Bytes &attributes = Bytes())
{
  Bytes n;
  for (const Bytes &i : in)
    n += pb::len(1, i);
  for (const Bytes &o : out)
    n += pb::len(2, o);
  return n + pb::len(4, op) + attributes;
}

/* A one-element float TensorProto; data_location EXTERNAL when external. */
inline Bytes scalar_tensor(const Bytes &name, float v, bool external = false)
{
  Bytes raw(reinterpret_cast<const char *>(&v), sizeof v);
  Bytes t = pb::num(1, 1) + pb::num(2, 1) + pb::len(8, name) + pb::len(9, raw);
  if (external)
    t += pb::num(14, 1);
  return t;
}

/* An INT64 TensorProto of the values, as a vector. */
inline Bytes int64_tensor(const Bytes &name, std::initializer_list<int64_t> values)
{
  Bytes raw;
  for (int64_t v : values)
    for (int i = 0; i < 8; ++i)
      raw.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return pb::num(1, values.size()) + pb::num(2, 7) + pb::len(8, name) + pb::len(9, raw);
}

struct Graph {
  Bytes nodes, initializers, inputs, outputs;
  Bytes bytes() const { return nodes + pb::len(2, "g") + initializers + inputs + outputs; }
  Graph &node(const Bytes &n) { nodes += pb::len(1, n); return *this; }
  Graph &initializer(const Bytes &t) { initializers += pb::len(5, t); return *this; }
  Graph &input(const Bytes &v) { inputs += pb::len(11, v); return *this; }
  Graph &output(const Bytes &v) { outputs += pb::len(12, v); return *this; }
};

/* ModelProto: IR 7, opset 11. */
inline Bytes model(const Graph &g)
{
  return pb::num(1, 7) + pb::len(8, pb::num(2, 11)) + pb::len(7, g.bytes());
}

constexpr int kFloat = 1, kUint16 = 4;

/* x [N,3,4,4] -> Relu -> y: the smallest model OpenCV runs. */
inline Graph relu_graph()
{
  Graph g;
  g.node(node("Relu", {"x"}, {"y"}))
      .input(value("x", kFloat, {P("N"), V(3), V(4), V(4)}))
      .output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
  return g;
}

} // namespace onnxb

#endif
