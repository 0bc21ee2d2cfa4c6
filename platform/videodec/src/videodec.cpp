/* The decode library on the CPU: libavcodec's H.264 and HEVC parsers and
 * decoders behind the push-bytes, take-pictures interface. Each decoder has
 * an engine thread that parses and decodes the bytes of one hand-over while
 * the caller sleeps. Pictures are copied into device blocks of the library's
 * own layout as they leave libavcodec, so its frame pool never waits on the
 * picture side. */
#include "nvviddec.h"

#include <cuda_runtime.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "videodec_sequence.h"

namespace {

constexpr int kFormatH264 = 0;
constexpr int kFormatHevc = 12;
/* Pictures waiting to be mapped from which a new hand-over is refused. */
constexpr size_t kNotReadyAt = 4;
/* Within one hand-over, a decoder with this many pictures waiting stops
 * until the picture side takes one: a small chunk of skipped pictures can
 * otherwise decode into gigabytes. Only a chunk of many pictures gets this
 * far: the refusal above keeps the queue short. */
constexpr size_t kWaitInsideAt = 16;
/* Unmapped blocks kept for reuse. */
constexpr size_t kSpareBlocks = 2;
/* Largest picture accepted (8192 x 4320): bounds what a hostile header can
 * make the decoder allocate. */
constexpr int kMaxWidth = 8192, kMaxHeight = 4320;
constexpr int64_t kMaxPixels = int64_t{kMaxWidth} * kMaxHeight;
/* A hand-over is copied and split this much at a time, so the copy and the
 * units made of it stay small however long the hand-over. */
constexpr size_t kPieceBytes = 1u << 20;
/* Zero bytes kept of a run: the third is a four-byte start code's. */
constexpr unsigned kZerosKept = 3;
/* Failed frames reported by one receive loop before it gives up. */
constexpr int kMaxFailedFrames = 1024;

std::atomic<unsigned> g_close_next_after{0};
std::atomic<unsigned> g_pitch{0};
/* Decoders that exist: they share the machine's cores. */
std::atomic<unsigned> g_open_decoders{0};

/* QV_CUVID_THREADS, read when a decoder is created; -1 when unset. */
int threads_setting()
{
  const char *env = std::getenv("QV_CUVID_THREADS");
  if (!env || !*env)
    return -1;
  char *end = nullptr;
  const long v = std::strtol(env, &end, 10);
  return (*end == '\0' && v >= 0 && v <= 64) ? static_cast<int>(v) : -1;
}

/* libavcodec threads of a decoder whose first bytes arrive now. */
int decoding_threads(int setting)
{
  if (setting >= 0)
    return setting;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned open = std::max(1u, g_open_decoders.load());
  return static_cast<int>(std::max(1u, cores / open));
}

struct Picture {
  uint8_t *ptr = nullptr;
  unsigned width = 0, height = 0, pitch = 0;
};

/* Access units, each padded for the decoder. */
using Units = std::vector<std::vector<uint8_t>>;

} // namespace

struct QvCuvidDecoder {
  /* Shared by the caller threads and the engine. */
  std::mutex lock;
  std::condition_variable changed; /* a picture queued or taken, a hand-over done, the end */
  std::condition_variable work;    /* a hand-over for the engine, or quit */
  std::deque<Picture> queued;
  std::vector<Picture> mapped;
  std::vector<Picture> spare;
  bool drained = false;
  bool closed = false;
  bool ended = false; /* eos handed over */
  bool job = false;   /* a hand-over is with the engine */
  bool job_eos = false;
  /* The complete access units of the hand-over. */
  Units job_units;
  bool quit = false;
  unsigned close_after = 0; /* 0: never */
  unsigned long produced = 0;
  unsigned dropped = 0;                 /* pictures in a format the library does not hand out */
  const char *dropped_format = nullptr; /* the format of the last of them */
  unsigned no_memory = 0;               /* pictures without a block: device memory ran out */
  unsigned too_long = 0;                /* access units dropped for their length */
  const char *error = nullptr;          /* why input was last dropped or not decoded */
  std::string sequence_error;           /* the first refused sequence's; written once */

