/*
 * Walks an ONNX model's protobuf wire format by hand. A Cursor yields the fields of one message,
 * and the read_ functions descend into nested messages through nested(), which adds one to the
 * depth so nesting stays within kMaxNesting. While walking, each stored tensor that is not kept
 * externally has its data counted against its shape and element type, and the names of the graph,
 * its nodes and their subgraphs are gathered into OnnxGraphNames. Malformed input throws BadFile,
 * which both entry points turn into a false return with the message in error. check_onnx_names
 * then works on the gathered names alone, with a chain of Scope objects for subgraphs.
 */
#include "onnx_graph_reader.h"

#include <set>
#include <stdexcept>
#include <unordered_set>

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
constexpr uint32_t kGraphValueInfo = 13;
constexpr uint32_t kGraphSparseInitializer = 15;
constexpr uint32_t kNodeInput = 1;
constexpr uint32_t kNodeOutput = 2;
constexpr uint32_t kNodeName = 3;
constexpr uint32_t kNodeOpType = 4;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kAttributeTensor = 5;
constexpr uint32_t kAttributeGraph = 6;
constexpr uint32_t kAttributeTensors = 10;
constexpr uint32_t kAttributeGraphs = 11;
constexpr uint32_t kAttributeSparseTensor = 22;
constexpr uint32_t kAttributeSparseTensors = 23;
constexpr uint32_t kSparseValues = 1;
constexpr uint32_t kSparseIndices = 2;
constexpr uint32_t kSparseDims = 3;
constexpr uint32_t kTensorDims = 1;
constexpr uint32_t kTensorDataType = 2;
constexpr uint32_t kTensorFloatData = 4;
constexpr uint32_t kTensorInt32Data = 5;
constexpr uint32_t kTensorStringData = 6;
constexpr uint32_t kTensorInt64Data = 7;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kTensorRawData = 9;
constexpr uint32_t kTensorDoubleData = 10;
constexpr uint32_t kTensorUint64Data = 11;
constexpr uint32_t kTensorDataLocation = 14;
// The data_location value that marks a tensor as kept in another file; any other value leaves the
// tensor checked here.
constexpr int64_t kDataLocationExternal = 1;
constexpr uint32_t kValueInfoName = 1;
constexpr uint32_t kValueInfoType = 2;
constexpr uint32_t kTypeTensorType = 1;
constexpr uint32_t kTensorTypeElemType = 1;
constexpr uint32_t kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;
constexpr uint32_t kDimParam = 2;

