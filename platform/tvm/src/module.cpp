/* Modules: KESA model libraries, their factory and their model instances. */
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <cuda_runtime.h>
#include <kesa_model.h>
#include <tvm/runtime/module.h>

#include "ndarray_internal.h"

namespace tvm {
namespace runtime {

namespace {

/* One dlopen of a model library; every module made from it holds it. */
struct KesaLibrary {
  // This handle is closed by the destructor. Every module that holds the shared KesaLibrary keeps
  // the code mapped.
  void *handle = nullptr;
  int32_t (*abi_version)(void) = nullptr;
  void *(*create)(int32_t, int32_t) = nullptr;
  void (*destroy)(void *) = nullptr;
  int32_t (*num_inputs)(void *) = nullptr;
  const char *(*input_name)(void *, int32_t) = nullptr;
  int32_t (*num_outputs)(void *) = nullptr;
  int32_t (*output_desc)(void *, const kesa_tensor *, int32_t, int32_t, kesa_tensor *) = nullptr;
  int32_t (*run)(void *, const kesa_tensor *, int32_t, kesa_tensor *, int32_t) = nullptr;
  const char *(*last_error)(void *) = nullptr;

  KesaLibrary() = default;
  KesaLibrary(const KesaLibrary &) = delete;
  KesaLibrary &operator=(const KesaLibrary &) = delete;
  ~KesaLibrary()
  {
    if (handle)
      dlclose(handle);
  }
};

// This throws when the symbol is missing. The library then closes when the last shared_ptr to it
// goes.
template <typename F>
void bind_symbol(KesaLibrary &lib, F &field, const char *name, const std::string &file)
{
  void *sym = dlsym(lib.handle, name);
  if (!sym)
    throw Error(file + " is not a model library: no " + name);
  field = reinterpret_cast<F>(sym);
}

/* Opening a FIFO waits for a writer and dlopen would do the same: a model
 * library is a regular file or nothing. */
void require_regular_file(const std::string &file)
{
  struct stat st;
  if (stat(file.c_str(), &st) != 0)
    throw Error("cannot open " + file + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw Error(file + " is not a regular file");
}

bool starts_with_elf_magic(const std::string &file)
{
  require_regular_file(file);
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw Error("cannot open " + file);
  // The buffer is zeroed so that a file shorter than four bytes fails the comparison instead of
  // reading stale bytes.
  char magic[4] = {0, 0, 0, 0};
  in.read(magic, 4);
  return std::memcmp(magic, "\x7f"
                            "ELF",
                     4) == 0;
}

std::shared_ptr<KesaLibrary> load_library(const std::string &file)
{
  if (!starts_with_elf_magic(file))
    throw Error(file + " is not an ELF shared object");
  auto lib = std::make_shared<KesaLibrary>();
  // RTLD_NOW resolves every symbol at load, so missing dependencies fail here rather than mid-run.
  // RTLD_LOCAL keeps the model's symbols out of later lookups by other libraries.
  lib->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) {
    const char *why = dlerror();
    throw Error("cannot load " + file + ": " + (why ? why : "unknown error"));
  }
  // The version is bound and checked first. The remaining symbols are looked up only for a library
  // of the expected version.
  bind_symbol(*lib, lib->abi_version, "kesa_abi_version", file);
  const int32_t version = lib->abi_version();
  if (version != KESA_MODEL_ABI_VERSION)
    throw Error(file + ": model interface version " + std::to_string(version) + ", expected " +
                std::to_string(KESA_MODEL_ABI_VERSION));
  bind_symbol(*lib, lib->create, "kesa_create", file);
  bind_symbol(*lib, lib->destroy, "kesa_destroy", file);
  bind_symbol(*lib, lib->num_inputs, "kesa_num_inputs", file);
  bind_symbol(*lib, lib->input_name, "kesa_input_name", file);
  bind_symbol(*lib, lib->num_outputs, "kesa_num_outputs", file);
  bind_symbol(*lib, lib->output_desc, "kesa_output_desc", file);
  bind_symbol(*lib, lib->run, "kesa_run", file);
  bind_symbol(*lib, lib->last_error, "kesa_last_error", file);
  return lib;
}

// Both device types check the id against the device count. A failed count query leaves count at 0,
// so every id is then refused.
void check_device(Device dev)
{
  if (dev.device_type != kDLTARVENN && dev.device_type != kDLCPU)
    throw Error("unsupported device type " + std::to_string(dev.device_type));
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess)
    cudaGetLastError();
  if (dev.device_id < 0 || dev.device_id >= count)
    throw Error("no device " + std::to_string(dev.device_id) + " (the runtime offers " + std::to_string(count) + ")");
}

// Only the first ndim entries of desc.shape are compared. Strides and byte_offset are not looked
// at.
bool same_desc(const DLTensor &t, const kesa_tensor &desc)
{
  if (t.ndim != desc.ndim || t.dtype.code != desc.dtype.code || t.dtype.bits != desc.dtype.bits ||
      t.dtype.lanes != desc.dtype.lanes)
    return false;
  for (int32_t j = 0; j < t.ndim; j++)
    if (t.shape[j] != desc.shape[j])
      return false;
  return true;
}

/* One model instance with its bound inputs and outputs. */
class ExecutorNode : public ModuleNode {
public:
  // Takes ownership of instance. It is destroyed here if the counts are refused, because the
  // destructor does not run when the constructor throws.
  ExecutorNode(std::shared_ptr<KesaLibrary> lib, void *instance, Device dev)
      : lib_(std::move(lib)), instance_(instance), dev_(dev)
  {
    const int32_t n_in = lib_->num_inputs(instance_);
    const int32_t n_out = lib_->num_outputs(instance_);
    if (n_in < 0 || n_in > 1024 || n_out < 0 || n_out > 1024) {
      lib_->destroy(instance_);
      throw Error("model reports " + std::to_string(n_in) + " inputs and " + std::to_string(n_out) + " outputs");
    }
    for (int32_t i = 0; i < n_in; i++) {
      const char *name = lib_->input_name(instance_, i);
      // A null name becomes an empty string, which a set_input_zero_copy call with that name would
      // then match.
      names_.emplace_back(name ? name : "");
    }
    inputs_.resize(n_in);
    bound_outputs_.resize(n_out);
    own_outputs_.resize(n_out);
  }

