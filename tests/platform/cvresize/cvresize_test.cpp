/* Contract of the resize stand-in: tensor requirements and memory, the
 * linear resize against cv::resize and a float reference, the
 * preconditions, the last error, the C++ layer and where OpenCV's parallel
 * regions run. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cvresize.hpp"

namespace {

/* A tensor of n images of w x h whose bytes follow a fixed pseudo-random
 * pattern (padding included). */
nvcv::Tensor patterned(int n, int w, int h, unsigned seed)
{
  // The requirements are computed for n RGB8 images of w x h, so the tensor has the same row
  // padding and alignment that the resize sees; the tensor owns the memory and frees it when its
  // last reference goes.
  nvcv::Tensor t(nvcv::Tensor::CalcRequirements(n, {w, h}, nvcv::FMT_RGB8));
  const NVCVTensorData d = t.exportData();
  auto *p = static_cast<uint8_t *>(d.basePtr);
  // stride[0] is the byte distance between images, so the loop fills every byte of all n images,
  // row padding included; the resize test later checks that this padding is untouched. The seed
  // shifts the pattern, so input and output tensors start with different bytes.
  for (int64_t i = 0; i < n * d.stride[0]; ++i)
    p[i] = static_cast<uint8_t>(((i + seed) * 2654435761u) >> 15);
  return t;
}

/* Image i of a tensor, copied into a packed cv::Mat. */
cv::Mat packed_image(const nvcv::Tensor &t, int i)
{
  const NVCVTensorData d = t.exportData();
  // The accessor reads the NHWC shape and strides: sampleData(i) is the start of image i, and
  // rowStride() makes the Mat step over each row's padding. clone() copies the pixels into a
  // packed Mat, so later writes to the tensor leave it unchanged.
  const nvcv::TensorDataAccessStridedImagePlanar a(d);
  return cv::Mat(static_cast<int>(a.numRows()), static_cast<int>(a.numCols()), CV_8UC3, a.sampleData(i),
                 static_cast<size_t>(a.rowStride()))
      .clone();
}

/* Linear scaling in floats: half-pixel centres, border replicated by
 * clamping the source position, rounded. */
cv::Mat float_reference(const cv::Mat &src, int ow, int oh)
{
  cv::Mat out(oh, ow, CV_8UC3);
  // Source size over output size, e.g. halving 64 to 32 gives rx = 2, and enlarging 7 to 30 gives
  // rx of about 0.233.
  const float rx = static_cast<float>(src.cols) / ow, ry = static_cast<float>(src.rows) / oh;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      // Output column x maps to source position (x + 0.5) * rx - 0.5. With rx = 2, x = 0 maps to
      // 0.5, halfway between columns 0 and 1. With rx of about 0.233, x = 0 maps to about -0.38,
      // which the clamp moves to 0; this clamp is the replicated border.
      const float fx = std::min(std::max((x + 0.5f) * rx - 0.5f, 0.0f), static_cast<float>(src.cols - 1));
      const float fy = std::min(std::max((y + 0.5f) * ry - 0.5f, 0.0f), static_cast<float>(src.rows - 1));
      const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
      // At the last column, or in a 1-pixel image, x1 equals x0, so the second tap repeats the
      // same pixel and the weights still sum to one.
      const int x1 = std::min(x0 + 1, src.cols - 1), y1 = std::min(y0 + 1, src.rows - 1);
      const float dx = fx - x0, dy = fy - y0;
      for (int c = 0; c < 3; ++c) {
        auto px = [&](int yy, int xx) { return static_cast<float>(src.at<cv::Vec3b>(yy, xx)[c]); };
        // Bilinear weights of the four neighbours; they always sum to one, so a uniform area keeps
        // its value. lround rounds halves away from zero, and the resize test only requires
        // agreement with this formula within one.
        const float v = (1 - dx) * (1 - dy) * px(y0, x0) + dx * (1 - dy) * px(y0, x1) + (1 - dx) * dy * px(y1, x0) +
                        dx * dy * px(y1, x1);
        out.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>(std::lround(v));
      }
    }
  return out;
}

/* The last error of the calling thread, read (and so cleared). */
std::string last_message(NVCVStatus *status = nullptr)
{
  // A message longer than 255 characters would be cut to fit, as the LastError test shows with an
  // 8-byte buffer.
  char buf[256];
  // Returns the status stored with the message and clears both, so reading twice gives an empty
  // string and NVCV_SUCCESS the second time.
  const NVCVStatus s = nvcvGetLastErrorMessage(buf, sizeof buf);
  if (status)
    *status = s;
  return buf;
}