// The exception the readers throw for a malformed file; both entry points catch it and report its
// message as the reason.
struct BadFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One field as Cursor::next leaves it: only the members for its wire type are set, the others keep
// what an earlier call left, and bytes points into the caller's buffer, so it lives only as long
// as that buffer.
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
  // Depth 0 is the model itself and each nested() adds one, so a chain deeper than kMaxNesting
  // throws here before any of its bytes are read.
  Cursor(const uint8_t *p, size_t n, int depth) : p_(p), end_(p + n), depth_(depth)
  {
    if (depth > kMaxNesting)
      throw BadFile("messages nested too deeply");
  }
  // Opens a length-delimited field's bytes as a message; callers go through nested(), which checks
  // the wire type first.
  Cursor(const Field &f, int depth) : Cursor(f.bytes, f.length, depth) {}

  int depth() const { return depth_; }

  // Decodes a key, then that field's payload, and advances past both; false only when the message
  // is used up exactly at a field boundary.
  bool next(Field &f)
  {
    if (p_ == end_)
      return false;
    const uint64_t key = varint();
    // The key must fit in 32 bits and field number 0 is refused; e.g. key 0x3a is 58 = 7 << 3 | 2,
    // field 7 with wire type 2, the model's graph.
    if (key >> 32 != 0 || (key >> 3) == 0)
      throw BadFile("bad field key");
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<int>(key & 7);
    switch (f.wire) {
    case kVarint:
      f.varint = varint();
      break;
    case kFixed64:
      // Fixed-width payloads are passed over unread, since nothing here needs their values.
      skip(8);
      break;
    case kFixed32:
      skip(4);
      break;
    case kLengthDelimited: {
      const uint64_t n = varint();
      // Measured against the bytes left in this message, not in the whole buffer, so a nested
      // length can never reach past its parent; the comparison is made in uint64_t before the cast
      // to size_t.
      if (n > static_cast<uint64_t>(end_ - p_))
        throw BadFile("length beyond the enclosing message");
      f.bytes = p_;
      f.length = static_cast<size_t>(n);
      // Only the payload is skipped here; a nested message is read later by a Cursor of its own
      // over [bytes, bytes + length).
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
  // Little-endian base 128: seven bits a byte, low group first, a set top bit meaning more
  // follows; e.g. 0x96 0x01 gives 0x16 | 1 << 7 = 150. The tenth byte may carry only bit 63, so
  // anything above 1 there is refused.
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

// Copies the bytes as they are, with no UTF-8 check; an embedded NUL stays in the string.
std::string text(const Field &f)
{
  expect_wire(f, kLengthDelimited);
  return std::string(reinterpret_cast<const char *>(f.bytes), f.length);
}

// Opens a length-delimited field as a message one level deeper than parent; every descent below
// the model passes through here, so the depth bound covers them all.
Cursor nested(const Field &f, const Cursor &parent)
{
  expect_wire(f, kLengthDelimited);
  return Cursor(f, parent.depth() + 1);
}

// Declared ahead because attributes hold subgraphs, so read_graph and read_attribute recurse into
// each other.
void read_graph(Cursor c, OnnxGraphInfo &info, OnnxGraphNames &names, bool top);

/* The varints of a packed repeated field. */
uint64_t packed_varint_count(const Field &f)
{
  // Each byte without the top bit ends one varint; a run longer than ten bytes or a field ending
  // with the top bit set throws. E.g. bytes 0x96 0x01 0x05 hold two varints.
  uint64_t n = 0;
  int length = 0;
  for (size_t i = 0; i < f.length; ++i) {
    if (++length > 10)
      throw BadFile("field " + std::to_string(f.number) + " holds a varint longer than 64 bits");
    if ((f.bytes[i] & 0x80) == 0) {
      ++n;
      length = 0;
    }
  }
  if (length != 0)
    throw BadFile("field " + std::to_string(f.number) + " ends inside a varint");
  return n;
}

/* Entries of a repeated scalar field, packed or not; fixed is the size of a
 * fixed-width entry (0 for varints). */
uint64_t repeated_count(const Field &f, size_t fixed)
{
  // Packed form: one length-delimited field with many entries; e.g. 12 bytes of packed floats
  // (fixed 4) count 3, while 10 bytes throw.
  if (f.wire == kLengthDelimited) {
    if (fixed == 0)
      return packed_varint_count(f);
    if (f.length % fixed != 0)
      throw BadFile("field " + std::to_string(f.number) + " is not a whole number of entries");
    return f.length / fixed;
  }
  // Unpacked form: one entry per field, carrying the wire type its width implies.
  expect_wire(f, fixed == 0 ? kVarint : fixed == 4 ? kFixed32 : kFixed64);
  return 1;
}

/* Appends the int64 entries of a repeated varint field, packed or not. */
void read_int64s(const Field &f, std::vector<int64_t> &out)
{
  if (f.wire == kVarint) {
    out.push_back(static_cast<int64_t>(f.varint));
    return;
  }
  expect_wire(f, kLengthDelimited);
  packed_varint_count(f);  // well-formed: every varint ends inside the field
  // Decodes the same bytes again; the count above already threw on any varint longer than ten
  // bytes or cut off by the field's end, so shift never passes 63 and each pushed value is
  // complete.
  uint64_t v = 0;
  int shift = 0;
  for (size_t i = 0; i < f.length; ++i) {
    v |= static_cast<uint64_t>(f.bytes[i] & 0x7f) << shift;
    shift += 7;
    if ((f.bytes[i] & 0x80) == 0) {
      out.push_back(static_cast<int64_t>(v));
      v = 0;
      shift = 0;
    }
  }
}

// Used only in messages: {2, 3, 4} gives "2x3x4", and no dims gives "a scalar".
std::string shape_text(const std::vector<int64_t> &dims)
{
  std::string t;
  for (size_t i = 0; i < dims.size(); ++i)
    t += (i ? "x" : "") + std::to_string(dims[i]);
  return t.empty() ? "a scalar" : t;
}

std::string tensor_label(const std::string &name)
{
  return name.empty() ? std::string("an unnamed tensor") : "tensor \"" + name + "\"";
}

/* Elements of a shape with known dims; refuses a count above the bound. */
uint64_t checked_count(const std::vector<int64_t> &dims, const std::string &label)
{
  // Returns 0 at the first zero dimension, and only the dims before it are checked for sign.
  for (int64_t d : dims) {
    if (d < 0)
      throw BadFile(label + " has a negative dimension in its shape " + shape_text(dims));
    if (d == 0)
      return 0;
  }
  // With no dims the product stays 1, a single element.
  uint64_t n = 1;
  for (int64_t d : dims) {
    // Divides rather than multiplies so the test cannot overflow: with n = 65536, a dim of 40000
    // exceeds kMaxTensorElements / 65536 = 32767 and throws.
    if (static_cast<uint64_t>(d) > kMaxTensorElements / n)
      throw BadFile(label + " has the shape " + shape_text(dims) + ", more than " +
                    std::to_string(kMaxTensorElements) + " elements");
    n *= static_cast<uint64_t>(d);
  }
  return n;
}

/* The typed fields of TensorProto, in one order. */
enum TypedField { kFloats, kInt32s, kStrings, kInt64s, kDoubles, kUint64s, kTypedFields };

/* Where an element type keeps typed data, how many entries an element
 * takes there, and its raw size (0: no raw form). */
struct ElementLayout {
  int32_t type;
  TypedField field;
  // Typed-field entries per element: 2 for the complex types, whose elements are pairs of floats
  // or doubles.
  uint64_t entries;
  // Bytes per element in raw_data; 0 for strings, which have no raw form.
  uint64_t raw_bytes;
};

// Narrow integers, bool and the 16-bit floats take one int32_data entry each, while uint32 goes to
// uint64_data; a type missing here is refused by check_tensor_data.
constexpr ElementLayout kElementLayouts[] = {
    {kOnnxFloat, kFloats, 1, 4},
    {kOnnxComplex64, kFloats, 2, 8},
    {kOnnxUint8, kInt32s, 1, 1},
    {kOnnxInt8, kInt32s, 1, 1},
    {kOnnxBool, kInt32s, 1, 1},
    {kOnnxUint16, kInt32s, 1, 2},
    {kOnnxInt16, kInt32s, 1, 2},
    {kOnnxFloat16, kInt32s, 1, 2},
    {kOnnxBfloat16, kInt32s, 1, 2},
    {kOnnxInt32, kInt32s, 1, 4},
    {kOnnxString, kStrings, 1, 0},
    {kOnnxInt64, kInt64s, 1, 8},
    {kOnnxDouble, kDoubles, 1, 8},
    {kOnnxComplex128, kDoubles, 2, 16},
    {kOnnxUint32, kUint64s, 1, 4},
    {kOnnxUint64, kUint64s, 1, 8},
};

/* nullptr for a type the reader cannot size. */
const ElementLayout *element_layout(int32_t type)
{
  for (const ElementLayout &l : kElementLayouts)
    if (l.type == type)
      return &l;
  return nullptr;
}

/* A tensor's data must be exactly what its shape and type need: OpenCV
 * copies as many bytes as the shape says from whichever field it reads. */
void check_tensor_data(const std::string &name, int32_t type, const std::vector<int64_t> &dims, bool has_raw,
                       uint64_t raw_length, const uint64_t (&typed)[kTypedFields])
{
  const std::string label = tensor_label(name);
  const uint64_t count = checked_count(dims, label);
  const ElementLayout *layout = element_layout(type);
  if (!layout)
    throw BadFile(label + " has ONNX element type " + std::to_string(type) + ", which is not supported");
  const TypedField field = layout->field;
  const uint64_t entries = layout->entries, raw_bytes = layout->raw_bytes;
  const std::string needs = "its shape " + shape_text(dims) + " of ONNX element type " + std::to_string(type);
  // Data in any other typed field is refused, even when the right field is filled as well.
  for (int f = 0; f < kTypedFields; ++f)
    if (f != field && typed[f] != 0)
      throw BadFile(label + " holds data in a field that is not its element type's");
  // E.g. a float tensor of shape 2x3 needs 6 * 4 = 24 raw bytes.
  if (has_raw) {
    if (raw_bytes == 0)
      throw BadFile(label + " is a string tensor with raw data");
    if (raw_length != count * raw_bytes)
      throw BadFile(label + " holds " + std::to_string(raw_length) + " bytes of data; " + needs + " needs " +
                    std::to_string(count * raw_bytes));
  }
  // The typed count is checked when there is no raw data, or when raw data is present and the
  // typed field is filled too; e.g. complex64 of shape 3 needs 6 float_data entries, and with
  // neither form only a count of 0 passes.
  if ((!has_raw || typed[field] != 0) && typed[field] != count * entries)
    throw BadFile(label + " holds " + std::to_string(typed[field]) + " values; " + needs + " needs " +
                  std::to_string(count * entries));
}

/* The typed data fields of TensorProto in TypedField order, with the size
 * of a fixed-width entry (0: varints). */
constexpr struct {
  // The TensorProto field number, matched against Field::number by count_typed_data.
  uint32_t number;
  // 4 for float_data and 8 for double_data; 0 for the varint fields, and for string_data, which
  // count_typed_data counts one per field.
  size_t fixed;
} kTypedFieldWire[kTypedFields] = {{kTensorFloatData, 4}, {kTensorInt32Data, 0}, {kTensorStringData, 0},
                                   {kTensorInt64Data, 0}, {kTensorDoubleData, 8}, {kTensorUint64Data, 0}};

/* Counts the entries of f into typed when f is a typed data field. */
void count_typed_data(const Field &f, uint64_t (&typed)[kTypedFields])
{
  // A field that is no typed data field falls out of the loop and is ignored.
  for (int t = 0; t < kTypedFields; ++t) {
    if (kTypedFieldWire[t].number != f.number)
      continue;
    if (t == kStrings) {
      expect_wire(f, kLengthDelimited);  // never packed: one string a field
      ++typed[t];
    } else {
      // Repeated fields with one number add up, so data split across packed and unpacked entries
      // is counted whole.
      typed[t] += repeated_count(f, kTypedFieldWire[t].fixed);
    }
    return;
  }
}

/* TensorProto: its name and, unless it is kept in an external file, a check
 * of its data against its shape. */
std::string read_tensor(Cursor c, OnnxGraphInfo &info)
{
  std::string name;
  int32_t type = 0;
  std::vector<int64_t> dims;
  bool external = false, has_raw = false;
  uint64_t raw_length = 0;
  // One counter per TypedField, summed over every occurrence of that field.
  uint64_t typed[kTypedFields] = {0, 0, 0, 0, 0, 0};
  Field f;
  while (c.next(f)) {
    switch (f.number) {
    case kTensorName:
      name = text(f);
      break;
    case kTensorDims:
      read_int64s(f, dims);
      break;
    case kTensorDataType:
      expect_wire(f, kVarint);
      // Kept to its low 32 bits; a code absent from kElementLayouts is refused later unless the
      // tensor is external.
      type = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
      break;
    case kTensorRawData:
      expect_wire(f, kLengthDelimited);
      has_raw = true;  // given twice, the last one counts
      raw_length = f.length;
      break;
    case kTensorDataLocation:
      expect_wire(f, kVarint);
      // Only the last data_location given counts.
      external = static_cast<int64_t>(f.varint) == kDataLocationExternal;
      break;
    default:
      count_typed_data(f, typed);
      break;
    }
  }
  // An external tensor's data lies in another file, so nothing is checked and only the flag
  // reaches the caller.
  if (external)
    info.external_data = true;
  else
    check_tensor_data(name, type, dims, has_raw, raw_length, typed);
  // read_graph adds the name to its initializer list; callers reading attribute tensors drop it.
  return name;
}

/* SparseTensorProto: named after its values tensor; its dense shape is
 * bounded like any other. */
std::string read_sparse_tensor(Cursor c, OnnxGraphInfo &info)
{
  std::string name;
  std::vector<int64_t> dims;
  Field f;
  while (c.next(f)) {
    // The values and indices tensors each get read_tensor's full data check; only the values' name
    // is kept.
    if (f.number == kSparseValues)
      name = read_tensor(nested(f, c), info);
    else if (f.number == kSparseIndices)
      read_tensor(nested(f, c), info);
    else if (f.number == kSparseDims)
      read_int64s(f, dims);
  }
  // Only bounds the dense shape's element count, and the count itself is discarded.
  checked_count(dims, "the sparse " + tensor_label(name));
  return name;
}

/* AttributeProto: tensors and subgraphs may keep data outside the file;
 * the subgraphs' names go to node. */
void read_attribute(Cursor c, OnnxGraphInfo &info, OnnxNodeNames &node)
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
      // Each graph attribute adds one entry to node.subgraphs, filled in place by a read with top
      // false, so subgraph inputs and outputs never enter info.inputs or info.outputs.
      node.subgraphs.emplace_back();
      read_graph(nested(f, c), info, node.subgraphs.back(), false);
      break;
    default:
      break;
    }
  }
}