  ~ExecutorNode() override
  {
    // Arrays before the instance, the library last (it holds the code).
    inputs_.clear();
    bound_outputs_.clear();
    own_outputs_.clear();
    lib_->destroy(instance_);
  }

  const char *type_key() const override { return "kesa_executor"; }

protected:
  PackedFunc GetFunctionImpl(const std::string &name, const std::shared_ptr<ModuleNode> &self) override
  {
    // Each returned function holds me, so the executor and its library outlive the Module handle
    // for as long as any function taken from it exists.
    auto me = std::static_pointer_cast<ExecutorNode>(self);
    if (name == "set_input_zero_copy")
      return PackedFunc([me](const TVMArgs &args, TVMRetValue *) { me->set_input(args); });
    if (name == "set_output_zero_copy")
      return PackedFunc([me](const TVMArgs &args, TVMRetValue *) { me->set_output(args); });
    if (name == "get_output")
      return PackedFunc([me](const TVMArgs &args, TVMRetValue *rv) { *rv = me->get_output(args); });
    if (name == "get_num_outputs")
      return PackedFunc([me](const TVMArgs &args, TVMRetValue *rv) {
        // The count comes from bound_outputs_, which the constructor sized from kesa_num_outputs.
        expect_args(args, 0, "get_num_outputs");
        *rv = static_cast<int64_t>(me->bound_outputs_.size());
      });
    if (name == "run")
      return PackedFunc([me](const TVMArgs &args, TVMRetValue *) {
        expect_args(args, 0, "run");
        me->run();
      });
    return PackedFunc();
  }

private:
  static void expect_args(const TVMArgs &args, size_t n, const char *fn)
  {
    if (args.size() != n)
      throw Error(std::string(fn) + " takes " + std::to_string(n) + " arguments, got " + std::to_string(args.size()));
  }

  // This falls back to a fixed reason when the model gives a null or empty message.
  std::string error_text(const char *what) const
  {
    const char *why = lib_->last_error(instance_);
    return std::string(what) + ": " + (why && *why ? why : "no reason given");
  }

