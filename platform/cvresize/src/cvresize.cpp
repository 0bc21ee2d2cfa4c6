/* Tensors and the linear resize on the CPU: tensor memory comes from the
 * CUDA stand-in (host memory), the resize is cv::resize over cv::Mat headers
 * on that memory, one image at a time. */
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "cv_threads.h"
#include "cvresize.h"

// The record behind a tensor handle: a copy of the requirements it was built from, memory from
// cudaMalloc, and a plain reference count that starts at 1 and that nvcvTensorDecRef lowers,
// freeing memory and record at 0.
struct NVCVTensor {
  NVCVTensorRequirements reqs;
  void *memory;
  int32_t refs;
};

/* The operator holds no state: a resize is fully described by its tensors. */
struct NVCVOperator {
  // cvcudaResizeCreate sets this to kResizeOperator, and cvcudaResizeSubmit rejects any handle
  // whose kind differs.
  int kind;
};

namespace {

constexpr int64_t kDefaultBaseAlign = 256, kDefaultRowAlign = 32, kMaxAlign = 256;
constexpr int kResizeOperator = 1;

// A default-constructed value means no failure: NVCV_SUCCESS and an empty message, which is what
// nvcvGetLastErrorMessage resets a thread to.
struct LastError {
  NVCVStatus status = NVCV_SUCCESS;
  char message[256] = "";
};

/* Dynamic TLS: touched on failures only, and a dlopen'ed process has little
 * static TLS to spare for a 256-byte message. */
__attribute__((tls_model("global-dynamic"))) thread_local LastError t_last_error;

// Submissions still to fail; qvcvresize_fail_next_submits sets it and each failing
// cvcudaResizeSubmit takes one off.
std::atomic<unsigned> g_failing_submits{0};

// Records the status and formatted message as the thread's last error and returns the status, so
// callers can write return fail(...); vsnprintf cuts longer messages to 255 characters plus the
// NUL.
__attribute__((format(printf, 2, 3))) NVCVStatus fail(NVCVStatus status, const char *format, ...)
{
  t_last_error.status = status;
  va_list args;
  va_start(args, format);
  std::vsnprintf(t_last_error.message, sizeof t_last_error.message, format, args);
  va_end(args);
  return status;
}

// Removing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, but 48 & 47 is 32,
// so 48 is refused.
bool valid_alignment(int64_t align)
{
  return align == 0 || (align > 0 && align <= kMaxAlign && (align & (align - 1)) == 0);
}

/* A header on image i of t; cv::Mat rows and columns are ints, which the
 * requirements keep every size within. */
cv::Mat image(const NVCVTensor &t, int32_t i)
{
  // i is widened to 64 bits by sampleStride, so a large image index cannot overflow the offset.
  auto *base = static_cast<uint8_t *>(t.memory) + i * t.reqs.sampleStride;
  return cv::Mat(t.reqs.height, t.reqs.width, CV_8UC3, base, static_cast<size_t>(t.reqs.rowStride));
}

} // namespace

NVCVStatus nvcvTensorCalcRequirementsForImages(int32_t numImages, int32_t width, int32_t height,
                                               NVCVImageFormat format, int32_t baseAlign, int32_t rowAlign,
                                               NVCVTensorRequirements *reqs)
{
  if (!reqs)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "requirements output must not be NULL");
  // Positive counts and sizes are checked before any arithmetic, so the stride calculation never
  // sees a negative or zero factor.
  if (numImages < 1 || width < 1 || height < 1)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "%d images of %dx%d: counts and sizes must be positive", numImages,
                width, height);
  if (format != NVCV_IMAGE_FORMAT_RGB8)
    return fail(NVCV_ERROR_INVALID_IMAGE_FORMAT, "image format %d is not supported", static_cast<int>(format));
  if (!valid_alignment(baseAlign) || !valid_alignment(rowAlign))
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "alignments %d and %d must be 0 or powers of two up to %d", baseAlign,
                rowAlign, static_cast<int>(kMaxAlign));
  // Rows are padded up to the row alignment: width 10 at 32 gives 30 bytes rounded to 32, width 11
  // gives 33 bytes rounded to 64.
  const int64_t row_align = rowAlign ? rowAlign : kDefaultRowAlign;
  /* Every factor is below 2^31: the products fit 64 bits until the size. */
  const int64_t row_stride = (3 * static_cast<int64_t>(width) + row_align - 1) / row_align * row_align;
  const int64_t sample_stride = row_stride * height;
  // The first test keeps the row stride within int range for the cv::Mat headers; the second keeps
  // size, sample_stride * numImages, from overflowing int64.
  if (row_stride > INT32_MAX || sample_stride > INT64_MAX / numImages)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "%d images of %dx%d do not fit in memory", numImages, width, height);
  reqs->numImages = numImages;
  reqs->width = width;
  reqs->height = height;
  reqs->format = format;
  reqs->baseAlign = baseAlign ? baseAlign : kDefaultBaseAlign;
  reqs->rowStride = row_stride;
  reqs->sampleStride = sample_stride;
  reqs->size = sample_stride * numImages;
  return NVCV_SUCCESS;
}

