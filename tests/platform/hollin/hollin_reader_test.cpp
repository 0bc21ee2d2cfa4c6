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

// reason is a substring that must appear in the last logged error. When it is null, only
// acceptance and the error count are checked.
struct ReaderCase {
  const char *what;
  Bytes bytes;
  bool accepted;
  const char *reason = nullptr;  // a text the refusal must contain
};

/* TensorProto: dims, element type, name, then the data fields as given. */
Bytes tensor(const Bytes &name, int type, std::initializer_list<int64_t> dims, const Bytes &data)
{
  // The fields follow ONNX TensorProto: 1 is dims, 2 is data_type and 8 is name. The data is
  // appended as given, so a case can put any data field, or several, in any state.
  Bytes t;
  for (int64_t d : dims)
    t += pb::num(1, static_cast<uint64_t>(d));
  return t + pb::num(2, static_cast<uint64_t>(type)) + pb::len(8, name) + data;
}
// raw_data (field 9) holding n bytes of 0x01.
Bytes raw(size_t bytes) { return pb::len(9, Bytes(bytes, '\x01')); }
// float_data (field 4), packed, at 4 bytes per float.
Bytes packed_floats(size_t n) { return pb::len(4, Bytes(4 * n, '\0')); }

/* y = x + w, w the given initializer. */
Bytes add_model(const Bytes &w)
{
  // The batch is symbolic, so the engine sees x and y as its two bindings.
  Graph g;
  g.node(node("Add", {"x", "w"}, {"y"}))
      .initializer(w)
      .input(value("x", kFloat, {P("N"), V(3), V(4), V(4)}))
      .output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
  return model(g);
}

/* The tensors of a file must hold what their shapes say: OpenCV copies as
 * many bytes as the shape claims. */
void add_tensor_data_cases(std::vector<ReaderCase> &cases)
{
  // Element type 7 is ONNX INT64.
  constexpr int kInt64 = 7;
  cases.push_back({"raw data as long as the shape", add_model(tensor("w", kFloat, {1}, raw(4))), true});
  cases.push_back({"packed floats as many as the shape", add_model(tensor("w", kFloat, {1}, packed_floats(1))), true});
  // Field 4 with wire type 5 is one unpacked 32-bit float, and it counts as one value just as the
  // packed form does.
  cases.push_back({"one unpacked float", add_model(tensor("w", kFloat, {1}, pb::key(4, 5) + Bytes(4, '\0'))), true});
  // 5*1*17*17 = 1445 elements, times 4 bytes, gives 5780 needed against 10 held.
  cases.push_back({"raw data shorter than the shape",
                   add_model(tensor("w", kFloat, {5, 1, 17, 17}, raw(10))), false,
                   "tensor \"w\" holds 10 bytes of data; its shape 5x1x17x17 of ONNX element type 1 needs 5780"});
  cases.push_back({"raw data longer than the shape", add_model(tensor("w", kFloat, {1}, raw(8))), false, "\"w\""});
  cases.push_back({"fewer floats than the shape", add_model(tensor("w", kFloat, {3}, packed_floats(2))), false,
                   "tensor \"w\" holds 2 values"});
  // The raw bytes alone would fit {2}, but a second data field is also present, and the tensor is
  // refused.
  cases.push_back({"raw data right, floats short",
                   add_model(tensor("w", kFloat, {2}, raw(8) + packed_floats(1))), false, "\"w\""});
  cases.push_back({"floats in the int64 field",
                   add_model(tensor("w", kFloat, {1}, pb::len(7, pb::varint(5)))), false, "\"w\""});
  cases.push_back({"no data for a shape", add_model(tensor("w", kFloat, {1}, "")), false, "\"w\""});
  // 0x80 has its continuation bit set and nothing follows it, so the packed varint is cut.
  cases.push_back({"int64 varints cut", add_model(tensor("w", kInt64, {1}, pb::len(7, "\x80"))), false});
  // 500000000*289 = 144,500,000,000 elements, past INT32_MAX. At 4 bytes each that is 578 GB. The
  // 5780 raw bytes are what the honest shape would hold, so only the element bound refuses this
  // file.
  cases.push_back({"a dimension that lies", add_model(tensor("w", kFloat, {500000000, 1, 17, 17}, raw(5780))),
                   false, "tensor \"w\" has the shape 500000000x1x17x17, more than 2147483647 elements"});
  // 2^40 * 2^40 = 2^80 wraps a 64-bit product, so the reader must catch the overflow and not trust
  // the wrapped value.
  cases.push_back({"dims whose product overflows 64 bits",
                   add_model(tensor("w", kFloat, {int64_t(1) << 40, int64_t(1) << 40}, raw(4))), false, "\"w\""});
  cases.push_back({"negative dimension", add_model(tensor("w", kFloat, {-1}, raw(4))), false, "\"w\""});
  cases.push_back({"unknown element type", add_model(tensor("w", 99, {1}, raw(4))), false, "\"w\""});
  {
    // A Constant node's value (attribute "value", type TENSOR) is read by OpenCV too.
    const Bytes attribute = pb::len(1, "value") + pb::len(5, tensor("c", kFloat, {4, 4}, raw(4))) + pb::num(20, 4);
    Graph g;
    g.node(node("Constant", {}, {"c"}, pb::len(5, attribute)))
        .node(node("Add", {"x", "c"}, {"y"}))
        .input(value("x", kFloat, {P("N"), V(3), V(4), V(4)}))
        .output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"constant value shorter than its shape", model(g), false, "tensor \"c\" holds 4 bytes"});
  }
  {
    Graph g;
    // 3*65536*65536 = 12,884,901,888 elements, so even a graph input's declared shape is bounded.
    g.node(node("Relu", {"x"}, {"y"}))
        .input(value("x", kFloat, {P("N"), V(3), V(65536), V(65536)}))
        .output(value("y", kFloat, {P("N"), V(3), V(65536), V(65536)}));
    cases.push_back({"input shape beyond the bound", model(g), false, "the value \"x\" has the shape 3x65536x65536"});
  }
}

