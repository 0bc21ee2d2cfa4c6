/* TVM runtime stand-in: type-erased functions of a module.
 *
 * A PackedFunc takes a list of tagged values (integers, strings, devices,
 * arrays, null) and returns one (an integer, an array or a module). Calling
 * a null function, or converting a value to a type it does not hold, throws
 * Error. */
#ifndef QV_TVM_RUNTIME_PACKED_FUNC_H
#define QV_TVM_RUNTIME_PACKED_FUNC_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tvm/runtime/base.h>
#include <tvm/runtime/ndarray.h>

namespace tvm {
namespace runtime {

class Module;
class ModuleNode;

/* Tags of packed values. */
enum TVMArgTypeCode {
  kTVMArgInt = 0,
  kTVMNullptr = 1,
  kTVMStr = 2,
  kDLDevice = 3,
  kTVMNDArrayHandle = 4,
  kTVMModuleHandle = 5
};

class QV_TVM_API TVMArgValue {
public:
  TVMArgValue() : code_(kTVMNullptr) {}
  TVMArgValue(std::nullptr_t) : code_(kTVMNullptr) {}
  TVMArgValue(int v) : code_(kTVMArgInt), int_(v) {}
  TVMArgValue(int64_t v) : code_(kTVMArgInt), int_(v) {}
  TVMArgValue(const char *v) : code_(v ? kTVMStr : kTVMNullptr), str_(v ? v : "") {}
  TVMArgValue(std::string v) : code_(kTVMStr), str_(std::move(v)) {}
  TVMArgValue(Device v) : code_(kDLDevice), device_(v) {}
  /* An undefined array is passed as null. */
  TVMArgValue(NDArray v) : code_(v.defined() ? kTVMNDArrayHandle : kTVMNullptr), array_(std::move(v)) {}

  int type_code() const { return code_; }
  operator int64_t() const;
  operator int() const;
  operator std::string() const;
  operator Device() const;
  /* Null gives an undefined array. */
  operator NDArray() const;

private:
  int code_;
  int64_t int_ = 0;
  std::string str_;
  Device device_{kDLCPU, 0};
  NDArray array_;
};

using TVMArgs = std::vector<TVMArgValue>;

class QV_TVM_API TVMRetValue {
public:
  TVMRetValue();
  ~TVMRetValue();
  TVMRetValue(const TVMRetValue &);
  TVMRetValue &operator=(const TVMRetValue &);

  int type_code() const { return code_; }
  TVMRetValue &operator=(int64_t v);
  TVMRetValue &operator=(int v) { return *this = static_cast<int64_t>(v); }
  TVMRetValue &operator=(NDArray v);
  TVMRetValue &operator=(Module v);

  operator int64_t() const;
  operator int() const;
  operator NDArray() const;
  operator Module() const;

private:
  int code_;
  int64_t int_ = 0;
  NDArray array_;
  std::shared_ptr<ModuleNode> module_;
};

class QV_TVM_API PackedFunc {
public:
  using FType = std::function<void(const TVMArgs &args, TVMRetValue *rv)>;

  PackedFunc() = default;
  PackedFunc(std::nullptr_t) {}
  explicit PackedFunc(FType body) : body_(std::make_shared<const FType>(std::move(body))) {}

  bool operator==(std::nullptr_t) const { return body_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return body_ != nullptr; }
  explicit operator bool() const { return body_ != nullptr; }

  void CallPacked(const TVMArgs &args, TVMRetValue *rv) const;

  template <typename... Args>
  TVMRetValue operator()(Args &&...args) const
  {
    TVMRetValue rv;
    CallPacked(TVMArgs{TVMArgValue(std::forward<Args>(args))...}, &rv);
    return rv;
  }

private:
  std::shared_ptr<const FType> body_;
};

} // namespace runtime
} // namespace tvm

#endif /* QV_TVM_RUNTIME_PACKED_FUNC_H */
