/* The converter's speed on 1920x1080 frames: device I420 -> RGB of a batch
 * of four against GStreamer's video converter (the engine of videoconvert,
 * one thread per core) doing I420 -> RGBx, and the upload and download
 * copies against memcpy of the same bytes. bench/converter_bench.sh runs it
 * and prints the ratios. */
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <gst/video/video.h>

#include <cstring>
#include <thread>
#include <vector>

#include "converter_allocator.h"
#include "converter_kernels.h"
#include "converter_transfer.h"

namespace {

// Every device benchmark works on a batch of four 1920x1080 frames, and frame_size defaults to
// that size.
constexpr guint kW = 1920, kH = 1080, kBatch = 4;

// Returns the bytes of one frame of format f at w x h as the converter's own size calculation
// gives them; size starts at 0 and is returned as the call leaves it.
size_t frame_size(QvBufSurfaceColorFormat f, guint w = kW, guint h = kH)
{
  guint size = 0;
  gst_qvconverter_calc_size_per_frame(f, w, h, &size);
  return size;
}

/* A device block filled with a ramp, freed at the end of the benchmark. */
struct DeviceBlock {
  // Fills the block with the low byte of i * 7, so byte 37 holds 259 mod 256 = 3; the kernels get
  // varied input, and the timing does not depend on the values.
  explicit DeviceBlock(size_t n) : size(n)
  {
    cudaMalloc(&ptr, n);
    std::vector<guint8> ramp(n);
    for (size_t i = 0; i < n; ++i)
      ramp[i] = static_cast<guint8>(i * 7);
    cudaMemcpy(ptr, ramp.data(), n, cudaMemcpyHostToDevice);
  }
  // Frees the memory when the benchmark function returns, after its timing loop.
  ~DeviceBlock() { cudaFree(ptr); }
  void *ptr = nullptr;
  size_t size;
};

// The fps counter is marked iteration-invariant, so frames is multiplied by the iteration count
// and divided by the elapsed time: a batch of 4 at 10 ms an iteration reports 400 fps. Bytes
// processed is iterations times bytes.
void set_rate(benchmark::State &state, size_t frames, size_t bytes)
{
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ConverterI420ToRGB(benchmark::State &state)
{
  // Both blocks hold four frames back to back, sized by the converter's own per-frame sizes.
  DeviceBlock in(frame_size(QVBUF_COLOR_FORMAT_YUV420) * kBatch), out(frame_size(QVBUF_COLOR_FORMAT_RGB) * kBatch);
  for (auto _ : state)
    converter_cuda(in.ptr, out.ptr, kBatch, kW, kH, QVBUF_COLOR_FORMAT_YUV420, QVBUF_COLOR_FORMAT_RGB);
  // The byte rate counts the I420 input.
  set_rate(state, kBatch, in.size);
}
BENCHMARK(BM_ConverterI420ToRGB)->UseRealTime()->Unit(benchmark::kMillisecond);

/* The download's conversion: planar RGB into BGRx. */
void BM_ConverterRGBToBGRx(benchmark::State &state)
{
  DeviceBlock in(frame_size(QVBUF_COLOR_FORMAT_RGB) * kBatch), out(frame_size(QVBUF_COLOR_FORMAT_BGRx) * kBatch);
  for (auto _ : state)
    converter_cuda(in.ptr, out.ptr, kBatch, kW, kH, QVBUF_COLOR_FORMAT_RGB, QVBUF_COLOR_FORMAT_BGRx);
  // Here the byte rate counts the BGRx output, not the input.
  set_rate(state, kBatch, out.size);
}
BENCHMARK(BM_ConverterRGBToBGRx)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VideoConvertI420ToRGBx(benchmark::State &state)
{
  // Each GStreamer benchmark initialises GStreamer itself, because a filter may run it without the
  // others.
  gst_init(nullptr, nullptr);
  GstVideoInfo in_info, out_info;
  gst_video_info_set_format(&in_info, GST_VIDEO_FORMAT_I420, kW, kH);
  gst_video_info_set_format(&out_info, GST_VIDEO_FORMAT_RGBx, kW, kH);
  // hardware_concurrency may return 0, so at least one converter thread is asked for.
  const guint threads = std::max(1u, std::thread::hardware_concurrency());
  GstVideoConverter *conv = gst_video_converter_new(
      &in_info, &out_info, gst_structure_new("options", GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, threads, NULL));
  std::vector<GstBuffer *> in(kBatch), out(kBatch);
  std::vector<GstVideoFrame> in_frames(kBatch), out_frames(kBatch);
  for (guint i = 0; i < kBatch; ++i) {
    in[i] = gst_buffer_new_allocate(nullptr, in_info.size, nullptr);
    // Each input frame gets its own constant byte, 60 + i.
    gst_buffer_memset(in[i], 0, static_cast<guint8>(60 + i), in_info.size);
    out[i] = gst_buffer_new_allocate(nullptr, out_info.size, nullptr);
    // The frames are mapped once, outside the timed loop, so mapping costs nothing per iteration.
    gst_video_frame_map(&in_frames[i], &in_info, in[i], GST_MAP_READ);
    gst_video_frame_map(&out_frames[i], &out_info, out[i], GST_MAP_WRITE);
  }
  for (auto _ : state)
    for (guint i = 0; i < kBatch; ++i)
      gst_video_converter_frame(conv, &in_frames[i], &out_frames[i]);
  // Counts four I420 inputs a iteration, matching the four frames each iteration converts.
  set_rate(state, kBatch, in_info.size * kBatch);
  for (guint i = 0; i < kBatch; ++i) {
    gst_video_frame_unmap(&in_frames[i]);
    gst_video_frame_unmap(&out_frames[i]);
    gst_buffer_unref(in[i]);
    gst_buffer_unref(out[i]);
  }
  gst_video_converter_free(conv);
}
BENCHMARK(BM_VideoConvertI420ToRGBx)->UseRealTime()->Unit(benchmark::kMillisecond);

/* Upload: one system-memory I420 frame (width state.range(0)) into a slot. */
void BM_Upload(benchmark::State &state)
{
  gst_init(nullptr, nullptr);
  // Width and height come from the Args rows below.
  const guint w = static_cast<guint>(state.range(0)), h = static_cast<guint>(state.range(1));
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
  GstBuffer *buf = gst_buffer_new_allocate(nullptr, info.size, nullptr);
  gst_buffer_memset(buf, 0, 90, info.size);
  GstVideoFrame frame;
  gst_video_frame_map(&frame, &info, buf, GST_MAP_READ);
  // The slot uses the converter's frame size, not GstVideoInfo's size for the same format.
  DeviceBlock slot(frame_size(QVBUF_COLOR_FORMAT_YUV420, w, h));
  for (auto _ : state)
    converter_upload(&frame, slot.ptr, slot.size);
  // One frame per iteration; the bytes are the slot's.
  set_rate(state, 1, slot.size);
  gst_video_frame_unmap(&frame);
  gst_buffer_unref(buf);
}
BENCHMARK(BM_Upload)->Args({kW, kH})->Args({1366, 768})->UseRealTime();

/* Download: a batch of four I420 frames into GStreamer's layout. */
void BM_Download(benchmark::State &state)
{
  gst_init(nullptr, nullptr);
  const guint w = static_cast<guint>(state.range(0)), h = static_cast<guint>(state.range(1));
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
  const size_t frame = frame_size(QVBUF_COLOR_FORMAT_YUV420, w, h);
  DeviceBlock batch(frame * kBatch);
  // The host buffer holds four frames in GStreamer's I420 layout, each info.size bytes.
  std::vector<guint8> host(info.size * kBatch);
  for (auto _ : state)
    converter_download(batch.ptr, kBatch, frame, &info, host.data(), host.size());
  set_rate(state, kBatch, batch.size);
}
BENCHMARK(BM_Download)->Args({kW, kH})->Args({1366, 768})->UseRealTime();

/* memcpy of the bytes the copies above move (range(0) frames of w x h). */
void BM_Memcpy(benchmark::State &state)
{
  const size_t frames = static_cast<size_t>(state.range(0));
  // The byte count uses the converter's frame size times range(0) frames, so each row matches a
  // copy benchmark above.
  const size_t bytes = frame_size(QVBUF_COLOR_FORMAT_YUV420, static_cast<guint>(state.range(1)),
                                  static_cast<guint>(state.range(2))) *
                       frames;
  std::vector<guint8> src(bytes, 3), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Without this the compiler could drop the memcpy, since dst is never read.
    benchmark::ClobberMemory();
  }
  set_rate(state, frames, bytes);
}
// One-frame rows match BM_Upload and batch rows match BM_Download, at both sizes.
BENCHMARK(BM_Memcpy)
    ->Args({1, kW, kH})
    ->Args({1, 1366, 768})
    ->Args({kBatch, kW, kH})
    ->Args({kBatch, 1366, 768})
    ->UseRealTime();

} // namespace

// Supplies main: it parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