// Collects a node's names; inputs and outputs keep file order, and empty names stay as
// placeholders for left-out optional ones.
OnnxNodeNames read_node(Cursor c, OnnxGraphInfo &info)
{
  OnnxNodeNames node;
  Field f;
  while (c.next(f)) {
    switch (f.number) {
    case kNodeInput:
      node.inputs.push_back(text(f));
      break;
    case kNodeOutput:
      node.outputs.push_back(text(f));
      break;
    case kNodeName:
      node.name = text(f);
      break;
    case kNodeOpType:
      node.op_type = text(f);
      break;
    case kNodeAttribute:
      // Attribute tensors are checked and subgraphs read while the node is being read.
      read_attribute(nested(f, c), info, node);
      break;
    default:
      break;
    }
  }
  return node;
}

void read_dimension(Cursor c, OnnxTensorInfo &t)
{
  // -1 stands for every dimension that is not a positive value, so a dim_value of 0 or less also
  // becomes -1.
  int64_t value = -1;
  bool named = false;
  Field f;
  while (c.next(f)) {
    if (f.number == kDimValue) {
      expect_wire(f, kVarint);
      const int64_t v = static_cast<int64_t>(f.varint);
      value = v > 0 ? v : -1;
      named = false;
    } else if (f.number == kDimParam) {
      // An empty dim_param does not count as named.
      named = !text(f).empty();
      value = -1;  // one of the two: the later one counts
    }
  }
  // One entry in dims and in named per dimension message, so the two vectors keep the same length.
  t.dims.push_back(value);
  t.named.push_back(named);
}

