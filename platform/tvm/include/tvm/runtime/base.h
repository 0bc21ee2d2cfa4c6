/* TVM runtime stand-in: what every part of it shares. */
#ifndef QV_TVM_RUNTIME_BASE_H
#define QV_TVM_RUNTIME_BASE_H

#include <stdexcept>
#include <string>

#include <dlpack/dlpack.h>

#define QV_TVM_API __attribute__((visibility("default")))

namespace tvm {
namespace runtime {

/* The one exception the runtime throws. */
class QV_TVM_API Error : public std::runtime_error {
public:
  explicit Error(const std::string &what) : std::runtime_error(what) {}
};

using Device = DLDevice;

/* A stream of the CUDA stand-in (cudaStream_t) for kDLTARVENN; NULL for the
 * CPU. */
using TVMStreamHandle = void *;

} // namespace runtime
} // namespace tvm

#endif /* QV_TVM_RUNTIME_BASE_H */
