/* One decoding session of the video decoder, apart from the element: the
 * decoder handle, the H.264 start-at-IDR gate, feeding, the picture thread
 * "get_video_frame" and the re-creation of a decoder that closed by itself.
 *
 * The element's feeding thread hands chunks in with feed_chunk; the picture
 * thread takes every decoded picture out, keeps every drop-frame-interval-th
 * and gives it to the picture sink while it is mapped. Nothing polls: the
 * picture thread sleeps until bytes have gone in, then waits in the decode
 * library for a picture or the decoder's end; a hand-over the decoder is
 * not ready for waits in the library for room.
 *
 * At the end of the input finish sends the decoder the end-of-stream record
 * (when it ever got bytes) and asks the picture thread to end once the
 * decoder has drained; wait_finished returns when it has. */
#ifndef GST_QVVPUDECODE_SESSION_H
#define GST_QVVPUDECODE_SESSION_H

#include <cuda.h>
#include <glib.h>
#include <nvviddec.h>

#include <atomic>
#include <functional>
#include <string>

#include "h264_idr_gate.h"

/* Codec standards: the value of video-format goes to the decoder unchanged
 * as its bit-stream format; STD_AVC also selects the start-at-IDR gate. */
#define STD_AVC 0
#define STD_HEVC 12
#define STD_AVS2 14

/* The frame-drop rule: picture numFrame is kept for an interval of 0 or
 * one that divides it. */
inline bool gst_qv_vpudecode_push_buffer(guint drop_frame_interval, guint numFrame)
{
  return drop_frame_interval == 0 || numFrame % drop_frame_interval == 0;
}

class QvVpuDecodeSession {
public:
  /* One decoded picture, valid while the sink runs: luma rows of pitch
   * bytes, height rows, then U and V (rows of pitch/2). number counts every
   * picture of the session, dropped ones too. */
  struct Picture {
    CUdeviceptr data;
    guint pitch;
    guint height;
    guint number;
  };
  using PictureSink = std::function<void(const Picture &picture)>;

  enum class Event {
    kRecreated,    /* an H.264 decoder closed by itself and was replaced */
    kClosed,       /* another decoder closed by itself: nothing more comes */
    kCreateFailed, /* a replacement decoder could not be made; detail says why */
    kHeaderCut,    /* the stored H.264 header reached its limit; detail says how */
    kFormatDropped, /* the first picture the decoder does not hand out; detail names its format */
    kNoMemory,      /* one picture lost: the decoder had no device memory for it */
    kTooLong,       /* the first access unit the decoder dropped for its length; detail says why */
  };
  using EventSink = std::function<void(Event event, const std::string &detail)>;

  enum class StartError { kNone, kDecoder, kThread };

  /* Both sinks run on the picture thread (kHeaderCut on the feeding one). */
  QvVpuDecodeSession(PictureSink pictures, EventSink events);
  ~QvVpuDecodeSession();
  QvVpuDecodeSession(const QvVpuDecodeSession &) = delete;
  QvVpuDecodeSession &operator=(const QvVpuDecodeSession &) = delete;

  /* Read by the picture thread for each picture. */
  void set_drop_frame_interval(guint interval) { drop_frame_interval_ = interval; }
  guint drop_frame_interval() const { return drop_frame_interval_; }

  /* Creates the decoder for video_format in ctx and starts the picture
   * thread, which selects gpu_id. On failure nothing is left running and
   * *why says what failed. */
  StartError start(guint video_format, guint gpu_id, CUcontext ctx, std::string *why);
  /* The feeding thread: one chunk to the decoder (H.264 through the gate
   * until it opens). */
  void feed_chunk(const guint8 *data, size_t size);
  /* The end of the input, see above. */
  void finish();
  /* Blocks until the picture thread has ended after finish. */
  void wait_finished();
  /* finish, wait_finished, then joins the thread and releases the decoder
   * and the gate's header. */
  void stop();
  /* Pictures that came out of the decoder since start, and those it did not
   * hand out for their format. */
  guint64 decoded() const { return decoded_; }
  guint64 format_dropped() const { return format_dropped_; }
  /* Why the decode library last dropped input or could not decode it, as
   * it said; empty when it said nothing since start. */
  std::string decode_error();
  /* H.264 slices came, but no IDR picture to start at. */
  bool waiting_for_idr();

private:
  static gpointer get_video_frame(gpointer data);
  void picture_loop();
  bool create_decoder(std::string *why);
  void feed(const guint8 *data, size_t size);
  bool reconfigure_vpu();
  void set_flag(std::atomic<bool> &flag);
  /* Waits until flag is set or stop is asked for; TRUE when flag is set. */
  bool wait_for(const std::atomic<bool> &flag);
  void wait_after_close();
  /* Reports the first picture the decoder dropped for its format, each one
   * it lost for lack of device memory and the first access unit it dropped
   * for its length; keeps the decoder's reason. */
  void note_dropped(const CUVIDGETDECODESTATUS &status);

  PictureSink pictures_;
  EventSink events_;
  std::atomic<guint> drop_frame_interval_{1};
  guint video_format_ = STD_AVC;
  guint gpu_id_ = 0;
  CUcontext cuContext_ = nullptr;
  /* Replaced only by the picture thread, under vpu_reconfige_lock. */
  CUvideodec vhandle_ = nullptr;
  /* Held for the hand-over of one chunk and while the decoder is replaced. */
  GMutex vpu_reconfige_lock_;
  QvH264IdrGate gate_;
  GThread *map_thread_ = nullptr;

  /* Written under state_lock_ and announced on state_cond_. */
  GMutex state_lock_;
  GCond state_cond_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> bEosStop_{false};
  std::atomic<bool> is_vpu_buffer_in_{false};
  std::atomic<guint64> handovers_{0};
  std::atomic<guint64> decoded_{0};
  /* Picture thread only, but for the reads of format_dropped(). */
  std::atomic<guint64> format_dropped_{0};
  guint dropped_by_decoder_ = 0;
  guint no_memory_by_decoder_ = 0;
  bool too_long_told_ = false; /* the first drop for length is reported */
  /* Under state_lock_. */
  std::string decode_error_;
};

#endif /* GST_QVVPUDECODE_SESSION_H */