void read_shape(Cursor c, OnnxTensorInfo &t)
{
  // Set even when the shape message holds no dims, so a present but empty shape differs from a
  // missing one.
  t.has_shape = true;
  Field f;
  while (c.next(f))
    if (f.number == kShapeDim)
      read_dimension(nested(f, c), t);
}

void read_tensor_type(Cursor c, OnnxTensorInfo &t)
{
  // Set once the message is present, even if it gives no elem_type, which then stays 0.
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

// Only tensor_type is read; any other TypeProto field is skipped and leaves is_tensor false.
void read_type(Cursor c, OnnxTensorInfo &t)
{
  Field f;
  while (c.next(f))
    if (f.number == kTypeTensorType)
      read_tensor_type(nested(f, c), t);
}

/* A value's declared shape, bounded over its known dimensions. */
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
  // Only positive dims enter the bound, since unknown ones are -1; e.g. {-1, 3, 224, 224} is
  // bounded as 3x224x224.
  std::vector<int64_t> known;
  for (int64_t d : t.dims)
    if (d > 0)
      known.push_back(d);
  checked_count(known, t.name.empty() ? std::string("an unnamed value") : "the value \"" + t.name + "\"");
  return t;
}

/* The top graph fills inputs and outputs; every graph its names. */
void read_graph(Cursor c, OnnxGraphInfo &info, OnnxGraphNames &names, bool top)
{
  Field f;
  while (c.next(f)) {
    switch (f.number) {
    case kGraphNode:
      // Nodes are kept in file order, which check_names relies on to tell earlier outputs from
      // later ones.
      names.nodes.push_back(read_node(nested(f, c), info));
      break;
    case kGraphInitializer:
      names.initializers.push_back(read_tensor(nested(f, c), info));
      break;
    case kGraphSparseInitializer:
      names.initializers.push_back(read_sparse_tensor(nested(f, c), info));
      break;
    case kGraphInput: {
      OnnxTensorInfo t = read_value_info(nested(f, c));
      names.inputs.push_back(t.name);
      // Only the top graph returns declared inputs and outputs with their types; subgraphs keep
      // them as names only.
      if (top)
        info.inputs.push_back(std::move(t));
      break;
    }
    case kGraphOutput: {
      OnnxTensorInfo t = read_value_info(nested(f, c));
      names.outputs.push_back(t.name);
      if (top)
        info.outputs.push_back(std::move(t));
      break;
    }
    case kGraphValueInfo:
      // value_info is read only so that its shape bound applies; the result is dropped.
      read_value_info(nested(f, c));
      break;
    default:
      break;
    }
  }
}

