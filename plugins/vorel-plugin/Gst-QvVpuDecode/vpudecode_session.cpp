/*
 * Runs one decoder session on two threads. The feeding thread passes chunks through feed_chunk,
 * either straight into the decoder or, for H.264, through the IDR gate, whose callback also ends
 * in feed. The picture thread, started by start, sleeps on state_cond_ until the first bytes
 * arrive. It then maps each picture, applies the drop interval, passes the picture to the sink and
 * reads the decode status. A success status with no picture is taken as the decoder's end: after
 * finish it means the stream drained, otherwise an H.264 decoder is rebuilt and other formats are
 * reported closed. vpu_reconfige_lock_ serialises feeding, finishing and rebuilding; state_lock_
 * guards the flags and counters threads wait on.
 */
#include "vpudecode_session.h"

#include <cuda_runtime.h>

#include <cstring>
#include <utility>

#include "lock_gmutex.h"

namespace {

/* The decoder takes at most this many bytes a call. */
constexpr size_t kMaxHandOver = 1u << 30;
/* A decoder that closed for good is reported again with each hand-over,
 * and at the latest after this long. */
constexpr gint64 kClosedRepeatUs = 200 * G_TIME_SPAN_MILLISECOND;

} // namespace

QvVpuDecodeSession::QvVpuDecodeSession(PictureSink pictures, EventSink events)
    : pictures_(std::move(pictures)), events_(std::move(events)),
      gate_([this](const guint8 *data, size_t size) { feed(data, size); })
{
  g_mutex_init(&vpu_reconfige_lock_);
  g_mutex_init(&state_lock_);
  g_cond_init(&state_cond_);
}

QvVpuDecodeSession::~QvVpuDecodeSession()
{
  stop();
  g_mutex_clear(&vpu_reconfige_lock_);
  g_mutex_clear(&state_lock_);
  g_cond_clear(&state_cond_);
}

QvVpuDecodeSession::StartError QvVpuDecodeSession::start(guint video_format, guint gpu_id, CUcontext ctx,
                                                         std::string *why)
{
  // Calling stop first makes start usable again on a running session; every counter and flag is
  // then reset for the new run.
  stop();
  video_format_ = video_format;
  gpu_id_ = gpu_id;
  cuContext_ = ctx;
  stop_ = false;
  bEosStop_ = false;
  is_vpu_buffer_in_ = false;
  handovers_ = 0;
  decoded_ = 0;
  format_dropped_ = 0;
  too_long_told_ = false;
  {
    LockGMutex lock(state_lock_);
    decode_error_.clear();
  }
  // The gate is armed before the decoder exists and is stopped again on each failure path, so a
  // failed start leaves nothing running.
  gate_.start();
  if (!create_decoder(why)) {
    gate_.stop();
    return StartError::kDecoder;
  }
  map_thread_ = g_thread_try_new("get_video_frame", get_video_frame, this, nullptr);
  if (!map_thread_) {
    *why = "cannot create the thread get_video_frame";
    // The thread never ran, so the decoder made above is destroyed here to keep the rule that a
    // failure leaves nothing behind.
    cuvidDestroyDecoder(vhandle_);
    vhandle_ = nullptr;
    gate_.stop();
    return StartError::kThread;
  }
  return StartError::kNone;
}

bool QvVpuDecodeSession::create_decoder(std::string *why)
{
  CUVIDDECODECREATEINFO info;
  // Everything except the bit-stream format is left zero.
  std::memset(&info, 0, sizeof info);
  info.bitFormat = static_cast<int>(video_format_);
  vhandle_ = nullptr;
  const CUresult r = cuvidCreateDecoder(cuContext_, &vhandle_, &info);
  if (r == CUDA_SUCCESS && vhandle_)
    return true;
  vhandle_ = nullptr;
  gchar *text = g_strdup_printf("video-format %u refused by the decode library (result %d)%s", video_format_,
                                static_cast<int>(r), video_format_ == STD_AVS2 ? ": it has no AVS2 decoder" : "");
  *why = text;
  g_free(text);
  return false;
}

void QvVpuDecodeSession::set_flag(std::atomic<bool> &flag)
{
  LockGMutex lock(state_lock_);
  flag = true;
  g_cond_broadcast(&state_cond_);
}

bool QvVpuDecodeSession::wait_for(const std::atomic<bool> &flag)
{
  LockGMutex lock(state_lock_);
  // Also wakes on stop_, so a flag never set cannot block the thread forever; the return value
  // separates the two cases.
  while (!flag && !stop_)
    lock.wait(state_cond_);
  return flag;
}