NVCVStatus nvcvTensorConstruct(const NVCVTensorRequirements *reqs, NVCVAllocatorHandle allocator,
                               NVCVTensorHandle *handle)
{
  if (!reqs || !handle)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "requirements and handle output must not be NULL");
  if (allocator)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "only the default allocator is available");
  /* Requirements are plain data a caller may have changed: they must still
   * describe RGB8 images within the limits the calculation keeps. */
  const NVCVTensorRequirements &r = *reqs;
  // The same limits as the calculation, plus consistency of the derived strides and size; the row
  // stride is only required to hold 3 * width bytes.
  if (r.numImages < 1 || r.width < 1 || r.height < 1 || r.format != NVCV_IMAGE_FORMAT_RGB8 ||
      !valid_alignment(r.baseAlign) ||
      r.rowStride < 3 * static_cast<int64_t>(r.width) || r.rowStride > INT32_MAX ||
      r.sampleStride != r.rowStride * r.height || r.sampleStride > INT64_MAX / r.numImages ||
      r.size != r.sampleStride * r.numImages)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "inconsistent tensor requirements");
  // On a platform with a narrower size_t, a size that passed the 64-bit checks may still exceed
  // what cudaMalloc can be asked for.
  if (static_cast<uint64_t>(r.size) > SIZE_MAX)
    return fail(NVCV_ERROR_OUT_OF_MEMORY, "a tensor of %lld bytes does not fit in memory",
                static_cast<long long>(r.size));

  auto *t = new (std::nothrow) NVCVTensor{*reqs, nullptr, 1};
  if (!t)
    return fail(NVCV_ERROR_OUT_OF_MEMORY, "no memory for a tensor record");
  /* Device blocks are 256-byte aligned, every base alignment allowed. */
  if (cudaMalloc(&t->memory, static_cast<size_t>(reqs->size)) != cudaSuccess) {
    // cudaGetLastError returns and clears the failed allocation's error, so it is not reported by
    // a later CUDA call of this thread.
    cudaGetLastError();
    delete t;
    return fail(NVCV_ERROR_OUT_OF_MEMORY, "cannot allocate %lld bytes of tensor memory",
                static_cast<long long>(reqs->size));
  }
  *handle = t;
  return NVCV_SUCCESS;
}

NVCVStatus nvcvTensorExportData(NVCVTensorHandle handle, NVCVTensorData *data)
{
  if (!handle || !data)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "tensor and data output must not be NULL");
  const NVCVTensorRequirements &r = handle->reqs;
  // Zeroing leaves unused fields defined; "NHWC" is copied with its NUL, 5 of the 8 layout bytes.
  std::memset(data, 0, sizeof *data);
  std::memcpy(data->layout, "NHWC", 5);
  data->format = r.format;
  data->rank = 4;
  const int64_t shape[4] = {r.numImages, r.height, r.width, 3};
  // Innermost strides follow the three interleaved bytes: 3 bytes from pixel to pixel, 1 from
  // channel to channel.
  const int64_t stride[4] = {r.sampleStride, r.rowStride, 3, 1};
  std::memcpy(data->shape, shape, sizeof shape);
  std::memcpy(data->stride, stride, sizeof stride);
  data->basePtr = handle->memory;
  return NVCV_SUCCESS;
}

