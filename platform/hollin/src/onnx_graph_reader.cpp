#include "onnx_graph_reader.h"

#include <set>
#include <stdexcept>

namespace hollin {
namespace {

// Protobuf wire types.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kStartGroup = 3;
constexpr int kEndGroup = 4;
constexpr int kFixed32 = 5;

// Field numbers of onnx.proto that matter here.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kGraphSparseInitializer = 15;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kAttributeTensor = 5;
constexpr uint32_t kAttributeGraph = 6;
constexpr uint32_t kAttributeTensors = 10;
constexpr uint32_t kAttributeGraphs = 11;
constexpr uint32_t kAttributeSparseTensor = 22;
constexpr uint32_t kAttributeSparseTensors = 23;
constexpr uint32_t kSparseValues = 1;
constexpr uint32_t kSparseIndices = 2;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kTensorDataLocation = 14;
constexpr int64_t kDataLocationExternal = 1;
constexpr uint32_t kValueInfoName = 1;
constexpr uint32_t kValueInfoType = 2;
constexpr uint32_t kTypeTensorType = 1;
constexpr uint32_t kTensorTypeElemType = 1;
constexpr uint32_t kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;
constexpr uint32_t kDimParam = 2;

struct BadFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Field {
  uint32_t number = 0;
  int wire = 0;
  uint64_t varint = 0;                 // wire type 0
  const uint8_t *bytes = nullptr;      // wire type 2
  size_t length = 0;
};

/* One message: [p, end). Nested messages are read with a cursor of their
 * own whose depth is one more. */
class Cursor {
public:
  Cursor(const uint8_t *p, size_t n, int depth) : p_(p), end_(p + n), depth_(depth)
  {
    if (depth > kMaxNesting)
      throw BadFile("messages nested too deeply");
  }
  Cursor(const Field &f, int depth) : Cursor(f.bytes, f.length, depth) {}

  int depth() const { return depth_; }

  bool next(Field &f)
  {
    if (p_ == end_)
      return false;
    const uint64_t key = varint();
    if (key >> 32 != 0 || (key >> 3) == 0)
      throw BadFile("bad field key");
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<int>(key & 7);
    switch (f.wire) {
    case kVarint:
      f.varint = varint();
      break;
    case kFixed64:
      skip(8);
      break;
    case kFixed32:
      skip(4);
      break;
    case kLengthDelimited: {
      const uint64_t n = varint();
      if (n > static_cast<uint64_t>(end_ - p_))
        throw BadFile("length beyond the enclosing message");
      f.bytes = p_;
      f.length = static_cast<size_t>(n);
      p_ += n;
      break;
    }
    case kStartGroup:
    case kEndGroup:
      throw BadFile("group fields are not supported");
    default:
      throw BadFile("bad wire type");
    }
    return true;
  }

private:
  uint64_t varint()
  {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_)
        throw BadFile("truncated varint");
      const uint8_t b = *p_++;
      if (i == 9 && b > 1)
        throw BadFile("varint longer than 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0)
        return v;
    }
    throw BadFile("varint longer than 64 bits");
  }

  void skip(size_t n)
  {
    if (n > static_cast<size_t>(end_ - p_))
      throw BadFile("truncated fixed-size field");
    p_ += n;
  }