void QvVpuDecodeSession::feed(const guint8 *data, size_t size)
{
  /* Before the bytes go in: one hand-over can make more pictures than the
   * library lets wait, and only the picture thread, once woken, takes them. */
  if (!is_vpu_buffer_in_)
    set_flag(is_vpu_buffer_in_);
  CUVIDPICPARAMS pic;
  std::memset(&pic, 0, sizeof pic);
  do {
    // Splits oversized input: 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB. Because of the
    // do-while, an empty chunk still makes one call of length 0.
    const size_t n = size < kMaxHandOver ? size : kMaxHandOver;
    pic.pBitstreamData = data;
    pic.nBitstreamDataLen = static_cast<unsigned>(n);
    // A decoder that is not ready blocks here in the library until it has room, rather than
    // polling.
    while (cuvidDecodePicture(vhandle_, &pic) == CUDA_ERROR_NOT_READY)
      cuvidWaitDecodeReady(vhandle_);
    data += n;
    size -= n;
  } while (size > 0);
}

void QvVpuDecodeSession::feed_chunk(const guint8 *data, size_t size)
{
  bool header_cut = false;
  {
    LockGMutex lock(vpu_reconfige_lock_);
    // Only H.264 goes through the gate, and only until it opens; other formats and an open gate
    // feed directly.
    if (video_format_ != STD_AVC || gate_.is_open()) {
      feed(data, size);
    } else {
      gate_.filter(data, size);
      header_cut = gate_.take_header_cut();
    }
  }
  {
    LockGMutex lock(state_lock_);
    // Counted for every chunk, fed or gated, so wait_after_close wakes on any hand-over.
    ++handovers_;
    g_cond_broadcast(&state_cond_);
  }
  // Reported after both locks are released, so the event sink runs without holding them.
  if (header_cut) {
    gchar *text = g_strdup_printf("no H.264 slice in the first %zu bytes: only the newest are kept as the header",
                                  QvH264IdrGate::kHeaderLimit);
    events_(Event::kHeaderCut, text);
    g_free(text);
  }
}

void QvVpuDecodeSession::finish()
{
  /* Under the lock, with the request to finish: a decoder replaced after
   * this sees the request, one replaced before gets the record. */
  LockGMutex lock(vpu_reconfige_lock_);
  // stop_ is set even when nothing was fed: the picture thread, still in wait_for, then wakes and
  // leaves without an end record.
  set_flag(stop_);
  if (!is_vpu_buffer_in_ || !vhandle_)
    return;
  CUVIDPICPARAMS pic;
  std::memset(&pic, 0, sizeof pic);
  pic.eos = 1;
  while (cuvidDecodePicture(vhandle_, &pic) == CUDA_ERROR_NOT_READY)
    cuvidWaitDecodeReady(vhandle_);
}

void QvVpuDecodeSession::wait_finished()
{
  if (!map_thread_)
    return;
  LockGMutex lock(state_lock_);
  // bEosStop_ is set by the picture thread on every exit path, so this wait always ends once that
  // thread returns.
  while (!bEosStop_)
    lock.wait(state_cond_);
}

void QvVpuDecodeSession::stop()
{
  // Order matters: finish wakes and drains the picture thread, which must end before the join, and
  // the decoder is destroyed only after nothing uses it.
  if (map_thread_) {
    finish();
    wait_finished();
    g_thread_join(map_thread_);
    map_thread_ = nullptr;
  }
  if (vhandle_) {
    cuvidDestroyDecoder(vhandle_);
    vhandle_ = nullptr;
  }
  gate_.stop();
}

bool QvVpuDecodeSession::reconfigure_vpu()
{
  std::string why;
  bool created;
  {
    LockGMutex lock(vpu_reconfige_lock_);
    if (stop_)
      return false;
    // The old decoder is destroyed before its replacement is made. Rearming the gate makes the new
    // decoder get the stored header and wait for an IDR picture.
    cuvidDestroyDecoder(vhandle_);
    created = create_decoder(&why);
    gate_.rearm();
  }
  // kRecreated is sent even when creation failed; kCreateFailed then follows, and the null handle
  // makes the picture thread wait for stop.
  events_(Event::kRecreated, std::string());
  if (!created)
    events_(Event::kCreateFailed, why);
  return true;
}

void QvVpuDecodeSession::wait_after_close()
{
  LockGMutex lock(state_lock_);
  const guint64 seen = handovers_;
  const gint64 until = g_get_monotonic_time() + kClosedRepeatUs;
  // Returns on the next hand-over, on stop, or after kClosedRepeatUs, whichever comes first, so
  // kClosed repeats at that pace at the latest.
  while (!stop_ && handovers_ == seen)
    if (!lock.wait_until(state_cond_, until))
      break;
}

