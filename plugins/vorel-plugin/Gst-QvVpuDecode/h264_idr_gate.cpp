#include "h264_idr_gate.h"

#include <cstring>
#include <utility>

namespace {

constexpr guint8 kNalIdrSlice = 5;
constexpr guint8 kNalSlice = 1;
/* State 4: a start code is complete, the next byte is a NAL unit header. */
constexpr guint8 kAtNalHeader = 4;
const guint8 kStartCode[4] = {0, 0, 0, 1};

} // namespace

QvH264IdrGate::QvH264IdrGate(Feed feed) : feed_(std::move(feed)) {}

QvH264IdrGate::~QvH264IdrGate()
{
  stop();
}

void QvH264IdrGate::start()
{
  stop();
  video_head.pdata = static_cast<guint8 *>(g_malloc(kHeaderFirstBlock));
  video_head.len = kHeaderFirstBlock;
  bHeadIn = false;
  bChecked = false;
  iIDrStatus = 0;
  header_cut_ = false;
  header_cut_told_ = false;
}

void QvH264IdrGate::stop()
{
  g_free(video_head.pdata);
  video_head = {nullptr, 0, 0};
}

void QvH264IdrGate::rearm()
{
  bChecked = false;
  /* The matcher starts afresh: its state belongs to bytes the gate has let
   * through, not to the next chunk. */
  iIDrStatus = 0;
}

bool QvH264IdrGate::take_header_cut()
{
  if (!header_cut_ || header_cut_told_)
    return false;
  header_cut_told_ = true;
  return true;
}

void QvH264IdrGate::reserve_header(size_t size)
{
  if (video_head.len >= size)
    return;
  size_t len = video_head.len ? video_head.len : kHeaderFirstBlock;
  while (len < size)
    len *= 2; /* size <= kHeaderLimit, so this stays small */
  auto *block = static_cast<guint8 *>(g_malloc(len));
  if (video_head.pos)
    std::memcpy(block, video_head.pdata, video_head.pos);
  g_free(video_head.pdata);
  video_head.pdata = block;
  video_head.len = len;
}

void QvH264IdrGate::append_header(const guint8 *data, size_t size)
{
  if (size == 0)
    return;
  if (size >= kHeaderLimit) {
    reserve_header(kHeaderLimit);
    std::memcpy(video_head.pdata, data + (size - kHeaderLimit), kHeaderLimit);
    video_head.pos = kHeaderLimit;
    header_cut_ = true;
    return;
  }
  if (video_head.pos > kHeaderLimit - size) {
    /* Keep the newest bytes. */
    const size_t drop = video_head.pos - (kHeaderLimit - size);
    std::memmove(video_head.pdata, video_head.pdata + drop, video_head.pos - drop);
    video_head.pos -= drop;
    header_cut_ = true;
  }
  reserve_header(video_head.pos + size);
  std::memcpy(video_head.pdata + video_head.pos, data, size);
  video_head.pos += size;
}

/* The first slice's start code began in an earlier chunk, which went into
 * the header whole: take its bytes (zeros, perhaps the final 01) off again. */
void QvH264IdrGate::trim_header_start_code()
{
  size_t &pos = video_head.pos;
  if (pos > 0 && video_head.pdata[pos - 1] == 1)
    --pos;
  while (pos > 0 && video_head.pdata[pos - 1] == 0)
    --pos;
}

/* The IDR slice's NAL header is at pos, its start code back bytes before it
 * (or partly in earlier chunks when pos < back). */
void QvH264IdrGate::open_at(const guint8 *data, size_t size, size_t pos, size_t back)
{
  bChecked = true;
  feed_(video_head.pdata, video_head.pos);
  if (pos >= back) {
    feed_(data + (pos - back), size - (pos - back));
  } else {
    feed_(kStartCode, sizeof kStartCode);
    feed_(data + pos, size - pos);
  }
}

void QvH264IdrGate::filter(const guint8 *data, size_t size)
{
  size_t pos = 0;
  size_t back = 4; /* length of the last start code completed in this chunk */
  guint8 s = iIDrStatus;
  while (pos < size) {
    const guint8 b = data[pos];
    switch (s) {
    case 0:
    case 1:
      s = b == 0 ? s + 1 : 0;
      break;
    case 2:
      if (b == 1) {
        s = kAtNalHeader;
        back = 3;
      } else {
        s = b == 0 ? 3 : 0;
      }
      break;
    case 3:
      s = b == 1 ? kAtNalHeader : 0;
      break;
    default: {
      const guint8 type = b & 0x1F;
      if (type != kNalIdrSlice && type != kNalSlice) {
        s = 0;
        break;
      }
      if (!bHeadIn) {
        /* The first slice: what came before it is the header. */
        bHeadIn = true;
        if (pos >= back) {
          append_header(data, pos - back);
          /* Examine the same slice again from its start code. */
          pos -= back;
          back = 4;
          s = 0;
        } else {
          trim_header_start_code();
          /* Judge the slice right here: its start code is behind us. */
        }
        continue;
      }
      if (type == kNalIdrSlice) {
        iIDrStatus = s;
        open_at(data, size, pos, back);
        return;
      }
      s = 0; /* a slice before the first IDR slice: dropped */
      break;
    }
    }
    ++pos;
  }
  iIDrStatus = s;
  if (!bHeadIn)
    append_header(data, size);
}
