/* The decode library on the CPU: libavcodec's H.264 and HEVC parsers and
 * decoders behind the push-bytes, take-pictures interface. Each decoder has
 * an engine thread that parses and decodes the bytes of one hand-over while
 * the caller sleeps. libavcodec decodes straight into device blocks of the
 * library's own layout, so a picture is mapped where it was decoded: a
 * queued or mapped picture holds a reference to its block, which goes back
 * to the decoder's pool when the last reference (libavcodec keeps its own
 * for reference pictures) is released. Pictures whose geometry the layout
 * cannot give libavcodec (its row alignment, a crop at the top or left) are
 * decoded into host memory and copied into a block as they come out. */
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
/* Unmapped blocks of copied pictures kept for reuse. */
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

/* A picture waiting to be mapped or mapped: its block, luma rows of pitch
 * bytes (height rows, of which the picture takes picture_height), then U
 * and V. frame: the decoded picture whose block it is, held until the
 * picture is released; NULL for a block of copied pictures. */
struct Picture {
  uint8_t *ptr = nullptr;
  unsigned width = 0, height = 0, pitch = 0, picture_height = 0;
  AVFrame *frame = nullptr;
};

/* What backs a 4:2:0 picture libavcodec decodes: the opaque of every buffer
 * the library gives it for one (other formats get libavcodec's own, and are
 * dropped as they come out). */
struct Backing {
  enum Kind { kBlock, kHost, kLost } kind;
};

/* Host memory for a geometry the blocks cannot take; or for a picture that
 * found no device memory, so that decoding goes on (its successors may
 * refer to it), and which is lost as it comes out. */
Backing g_host_backing = {Backing::kHost};
Backing g_lost_backing = {Backing::kLost};

struct BlockPool;

/* A device block libavcodec decodes into. */
struct Block : Backing {
  Block() : Backing{kBlock} {}
  BlockPool *pool;
  uint8_t *ptr;
  size_t bytes;
  unsigned geometry;
};

/* The blocks of one decoder. Released blocks of the current geometry are
 * kept for the next pictures (as many as were ever out at once); the pool
 * lives until the decoder and every block out are gone, since a block is
 * released by whoever drops the last reference to its picture. */
struct BlockPool {
  std::mutex lock;
  unsigned pitch = 0, rows = 0, width = 0, height = 0;
  unsigned geometry = 0; /* counts the geometries: blocks of older ones are freed */
  std::vector<Block *> spare;
  unsigned users = 1; /* the decoder, and each block out */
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
  BlockPool *blocks = nullptr;
};

