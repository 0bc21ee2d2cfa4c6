/* TVM runtime stand-in: per-device services. kDLTARVENN streams are streams
 * of the CUDA stand-in; the CPU has only the null stream. The current stream
 * is per thread and per device type. */
#ifndef QV_TVM_RUNTIME_DEVICE_API_H
#define QV_TVM_RUNTIME_DEVICE_API_H

#include <tvm/runtime/base.h>

namespace tvm {
namespace runtime {

class QV_TVM_API DeviceAPI {
public:
  /* The API of dev's type (one per type); for a type without one, NULL when
   * allow_missing, else it throws. */
  static DeviceAPI *Get(Device dev, bool allow_missing = false);

  /* Throws when the CUDA stand-in offers no such device or fails. */
  TVMStreamHandle CreateStream(Device dev);
  void FreeStream(Device dev, TVMStreamHandle stream);
  /* Makes stream the calling thread's current stream of dev's type. */
  void SetStream(Device dev, TVMStreamHandle stream);
  TVMStreamHandle GetCurrentStream(Device dev);

  DeviceAPI(const DeviceAPI &) = delete;
  DeviceAPI &operator=(const DeviceAPI &) = delete;

private:
  explicit DeviceAPI(DLDeviceType type) : type_(type) {}
  DLDeviceType type_;
};

} // namespace runtime
} // namespace tvm

#endif /* QV_TVM_RUNTIME_DEVICE_API_H */