  size_t input_index(const TVMArgValue &which) const
  {
    // A string is looked up by name, and the first matching input wins. Any other value goes
    // through the integer conversion, which throws for types other than an integer.
    if (which.type_code() == kTVMStr) {
      const std::string name = which;
      for (size_t i = 0; i < names_.size(); i++)
        if (names_[i] == name)
          return i;
      throw Error("the model has no input named '" + name + "'");
    }
    const int64_t i = which;
    if (i < 0 || static_cast<size_t>(i) >= names_.size())
      throw Error("the model has no input " + std::to_string(i));
    return static_cast<size_t>(i);
  }

  size_t output_index(const TVMArgValue &which) const
  {
    const int64_t i = which;
    if (i < 0 || static_cast<size_t>(i) >= bound_outputs_.size())
      throw Error("the model has no output " + std::to_string(i));
    return static_cast<size_t>(i);
  }

  void set_input(const TVMArgs &args)
  {
    expect_args(args, 2, "set_input_zero_copy");
    std::lock_guard<std::mutex> g(lock_);
    // Passing null stores an undefined array, which unbinds the input. run then refuses to proceed
    // until the input is bound again.
    inputs_[input_index(args[0])] = static_cast<NDArray>(args[1]);
  }

  void set_output(const TVMArgs &args)
  {
    expect_args(args, 2, "set_output_zero_copy");
    std::lock_guard<std::mutex> g(lock_);
    bound_outputs_[output_index(args[0])] = static_cast<NDArray>(args[1]);
  }

  /* The inputs as the model sees them; every one must be bound. */
  std::vector<kesa_tensor> input_tensors() const
  {
    // Each record starts zeroed, so the shape entries past ndim are 0. byte_offset is folded into
    // the data pointer because kesa_tensor has no offset of its own.
    std::vector<kesa_tensor> in(inputs_.size());
    for (size_t i = 0; i < inputs_.size(); i++) {
      if (!inputs_[i].defined())
        throw Error("input '" + names_[i] + "' is not bound");
      const DLTensor *t = inputs_[i].operator->();
      if (t->ndim > KESA_MAX_DIMS)
        throw Error("input '" + names_[i] + "' has too many dimensions");
      in[i] = kesa_tensor{};
      in[i].data = static_cast<char *>(t->data) + t->byte_offset;
      in[i].ndim = t->ndim;
      for (int32_t j = 0; j < t->ndim; j++)
        in[i].shape[j] = t->shape[j];
      in[i].dtype = kesa_dtype{t->dtype.code, t->dtype.bits, t->dtype.lanes};
    }
    return in;
  }

  kesa_tensor describe_output(const std::vector<kesa_tensor> &in, size_t i) const
  {
    kesa_tensor desc{};
    if (lib_->output_desc(instance_, in.data(), static_cast<int32_t>(in.size()), static_cast<int32_t>(i), &desc) != 0)
      throw Error(error_text("the model refused the input shapes"));
    // Checking ndim here keeps own_output's shape range desc.shape..desc.shape+ndim inside the
    // fixed array.
    if (desc.ndim < 0 || desc.ndim > KESA_MAX_DIMS)
      throw Error("the model described output " + std::to_string(i) + " with " + std::to_string(desc.ndim) +
                  " dimensions");
    return desc;
  }

  /* The runtime's own array of output i, made again when the shape changed. */
  NDArray &own_output(const kesa_tensor &desc, size_t i)
  {
    // The array is reused while the model describes the same shape and type. A new zero-filled
    // array replaces it on any change; for example, an output of 1x10 becoming 2x10 gets a new
    // array.
    NDArray &a = own_outputs_[i];
    if (!a.defined() || !same_desc(*a.operator->(), desc))
      a = NDArray::Empty(ShapeTuple(desc.shape, desc.shape + desc.ndim),
                         DLDataType{desc.dtype.code, desc.dtype.bits, desc.dtype.lanes}, dev_);
    return a;
  }

  // The model is asked for the shape, so every input must be bound. The runtime's own array is
  // returned even when a caller has bound output i.
  NDArray get_output(const TVMArgs &args)
  {
    expect_args(args, 1, "get_output");
    std::lock_guard<std::mutex> g(lock_);
    const size_t i = output_index(args[0]);
    const std::vector<kesa_tensor> in = input_tensors();
    return own_output(describe_output(in, i), i);
  }