/* Every name a node takes must be defined before it: OpenCV's reader
 * follows it and reads through a null pointer when nothing defines it. */
void add_name_cases(std::vector<ReaderCase> &cases)
{
  const Bytes weights = tensor("w", kFloat, {3, 3, 1, 1}, raw(36));
  // A kernel_shape attribute with ints (field 8) of 1 and 1 and type 7, INTS.
  const Bytes kernel = pb::len(5, pb::len(1, "kernel_shape") + pb::num(8, 1) + pb::num(8, 1) + pb::num(20, 7));
  const auto conv_model = [&](const Bytes &weight_name, const Bytes &bias_name, bool weights_given) {
    Graph g;
    g.node(node("Relu", {"x"}, {"r"}))
        .node(node("Conv", {"r", weight_name, bias_name}, {"y"}, kernel))
        .input(value("x", kFloat, {P("N"), V(3), V(4), V(4)}))
        .output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
    if (weights_given)
      g.initializer(weights);
    return model(g);
  };
  // An empty name marks a left-out optional input and must not be looked up.
  cases.push_back({"an optional input left out (empty name)", conv_model("w", "", true), true});
  cases.push_back({"weights nothing defines", conv_model("w", "", false), false,
                   "node 1 (Conv) takes \"w\", which is no graph input, initializer or output of an earlier node"});
  cases.push_back({"a bias nothing defines", conv_model("w", "b", true), false, "node 1 (Conv) takes \"b\""});
  Graph later;  // Relu reads what the node after it makes
  // Field 3 names the node, and the expected message uses that name where the Conv cases use the
  // node index. The defining node exists but comes later, so order matters and not only existence.
  later.node(node("Relu", {"r"}, {"y"}, pb::len(3, "first")))
      .node(node("Relu", {"x"}, {"r"}))
      .input(value("x", kFloat, {P("N"), V(3), V(4), V(4)}))
      .output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
  cases.push_back({"an input a later node makes", model(later), false, "node \"first\" (Relu) takes \"r\""});
  Graph unmade = relu_graph();
  // Adds a second output, z, which no node makes.
  unmade.output(value("z", kFloat, {P("N"), V(3)}));
  cases.push_back({"a graph output nothing makes", model(unmade), false,
                   "the graph output \"z\" is no graph input, initializer or node output"});
}

