/* Thin C++ layer over cvresize.h: owning handles, and an exception for
 * every failed call carrying the library's last error message. */
#ifndef QV_CVRESIZE_HPP
#define QV_CVRESIZE_HPP

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "cvresize.h"

namespace nvcv {

constexpr NVCVImageFormat FMT_RGB8 = NVCV_IMAGE_FORMAT_RGB8;

/* Size of the message buffer a failed call's text is read into. */
constexpr int32_t kMaxErrorMessage = 256;

class Exception : public std::runtime_error {
public:
  Exception(NVCVStatus status, const std::string &message) : std::runtime_error(message), status_(status) {}
  NVCVStatus code() const { return status_; }

private:
  NVCVStatus status_;
};

/* Throws Exception for a failed status, with the thread's last error. */
inline void check(NVCVStatus status)
{
  if (status == NVCV_SUCCESS)
    return;
  char message[kMaxErrorMessage];
  nvcvGetLastErrorMessage(message, sizeof message);
  throw Exception(status, message);
}

struct Size2D {
  int32_t w, h;
};

class Tensor {
public:
  static NVCVTensorRequirements CalcRequirements(int32_t numImages, Size2D size, NVCVImageFormat format,
                                                 int32_t baseAlign = 0, int32_t rowAlign = 0)
  {
    NVCVTensorRequirements reqs;
    check(nvcvTensorCalcRequirementsForImages(numImages, size.w, size.h, format, baseAlign, rowAlign, &reqs));
    return reqs;
  }

  /* Constructed with the default allocator. */
  explicit Tensor(const NVCVTensorRequirements &reqs) { check(nvcvTensorConstruct(&reqs, nullptr, &handle_)); }
  ~Tensor()
  {
    if (handle_)
      nvcvTensorDecRef(handle_, nullptr);
  }
  Tensor(Tensor &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Tensor &operator=(Tensor &&other) noexcept
  {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Tensor(const Tensor &) = delete;
  Tensor &operator=(const Tensor &) = delete;

  NVCVTensorHandle handle() const { return handle_; }
  NVCVTensorData exportData() const
  {
    NVCVTensorData data;
    check(nvcvTensorExportData(handle_, &data));
    return data;
  }

private:
  NVCVTensorHandle handle_ = nullptr;
};

/* Strided access to the images of exported tensor data. */
class TensorDataAccessStridedImagePlanar {
public:
  explicit TensorDataAccessStridedImagePlanar(const NVCVTensorData &data) : data_(data) {}

  int64_t numSamples() const { return extent('N', 1); }
  int64_t numRows() const { return extent('H', 1); }
  int64_t numCols() const { return extent('W', 1); }
  /* Bytes between images and between rows; 0 for a dimension the layout
   * lacks. */
  int64_t sampleStride() const { return stride('N'); }
  int64_t rowStride() const { return stride('H'); }
  uint8_t *sampleData(int64_t n) const { return static_cast<uint8_t *>(data_.basePtr) + n * sampleStride(); }

private:
  int dim(char name) const
  {
    const char *at = std::strchr(data_.layout, name);
    return at && *at && at - data_.layout < data_.rank ? static_cast<int>(at - data_.layout) : -1;
  }
  int64_t stride(char name) const
  {
    const int d = dim(name);
    return d < 0 ? 0 : data_.stride[d];
  }
  int64_t extent(char name, int64_t missing) const
  {
    const int d = dim(name);
    return d < 0 ? missing : data_.shape[d];
  }

  NVCVTensorData data_;
};

} // namespace nvcv

namespace cvcuda {

class Resize {
public:
  Resize() { nvcv::check(cvcudaResizeCreate(&handle_)); }
  ~Resize() { nvcvOperatorDestroy(handle_); }
  Resize(const Resize &) = delete;
  Resize &operator=(const Resize &) = delete;

  void operator()(cudaStream_t stream, const nvcv::Tensor &in, const nvcv::Tensor &out,
                  NVCVInterpolationType interpolation) const
  {
    nvcv::check(cvcudaResizeSubmit(handle_, stream, in.handle(), out.handle(), interpolation));
  }

private:
  NVCVOperatorHandle handle_ = nullptr;
};

} // namespace cvcuda

#endif /* QV_CVRESIZE_HPP */