namespace {

void free_block(Picture &p)
{
  if (p.frame)
    av_frame_free(&p.frame);
  else
    cudaFree(p.ptr);
  p.ptr = nullptr;
}

void free_blocks(std::vector<Block *> &blocks)
{
  for (Block *b : blocks) {
    cudaFree(b->ptr);
    delete b;
  }
  blocks.clear();
}

/* One user of the pool goes; the last frees it. */
void leave_pool(BlockPool *pool)
{
  std::vector<Block *> spare;
  {
    std::lock_guard<std::mutex> lk(pool->lock);
    if (--pool->users != 0)
      return;
    spare.swap(pool->spare);
  }
  free_blocks(spare);
  delete pool;
}

/* The free callback of a block's buffer: the last reference to its picture
 * is gone. */
void release_block(void *opaque, uint8_t *)
{
  Block *b = static_cast<Block *>(opaque);
  BlockPool *pool = b->pool;
  {
    std::lock_guard<std::mutex> lk(pool->lock);
    if (b->geometry == pool->geometry) {
      pool->spare.push_back(b);
      b = nullptr;
    }
  }
  if (b) {
    cudaFree(b->ptr);
    delete b;
  }
  leave_pool(pool);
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

/* Blackens what the decoder never writes in a new block of decoded
 * pictures of width x height (its working size), so that every byte of the
 * block is defined: the rows below, the ends of the rows. */
void blacken_margins(uint8_t *block, unsigned pitch, unsigned rows, unsigned width, unsigned height)
{
  const size_t luma = static_cast<size_t>(pitch) * rows;
  blacken_padding(block, pitch, height, width, (width + 1) / 2);
  std::memset(block + static_cast<size_t>(pitch) * height, 16, static_cast<size_t>(pitch) * (rows - height));
  for (size_t plane : {luma, luma * 5 / 4})
    std::memset(block + plane + static_cast<size_t>(pitch / 2) * (height / 2), 128,
                static_cast<size_t>(pitch / 2) * (rows / 2 - height / 2));
}

/* Bytes beyond the V plane of a block of decoded pictures: libavcodec's
 * vector code reads a little past the end of a plane. */
constexpr size_t kBlockSlack = 256;

/* The layout of a block for a 4:2:0 picture libavcodec is about to decode
 * into frame (its working size, at least the picture's): the library's
 * pitch for the picture's width, and the rows libavcodec wants. FALSE when
 * the pitch does not give libavcodec the row alignment it needs or leaves
 * no room for its working width. */
bool block_layout(const QvCuvidDecoder *d, AVCodecContext *s, const AVFrame *frame, unsigned *pitch, unsigned *rows)
{
  int w = frame->width, h = frame->height;
  int align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(s, &w, &h, align);
  if (s->width <= 0 || w <= 0 || h <= 0)
    return false;
  *pitch = pitch_for(d, static_cast<unsigned>(s->width));
  if (*pitch < static_cast<unsigned>(w))
    return false;
  const int most = std::max({align[0], align[1], align[2], 1});
  if (*pitch % most != 0 || (*pitch / 2) % most != 0)
    return false;
  *rows = (static_cast<unsigned>(h) + 1u) & ~1u;
  return true;
}

/* A buffer for a picture of width x height (the decoder's working size): a
 * block of the pool, NULL when no device memory is left. */
AVBufferRef *take_decode_block(BlockPool *pool, unsigned pitch, unsigned rows, unsigned width, unsigned height)
{
  const size_t bytes = static_cast<size_t>(pitch) * rows * 3 / 2 + kBlockSlack;
  Block *b = nullptr;
  std::vector<Block *> stale;
  unsigned geometry;
  {
    std::lock_guard<std::mutex> lk(pool->lock);
    if (pool->pitch != pitch || pool->rows != rows || pool->width != width || pool->height != height) {
      stale.swap(pool->spare);
      pool->pitch = pitch;
      pool->rows = rows;
      pool->width = width;
      pool->height = height;
      ++pool->geometry;
    }
    if (!pool->spare.empty()) {
      b = pool->spare.back();
      pool->spare.pop_back();
    }
    ++pool->users;
    geometry = pool->geometry;
  }
  free_blocks(stale);
  if (!b) {
    void *block = nullptr;
    if (cudaMalloc(&block, bytes) != cudaSuccess) {
      leave_pool(pool);
      return nullptr;
    }
    b = new Block;
    b->pool = pool;
    b->ptr = static_cast<uint8_t *>(block);
    b->bytes = bytes;
    b->geometry = geometry;
    blacken_margins(b->ptr, pitch, rows, width, height);
  }
  AVBufferRef *ref = av_buffer_create(b->ptr, b->bytes, release_block, b, 0);
  if (!ref)
    release_block(b, b->ptr);
  return ref;
}

void free_host_block(void *, uint8_t *data)
{
  av_free(data);
}

/* libavcodec's get_buffer2 for the decoder's pictures: 4:2:0 pictures go
 * into blocks of the library's layout (Y, U, V one after the other), or
 * into host memory of that layout where a block cannot take them. */
int get_picture_buffer(AVCodecContext *s, AVFrame *frame, int flags)
{
  if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
    return avcodec_default_get_buffer2(s, frame, flags);
  auto *d = static_cast<QvCuvidDecoder *>(s->opaque);
  unsigned pitch = 0, rows = 0;
  Backing *host = &g_host_backing;
  AVBufferRef *ref = nullptr;
  if (block_layout(d, s, frame, &pitch, &rows)) {
    ref = take_decode_block(d->blocks, pitch, rows, static_cast<unsigned>(frame->width),
                            static_cast<unsigned>(frame->height));
    host = &g_lost_backing;
  } else {
    /* libavcodec's own widths and rows, with a pitch its alignment takes. */
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(s, &w, &h, align);
    const unsigned most = static_cast<unsigned>(std::max({align[0], align[1], align[2], 1}));
    pitch = (static_cast<unsigned>(w) + 2 * most - 1) / (2 * most) * (2 * most);
    rows = (static_cast<unsigned>(h) + 1u) & ~1u;
  }
  if (!ref) {
    const size_t bytes = static_cast<size_t>(pitch) * rows * 3 / 2 + kBlockSlack;
    auto *memory = static_cast<uint8_t *>(av_malloc(bytes));
    if (memory && !(ref = av_buffer_create(memory, bytes, free_host_block, host, 0)))
      av_free(memory);
    if (!ref)
      return AVERROR(ENOMEM);
  }
  const size_t luma = static_cast<size_t>(pitch) * rows;
  frame->buf[0] = ref;
  frame->data[0] = ref->data;
  frame->data[1] = ref->data + luma;
  frame->data[2] = ref->data + luma * 5 / 4;
  frame->linesize[0] = static_cast<int>(pitch);
  frame->linesize[1] = frame->linesize[2] = static_cast<int>(pitch / 2);
  frame->extended_data = frame->data;
  return 0;
}

/* Waits while the picture side is far behind; FALSE when the decoder is
 * being destroyed. */
bool wait_for_room(QvCuvidDecoder *d)
{
  std::unique_lock<std::mutex> lk(d->lock);
  d->changed.wait(lk, [d] { return d->queued.size() < kWaitInsideAt || d->quit; });
  return !d->quit;
}

/* A block for a copied picture of this geometry: a spare one or a new one.
 * NULL when memory runs out. */
uint8_t *take_block(QvCuvidDecoder *d, unsigned pitch, unsigned height, unsigned width, size_t chroma_width)
{
  {
    std::lock_guard<std::mutex> lk(d->lock);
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

/* The luma rows of the block that holds f's picture in the library's
 * layout, where it was decoded (rows starting the block, at the library's
 * pitch for its width); 0 when it does not. */
unsigned rows_in_place(const QvCuvidDecoder *d, const AVFrame *f, const Backing *backing)
{
  if (!backing || backing->kind != Backing::kBlock)
    return 0;
  const auto *b = static_cast<const Block *>(backing);
  const unsigned pitch = static_cast<unsigned>(f->linesize[0]);
  if (f->data[0] != b->ptr || pitch != pitch_for(d, static_cast<unsigned>(f->width)) ||
      f->linesize[1] != f->linesize[0] / 2 || f->linesize[2] != f->linesize[1])
    return 0;
  const size_t luma = static_cast<size_t>(f->data[1] - f->data[0]);
  const unsigned rows = static_cast<unsigned>(luma / pitch);
  if (luma % pitch != 0 || static_cast<size_t>(f->data[2] - f->data[1]) != luma / 4 ||
      rows < static_cast<unsigned>(f->height))
    return 0;
  return rows;
}

/* Queues a decoded frame in output order: in place when its block holds it
 * in the library's layout, else copied into a block. */
void queue_frame(QvCuvidDecoder *d, AVFrame *f)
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
  /* Every 4:2:0 buffer of the decoder is one of get_picture_buffer's. */
  const auto *backing = f->buf[0] ? static_cast<const Backing *>(av_buffer_get_opaque(f->buf[0])) : nullptr;
  const unsigned rows = rows_in_place(d, f, backing);
  Picture p;
  p.width = width;
  p.height = height;
  p.picture_height = height;
  p.pitch = pitch;
  const bool lost = backing && backing->kind == Backing::kLost;
  const bool placed = !lost && wait_for_room(d);
  if (placed && rows != 0) {
    p.frame = av_frame_alloc();
    if (p.frame) {
      av_frame_move_ref(p.frame, f);
      p.ptr = p.frame->data[0];
      p.height = rows;
    }
  } else if (placed) {
    const size_t chroma_width = std::min<size_t>((width + 1) / 2, pitch / 2);
    p.ptr = take_block(d, pitch, height, width, chroma_width);
    if (p.ptr) {
      const size_t luma = static_cast<size_t>(pitch) * height;
      copy_plane(p.ptr, pitch, f->data[0], f->linesize[0], width, height);
      copy_plane(p.ptr + luma, pitch / 2, f->data[1], f->linesize[1], chroma_width, height / 2);
      copy_plane(p.ptr + luma * 5 / 4, pitch / 2, f->data[2], f->linesize[2], chroma_width, height / 2);
    }
  }
  std::lock_guard<std::mutex> lk(d->lock);
  if (!p.ptr) {
    /* No device memory for it (or the decoder is going). */
    if (!d->quit) {
      ++d->no_memory;
      d->changed.notify_all();
    }
    return;
  }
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
  if (d->blocks)
    leave_pool(d->blocks);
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
  d->blocks = new BlockPool;
  bool ok = d->codec && d->parser && d->packet && d->frame;
  if (ok) {
    d->codec->max_pixels = kMaxPixels;
    d->codec->get_buffer2 = get_picture_buffer;
    d->codec->opaque = d;
#if LIBAVCODEC_VERSION_MAJOR < 60
    /* Frame threads call it; this libavcodec still asks to be told it may. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    d->codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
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
    pVPP->reserved[QVCUVID_PROC_PICTURE_HEIGHT] = p.picture_height;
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
  Picture p;
  {
    std::lock_guard<std::mutex> lk(d->lock);
    auto it = std::find_if(d->mapped.begin(), d->mapped.end(),
                           [DevPtr](const Picture &m) { return reinterpret_cast<CUdeviceptr>(m.ptr) == DevPtr; });
    if (it == d->mapped.end())
      return CUDA_ERROR_INVALID_VALUE;
    p = *it;
    d->mapped.erase(it);
    if (!p.frame && d->spare.size() < kSpareBlocks) {
      d->spare.push_back(p);
      return CUDA_SUCCESS;
    }
  }
  /* Outside the lock: the block may go back to the pool. */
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