TEST(TensorRequirements, RowsPaddedToTheAlignmentAndImagesBackToBack)
{
  // Row strides follow from 3 bytes a pixel: 11 pixels are 33 bytes, padded to 64; 1 pixel is
  // padded to 32; with row alignment 64, 300 bytes become 320; with row alignment 1, 15 bytes stay
  // 15. A base alignment of 16 is kept, and 0 gives 256.
  const struct {
    int n, w, h, base_align, row_align;
    int64_t row_stride, base;
  } cases[] = {
      {1, 1, 1, 0, 0, 32, 256},        {4, 640, 360, 0, 0, 1920, 256}, {2, 11, 3, 0, 0, 64, 256},
      {3, 100, 7, 0, 64, 320, 256},    {1, 5, 5, 16, 1, 15, 16},       {16, 480, 270, 0, 0, 1440, 256},
  };
  for (const auto &c : cases) {
    NVCVTensorRequirements r;
    ASSERT_EQ(nvcvTensorCalcRequirementsForImages(c.n, c.w, c.h, NVCV_IMAGE_FORMAT_RGB8, c.base_align, c.row_align, &r),
              NVCV_SUCCESS);
    EXPECT_EQ(r.rowStride, c.row_stride) << c.w;
    EXPECT_GE(r.rowStride, 3 * c.w);
    // Images sit back to back: an image is h padded rows, and the total is n images with nothing
    // after the last.
    EXPECT_EQ(r.sampleStride, r.rowStride * c.h);
    EXPECT_EQ(r.size, r.sampleStride * c.n);
    EXPECT_EQ(r.baseAlign, c.base);
  }
}

