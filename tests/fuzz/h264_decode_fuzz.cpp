/* Fuzz target: the video decoder's input road. H.264 goes through the
 * start-at-IDR gate into the decode library stand-in, H.265 straight into
 * it; every picture that comes out is copied into a surface the way the
 * element does.
 *
 * Input: one byte of settings, one of surface size, then the stream.
 *   settings bit 0   H.265 instead of H.264
 *            bit 1   halfway, the decoder is replaced and the gate re-armed
 *                    (what the element does when a decoder closes)
 *            bits 2-4 chunk size the stream is cut into
 *   size     bits 0-2 surface width, bits 3-5 surface height (0: the
 *                    picture's own) */
#include <cuda_runtime.h>
#include <nvviddec.h>

#include <cstdlib>
#include <memory>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_support.h"
#include "h264_idr_gate.h"
#include "vpudecode_copy.h"

namespace {

constexpr int kFormatH264 = 0;
constexpr int kFormatH265 = 12;
const size_t kChunkSizes[8] = {1, 2, 5, 16, 188, 1024, 4096, SIZE_MAX};
const guint kWidths[8] = {0, 2, 3, 16, 33, 64, 130, 321};
const guint kHeights[8] = {0, 1, 2, 15, 48, 120, 241, 360};

/* The packed I420 surface's extent: V starts at w * h * 5/4. */
size_t surface_bytes(guint w, guint h)
{
  const size_t luma = static_cast<size_t>(w) * h;
  return luma * 5 / 4 + static_cast<size_t>(w / 2) * (h / 2);
}

/* Takes every picture of one decoder until it reports done. */
void take_pictures(CUvideodec dec, guint want_w, guint want_h)
{
  /* Exactly the surface, so a write past it is caught; kept while the size
   * holds, as fresh large blocks cost more than the decoding. */
  std::unique_ptr<guint8[]> surface;
  size_t surface_size = 0;
  for (;;) {
    CUdeviceptr ptr = 0;
    unsigned pitch = 0;
    CUVIDPROCPARAMS proc = {};
    if (cuvidMapVideoFrame(dec, &ptr, &pitch, &proc) == CUDA_SUCCESS && pitch != 0) {
      const guint picture_height = proc.reserved[QVCUVID_PROC_PICTURE_HEIGHT];
      const guint w = want_w ? want_w : proc.width, h = want_h ? want_h : picture_height;
      if (surface_bytes(w, h) != surface_size || !surface) {
        surface_size = surface_bytes(w, h);
        surface.reset(new guint8[surface_size ? surface_size : 1]);
      }
      qv_vpudecode_copy_picture(surface.get(), w, h, reinterpret_cast<const guint8 *>(ptr), pitch, proc.height,
                                proc.width, picture_height);
      cuvidUnmapVideoFrame(dec, ptr, 0);
      continue;
    }
    CUVIDGETDECODESTATUS status = {};
    if (cuvidGetDecodeStatus(dec, &status) != CUDA_SUCCESS || status.decodeStatus == cuvidDecodeStatus_Success)
      return;
  }
}

void hand_over(CUvideodec dec, const guint8 *data, size_t size, unsigned eos)
{
  CUVIDPICPARAMS pic = {};
  pic.pBitstreamData = data;
  pic.nBitstreamDataLen = static_cast<unsigned>(size);
  pic.eos = eos;
  while (cuvidDecodePicture(dec, &pic) == CUDA_ERROR_NOT_READY)
    g_usleep(20); /* as the element waits for the picture side */
}

/* One decoder's life: fed chunk by chunk (through the gate while it is
 * closed), then drained. */
void decode_segment(int format, QvH264IdrGate &gate, CUvideodec &current, const guint8 *data, size_t size,
                    size_t chunk, guint want_w, guint want_h)
{
  CUVIDDECODECREATEINFO info = {};
  info.bitFormat = format;
  CUvideodec dec = nullptr;
  if (cuvidCreateDecoder(nullptr, &dec, &info) != CUDA_SUCCESS)
    __builtin_trap(); /* H.264 and H.265 decoders always exist */
  current = dec;
  std::thread pictures(take_pictures, dec, want_w, want_h);
  for (size_t pos = 0; pos < size;) {
    const size_t n = size - pos < chunk ? size - pos : chunk;
    if (format == kFormatH264 && !gate.is_open())
      gate.filter(data + pos, n);
    else
      hand_over(dec, data + pos, n, 0);
    pos += n;
  }
  hand_over(dec, nullptr, 0, 1);
  pictures.join();
  current = nullptr;
  cuvidDestroyDecoder(dec);
}

void setup()
{
  /* One decoding thread: each input decodes the same way every time. */
  setenv("QV_CUVID_THREADS", "1", 1);
  /* libavcodec reports every damaged unit; the fuzzer's report is lost in it. */
  av_log_set_level(AV_LOG_QUIET);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = (setup(), true);
  (void)ready;
  if (size < 2)
    return 0;
  const guint8 settings = data[0], sizes = data[1];
  data += 2;
  size -= 2;
  const int format = (settings & 1) ? kFormatH265 : kFormatH264;
  const bool replace = (settings & 2) != 0;
  const size_t chunk = kChunkSizes[(settings >> 2) & 7];
  const guint want_w = kWidths[sizes & 7], want_h = kHeights[(sizes >> 3) & 7];

  CUvideodec current = nullptr;
  QvH264IdrGate gate([&current](const guint8 *bytes, size_t n) { hand_over(current, bytes, n, 0); });
  gate.start();
  const size_t first = replace ? size / 2 : size;
  decode_segment(format, gate, current, data, first, chunk, want_w, want_h);
  if (replace) {
    gate.rearm();
    decode_segment(format, gate, current, data + first, size - first, chunk, want_w, want_h);
  }
  gate.stop();
  return 0;
}
