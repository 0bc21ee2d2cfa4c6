/* Tagged values and type-erased functions. */
#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

namespace tvm {
namespace runtime {

namespace {

// Names a type code for error messages; codes outside the listed ones read as unknown.
const char *code_name(int code)
{
  switch (code) {
  case kTVMArgInt:
    return "int";
  case kTVMNullptr:
    return "null";
  case kTVMStr:
    return "string";
  case kDLDevice:
    return "device";
  case kTVMNDArrayHandle:
    return "array";
  case kTVMModuleHandle:
    return "module";
  default:
    return "unknown";
  }
}

// Never returns, so each conversion below reaches its return only when the held code matches.
[[noreturn]] void wrong_type(int held, const char *wanted)
{
  throw Error(std::string("expected ") + wanted + " but got " + code_name(held));
}

} // namespace

TVMArgValue::operator int64_t() const
{
  if (code_ != kTVMArgInt)
    wrong_type(code_, "int");
  return int_;
}

TVMArgValue::operator int() const
{
  // Converting through int64_t first throws for a non-integer; the range check then refuses values
  // that do not fit 32 bits, such as 2147483648.
  const int64_t v = static_cast<int64_t>(*this);
  if (v < INT32_MIN || v > INT32_MAX)
    throw Error("integer argument out of range");
  return static_cast<int>(v);
}

TVMArgValue::operator std::string() const
{
  if (code_ != kTVMStr)
    wrong_type(code_, "string");
  return str_;
}

TVMArgValue::operator Device() const
{
  if (code_ != kDLDevice)
    wrong_type(code_, "device");
  return device_;
}

TVMArgValue::operator NDArray() const
{
  // A null argument converts to an undefined array, whereas the return-value conversion below
  // throws for null.
  if (code_ == kTVMNullptr)
    return NDArray();
  if (code_ != kTVMNDArrayHandle)
    wrong_type(code_, "array");
  return array_;
}

TVMRetValue::TVMRetValue() : code_(kTVMNullptr) {}
TVMRetValue::~TVMRetValue() = default;
TVMRetValue::TVMRetValue(const TVMRetValue &) = default;
TVMRetValue &TVMRetValue::operator=(const TVMRetValue &) = default;

// Resetting to a default value first releases any array or module held before, so only the new
// member stays set.
TVMRetValue &TVMRetValue::operator=(int64_t v)
{
  *this = TVMRetValue();
  code_ = kTVMArgInt;
  int_ = v;
  return *this;
}

TVMRetValue &TVMRetValue::operator=(NDArray v)
{
  *this = TVMRetValue();
  // An undefined array is stored under the null code, so converting it back to NDArray throws.
  code_ = v.defined() ? kTVMNDArrayHandle : kTVMNullptr;
  array_ = std::move(v);
  return *this;
}

TVMRetValue &TVMRetValue::operator=(Module v)
{
  *this = TVMRetValue();
  code_ = v.defined() ? kTVMModuleHandle : kTVMNullptr;
  // Only the module's node is kept; operator Module rebuilds a handle from it.
  module_ = v.node();
  return *this;
}

TVMRetValue::operator int64_t() const
{
  if (code_ != kTVMArgInt)
    wrong_type(code_, "int");
  return int_;
}

TVMRetValue::operator int() const
{
  const int64_t v = static_cast<int64_t>(*this);
  if (v < INT32_MIN || v > INT32_MAX)
    throw Error("integer result out of range");
  return static_cast<int>(v);
}

TVMRetValue::operator NDArray() const
{
  if (code_ != kTVMNDArrayHandle)
    wrong_type(code_, "array");
  return array_;
}

TVMRetValue::operator Module() const
{
  if (code_ != kTVMModuleHandle)
    wrong_type(code_, "module");
  return Module(module_);
}

void PackedFunc::CallPacked(const TVMArgs &args, TVMRetValue *rv) const
{
  if (!body_)
    throw Error("call of a null function");
  // A null rv is allowed: the body writes into this local, which is dropped when the call returns.
  TVMRetValue ignored;
  (*body_)(args, rv ? rv : &ignored);
}

} // namespace runtime
} // namespace tvm