  static void check_placement(const DLTensor &t, size_t nbytes, const std::string &what)
  {
    if (t.device.device_type != kDLTARVENN)
      return;
    // The whole byte range, from data plus byte_offset for nbytes, is checked, not just its start.
    if (!in_device_allocation(static_cast<const char *>(t.data) + t.byte_offset, nbytes))
      throw Error(what + " does not lie inside one device allocation");
  }

  // The lock is held for the whole call, so bindings from other threads wait. Every check runs
  // before the model is called, so a thrown error leaves all outputs unwritten.
  void run()
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::vector<kesa_tensor> in = input_tensors();
    for (size_t i = 0; i < inputs_.size(); i++)
      check_placement(*inputs_[i].operator->(), inputs_[i].NumBytes(), "input '" + names_[i] + "'");
    std::vector<kesa_tensor> out(bound_outputs_.size());
    for (size_t i = 0; i < out.size(); i++) {
      const kesa_tensor desc = describe_output(in, i);
      // An unbound output falls back to the runtime's own array. A bound one must match the
      // description exactly, because nothing is reshaped or reallocated for it.
      const NDArray &target = bound_outputs_[i].defined() ? bound_outputs_[i] : own_output(desc, i);
      const DLTensor &t = *target.operator->();
      if (!same_desc(t, desc))
        throw Error("output " + std::to_string(i) + " does not match what the model makes");
      check_placement(t, target.NumBytes(), "output " + std::to_string(i));
      out[i] = desc;
      out[i].data = static_cast<char *>(t.data) + t.byte_offset;
    }
    if (lib_->run(instance_, in.data(), static_cast<int32_t>(in.size()), out.data(),
                  static_cast<int32_t>(out.size())) != 0)
      throw Error(error_text("the model failed"));
  }

  std::shared_ptr<KesaLibrary> lib_;
  void *instance_;
  Device dev_;
  std::mutex lock_;
  std::vector<std::string> names_;
  std::vector<NDArray> inputs_;
  std::vector<NDArray> bound_outputs_;
  std::vector<NDArray> own_outputs_;
};

/* The loaded library: makes model instances. */
class FactoryNode : public ModuleNode {
public:
  explicit FactoryNode(std::shared_ptr<KesaLibrary> lib) : lib_(std::move(lib)) {}
  const char *type_key() const override { return "kesa_factory"; }

protected:
  PackedFunc GetFunctionImpl(const std::string &name, const std::shared_ptr<ModuleNode> &) override
  {
    // Only "default" exists. Every other name gives a null function.
    if (name != "default")
      return PackedFunc();
    // The lambda holds its own copy of the library pointer, so the library stays loaded while the
    // function lives.
    std::shared_ptr<KesaLibrary> lib = lib_;
    return PackedFunc([lib](const TVMArgs &args, TVMRetValue *rv) {
      if (args.size() != 1)
        throw Error("default takes one device");
      // This conversion throws when the argument does not hold a device.
      const Device dev = args[0];
      check_device(dev);
      void *instance = lib->create(dev.device_type, dev.device_id);
      if (!instance)
        throw Error("the model library could not make an instance");
      *rv = Module(std::make_shared<ExecutorNode>(lib, instance, dev));
    });
  }

private:
  std::shared_ptr<KesaLibrary> lib_;
};

} // namespace

ModuleNode::~ModuleNode() = default;

PackedFunc ModuleNode::GetFunction(const std::string &name)
{
  // shared_from_this requires the node to be owned by a shared_ptr. Nodes here are only made by
  // make_shared.
  return GetFunctionImpl(name, shared_from_this());
}

ModuleNode *Module::operator->() const
{
  if (!node_)
    throw Error("undefined module");
  return node_.get();
}

PackedFunc Module::GetFunction(const std::string &name) const
{
  return operator->()->GetFunction(name);
}

Module Module::LoadFromFile(const std::string &file_name, const std::string &format)
{
  // An empty format and "so" both mean a KESA model library. Every other format is refused before
  // the file is touched.
  if (!format.empty() && format != "so")
    throw Error("unsupported module format '" + format + "'");
  return Module(std::make_shared<FactoryNode>(load_library(file_name)));
}

} // namespace runtime
} // namespace tvm
