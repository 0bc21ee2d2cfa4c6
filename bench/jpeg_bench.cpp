/* The JPEG stand-in against bare TurboJPEG on 1920x1080 4:2:0 pictures:
 * what the stand-in adds to a decode into device I420 planes and to an
 * encode of a device I420 frame. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <cujpeg.h>
#include <nvjpeg.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

namespace {

// Frame size for every benchmark here. In I420 the Y plane of W*H bytes is followed by U and V
// planes of W/2 x H/2 each, so a frame is W*H*3/2 = 3110400 bytes.
constexpr int W = 1920, H = 1080;

/* A textured picture: gradients with some detail, so the entropy coder has
 * work to do. */
std::vector<unsigned char> picture_i420()
{
  std::vector<unsigned char> f(W * H * 3 / 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      f[y * W + x] = static_cast<unsigned char>((x / 3 + y / 2 + ((x * y) >> 7) % 37) & 0xFF);
  // Both chroma planes start at offset W*H and get values cycling through 96..159, since i*7 % 64
  // lies in 0..63.
  for (size_t i = W * H; i < f.size(); ++i)
    f[i] = static_cast<unsigned char>(96 + (i * 7 % 64));
  return f;
}

std::vector<unsigned char> jpeg_of(const std::vector<unsigned char> &i420)
{
  tjhandle tj = tjInitCompress();
  // U starts at W*H and V at W*H*5/4, which is W*H plus the W*H/4 bytes of U.
  const unsigned char *planes[3] = {i420.data(), i420.data() + W * H, i420.data() + W * H * 5 / 4};
  int strides[3] = {W, W / 2, W / 2};
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 lets TurboJPEG allocate the output. It is copied into the vector and
  // then released with tjFree.
  tjCompressFromYUVPlanes(tj, planes, W, strides, H, TJSAMP_420, &buf, &size, 85, 0);
  std::vector<unsigned char> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

void BM_StandinDecodeI420(benchmark::State &state)
{
  // The JPEG is made once, before the timed loop, so only decoding is measured.
  const std::vector<unsigned char> jpeg = jpeg_of(picture_i420());
  nvjpegHandle_t handle;
  nvjpegJpegState_t st;
  nvjpegCreate(NVJPEG_BACKEND_HYBRID, nullptr, &handle);
  nvjpegJpegStateCreate(handle, &st);
  void *block = nullptr;
  // One device block holds all three planes, at the same offsets as the host layout.
  cudaMalloc(&block, W * H * 3 / 2);
  auto *b = static_cast<unsigned char *>(block);
  nvjpegImage_t img = {{b, b + W * H, b + W * H * 5 / 4}, {W, W / 2, W / 2}};
  // Every iteration decodes into the same planes; a nonzero status marks the benchmark as skipped
  // with an error.
  for (auto _ : state)
    if (nvjpegDecode(handle, st, jpeg.data(), jpeg.size(), NVJPEG_OUTPUT_YUV, &img, nullptr) != 0)
      state.SkipWithError("decode failed");
  cudaFree(block);
  nvjpegJpegStateDestroy(st);
  nvjpegDestroy(handle);
}
// Wall-clock time, so work done away from the calling thread's CPU time is counted too.
BENCHMARK(BM_StandinDecodeI420)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandinImageInfo(benchmark::State &state)
{
  // Only the header is parsed, with no pixel decode, hence the microsecond unit below.
  const std::vector<unsigned char> jpeg = jpeg_of(picture_i420());
  nvjpegHandle_t handle;
  nvjpegCreate(NVJPEG_BACKEND_HYBRID, nullptr, &handle);
  int components, widths[4], heights[4];
  nvjpegChromaSubsampling_t css;
  for (auto _ : state)
    if (nvjpegGetImageInfo(handle, jpeg.data(), jpeg.size(), &components, &css, widths, heights) != 0)
      state.SkipWithError("header failed");
  nvjpegDestroy(handle);
}
BENCHMARK(BM_StandinImageInfo)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TurboJpegDecodeI420(benchmark::State &state)
{
  const std::vector<unsigned char> jpeg = jpeg_of(picture_i420());
  tjhandle tj = tjInitDecompress();
  // A host buffer with the same I420 layout as the device decode, so both decodes produce the same
  // output shape.
  std::vector<unsigned char> out(W * H * 3 / 2);
  unsigned char *planes[3] = {out.data(), out.data() + W * H, out.data() + W * H * 5 / 4};
  int strides[3] = {W, W / 2, W / 2};
  for (auto _ : state)
    if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, W, strides, H, 0) != 0)
      state.SkipWithError("decode failed");
  tjDestroy(tj);
}
BENCHMARK(BM_TurboJpegDecodeI420)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandinEncodeI420(benchmark::State &state)
{
  const std::vector<unsigned char> frame = picture_i420();
  void *block = nullptr;
  // The frame is copied to the device once, before the loop, so the upload is not timed.
  cudaMalloc(&block, frame.size());
  cudaMemcpy(block, frame.data(), frame.size(), cudaMemcpyHostToDevice);
  CUJpegEnc enc;
  cujpegCreateEncoderHandle(&enc);
  jpegEncParam_t p = {};
  p.width = W;
  p.height = H;
  // buffer_size is the whole I420 frame, 3110400 bytes.
  p.buffer_size = static_cast<uint32_t>(frame.size());
  // Quality 70 matches the TurboJPEG encode below.
  p.quality = 70;
  for (auto _ : state) {
    jpegEncOutPut_t out = {};
    if (cujpegDoEncoderPipeline(enc, block, &p, &out, 1, false) != 0)
      state.SkipWithError("encode failed");
    // The encoded buffer is freed inside the loop, so its release is timed, as tjFree is in the
    // TurboJPEG encode.
    free(out.jpegBuff);
  }
  cujpegDestroyEncoderHandle(enc);
  cudaFree(block);
}
BENCHMARK(BM_StandinEncodeI420)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJpegEncodeI420(benchmark::State &state)
{
  const std::vector<unsigned char> frame = picture_i420();
  tjhandle tj = tjInitCompress();
  const unsigned char *planes[3] = {frame.data(), frame.data() + W * H, frame.data() + W * H * 5 / 4};
  int strides[3] = {W, W / 2, W / 2};
  for (auto _ : state) {
    // Reset each iteration so TurboJPEG allocates a fresh output every time.
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(tj, planes, W, strides, H, TJSAMP_420, &buf, &size, 70, 0) != 0)
      state.SkipWithError("encode failed");
    tjFree(buf);
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TurboJpegEncodeI420)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
