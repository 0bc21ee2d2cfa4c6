/* The engine file is outside input: every malformed, truncated or
 * unsupported model must give nullptr (with one logged error), never a read
 * out of bounds; well-formed models give their bindings. */
#include <gtest/gtest.h>

#include "hollin_test_util.h"
#include "onnx_builder.h"
#include "onnx_fixture.h"
#include "onnx_graph_reader.h"

namespace {

using namespace onnxb;

struct ReaderCase {
  const char *what;
  Bytes bytes;
  bool accepted;
};

Bytes with_nesting(int levels)
{
  // graph > node > attribute > graph > ... : three messages per level.
  Bytes g = pb::len(2, "inner");
  for (int i = 0; i < levels; ++i)
    g = pb::len(1, pb::len(5, pb::len(6, g)));
  return g;
}

std::vector<ReaderCase> reader_cases()
{
  const Graph relu = relu_graph();
  std::vector<ReaderCase> cases;
  cases.push_back({"smallest model", model(relu), true});
  {
    Graph g;  // IR-3 style: the initializer is also listed as an input
    g.node(node("Add", {"x", "w"}, {"y"}))
        .initializer(scalar_tensor("w", 2.0f))
        .input(value("x", kFloat, {P("N"), V(3), V(4), V(4)}))
        .input(value("w", kFloat, {V(1)}))
        .output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"initializer listed as input", model(g), true});
    Graph ext = g;
    ext.initializers.clear();
    ext.initializer(scalar_tensor("w", 2.0f, true));
    cases.push_back({"external data", model(ext), false});
  }
  {
    Graph g;
    g.node(node("Add", {"a", "b"}, {"y"}))
        .input(value("a", kFloat, {P("N"), V(3)}))
        .input(value("b", kFloat, {P("N"), V(3)}))
        .output(value("y", kFloat, {P("N"), V(3)}));
    cases.push_back({"two inputs", model(g), false});
  }
  {
    Graph g = relu;
    g.outputs = pb::len(12, value("y", kUint16, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"UINT16 output", model(g), false});
    g.outputs = pb::len(12, value("y", kFloat, {}, false));
    cases.push_back({"output without shape", model(g), false});
    g.outputs = pb::len(12, pb::len(1, "y"));
    cases.push_back({"output without type", model(g), false});
    g.outputs = pb::len(12, value("z", kFloat, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"output OpenCV cannot find", model(g), false});
    g.outputs.clear();
    cases.push_back({"no outputs", model(g), false});
    g = relu;
    g.inputs = pb::len(11, value("x", 7, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"INT64 input", model(g), false});
    g.inputs = pb::len(11, value("x", kFloat, {P("N"), V(3), V(4), V(4), V(1), V(1), V(1), V(1), V(1)}));
    cases.push_back({"rank-9 input", model(g), false});
    g = relu;
    g.output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"output listed twice", model(g), false});
  }
  const Bytes graph = relu.bytes();
  cases.push_back({"length beyond the file", pb::key(7, 2) + pb::varint(graph.size() + 1) + graph, false});
  cases.push_back({"length beyond the enclosing message",
                   pb::len(7, pb::key(12, 2) + pb::varint(500) + "y"), false});
  cases.push_back({"huge length", pb::key(7, 2) + pb::varint(UINT64_MAX) + graph, false});
  cases.push_back({"group in the model", pb::key(7, 3) + graph + pb::key(7, 4), false});
  cases.push_back({"group inside the graph", pb::len(7, graph + pb::key(99, 3) + pb::key(99, 4)), false});
  cases.push_back({"varint of eleven bytes", pb::key(1, 0) + Bytes(10, '\xff') + Bytes(1, '\x01') + model(relu),
                   false});
  cases.push_back({"varint cut at the end", model(relu) + pb::key(1, 0) + Bytes(1, '\x80'), false});
  cases.push_back({"field number 0", Bytes(1, '\x00') + model(relu), false});
  cases.push_back({"wire type 7", pb::key(3, 7) + model(relu), false});
  cases.push_back({"graph as a varint", pb::num(7, 5), false});
  cases.push_back({"no graph", pb::num(1, 7), false});
  cases.push_back({"nesting too deep", pb::len(7, graph + with_nesting(25)), false});
  cases.push_back({"unknown fields of every wire type skipped",
                   pb::num(900, 1) + pb::key(901, 1) + Bytes(8, 'a') + pb::key(902, 5) + Bytes(4, 'b') +
                       pb::len(903, "xyz") + model(relu),
                   true});
  cases.push_back({"text instead of a model", "ir_version: 7\ngraph { }\n", false});
  return cases;
}