  /* One hand-over at a time; its bytes, padded for the parser, which the
   * feeding thread runs while the engine waits for work. */
  std::mutex feed_lock;
  std::vector<uint8_t> input;
  unsigned zeros = 0;     /* the zero bytes that end the bytes handed over so far */
  size_t held = 0;        /* bytes of the unit the parser is collecting */
  bool resync = false;    /* an access unit was dropped: skipping to a start code */
  unsigned resync_zeros = 0;

  /* The engine's own. */
  std::thread engine;
  const AVCodec *av = nullptr;
  AVCodecContext *codec = nullptr;
  AVCodecParserContext *parser = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;
  bool opened = false;
  int threads_setting = -1;
  unsigned pitch_setting = 0;
};

namespace {

void free_block(Picture &p)
{
  cudaFree(p.ptr);
  p.ptr = nullptr;
}

unsigned pitch_for(const QvCuvidDecoder *d, unsigned width)
{
  if (d->pitch_setting != 0 && d->pitch_setting % 8 == 0 && d->pitch_setting >= width)
    return d->pitch_setting;
  return (width + 63u) & ~63u;
}

/* Blackens the bytes of each row beyond the picture, once per new block:
 * the picture's rows are written whole every time. */
void blacken_padding(uint8_t *block, unsigned pitch, unsigned height, unsigned width, size_t chroma_width)
{
  const size_t luma = static_cast<size_t>(pitch) * height;
  if (width < pitch)
    for (unsigned r = 0; r < height; ++r)
      std::memset(block + static_cast<size_t>(r) * pitch + width, 16, pitch - width);
  if (chroma_width < pitch / 2)
    for (size_t plane : {luma, luma * 5 / 4})
      for (unsigned r = 0; r < height / 2; ++r)
        std::memset(block + plane + static_cast<size_t>(r) * (pitch / 2) + chroma_width, 128,
                    pitch / 2 - chroma_width);
}

/* A block for a picture of this geometry: a spare one or a new one. Waits
 * while the picture side is far behind. NULL when memory runs out or the
 * decoder is being destroyed. */
uint8_t *take_block(QvCuvidDecoder *d, unsigned pitch, unsigned height, unsigned width, size_t chroma_width)
{
  {
    std::unique_lock<std::mutex> lk(d->lock);
    d->changed.wait(lk, [d] { return d->queued.size() < kWaitInsideAt || d->quit; });
    if (d->quit)
      return nullptr;
    for (auto it = d->spare.begin(); it != d->spare.end(); ++it) {
      if (it->pitch == pitch && it->height == height && it->width == width) {
        uint8_t *ptr = it->ptr;
        d->spare.erase(it);
        return ptr;
      }
    }
  }
  void *block = nullptr;
  if (cudaMalloc(&block, static_cast<size_t>(pitch) * height * 3 / 2) != cudaSuccess)
    return nullptr;
  auto *bytes = static_cast<uint8_t *>(block);
  blacken_padding(bytes, pitch, height, width, chroma_width);
  return bytes;
}

void copy_plane(uint8_t *dst, size_t dst_pitch, const uint8_t *src, int src_pitch, size_t width, unsigned rows)
{
  for (unsigned r = 0; r < rows; ++r)
    std::memcpy(dst + r * dst_pitch, src + static_cast<ptrdiff_t>(r) * src_pitch, width);
}

bool is_closed(QvCuvidDecoder *d)
{
  std::lock_guard<std::mutex> lk(d->lock);
  return d->closed;
}

/* Copies a decoded frame into a block and queues it in output order. */
void queue_frame(QvCuvidDecoder *d, const AVFrame *f)
{
  if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->width <= 0 || f->height <= 0) {
    const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
    std::lock_guard<std::mutex> lk(d->lock);
    ++d->dropped;
    d->dropped_format = name ? name : "an unknown format";
    d->changed.notify_all();
    return;
  }
  const unsigned width = static_cast<unsigned>(f->width), height = static_cast<unsigned>(f->height);
  const unsigned pitch = pitch_for(d, width);
  const size_t chroma_width = std::min<size_t>((width + 1) / 2, pitch / 2);
  uint8_t *block = take_block(d, pitch, height, width, chroma_width);
  if (!block) {
    std::lock_guard<std::mutex> lk(d->lock);
    if (!d->quit) {
      ++d->no_memory;
      d->changed.notify_all();
    }
    return;
  }
  const size_t luma = static_cast<size_t>(pitch) * height;
  copy_plane(block, pitch, f->data[0], f->linesize[0], width, height);
  copy_plane(block + luma, pitch / 2, f->data[1], f->linesize[1], chroma_width, height / 2);
  copy_plane(block + luma * 5 / 4, pitch / 2, f->data[2], f->linesize[2], chroma_width, height / 2);

