/* The H.264 start-at-IDR gate of the video decoder.
 *
 * Until the stream reaches an IDR picture nothing goes to the decoder: the
 * bytes in front of the first coded slice (parameter sets and whatever else
 * precedes it) are kept as the stream header, slices up to the first IDR
 * slice are dropped, and at that IDR slice the header is fed, followed by the
 * chunk from the IDR slice's start code on. From then on the gate is open and
 * the caller feeds chunks whole. Re-arming closes it again with the header
 * kept, so a new decoder starts with the header and an IDR picture too.
 *
 * The stream is an Annex B byte stream cut into chunks anywhere; the start
 * code matcher carries its state from one chunk to the next. Nothing outside
 * a chunk is ever read. Not thread-safe: the element calls it under its
 * hand-over lock. */
#ifndef GST_QVVPUDECODE_H264_IDR_GATE_H
#define GST_QVVPUDECODE_H264_IDR_GATE_H

#include <glib.h>

#include <cstddef>
#include <functional>

/* The header store: pdata holds pos bytes in a block of len. */
typedef struct {
  guint8 *pdata;
  size_t pos;
  size_t len;
} VIDEOHEAD;

class QvH264IdrGate {
public:
  /* Hands one byte range to the decoder (size may be 0). */
  using Feed = std::function<void(const guint8 *data, size_t size)>;

  /* First capacity of the header store, and its limit: beyond it the oldest
   * bytes are dropped (a stream without any slice, such as H.265 read as
   * H.264, would otherwise be stored whole). */
  static constexpr size_t kHeaderFirstBlock = 1024;
  static constexpr size_t kHeaderLimit = 1u << 20;

  explicit QvH264IdrGate(Feed feed);
  ~QvH264IdrGate();
  QvH264IdrGate(const QvH264IdrGate &) = delete;
  QvH264IdrGate &operator=(const QvH264IdrGate &) = delete;

  /* An empty header store of kHeaderFirstBlock bytes, gate closed. */
  void start();
  /* Frees the header store. */
  void stop();
  /* Closes the gate again; the header stays. */
  void rearm();
  bool is_open() const { return bChecked; }
  /* Slices came, and the gate is closed: they were dropped waiting for an
   * IDR picture. */
  bool waiting_for_idr() const { return bHeadIn && !bChecked; }

  /* Stores, drops or feeds one chunk. */
  void filter(const guint8 *data, size_t size);

  const VIDEOHEAD &header() const { return video_head; }
  /* TRUE once, after the header store first dropped bytes at its limit. */
  bool take_header_cut();

private:
  void append_header(const guint8 *data, size_t size);
  void reserve_header(size_t size);
  void trim_header_start_code();
  void open_at(const guint8 *data, size_t size, size_t pos, size_t back);

  Feed feed_;
  bool bHeadIn = false;
  bool bChecked = false;
  guint8 iIDrStatus = 0;
  VIDEOHEAD video_head = {nullptr, 0, 0};
  bool header_cut_ = false;
  bool header_cut_told_ = false;
};

#endif /* GST_QVVPUDECODE_H264_IDR_GATE_H */