TEST(HollinReader, TableOfModelFiles)
{
  RecordingLogger logger;
  RuntimePtr runtime = make_runtime(logger);
  ASSERT_TRUE(runtime);
  for (const ReaderCase &c : reader_cases()) {
    SCOPED_TRACE(c.what);
    const size_t errors = logger.error_count();
    EnginePtr engine = deserialize(*runtime, c.bytes);
    EXPECT_EQ(engine != nullptr, c.accepted);
    EXPECT_EQ(logger.error_count(), errors + (c.accepted ? 0 : 1)) << "one error per refused file";
    if (engine) {
      EXPECT_EQ(engine->getNbBindings(), 2);
      EXPECT_STREQ(engine->getBindingName(0), "x");
      EXPECT_TRUE(engine->bindingIsInput(0));
      EXPECT_STREQ(engine->getBindingName(1), "y");
    }
  }
}

TEST(HollinReader, EveryTruncationIsRefusedOrValid)
{
  RecordingLogger logger;
  RuntimePtr runtime = make_runtime(logger);
  for (const char *name : {"cast_int8.onnx", "segmenter.onnx"}) {
    const std::vector<uint8_t> full = onnx_fixture_bytes(name);
    ASSERT_FALSE(full.empty()) << name;
    ASSERT_TRUE(deserialize(*runtime, full)) << name;
    for (size_t n = 0; n < full.size(); ++n) {
      // Copied to a block of exactly n bytes so a read past it is caught.
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
      EnginePtr engine(runtime->deserializeCudaEngine(cut.empty() ? nullptr : cut.data(), n));
      if (engine) {
        EXPECT_GE(engine->getNbBindings(), 2) << name << " cut at " << n;
        EXPECT_EQ(engine->getBindingDataType(0), nvinfer1::DataType::kFLOAT) << name << " cut at " << n;
      }
    }
  }
}

TEST(HollinReader, GraphInfo)
{
  Graph g;
  g.node(node("Relu", {"x"}, {"y"}))
      .initializer(scalar_tensor("w", 1.0f))
      .input(value("w", kFloat, {V(1)}))
      .input(value("x", kFloat, {P("batch"), V(3), V(0), V(7)}))
      .output(value("y", 10, {V(2), P("h")}))
      .output(value("z", 7, {}));
  Bytes dimless_second = pb::len(1, pb::num(1, 9)) + pb::len(1, Bytes());  // value 9, then no value
  g.output(pb::len(1, "u") + pb::len(2, pb::len(1, pb::num(1, 6) + pb::len(2, dimless_second))));
  const Bytes bytes = model(g);
  hollin::OnnxGraphInfo info;
  std::string error;
  ASSERT_TRUE(hollin::read_onnx_graph(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), info, error))
      << error;
  ASSERT_EQ(info.inputs.size(), 1u);
  EXPECT_EQ(info.inputs[0].name, "x");
  EXPECT_EQ(info.inputs[0].dims, (std::vector<int64_t>{-1, 3, -1, 7}));
  ASSERT_EQ(info.outputs.size(), 3u);
  EXPECT_EQ(info.outputs[0].name, "y");
  EXPECT_EQ(info.outputs[0].elem_type, 10);
  EXPECT_EQ(info.outputs[0].dims, (std::vector<int64_t>{2, -1}));
  EXPECT_EQ(info.outputs[1].name, "z");
  EXPECT_TRUE(info.outputs[1].has_shape);
  EXPECT_TRUE(info.outputs[1].dims.empty());
  EXPECT_EQ(info.outputs[2].dims, (std::vector<int64_t>{9, -1}));
  EXPECT_FALSE(info.external_data);
}

} // namespace
