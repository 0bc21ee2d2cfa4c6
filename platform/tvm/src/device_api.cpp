/* Device services: streams of the CUDA stand-in, the current one per thread. */
#include <string>

#include <cuda_runtime.h>
#include <tvm/runtime/device_api.h>

namespace tvm {
namespace runtime {

namespace {

// These hold the calling thread's current stream, one for each device type. SetStream writes them
// and GetCurrentStream reads them.
thread_local TVMStreamHandle t_gpu_stream = nullptr;
thread_local TVMStreamHandle t_cpu_stream = nullptr;

void check_gpu(Device dev)
{
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || dev.device_id < 0 || dev.device_id >= count) {
    // This clears the runtime's recorded error, so a later call does not see this failure.
    cudaGetLastError();
    throw Error("no device " + std::to_string(dev.device_id));
  }
}

} // namespace

DeviceAPI *DeviceAPI::Get(Device dev, bool allow_missing)
{
  // These are built on first use: exactly one object for each of the two supported types.
  static DeviceAPI gpu(kDLTARVENN);
  static DeviceAPI cpu(kDLCPU);
  switch (dev.device_type) {
  case kDLTARVENN:
    return &gpu;
  case kDLCPU:
    return &cpu;
  default:
    if (allow_missing)
      return nullptr;
    throw Error("no device API for device type " + std::to_string(dev.device_type));
  }
}

TVMStreamHandle DeviceAPI::CreateStream(Device dev)
{
  if (type_ != kDLTARVENN)
    return nullptr;
  check_gpu(dev);
  int previous = 0;
  // The calling thread's current device is saved and then restored, even when creation fails, so
  // making a stream on dev leaves the caller's device unchanged.
  cudaGetDevice(&previous);
  cudaSetDevice(dev.device_id);
  cudaStream_t stream = nullptr;
  const cudaError_t e = cudaStreamCreate(&stream);
  cudaSetDevice(previous);
  if (e != cudaSuccess) {
    cudaGetLastError();
    throw Error(std::string("stream creation failed: ") + cudaGetErrorString(e));
  }
  return stream;
}

void DeviceAPI::FreeStream(Device, TVMStreamHandle stream)
{
  if (type_ != kDLTARVENN || !stream)
    return;
  // This thread's current stream is cleared when it is the one being destroyed, so
  // GetCurrentStream cannot return the dead handle here.
  if (t_gpu_stream == stream)
    t_gpu_stream = nullptr;
  if (cudaStreamDestroy(static_cast<cudaStream_t>(stream)) != cudaSuccess) {
    const cudaError_t e = cudaGetLastError();
    throw Error(std::string("stream release failed: ") + cudaGetErrorString(e));
  }
}

void DeviceAPI::SetStream(Device, TVMStreamHandle stream)
{
  (type_ == kDLTARVENN ? t_gpu_stream : t_cpu_stream) = stream;
}

TVMStreamHandle DeviceAPI::GetCurrentStream(Device)
{
  return type_ == kDLTARVENN ? t_gpu_stream : t_cpu_stream;
}

} // namespace runtime
} // namespace tvm