/* The names visible at a point of a graph: its own so far, then those of
 * the enclosing graphs at the node that holds it. */
struct Scope {
  // Names this graph has defined so far.
  std::unordered_set<std::string> own;
  // The enclosing graph's scope as it stood at the node that holds this graph; null for the top
  // graph.
  const Scope *outer = nullptr;

  // Walks outward through every enclosing scope, so a subgraph sees outer names, but an outer
  // graph never sees a subgraph's.
  bool defines(const std::string &name) const
  {
    for (const Scope *s = this; s; s = s->outer)
      if (s->own.count(name) != 0)
        return true;
    return false;
  }
};

// E.g. an unnamed Conv node at index 2, counting from 0, gives "node 2 (Conv)".
std::string node_label(const OnnxNodeNames &node, size_t index)
{
  const std::string op = node.op_type.empty() ? std::string() : " (" + node.op_type + ")";
  return (node.name.empty() ? "node " + std::to_string(index) : "node \"" + node.name + "\"") + op;
}

/* OpenCV's reader follows each input name to what defines it and reads
 * through a null pointer when nothing does. */
void check_names(const OnnxGraphNames &graph, const Scope *outer, const std::string &where)
{
  Scope scope;
  scope.outer = outer;
  // Inputs and initializers are defined from the start, wherever they stand in the file.
  scope.own.insert(graph.inputs.begin(), graph.inputs.end());
  scope.own.insert(graph.initializers.begin(), graph.initializers.end());
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const OnnxNodeNames &node = graph.nodes[i];
    for (const std::string &input : node.inputs)
      if (!input.empty() && !scope.defines(input))
        throw BadFile(where + node_label(node, i) + " takes \"" + input +
                      "\", which is no graph input, initializer or output of an earlier node");
    // The subgraph sees this scope before the node's own outputs join it, so it can use only names
    // defined before its node.
    for (const OnnxGraphNames &sub : node.subgraphs)
      check_names(sub, &scope, where + "in a subgraph of " + node_label(node, i) + ": ");
    // Outputs join only after this node's inputs were checked, so a node cannot feed itself, but
    // any later node may use them.
    for (const std::string &output : node.outputs)
      if (!output.empty())
        scope.own.insert(output);
  }
  // Graph outputs are checked against everything defined by the end, outer scopes included.
  for (const std::string &output : graph.outputs)
    if (!output.empty() && !scope.defines(output))
      throw BadFile(where + "the graph output \"" + output + "\" is no graph input, initializer or node output");
}

} // namespace