// Each level wraps the graph in a GraphProto node (field 1), a NodeProto attribute (field 5) and
// an AttributeProto g (field 6). The innermost graph carries only its name (field 2).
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
    // The test below expects two bindings for every accepted model, so w is not a binding even
    // though it is listed as an input.
    cases.push_back({"initializer listed as input", model(g), true});
    Graph ext = g;
    ext.initializers.clear();
    // The true argument marks the data as stored outside the file, which the reader refuses.
    ext.initializer(scalar_tensor("w", 2.0f, true));
    cases.push_back({"external data", model(ext), false});
  }
  {
    Graph g;
    g.node(node("Add", {"a", "b"}, {"y"}))
        .input(value("a", kFloat, {P("N"), V(3)}))
        .input(value("b", kFloat, {P("N"), V(3)}))
        .output(value("y", kFloat, {P("N"), V(3)}));
    // A second graph input is refused.
    cases.push_back({"two inputs", model(g), false});
  }
  {
    Graph g = relu;
    // Graph field 12 holds the outputs. Each assignment below replaces them with one malformed
    // output.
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
    // Element type 7, INT64, is refused for the input, though it is accepted for the segmenter's
    // output.
    g.inputs = pb::len(11, value("x", 7, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"INT64 input", model(g), false});
    g.inputs = pb::len(11, value("x", kFloat, {P("N"), V(3), V(4), V(4), V(1), V(1), V(1), V(1), V(1)}));
    cases.push_back({"rank-9 input", model(g), false});
    g = relu;
    g.output(value("y", kFloat, {P("N"), V(3), V(4), V(4)}));
    cases.push_back({"output listed twice", model(g), false});
  }
  const Bytes graph = relu.bytes();
  // ModelProto field 7 is the graph. Its declared length is one byte past the end of the file.
  cases.push_back({"length beyond the file", pb::key(7, 2) + pb::varint(graph.size() + 1) + graph, false});
  // The inner length of 500 stays inside the file but overruns the message that holds it.
  cases.push_back({"length beyond the enclosing message",
                   pb::len(7, pb::key(12, 2) + pb::varint(500) + "y"), false});
  // A length of UINT64_MAX must be rejected before it is used in any offset arithmetic.
  cases.push_back({"huge length", pb::key(7, 2) + pb::varint(UINT64_MAX) + graph, false});
  // Wire types 3 and 4 begin and end a group, which the reader refuses both at the top level and
  // inside a graph.
  cases.push_back({"group in the model", pb::key(7, 3) + graph + pb::key(7, 4), false});
  cases.push_back({"group inside the graph", pb::len(7, graph + pb::key(99, 3) + pb::key(99, 4)), false});
  // A varint holds at most ten bytes. Ten 0xff bytes need an eleventh byte, which is refused.
  cases.push_back({"varint of eleven bytes", pb::key(1, 0) + Bytes(10, '\xff') + Bytes(1, '\x01') + model(relu),
                   false});
  cases.push_back({"varint cut at the end", model(relu) + pb::key(1, 0) + Bytes(1, '\x80'), false});
  // A zero byte decodes as field 0, which is not a valid field number.
  cases.push_back({"field number 0", Bytes(1, '\x00') + model(relu), false});
  cases.push_back({"wire type 7", pb::key(3, 7) + model(relu), false});
  // The graph field is given as a number instead of a length-delimited message.
  cases.push_back({"graph as a varint", pb::num(7, 5), false});
  cases.push_back({"no graph", pb::num(1, 7), false});
  // 25 levels add 75 nested messages to the graph.
  cases.push_back({"nesting too deep", pb::len(7, graph + with_nesting(25)), false});
  // Unknown fields 900 to 903, with wire types 0, 1, 5 and 2, are skipped by their sizes, and the
  // model after them still loads.
  cases.push_back({"unknown fields of every wire type skipped",
                   pb::num(900, 1) + pb::key(901, 1) + Bytes(8, 'a') + pb::key(902, 5) + Bytes(4, 'b') +
                       pb::len(903, "xyz") + model(relu),
                   true});
  cases.push_back({"text instead of a model", "ir_version: 7\ngraph { }\n", false});
  add_tensor_data_cases(cases);
  add_name_cases(cases);
  return cases;
}