std::string QvVpuDecodeSession::decode_error()
{
  LockGMutex lock(state_lock_);
  return decode_error_;
}

bool QvVpuDecodeSession::waiting_for_idr()
{
  LockGMutex lock(vpu_reconfige_lock_);
  return video_format_ == STD_AVC && gate_.waiting_for_idr();
}

void QvVpuDecodeSession::note_dropped(const CUVIDGETDECODESTATUS &status)
{
  const auto *error = static_cast<const char *>(status.pReserved[QVCUVID_STATUS_ERROR]);
  if (error) {
    LockGMutex lock(state_lock_);
    decode_error_ = error;
  }
  // The library's count is cumulative, so one kNoMemory is sent per newly lost picture: a count
  // going from 2 to 5 sends three events.
  for (const guint lost = status.reserved[QVCUVID_STATUS_NO_MEMORY]; no_memory_by_decoder_ < lost;
       ++no_memory_by_decoder_)
    events_(Event::kNoMemory, std::string());
  if (status.reserved[QVCUVID_STATUS_TOO_LONG] > 0 && !too_long_told_) {
    too_long_told_ = true;
    events_(Event::kTooLong, error ? error : "");
  }
  const guint dropped = status.reserved[QVCUVID_STATUS_DROPPED];
  // Also cumulative: a count going from 3 to 7 adds 4 to format_dropped_. The event is sent only
  // for the first drop of the session.
  if (dropped <= dropped_by_decoder_)
    return;
  if (format_dropped_ == 0) {
    const auto *format = static_cast<const char *>(status.pReserved[QVCUVID_STATUS_DROPPED_FORMAT]);
    events_(Event::kFormatDropped, format ? format : "an unknown format");
  }
  format_dropped_ += dropped - dropped_by_decoder_;
  dropped_by_decoder_ = dropped;
}

gpointer QvVpuDecodeSession::get_video_frame(gpointer data)
{
  static_cast<QvVpuDecodeSession *>(data)->picture_loop();
  return nullptr;
}

void QvVpuDecodeSession::picture_loop()
{
  // Device and context are made current on this thread, because every decode call below runs on
  // it.
  cudaSetDevice(static_cast<int>(gpu_id_));
  cuCtxPushCurrent_v2(cuContext_);
  CUdeviceptr picture = 0;
  unsigned int pitch = 0;
  CUVIDPROCPARAMS proc;
  std::memset(&proc, 0, sizeof proc);
  guint numFrame = 0;
  dropped_by_decoder_ = 0;
  no_memory_by_decoder_ = 0;
  for (;;) {
    if (!wait_for(is_vpu_buffer_in_))
      break; /* asked to stop before any byte went in */
    if (!vhandle_) {
      /* A replacement could not be made: nothing comes any more. */
      wait_for(stop_);
      break;
    }
    cuvidWaitVideoFrame(vhandle_);
    if (cuvidMapVideoFrame(vhandle_, &picture, &pitch, &proc) == CUDA_SUCCESS && pitch != 0) {
      // numFrame counts every mapped picture, so the interval applies to the decoder's output
      // order, including pictures it drops.
      if (gst_qv_vpudecode_push_buffer(drop_frame_interval_, numFrame))
        pictures_(Picture{picture, pitch, proc.height, numFrame});
      // The picture is unmapped only after the sink returns, which is why a Picture is valid only
      // during the sink call.
      cuvidUnmapVideoFrame(vhandle_, picture, 0);
      ++numFrame;
      ++decoded_;
    }
    CUVIDGETDECODESTATUS status;
    std::memset(&status, 0, sizeof status);
    cuvidGetDecodeStatus(vhandle_, &status);
    note_dropped(status);
    // Any picture or any non-success status means the decoder is still working; only success with
    // nothing mapped counts as its end.
    if (status.decodeStatus != cuvidDecodeStatus_Success || pitch != 0)
      continue;
    if (stop_)
      break; /* drained after the end-of-stream record */
    if (video_format_ == STD_AVC) {
      if (!reconfigure_vpu())
        break;
      // The replacement decoder's counts start again, so the reference counts used in note_dropped
      // start from zero too.
      dropped_by_decoder_ = 0;
      no_memory_by_decoder_ = 0;
    } else {
      events_(Event::kClosed, std::string());
      wait_after_close();
    }
  }
  // Reached on every exit from the loop, which is what wait_finished waits for.
  set_flag(bEosStop_);
  cuCtxPopCurrent_v2(nullptr);
}