  const uint8_t *p_;
  const uint8_t *end_;
  int depth_;
};

void expect_wire(const Field &f, int wire)
{
  if (f.wire != wire)
    throw BadFile("field " + std::to_string(f.number) + " has the wrong wire type");
}

std::string text(const Field &f)
{
  expect_wire(f, kLengthDelimited);
  return std::string(reinterpret_cast<const char *>(f.bytes), f.length);
}

Cursor nested(const Field &f, const Cursor &parent)
{
  expect_wire(f, kLengthDelimited);
  return Cursor(f, parent.depth() + 1);
}

void read_graph(Cursor c, OnnxGraphInfo &info, std::set<std::string> *initializers, bool top);

/* TensorProto: its name, and whether its data is external. */
std::string read_tensor(Cursor c, OnnxGraphInfo &info)
{
  std::string name;
  Field f;
  while (c.next(f)) {
    if (f.number == kTensorName) {
      name = text(f);
    } else if (f.number == kTensorDataLocation) {
      expect_wire(f, kVarint);
      if (static_cast<int64_t>(f.varint) == kDataLocationExternal)
        info.external_data = true;
    }
  }
  return name;
}

/* SparseTensorProto: named after its values tensor. */
std::string read_sparse_tensor(Cursor c, OnnxGraphInfo &info)
{
  std::string name;
  Field f;
  while (c.next(f)) {
    if (f.number == kSparseValues)
      name = read_tensor(nested(f, c), info);
    else if (f.number == kSparseIndices)
      read_tensor(nested(f, c), info);
  }
  return name;
}

/* AttributeProto: tensors and subgraphs may keep data outside the file. */
void read_attribute(Cursor c, OnnxGraphInfo &info)
{
  Field f;
  while (c.next(f)) {
    switch (f.number) {
    case kAttributeTensor:
    case kAttributeTensors:
      read_tensor(nested(f, c), info);
      break;
    case kAttributeSparseTensor:
    case kAttributeSparseTensors:
      read_sparse_tensor(nested(f, c), info);
      break;
    case kAttributeGraph:
    case kAttributeGraphs:
      read_graph(nested(f, c), info, nullptr, false);
      break;
    default:
      break;
    }
  }
}

void read_node(Cursor c, OnnxGraphInfo &info)
{
  Field f;
  while (c.next(f))
    if (f.number == kNodeAttribute)
      read_attribute(nested(f, c), info);
}

void read_dimension(Cursor c, OnnxTensorInfo &t)
{
  int64_t value = -1;
  Field f;
  while (c.next(f)) {
    if (f.number == kDimValue) {
      expect_wire(f, kVarint);
      const int64_t v = static_cast<int64_t>(f.varint);
      value = v > 0 ? v : -1;
    } else if (f.number == kDimParam) {
      text(f);
      value = -1;  // one of the two: the later one counts
    }
  }
  t.dims.push_back(value);
}

void read_shape(Cursor c, OnnxTensorInfo &t)
{
  t.has_shape = true;
  Field f;
  while (c.next(f))
    if (f.number == kShapeDim)
      read_dimension(nested(f, c), t);
}

void read_tensor_type(Cursor c, OnnxTensorInfo &t)
{
  t.is_tensor = true;
  Field f;
  while (c.next(f)) {
    if (f.number == kTensorTypeElemType) {
      expect_wire(f, kVarint);
      t.elem_type = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
    } else if (f.number == kTensorTypeShape) {
      read_shape(nested(f, c), t);
    }
  }
}

void read_type(Cursor c, OnnxTensorInfo &t)
{
  Field f;
  while (c.next(f))
    if (f.number == kTypeTensorType)
      read_tensor_type(nested(f, c), t);
}

OnnxTensorInfo read_value_info(Cursor c)
{
  OnnxTensorInfo t;
  Field f;
  while (c.next(f)) {
    if (f.number == kValueInfoName)
      t.name = text(f);
    else if (f.number == kValueInfoType)
      read_type(nested(f, c), t);
  }
  return t;
}

/* The top graph fills inputs and outputs; subgraphs are only searched for
 * external data. */
void read_graph(Cursor c, OnnxGraphInfo &info, std::set<std::string> *initializers, bool top)
{
  Field f;
  while (c.next(f)) {
    switch (f.number) {
    case kGraphNode:
      read_node(nested(f, c), info);
      break;
    case kGraphInitializer: {
      std::string name = read_tensor(nested(f, c), info);
      if (initializers)
        initializers->insert(std::move(name));
      break;
    }
    case kGraphSparseInitializer: {
      std::string name = read_sparse_tensor(nested(f, c), info);
      if (initializers)
        initializers->insert(std::move(name));
      break;
    }
    case kGraphInput: {
      OnnxTensorInfo t = read_value_info(nested(f, c));
      if (top)
        info.inputs.push_back(std::move(t));
      break;
    }
    case kGraphOutput: {
      OnnxTensorInfo t = read_value_info(nested(f, c));
      if (top)
        info.outputs.push_back(std::move(t));
      break;
    }
    default:
      break;
    }
  }
}

} // namespace

bool read_onnx_graph(const uint8_t *data, size_t size, OnnxGraphInfo &info, std::string &error)
{
  info = OnnxGraphInfo();
  if (!data || size == 0) {
    error = "empty model";
    return false;
  }
  try {
    Cursor model(data, size, 0);
    std::set<std::string> initializers;
    bool has_graph = false;
    Field f;
    while (model.next(f)) {
      if (f.number == kModelGraph) {
        read_graph(nested(f, model), info, &initializers, true);
        has_graph = true;
      }
    }
    if (!has_graph) {
      error = "the model has no graph";
      return false;
    }
    // Older models (IR 3) also list their initializers as graph inputs.
    std::vector<OnnxTensorInfo> real;
    for (auto &t : info.inputs)
      if (initializers.count(t.name) == 0)
        real.push_back(std::move(t));
    info.inputs = std::move(real);
    return true;
  } catch (const BadFile &e) {
    error = e.what();
  } catch (const std::exception &e) {
    error = std::string("cannot read the model: ") + e.what();
  }
  info = OnnxGraphInfo();
  return false;
}

} // namespace hollin