// Starts from the top with no outer scope; only BadFile is caught, and error is left untouched on
// success.
bool check_onnx_names(const OnnxGraphNames &graph, std::string &error)
{
  try {
    check_names(graph, nullptr, "");
    return true;
  } catch (const BadFile &e) {
    error = e.what();
  }
  return false;
}

bool read_onnx_graph(const uint8_t *data, size_t size, OnnxGraphInfo &info, std::string &error)
{
  // Cleared first, so nothing from an earlier call survives.
  info = OnnxGraphInfo();
  if (!data || size == 0) {
    error = "empty model";
    return false;
  }
  try {
    Cursor model(data, size, 0);
    bool has_graph = false;
    Field f;
    // Every graph field found is read into the same info, so a second one appends to the first's
    // lists.
    while (model.next(f)) {
      if (f.number == kModelGraph) {
        read_graph(nested(f, model), info, info.names, true);
        has_graph = true;
      }
    }
    if (!has_graph) {
      error = "the model has no graph";
      return false;
    }
    // Older models (IR 3) also list their initializers as graph inputs.
    const std::set<std::string> initializers(info.names.initializers.begin(), info.names.initializers.end());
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
  // Reset on failure, so a false return never leaves a partly filled info.
  info = OnnxGraphInfo();
  return false;
}

} // namespace hollin