// An accepted file adds no error and a refused one adds exactly one. Every accepted case is built
// on an x-to-y graph, so the bindings can be checked the same way each time.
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
    ASSERT_EQ(logger.error_count(), errors + (c.accepted ? 0 : 1)) << "one error per refused file";
    if (c.reason) {
      EXPECT_NE(logger.errors.back().find(c.reason), std::string::npos) << logger.errors.back();
    }
    if (engine) {
      EXPECT_EQ(engine->getNbBindings(), 2);
      EXPECT_STREQ(engine->getBindingName(0), "x");
      EXPECT_TRUE(engine->bindingIsInput(0));
      EXPECT_STREQ(engine->getBindingName(1), "y");
    }
  }
}

/* Models made by the fixture script and then made to lie: OpenCV must never
 * see them (a read past the weights, a 578 GB allocation, a null pointer
 * followed). */
TEST(HollinReader, CraftedInitializersAreRefusedNamingTheTensor)
{
  RecordingLogger logger;
  RuntimePtr runtime = make_runtime(logger);
  const struct {
    const char *file, *reason;
  } cases[] = {
      {"short_initializer.onnx", "tensor \"conv_w\""},
      {"lying_dimension.onnx", "tensor \"conv_w\""},
      {"dangling_input.onnx", "node 1 (Conv) takes \"conv_w\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = onnx_fixture_bytes(c.file);
    ASSERT_FALSE(bytes.empty());
    // Clearing before each file makes errors[0] this file's only message.
    logger.errors.clear();
    EXPECT_FALSE(deserialize(*runtime, bytes));
    ASSERT_EQ(logger.errors.size(), 1u);
    EXPECT_NE(logger.errors[0].find(c.reason), std::string::npos) << logger.errors[0];
  }
}

/* Names in subgraphs: a branch may take what the enclosing graphs define
 * before the node that holds it, and nothing else. */
TEST(HollinReader, SubgraphsTakeNamesOfTheEnclosingGraphs)
{
  // If (cond) with a then-branch that adds "a" and "b" and an else-branch
  // that passes "a" on; "later" is defined after the If node.
  const auto if_model = [](const Bytes &then_input, const Bytes &else_output) {
    // The then-branch adds a and its chosen input. The else-branch only passes its chosen name
    // through as its output.
    Graph then_g, else_g;
    then_g.node(node("Add", {"a", then_input}, {"t"})).output(value("t", kFloat, {V(1)}));
    else_g.output(value(else_output, kFloat, {V(1)}));
    // Each branch is a GRAPH attribute: field 6 holds the graph and type 5 means GRAPH.
    const Bytes branches = pb::len(5, pb::len(1, "then_branch") + pb::len(6, then_g.bytes()) + pb::num(20, 5)) +
                           pb::len(5, pb::len(1, "else_branch") + pb::len(6, else_g.bytes()) + pb::num(20, 5));
    // a is made before the If node, b and cond are initializers, x is a graph input, and later is
    // made after the If node.
    Graph g;
    g.node(node("Relu", {"x"}, {"a"}))
        .node(node("If", {"cond"}, {"y"}, branches))
        .node(node("Relu", {"x"}, {"later"}))
        .initializer(scalar_tensor("b", 1.0f))
        .initializer(scalar_tensor("cond", 1.0f))
        .input(value("x", kFloat, {V(1)}))
        .output(value("y", kFloat, {V(1)}))
        .output(value("later", kFloat, {V(1)}));
    return model(g);
  };
  const struct {
    const char *what;
    Bytes bytes;
    const char *reason;  // nullptr: the names are right
  } cases[] = {
      {"outer node output and outer initializer", if_model("b", "a"), nullptr},
      {"outer graph input", if_model("x", "x"), nullptr},
      {"a name the If node itself makes", if_model("y", "a"), "in a subgraph of node 1 (If): node 0 (Add) takes \"y\""},
      {"a name made after the If node", if_model("later", "a"), "node 0 (Add) takes \"later\""},
      {"a branch output nothing makes", if_model("b", "nowhere"),
       "in a subgraph of node 1 (If): the graph output \"nowhere\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing succeeds in every case. Only the separate name check on info.names decides, and its
    // errors name the enclosing If node.
    hollin::OnnxGraphInfo info;
    std::string error;
    ASSERT_TRUE(hollin::read_onnx_graph(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), info,
                                        error))
        << error;
    EXPECT_EQ(hollin::check_onnx_names(info.names, error), c.reason == nullptr) << error;
    if (c.reason) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
}

// Every prefix of the two fixtures must either be refused or give an engine with at least two
// bindings and a float input. It must never read past the prefix.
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
      // The empty prefix passes an explicit nullptr instead of whatever data() gives for an empty
      // vector.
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
  // value 9, then no value, then an empty symbol
  Bytes dimless_second = pb::len(1, pb::num(1, 9)) + pb::len(1, Bytes()) + pb::len(1, pb::len(2, ""));
  // The hand-built ValueInfo is name "u", then type (field 2), then tensor_type (field 1). That
  // holds elem_type 6 and a shape (field 2) made of the three dims.
  g.output(pb::len(1, "u") + pb::len(2, pb::len(1, pb::num(1, 6) + pb::len(2, dimless_second))));
  const Bytes bytes = model(g);
  hollin::OnnxGraphInfo info;
  std::string error;
  ASSERT_TRUE(hollin::read_onnx_graph(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), info, error))
      << error;
  // w is listed as an input but is also an initializer, so only x is reported.
  ASSERT_EQ(info.inputs.size(), 1u);
  EXPECT_EQ(info.inputs[0].name, "x");
  // A symbolic dimension and a zero dimension both read as -1. Only the symbolic one is marked as
  // named.
  EXPECT_EQ(info.inputs[0].dims, (std::vector<int64_t>{-1, 3, -1, 7}));
  EXPECT_EQ(info.inputs[0].named, (std::vector<bool>{true, false, false, false}));
  ASSERT_EQ(info.outputs.size(), 3u);
  EXPECT_EQ(info.outputs[0].name, "y");
  // ONNX element type 10 is FLOAT16.
  EXPECT_EQ(info.outputs[0].elem_type, 10);
  EXPECT_EQ(info.outputs[0].dims, (std::vector<int64_t>{2, -1}));
  EXPECT_EQ(info.outputs[0].named, (std::vector<bool>{false, true}));
  EXPECT_EQ(info.outputs[1].name, "z");
  // An empty dims list with has_shape set describes a scalar, which is different from a missing
  // shape.
  EXPECT_TRUE(info.outputs[1].has_shape);
  EXPECT_TRUE(info.outputs[1].dims.empty());
  EXPECT_EQ(info.outputs[2].dims, (std::vector<int64_t>{9, -1, -1}));
  EXPECT_EQ(info.outputs[2].named, (std::vector<bool>{false, false, false}));  // neither, or "", is no symbol
  EXPECT_FALSE(info.external_data);
}

} // namespace