TEST(Tensor, ExportsNhwcStridesOfAlignedDeviceMemoryReleasedAtTheLastReference)
{
  // Compared with the count on entry, so allocations still live from other tests do not matter.
  const size_t live = qvcuda_live_device_allocations();
  NVCVTensorRequirements r;
  ASSERT_EQ(nvcvTensorCalcRequirementsForImages(3, 21, 5, NVCV_IMAGE_FORMAT_RGB8, 0, 0, &r), NVCV_SUCCESS);
  NVCVTensorHandle t = nullptr;
  ASSERT_EQ(nvcvTensorConstruct(&r, nullptr, &t), NVCV_SUCCESS);
  EXPECT_EQ(qvcuda_live_device_allocations(), live + 1);

  NVCVTensorData d;
  ASSERT_EQ(nvcvTensorExportData(t, &d), NVCV_SUCCESS);
  EXPECT_STREQ(d.layout, "NHWC");
  EXPECT_EQ(d.rank, 4);
  EXPECT_EQ(d.format, NVCV_IMAGE_FORMAT_RGB8);
  // 21 pixels are 63 bytes, padded to a 64-byte row, and an image is 5 such rows; shape and stride
  // run N, H, W, C.
  const int64_t shape[4] = {3, 5, 21, 3}, stride[4] = {5 * 64, 64, 3, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.shape[i], shape[i]);
    EXPECT_EQ(d.stride[i], stride[i]);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d.basePtr) % 256, 0u);
  /* The whole size is device memory of the CUDA stand-in. */
  std::vector<uint8_t> bytes(static_cast<size_t>(r.size), 7);
  // Copying all r.size bytes to basePtr must succeed, so the whole requirement size was allocated
  // as device memory that cudaMemcpy accepts.
  EXPECT_EQ(cudaMemcpy(d.basePtr, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);

  int32_t refs = -1;
  // The handle holds the only reference, so this drop reports 0 left and must free the allocation,
  // bringing the live count back to its starting value.
  ASSERT_EQ(nvcvTensorDecRef(t, &refs), NVCV_SUCCESS);
  EXPECT_EQ(refs, 0);
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

TEST(Tensor, StridedAccessCountsAMissingDimensionAsZero)
{
  // A rank-3 HWC layout has no N dimension: the accessor gives a sample stride of 0 and one
  // sample, so sampleData of any index returns the base pointer.
  NVCVTensorData d = {};
  std::memcpy(d.layout, "HWC", 4);
  d.rank = 3;
  const int64_t shape[3] = {4, 6, 3}, stride[3] = {32, 3, 1};
  std::memcpy(d.shape, shape, sizeof shape);
  std::memcpy(d.stride, stride, sizeof stride);
  uint8_t pixels[128];
  d.basePtr = pixels;
  const nvcv::TensorDataAccessStridedImagePlanar a(d);
  EXPECT_EQ(a.sampleStride(), 0);
  EXPECT_EQ(a.rowStride(), 32);
  EXPECT_EQ(a.numSamples(), 1);
  EXPECT_EQ(a.numRows(), 4);
  EXPECT_EQ(a.numCols(), 6);
  EXPECT_EQ(a.sampleData(2), pixels);
}

struct ResizeCase {
  const char *name;
  int n, sw, sh, ow, oh;
};

class Resize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(Resize, EveryImageIsCvResizeLinearWithinOneOfTheFloatFormula)
{
  const ResizeCase &c = GetParam();
  nvcv::Tensor in = patterned(c.n, c.sw, c.sh, 1);
  nvcv::Tensor out = patterned(c.n, c.ow, c.oh, 2);
  const NVCVTensorData od = out.exportData();
  // Snapshot of every output byte, padding included, before the resize writes, so changed padding
  // can be detected.
  const std::vector<uint8_t> before(static_cast<uint8_t *>(od.basePtr),
                                    static_cast<uint8_t *>(od.basePtr) + c.n * od.stride[0]);
  cvcuda::Resize resize;
  resize(nullptr, in, out, NVCV_INTERP_LINEAR);

  for (int i = 0; i < c.n; ++i) {
    const cv::Mat src = packed_image(in, i);
    cv::Mat expected;
    cv::resize(src, expected, cv::Size(c.ow, c.oh), 0, 0, cv::INTER_LINEAR);
    const cv::Mat got = packed_image(out, i);
    // Each image must match cv::resize exactly and be within one of the float formula on every
    // channel.
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0) << "image " << i;
    EXPECT_LE(cv::norm(got, float_reference(src, c.ow, c.oh), cv::NORM_INF), 1) << "image " << i;
  }
  /* Row padding is left as it was. */
  const auto *after = static_cast<const uint8_t *>(od.basePtr);
  size_t padding_changed = 0;
  // Bytes from 3 * ow to the row stride in each of the n * oh rows are padding, e.g. a 33-wide
  // output has 99 data bytes in a 128-byte row.
  for (int64_t row = 0; row < c.n * c.oh; ++row)
    for (int64_t b = 3 * c.ow; b < od.stride[1]; ++b)
      padding_changed += after[row * od.stride[1] + b] != before[row * od.stride[1] + b];
  EXPECT_EQ(padding_changed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Tensors, Resize,
                         ::testing::Values(ResizeCase{"same_size", 2, 33, 9, 33, 9},
                                           ResizeCase{"halve", 3, 64, 36, 32, 18},
                                           ResizeCase{"shrink_to_tile", 4, 640, 360, 480, 270},
                                           ResizeCase{"odd_shrink", 2, 101, 57, 33, 20},
                                           ResizeCase{"enlarge", 2, 7, 5, 30, 11},
                                           ResizeCase{"one_pixel", 1, 1, 1, 3, 2}),
                         [](const ::testing::TestParamInfo<ResizeCase> &i) { return std::string(i.param.name); });

TEST(ResizePreconditions, EachIsAnErrorStatusWithAMessage)
{
  nvcv::Tensor two = patterned(2, 8, 8, 0), three = patterned(3, 8, 8, 0);
  NVCVOperatorHandle op = nullptr;
  ASSERT_EQ(cvcudaResizeCreate(&op), NVCV_SUCCESS);
  NVCVTensorRequirements r;
  // The C++ tensors keep ownership; these handles are only borrowed for the C calls.
  const NVCVTensorHandle a = two.handle(), b = three.handle();
  const struct {
    const char *what;
    std::function<NVCVStatus()> call;
  } cases[] = {
      {"no operator", [&] { return cvcudaResizeSubmit(nullptr, nullptr, a, a, NVCV_INTERP_LINEAR); }},
      {"no input", [&] { return cvcudaResizeSubmit(op, nullptr, nullptr, a, NVCV_INTERP_LINEAR); }},
      {"no output", [&] { return cvcudaResizeSubmit(op, nullptr, a, nullptr, NVCV_INTERP_LINEAR); }},
      {"image counts differ", [&] { return cvcudaResizeSubmit(op, nullptr, a, b, NVCV_INTERP_LINEAR); }},
      {"not linear",
       [&] { return cvcudaResizeSubmit(op, nullptr, a, a, static_cast<NVCVInterpolationType>(0)); }},
      {"no images", [&] { return nvcvTensorCalcRequirementsForImages(0, 8, 8, NVCV_IMAGE_FORMAT_RGB8, 0, 0, &r); }},
      {"zero width", [&] { return nvcvTensorCalcRequirementsForImages(1, 0, 8, NVCV_IMAGE_FORMAT_RGB8, 0, 0, &r); }},
      {"negative height",
       [&] { return nvcvTensorCalcRequirementsForImages(1, 8, -1, NVCV_IMAGE_FORMAT_RGB8, 0, 0, &r); }},
      {"not RGB8", [&] { return nvcvTensorCalcRequirementsForImages(1, 8, 8, NVCV_IMAGE_FORMAT_NONE, 0, 0, &r); }},
      {"alignment not a power of two",
       [&] { return nvcvTensorCalcRequirementsForImages(1, 8, 8, NVCV_IMAGE_FORMAT_RGB8, 0, 24, &r); }},
      {"rows beyond 32 bits",
       [&] { return nvcvTensorCalcRequirementsForImages(1, 1 << 30, 1, NVCV_IMAGE_FORMAT_RGB8, 0, 0, &r); }},
      {"no requirements output",
       [&] { return nvcvTensorCalcRequirementsForImages(1, 8, 8, NVCV_IMAGE_FORMAT_RGB8, 0, 0, nullptr); }},
  };
  // Each call must fail and leave a non-empty message whose status equals the returned one;
  // reading it clears it, so each case starts with no error.
  for (const auto &c : cases) {
    const NVCVStatus returned = c.call();
    EXPECT_NE(returned, NVCV_SUCCESS) << c.what;
    NVCVStatus kept = NVCV_SUCCESS;
    EXPECT_FALSE(last_message(&kept).empty()) << c.what;
    EXPECT_EQ(kept, returned) << c.what;
  }

  /* Requirements altered after the calculation are refused. */
  NVCVTensorHandle t = nullptr;
  ASSERT_EQ(nvcvTensorCalcRequirementsForImages(2, 8, 8, NVCV_IMAGE_FORMAT_RGB8, 0, 0, &r), NVCV_SUCCESS);
  // A row stride below the 24 bytes of an 8-pixel row, a doubled size, or a pointer that is not an
  // allocator handle are each refused, and t stays null.
  NVCVTensorRequirements bad = r;
  bad.rowStride = 8;
  EXPECT_EQ(nvcvTensorConstruct(&bad, nullptr, &t), NVCV_ERROR_INVALID_ARGUMENT);
  bad = r;
  bad.size = r.size * 2;
  EXPECT_EQ(nvcvTensorConstruct(&bad, nullptr, &t), NVCV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvcvTensorConstruct(&r, reinterpret_cast<NVCVAllocatorHandle>(&r), &t), NVCV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(t, nullptr);
  // The C-created operator is destroyed explicitly; the C++ tensors free themselves at scope end.
  nvcvOperatorDestroy(op);
}

TEST(LastError, CopiedTruncatedIntoTheCallersBufferThenClearedAndPerThread)
{
  NVCVTensorRequirements r;
  ASSERT_EQ(nvcvTensorCalcRequirementsForImages(1, 8, 8, NVCV_IMAGE_FORMAT_NONE, 0, 0, &r),
            NVCV_ERROR_INVALID_IMAGE_FORMAT);
  std::string other_thread = "unset";
  NVCVStatus other_status = NVCV_ERROR_INTERNAL;
  // A new thread reads no error and NVCV_SUCCESS, so the error set on this thread is kept per
  // thread.
  std::thread([&] { other_thread = last_message(&other_status); }).join();
  EXPECT_EQ(other_thread, "");
  EXPECT_EQ(other_status, NVCV_SUCCESS);

  char small[8];
  // The buffer is filled with 'x' so a missing terminator would show: 8 bytes hold 7 characters
  // and the terminator, and the status is still returned.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(nvcvGetLastErrorMessage(small, sizeof small), NVCV_ERROR_INVALID_IMAGE_FORMAT);
  EXPECT_EQ(std::strlen(small), 7u);
  NVCVStatus status = NVCV_ERROR_INTERNAL;
  EXPECT_EQ(last_message(&status), "");
  EXPECT_EQ(status, NVCV_SUCCESS);
}

TEST(CppLayer, FailuresThrowTheStatusAndMessage)
{
  nvcv::Tensor two = patterned(2, 8, 8, 0), three = patterned(3, 4, 4, 0);
  cvcuda::Resize resize;
  try {
    resize(nullptr, two, three, NVCV_INTERP_LINEAR);
    FAIL() << "no exception";
  } catch (const nvcv::Exception &e) {
    EXPECT_EQ(e.code(), NVCV_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "input has 2 images, output 3");
  }
  // Zero width fails in the requirement calculation, so the C++ layer throws there, before any
  // tensor is made.
  EXPECT_THROW(nvcv::Tensor::CalcRequirements(1, {0, 4}, nvcv::FMT_RGB8), nvcv::Exception);
}

TEST(InjectedFailures, FailTheNextSubmitsOnly)
{
  nvcv::Tensor in = patterned(1, 8, 8, 0), out = patterned(1, 4, 4, 0);
  cvcuda::Resize resize;
  // The next two submits fail with NVCV_ERROR_INTERNAL; the third succeeding shows the count is
  // used up.
  qvcvresize_fail_next_submits(2);
  for (int i = 0; i < 2; ++i) {
    try {
      resize(nullptr, in, out, NVCV_INTERP_LINEAR);
      FAIL() << "submit " << i << " succeeded";
    } catch (const nvcv::Exception &e) {
      EXPECT_EQ(e.code(), NVCV_ERROR_INTERNAL);
    }
  }
  EXPECT_NO_THROW(resize(nullptr, in, out, NVCV_INTERP_LINEAR));
}

} // namespace

namespace {

pid_t thread_id()
{
  // The kernel thread id, which names the /proc/self/task entry read below; std::thread::id gives
  // no such number.
  return static_cast<pid_t>(syscall(SYS_gettid));
}

/* One OpenCV parallel region of runs.size() stripes of about a millisecond
 * each (worth a worker's wake-up), counting each stripe's runs; returns the
 * threads that ran stripes. When the region is shared out, the calling
 * thread waits (at most a minute) until another thread has taken its part:
 * on a busy machine a worker woken late would find every stripe done.
 * *shared: the calling thread was not given the whole region. */
std::set<pid_t> run_region(std::vector<std::atomic<int>> &runs, pid_t caller, bool *shared)
{
  const int stripes = static_cast<int>(runs.size());
  std::mutex lock;
  std::set<pid_t> tids;
  std::atomic<bool> taken{false};
  *shared = false;
  // parallel_for_ splits the 0..stripes range into pieces and runs the lambda once per piece,
  // possibly on several threads at once.
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range &r) {
    const pid_t self = thread_id();
    // Any piece on another thread sets taken, which releases the calling thread if it is waiting.
    if (self != caller) {
      taken = true;
    } else if (r.end - r.start < stripes) {
      *shared = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!taken && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Each stripe is counted, then spins for a millisecond of this thread's CPU time, so being
    // preempted does not shorten the work.
    for (int i = r.start; i < r.end; ++i) {
      ++runs[i];
      timespec start{}, now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      do
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      while ((now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec < 1000000L);
    }
    // Pieces finish concurrently, so the thread set is guarded.
    std::lock_guard<std::mutex> guard(lock);
    tids.insert(self);
  });
  return tids;
}

/* Once a resize operator exists, OpenCV's parallel regions run on the
 * kernel-launch pool (threads named qvpool-N) and the calling thread, not on
 * workers of OpenCV's own beside it; every stripe runs once. */
TEST(OpenCVThreads, ParallelRegionsRunOnThePoolOnce)
{
  cvcuda::Resize resize;
  const pid_t caller = thread_id();
  // With one core, one pass is enough and no stripe is required to leave the calling thread.
  const bool many_cores = std::thread::hardware_concurrency() > 1;
  int pool = 0;
  /* The pool starts with the first region that can use it, and shares a
   * region out only among workers that are idle, i.e. started: regions
   * the calling thread got whole are run again, for at most a minute. */
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Every pass checks that each of the 64 stripes ran exactly once; passes stop once a region was
  // shared out or the minute is up.
  for (bool shared = false; !shared && std::chrono::steady_clock::now() < deadline;) {
    std::vector<std::atomic<int>> runs(64);
    const std::set<pid_t> tids = run_region(runs, caller, &shared);
    for (size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i].load(), 1) << "stripe " << i;
    for (const pid_t tid : tids) {
      if (tid == caller)
        continue;
      char name[32] = "";
      // The comm file holds the thread's name; if it cannot be opened or read, name stays empty
      // and the check below fails.
      const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
      if (FILE *f = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(name, sizeof name, f))
          name[0] = '\0';
        std::fclose(f);
      }
      EXPECT_EQ(std::strncmp(name, "qvpool-", 7), 0) << "stripes ran on " << name;
      // Counts threads other than the caller that ran stripes, summed over all passes.
      ++pool;
    }
    if (!many_cores)
      break;
  }
  if (many_cores) {
    EXPECT_GT(pool, 0) << "no stripe left the calling thread";
  }
}

} // namespace