NVCVStatus nvcvTensorDecRef(NVCVTensorHandle handle, int32_t *newRefCount)
{
  if (!handle)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "tensor must not be NULL");
  // left is the count after this release; at 0 the handle is gone and must not be used again.
  const int32_t left = --handle->refs;
  if (left == 0) {
    cudaFree(handle->memory);
    delete handle;
  }
  if (newRefCount)
    *newRefCount = left;
  return NVCV_SUCCESS;
}

NVCVStatus cvcudaResizeCreate(NVCVOperatorHandle *handle)
{
  if (!handle)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "operator output must not be NULL");
  qvcv_use_launch_pool();
  *handle = new (std::nothrow) NVCVOperator{kResizeOperator};
  if (!*handle)
    return fail(NVCV_ERROR_OUT_OF_MEMORY, "no memory for an operator");
  return NVCV_SUCCESS;
}

NVCVStatus cvcudaResizeSubmit(NVCVOperatorHandle handle, cudaStream_t, NVCVTensorHandle in, NVCVTensorHandle out,
                              NVCVInterpolationType interpolation)
{
  if (!handle || handle->kind != kResizeOperator)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "not a resize operator");
  if (!in || !out)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "input and output tensors must not be NULL");
  if (in->reqs.numImages != out->reqs.numImages)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "input has %d images, output %d", in->reqs.numImages,
                out->reqs.numImages);
  if (in->reqs.format != NVCV_IMAGE_FORMAT_RGB8 || out->reqs.format != NVCV_IMAGE_FORMAT_RGB8)
    return fail(NVCV_ERROR_INVALID_IMAGE_FORMAT, "resize needs RGB8 images on both sides");
  if (interpolation != NVCV_INTERP_LINEAR)
    return fail(NVCV_ERROR_INVALID_ARGUMENT, "interpolation %d is not supported", static_cast<int>(interpolation));
  /* Claim one injected fault, if any is left. */
  unsigned failing = g_failing_submits.load();
  // A failed compare_exchange reloads failing, so two submits racing for the last fault cannot
  // both take it: one moves 1 to 0, the other reloads 0 and proceeds.
  while (failing > 0 && !g_failing_submits.compare_exchange_weak(failing, failing - 1))
    ;
  if (failing > 0)
    return fail(NVCV_ERROR_INTERNAL, "injected resize failure");

  try {
    // With the destination size given, the scale factors 0 let cv::resize derive them from the two
    // sizes.
    const cv::Size size(out->reqs.width, out->reqs.height);
    for (int32_t i = 0; i < in->reqs.numImages; ++i) {
      cv::Mat dst = image(*out, i);
      // cv::resize reallocates dst when its size or type does not match; a changed data pointer
      // means the result went to a fresh buffer instead of the tensor.
      const uchar *before = dst.data;
      cv::resize(image(*in, i), dst, size, 0, 0, cv::INTER_LINEAR);
      if (dst.data != before)
        return fail(NVCV_ERROR_INTERNAL, "resize of image %d wrote outside the output tensor", i);
    }
  } catch (const cv::Exception &e) {
    // Exceptions cannot cross the C interface, so OpenCV errors and allocation failures become
    // statuses with a message.
    return fail(NVCV_ERROR_INTERNAL, "resize failed: %s", e.what());
  } catch (const std::bad_alloc &) {
    return fail(NVCV_ERROR_OUT_OF_MEMORY, "resize ran out of memory");
  }
  return NVCV_SUCCESS;
}

void nvcvOperatorDestroy(NVCVOperatorHandle handle)
{
  delete handle;
}

NVCVStatus nvcvGetLastErrorMessage(char *msgBuffer, int32_t lenBuffer)
{
  // The copy is taken before the reset, so the thread's error is cleared even when msgBuffer is
  // NULL.
  const LastError last = t_last_error;
  t_last_error = LastError();
  if (msgBuffer && lenBuffer > 0) {
    // At most lenBuffer - 1 bytes are copied and the last byte is forced to NUL; a lenBuffer of 1
    // yields an empty string.
    std::strncpy(msgBuffer, last.message, static_cast<size_t>(lenBuffer) - 1);
    msgBuffer[lenBuffer - 1] = '\0';
  }
  return last.status;
}

void qvcvresize_fail_next_submits(unsigned count)
{
  // The count replaces any faults not yet claimed; 0 cancels them.
  g_failing_submits.store(count);
}
