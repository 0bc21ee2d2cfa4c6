/* TVM runtime stand-in: modules.
 *
 * Module::LoadFromFile loads a KESA model library (kesa_model.h): an ELF
 * shared object that exports the model interface at version 1. Anything else
 * (another format, a missing file, a library without the interface) throws
 * Error. The loaded factory module offers "default"(device), which makes an
 * executable module: one model instance with the functions
 *   "set_input_zero_copy"(name or index, array or null)  binds an input
 *   "set_output_zero_copy"(index, array or null)         binds an output
 *   "get_output"(index) -> array       the output array for the bound inputs
 *   "get_num_outputs"() -> int
 *   "run"()                            computes every output, synchronously.
 * Arrays on kDLTARVENN must lie inside one live allocation of the CUDA
 * stand-in when the model runs. Modules and the functions taken from them
 * keep their library loaded. */
#ifndef QV_TVM_RUNTIME_MODULE_H
#define QV_TVM_RUNTIME_MODULE_H

#include <memory>
#include <string>

#include <tvm/runtime/packed_func.h>

namespace tvm {
namespace runtime {

class QV_TVM_API ModuleNode : public std::enable_shared_from_this<ModuleNode> {
public:
  virtual ~ModuleNode();
  virtual const char *type_key() const = 0;
  /* The function of that name, keeping this module alive; null when the
   * module has none. */
  PackedFunc GetFunction(const std::string &name);

protected:
  virtual PackedFunc GetFunctionImpl(const std::string &name, const std::shared_ptr<ModuleNode> &self) = 0;
};

class QV_TVM_API Module {
public:
  Module() = default;
  explicit Module(std::shared_ptr<ModuleNode> node) : node_(std::move(node)) {}

  bool defined() const { return node_ != nullptr; }
  ModuleNode *operator->() const;
  const std::shared_ptr<ModuleNode> &node() const { return node_; }
  PackedFunc GetFunction(const std::string &name) const;

  /* format must be "" or "so". */
  static Module LoadFromFile(const std::string &file_name, const std::string &format = "");

private:
  std::shared_ptr<ModuleNode> node_;
};

} // namespace runtime
} // namespace tvm

#endif /* QV_TVM_RUNTIME_MODULE_H */