  std::lock_guard<std::mutex> lk(d->lock);
  Picture p;
  p.ptr = block;
  p.width = width;
  p.height = height;
  p.pitch = pitch;
  d->queued.push_back(p);
  ++d->produced;
  if (d->close_after != 0 && d->produced >= d->close_after)
    d->closed = true;
  d->changed.notify_all();
}

/* Takes every frame the decoder has ready. A frame that failed is reported
 * in its place (frame threads report late), and the ones behind it follow. */
void receive_frames(QvCuvidDecoder *d)
{
  for (int failed = 0; failed < kMaxFailedFrames;) {
    const int ret = avcodec_receive_frame(d->codec, d->frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      return;
    if (ret < 0) {
      ++failed;
      continue;
    }
    if (!is_closed(d))
      queue_frame(d, d->frame);
    av_frame_unref(d->frame);
  }
}

/* One access unit (or NULL: drain) into the decoder; errors are skipped. */
void decode_packet(QvCuvidDecoder *d, uint8_t *data, int size)
{
  AVPacket *pkt = nullptr;
  if (data) {
    pkt = d->packet;
    pkt->data = data;
    pkt->size = size;
  }
  int ret = avcodec_send_packet(d->codec, pkt);
  if (ret == AVERROR(EAGAIN)) {
    receive_frames(d);
    ret = avcodec_send_packet(d->codec, pkt);
  }
  receive_frames(d);
  if (pkt) {
    pkt->data = nullptr;
    pkt->size = 0;
  }
}

/* Copies n bytes into the decoder's input, padded for the parser, leaving
 * out the zero bytes of each run beyond the third: between NAL units any
 * number of them may come (trailing zeros), inside one never three, so
 * none of the meaning is lost. Returns the bytes kept. */
size_t copy_input(QvCuvidDecoder *d, const uint8_t *bytes, size_t n)
{
  if (d->input.size() < n + AV_INPUT_BUFFER_PADDING_SIZE)
    d->input.resize(n + AV_INPUT_BUFFER_PADDING_SIZE);
  uint8_t *out = d->input.data();
  const uint8_t *end = bytes + n;
  while (bytes < end) {
    if (*bytes != 0) {
      const void *zero = std::memchr(bytes, 0, static_cast<size_t>(end - bytes));
      const uint8_t *stop = zero ? static_cast<const uint8_t *>(zero) : end;
      std::memcpy(out, bytes, static_cast<size_t>(stop - bytes));
      out += stop - bytes;
      bytes = stop;
      d->zeros = 0;
      continue;
    }
    for (; bytes < end && *bytes == 0; ++bytes)
      if (d->zeros < kZerosKept) {
        *out++ = 0;
        ++d->zeros;
      }
  }
  const size_t kept = static_cast<size_t>(out - d->input.data());
  std::memset(out, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return kept;
}

const char *too_long_text()
{
  static const std::string text = "an access unit longer than " + std::to_string(QVCUVID_MAX_UNIT_BYTES) +
                                  " bytes: its bytes were dropped up to the next start code";
  return text.c_str();
}

/* The parser collected more than an access unit may hold: its bytes are
 * dropped, and a new parser starts at the next start code. */
void drop_unit(QvCuvidDecoder *d)
{
  av_parser_close(d->parser);
  d->parser = av_parser_init(d->av->id);
  d->held = 0;
  d->resync = true;
  d->resync_zeros = 0;
  std::lock_guard<std::mutex> lk(d->lock);
  ++d->too_long;
  d->error = too_long_text();
  if (!d->parser)
    d->closed = true;
  d->changed.notify_all();
}

/* While resyncing: leaves out the bytes up to the next start code and, once
 * one is found, gives the new parser a start code to go on from. */
bool skip_to_start_code(QvCuvidDecoder *d, const uint8_t **bytes, size_t *size)
{
  static const uint8_t kStartCode[3 + AV_INPUT_BUFFER_PADDING_SIZE] = {0, 0, 1};
  const uint8_t *p = *bytes, *end = p + *size;
  for (; p < end; ++p) {
    if (*p == 1 && d->resync_zeros >= 2)
      break;
    d->resync_zeros = *p == 0 ? std::min(d->resync_zeros + 1, 2u) : 0;
  }
  *size = static_cast<size_t>(end - p);
  *bytes = p;
  if (p == end)
    return false;
  ++*bytes;
  --*size;
  d->resync = false;
  uint8_t *unit = nullptr;
  int unit_size = 0;
  d->held = static_cast<size_t>(
      std::max(0, av_parser_parse2(d->parser, d->codec, &unit, &unit_size, kStartCode, 3, AV_NOPTS_VALUE,
                                   AV_NOPTS_VALUE, 0)));
  return true;
}

void keep_unit(Units *units, const uint8_t *unit, int unit_size)
{
  std::vector<uint8_t> copy(static_cast<size_t>(unit_size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(copy.data(), unit, static_cast<size_t>(unit_size));
  units->push_back(std::move(copy));
}

/* Splits bytes (padded) into access units and keeps a padded copy of each
 * complete one. An access unit that grows beyond its bound is dropped. */
void split_units(QvCuvidDecoder *d, const uint8_t *bytes, size_t size, Units *units)
{
  while (size > 0 && d->parser) {
    if (d->resync && !skip_to_start_code(d, &bytes, &size))
      return;
    uint8_t *unit = nullptr;
    int unit_size = 0;
    const int used = std::max(0, av_parser_parse2(d->parser, d->codec, &unit, &unit_size, bytes,
                                                  static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0));
    bytes += used;
    size -= static_cast<size_t>(used);
    d->held += static_cast<size_t>(used);
    if (unit_size > 0) {
      d->held -= std::min(d->held, static_cast<size_t>(unit_size));
      keep_unit(units, unit, unit_size);
    } else if (used == 0) {
      break;
    }
    if (d->held > QVCUVID_MAX_UNIT_BYTES)
      drop_unit(d);
  }
}

/* The end of the input: the parser's last unit. */
void flush_units(QvCuvidDecoder *d, Units *units)
{
  if (!d->parser || d->input.empty())
    return;
  uint8_t *unit = nullptr;
  int unit_size = 0;
  av_parser_parse2(d->parser, d->codec, &unit, &unit_size, d->input.data(), 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (unit_size > 0)
    keep_unit(units, unit, unit_size);
  d->held = 0;
}

/* A sequence of pictures beyond the size limit decodes to nothing (the
 * codec refuses it); the caller is told why. */
void check_sequence(QvCuvidDecoder *d, const std::vector<uint8_t> &unit)
{
  QvSequenceSize size;
  if (!qv_sequence_size(d->av->id == AV_CODEC_ID_HEVC, unit.data(), unit.size() - AV_INPUT_BUFFER_PADDING_SIZE,
                        &size))
    return;
  const uint64_t limit = static_cast<uint64_t>(kMaxPixels);
  if (size.width <= limit && size.height <= limit && size.width * size.height <= limit)
    return;
  std::lock_guard<std::mutex> lk(d->lock);
  if (d->sequence_error.empty()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the sequence's pictures are %llux%llu, more than the %lld pixels (%dx%d) the decoder takes",
                  static_cast<unsigned long long>(size.width), static_cast<unsigned long long>(size.height),
                  static_cast<long long>(kMaxPixels), kMaxWidth, kMaxHeight);
    d->sequence_error = text;
  }
  d->error = d->sequence_error.c_str();
}

/* The codec opens with the first bytes, when every decoder of a pipeline
 * exists, so the threads are shared out among all of them. A codec that
 * cannot open closes the decoder. */
bool open_codec(QvCuvidDecoder *d)
{
  if (d->opened)
    return true;
  d->codec->thread_count = decoding_threads(d->threads_setting);
  if (avcodec_open2(d->codec, d->av, nullptr) == 0) {
    d->opened = true;
    return true;
  }
  std::lock_guard<std::mutex> lk(d->lock);
  d->closed = true;
  return false;
}

/* The engine's work on one hand-over: its units, then the drain at eos.
 * Stops when the decoder closes. */
void decode_job(QvCuvidDecoder *d, Units &units, bool eos)
{
  if (is_closed(d) || !open_codec(d))
    return;
  for (std::vector<uint8_t> &unit : units) {
    check_sequence(d, unit);
    decode_packet(d, unit.data(), static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE));
    if (is_closed(d))
      return;
  }
  if (eos)
    decode_packet(d, nullptr, 0);
}

void run_engine(QvCuvidDecoder *d)
{
  std::unique_lock<std::mutex> lk(d->lock);
  for (;;) {
    d->work.wait(lk, [d] { return d->job || d->quit; });
    if (d->quit)
      return;
    Units units = std::move(d->job_units);
    d->job_units.clear();
    const bool eos = d->job_eos;
    lk.unlock();
    decode_job(d, units, eos);
    lk.lock();
    d->job = false;
    if (eos)
      d->drained = true;
    d->changed.notify_all();
  }
}

void free_decoder(QvCuvidDecoder *d)
{
  if (d->engine.joinable()) {
    {
      std::lock_guard<std::mutex> lk(d->lock);
      d->quit = true;
      d->work.notify_all();
      d->changed.notify_all();
    }
    d->engine.join();
  }
  avcodec_free_context(&d->codec);
  if (d->parser)
    av_parser_close(d->parser);
  av_packet_free(&d->packet);
  av_frame_free(&d->frame);
  for (auto *list : {&d->mapped, &d->spare})
    for (Picture &p : *list)
      free_block(p);
  for (Picture &p : d->queued)
    free_block(p);
  delete d;
  --g_open_decoders;
}

} // namespace

extern "C" {

CUresult cuvidCreateDecoder(CUcontext, CUvideodec *phDecoder, CUVIDDECODECREATEINFO *pdci)
{
  if (!phDecoder)
    return CUDA_ERROR_INVALID_VALUE;
  *phDecoder = nullptr;
  if (!pdci)
    return CUDA_ERROR_INVALID_VALUE;
  AVCodecID id;
  if (pdci->bitFormat == kFormatH264)
    id = AV_CODEC_ID_H264;
  else if (pdci->bitFormat == kFormatHevc)
    id = AV_CODEC_ID_HEVC;
  else
    return CUDA_ERROR_NOT_SUPPORTED;
  const AVCodec *codec = avcodec_find_decoder(id);
  if (!codec)
    return CUDA_ERROR_NOT_SUPPORTED;

  ++g_open_decoders;
  auto *d = new QvCuvidDecoder;
  d->av = codec;
  d->codec = avcodec_alloc_context3(codec);
  d->parser = av_parser_init(id);
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  bool ok = d->codec && d->parser && d->packet && d->frame;
  if (ok) {
    d->codec->max_pixels = kMaxPixels;
    try {
      d->engine = std::thread(run_engine, d);
      /* Named here, not by the thread: a decoder may be fed no whole
       * access unit, and so never wake it, for a while. */
      pthread_setname_np(d->engine.native_handle(), "qvcuvid-decode");
    } catch (const std::system_error &) {
      ok = false;
    }
  }
  if (!ok) {
    free_decoder(d);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  d->threads_setting = threads_setting();
  d->pitch_setting = g_pitch.load();
  d->close_after = g_close_next_after.exchange(0);
  *phDecoder = d;
  return CUDA_SUCCESS;
}

CUresult cuvidDecodePicture(CUvideodec d, CUVIDPICPARAMS *p)
{
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  if (!p || (p->nBitstreamDataLen > 0 && !p->pBitstreamData))
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> feed(d->feed_lock);
  {
    std::lock_guard<std::mutex> lk(d->lock);
    if (d->closed || d->ended)
      return CUDA_ERROR_NOT_PERMITTED;
    if (d->queued.size() >= kNotReadyAt)
      return CUDA_ERROR_NOT_READY;
  }
  const uint8_t *bytes = p->pBitstreamData;
  size_t left = p->nBitstreamDataLen;
  if (left == 0 && !p->eos)
    return CUDA_SUCCESS;
  do {
    const size_t n = std::min(left, kPieceBytes);
    /* Split here: most chunks of a byte stream end inside an access unit,
     * and waking the engine for each of them would cost a round trip
     * apiece. */
    Units units;
    if (n > 0) {
      /* Copied first: the copy may move the input buffer. */
      const size_t kept = copy_input(d, bytes, n);
      split_units(d, d->input.data(), kept, &units);
    }
    bytes += n;
    left -= n;
    const bool eos = p->eos && left == 0;
    if (eos)
      flush_units(d, &units);
    if (units.empty() && !eos)
      continue;
    std::unique_lock<std::mutex> lk(d->lock);
    if (d->closed && !eos)
      break;
    d->job = true;
    d->job_units = std::move(units);
    d->job_eos = eos;
    if (eos)
      d->ended = true;
    d->work.notify_all();
    d->changed.wait(lk, [d] { return !d->job; });
  } while (left > 0);
  return CUDA_SUCCESS;
}

CUresult cuvidWaitDecodeReady(CUvideodec d)
{
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> lk(d->lock);
  d->changed.wait(lk, [d] { return d->queued.size() < kNotReadyAt || d->closed || d->ended; });
  return CUDA_SUCCESS;
}

CUresult cuvidMapVideoFrame(CUvideodec d, CUdeviceptr *pDevPtr, unsigned int *pPitch, CUVIDPROCPARAMS *pVPP)
{
  if (pPitch)
    *pPitch = 0;
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  if (!pDevPtr || !pPitch)
    return CUDA_ERROR_INVALID_VALUE;
  std::unique_lock<std::mutex> lk(d->lock);
  if (d->queued.empty() && !d->drained && !d->closed)
    d->changed.wait_for(lk, std::chrono::milliseconds(1), [d] { return !d->queued.empty(); });
  if (d->queued.empty())
    return CUDA_ERROR_NOT_READY;
  const Picture p = d->queued.front();
  d->queued.pop_front();
  d->mapped.push_back(p);
  d->changed.notify_all();
  *pDevPtr = reinterpret_cast<CUdeviceptr>(p.ptr);
  *pPitch = p.pitch;
  if (pVPP) {
    pVPP->width = p.width;
    pVPP->height = p.height;
  }
  return CUDA_SUCCESS;
}

CUresult cuvidWaitVideoFrame(CUvideodec d)
{
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> lk(d->lock);
  const unsigned dropped = d->dropped, no_memory = d->no_memory, too_long = d->too_long;
  d->changed.wait(lk, [d, dropped, no_memory, too_long] {
    return !d->queued.empty() || ((d->drained || d->closed) && !d->job) || d->dropped != dropped ||
           d->no_memory != no_memory || d->too_long != too_long;
  });
  return CUDA_SUCCESS;
}

CUresult cuvidUnmapVideoFrame(CUvideodec d, CUdeviceptr DevPtr, unsigned int)
{
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lk(d->lock);
  auto it = std::find_if(d->mapped.begin(), d->mapped.end(),
                         [DevPtr](const Picture &p) { return reinterpret_cast<CUdeviceptr>(p.ptr) == DevPtr; });
  if (it == d->mapped.end())
    return CUDA_ERROR_INVALID_VALUE;
  Picture p = *it;
  d->mapped.erase(it);
  if (d->spare.size() < kSpareBlocks)
    d->spare.push_back(p);
  else
    free_block(p);
  return CUDA_SUCCESS;
}

CUresult cuvidGetDecodeStatus(CUvideodec d, CUVIDGETDECODESTATUS *s)
{
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  if (!s)
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lk(d->lock);
  const bool done = d->queued.empty() && d->mapped.empty() && (d->drained || d->closed);
  s->decodeStatus = done ? cuvidDecodeStatus_Success : cuvidDecodeStatus_InProgress;
  s->reserved[QVCUVID_STATUS_DROPPED] = d->dropped;
  s->pReserved[QVCUVID_STATUS_DROPPED_FORMAT] = const_cast<char *>(d->dropped_format);
  s->reserved[QVCUVID_STATUS_NO_MEMORY] = d->no_memory;
  s->reserved[QVCUVID_STATUS_TOO_LONG] = d->too_long;
  s->pReserved[QVCUVID_STATUS_ERROR] = const_cast<char *>(d->error);
  return CUDA_SUCCESS;
}

CUresult cuvidDestroyDecoder(CUvideodec d)
{
  if (!d)
    return CUDA_ERROR_INVALID_HANDLE;
  free_decoder(d);
  return CUDA_SUCCESS;
}

void qvcuvid_close_next_decoder_after(unsigned int pictures)
{
  g_close_next_after.store(pictures);
}

void qvcuvid_set_pitch(unsigned int pitch)
{
  g_pitch.store(pitch);
}

} // extern "C"
