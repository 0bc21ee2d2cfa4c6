/*
 * Turns one mapped batch of I420 or NV12 surfaces into JPEG files named by a running count. Plain
 * files are replaced through a temporary, so no partly written file ever carries the final name.
 * encode fills one parameter record per filled slot and runs the encoder pipeline once over a
 * contiguous batch or once per slot otherwise. It then saves and frees each output in slot order
 * and advances numCount, the state it shares across buffers. qv_jpu_encode_surface_problem is the
 * check the element runs before queuing, and SaveJpeg picks between an in-place write and a
 * temp-file-and-rename.
 */
#include "jpuencode_batch.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

/* Records the encode thread starts with; a larger batch grows them. */
constexpr size_t kInitialRecords = 1024;
// Used for every frame; kFrameRate only fills the record's frame_rate.
constexpr guint32 kQuality = 70;
constexpr guint32 kFrameRate = 30;

// The encoder's output buffers are owned here and released with free; resetting the fields leaves
// a freed record empty for SaveJpeg.
void free_outputs(jpegEncOutPut_t *out, guint32 n)
{
  for (guint32 i = 0; i < n; ++i) {
    free(out[i].jpegBuff);
    out[i].jpegBuff = nullptr;
    out[i].buffer_size = 0;
  }
}

} // namespace

gchar *qv_jpu_encode_file_name(const gchar *dir, guint64 number)
{
  // Example: dir /tmp/qvjpeg and number 3 give /tmp/qvjpeg/output_3.jpg; dir is used as given, so
  // a trailing slash appears twice.
  return g_strdup_printf("%s/output_%" G_GUINT64_FORMAT ".jpg", dir, number);
}

namespace {

void set_reason(std::string *reason, const char *what, const gchar *path, int err)
{
  if (!reason)
    return;
  // Example: cannot open "/tmp/x/output_1.jpg": Permission denied; a NULL reason skips the text
  // entirely.
  gchar *text = g_strdup_printf("%s \"%s\": %s", what, path, g_strerror(err));
  *reason = text;
  g_free(text);
}

/* Writes every byte to fd and closes it; 0 or the system's error. */
int write_all(int fd, const unsigned char *bytes, guint32 size, size_t *written)
{
  int err = 0;
  *written = 0;
  while (*written < size) {
    const ssize_t n = write(fd, bytes + *written, size - *written);
    // An interrupted write is retried; a write of zero bytes counts as EIO so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    *written += static_cast<size_t>(n);
  }
  // fd is closed on every path; a close error is returned only when all the writes succeeded.
  if (close(fd) != 0 && err == 0)
    err = errno;
  return err;
}

/* Into what the path names as it is: a FIFO or a device stays what it is,
 * and nothing is removed. */
gboolean write_in_place(const gchar *path, const unsigned char *bytes, guint32 size, std::string *reason)
{
  // O_TRUNC drops old contents of a plain file; on a FIFO or device it only opens the node.
  const int fd = g_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_reason(reason, "cannot open", path, errno);
    g_print("fopen file failed!\n");
    return FALSE;
  }
  size_t written;
  const int err = write_all(fd, bytes, size, &written);
  if (err != 0) {
    set_reason(reason, "cannot write", path, err);
    g_print("save file failed!,%ld %ld\n", static_cast<long>(written), static_cast<long>(size));
    return FALSE;
  }
  return TRUE;
}

/* Under a name of its own beside the file (hidden, unique to this writer),
 * then renamed into place: a process killed while writing leaves no cut
 * file of the final name, and a failed write leaves nothing. */
gboolean write_replacing(const gchar *path, const unsigned char *bytes, guint32 size, std::string *reason)
{
  gchar *dir = g_path_get_dirname(path);
  gchar *base = g_path_get_basename(path);
  // The temporary lies in the same directory, so the rename stays on one filesystem; for
  // output_3.jpg it is .output_3.jpg.XXXXXX, with the X's replaced by mkstemp.
  gchar *temp = g_strdup_printf("%s/.%s.XXXXXX", dir, base);
  g_free(base);
  g_free(dir);
  const int fd = g_mkstemp_full(temp, O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_reason(reason, "cannot create", temp, errno);
    g_print("fopen file failed!\n");
    g_free(temp);
    return FALSE;
  }
  size_t written;
  const int err = write_all(fd, bytes, size, &written);
  gboolean saved = FALSE;
  if (err != 0)
    set_reason(reason, "cannot write", temp, err);
  else if (g_rename(temp, path) != 0)
    set_reason(reason, "cannot move the written file into place as", path, errno);
  else
    saved = TRUE;
  if (!saved) {
    g_print("save file failed!,%ld %ld\n", static_cast<long>(written), static_cast<long>(size));
    // The temporary is removed after either a failed write or a failed rename.
    g_unlink(temp);
  }
  g_free(temp);
  return saved;
}

} // namespace

gboolean SaveJpeg(const gchar *path, const unsigned char *ImgInfo, guint32 Size, std::string *reason)
{
  if (!ImgInfo) {
    g_print("Image data is Null!\n");
    if (reason)
      *reason = "no encoded data";
    return FALSE;
  }
  /* Only a plain file is replaced: a FIFO, a device or a link put in the
   * file's place is written through. */
  GStatBuf st;
  // lstat does not follow links, so a symlink counts as not regular and is written through; a
  // missing path or a plain file goes to the replacing write.
  if (g_lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
    return write_in_place(path, ImgInfo, Size, reason);
  return write_replacing(path, ImgInfo, Size, reason);
}

const char *qv_jpu_encode_surface_problem(const QvBufSurface *surf)
{
  for (guint i = 0; i < surf->numFilled; ++i) {
    const QvBufSurfaceParams &p = surf->surfaceList[i];
    if (p.colorFormat != QVBUF_COLOR_FORMAT_YUV420 && p.colorFormat != QVBUF_COLOR_FORMAT_NV12)
      return "a filled slot is neither I420 nor NV12";
    // Cast to 64 bits before multiplying so large frames cannot wrap; 640x480 needs at least
    // 460800 bytes.
    if (p.dataSize < static_cast<guint64>(p.width) * p.height * 3 / 2)
      return "a filled slot is smaller than its frame";
  }
  return nullptr;
}

// Both vectors start with kInitialRecords value-initialised records.
QvJpuEncodeBatch::QvJpuEncodeBatch() : CfgPtr(kInitialRecords), OutPutPtr(kInitialRecords) {}

QvJpuEncodeResult QvJpuEncodeBatch::encode(CUJpegEnc enc, const QvBufSurface *surf, const gchar *dir)
{
  QvJpuEncodeResult result;
  const guint32 num = surf->numFilled;
  // An empty batch writes nothing and does not advance the count.
  if (num == 0)
    return result;
  // The vectors only grow; a later, smaller batch uses the first num records.
  if (num > CfgPtr.size()) {
    CfgPtr.resize(num);
    OutPutPtr.resize(num);
  }
  for (guint32 i = 0; i < num; ++i) {
    const QvBufSurfaceParams &slot = surf->surfaceList[i];
    jpegEncParam_t &p = CfgPtr[i];
    // Each record is reset so fields that are not set below carry nothing over from an earlier
    // buffer.
    p = jpegEncParam_t();
    p.width = slot.width;
    p.height = slot.height;
    // frame_format 1 marks NV12 and 0 I420; image_format is 0 for every slot.
    p.frame_format = slot.colorFormat == QVBUF_COLOR_FORMAT_NV12 ? 1 : 0;
    p.frame_rate = kFrameRate;
    p.image_format = 0;
    p.buffer_size = slot.dataSize;
    p.quality = kQuality;
  }

  auto note_encode_failure = [&result](guint32 frame, nvjpegStatus_t status) {
    g_print("Failed to cujpegEncodeBatchedForMem\n");
    // Only the first encode failure is kept; later ones are only printed.
    if (result.failure == QvJpuEncodeResult::NONE) {
      result.failure = QvJpuEncodeResult::ENCODE;
      result.frame = frame;
      result.status = status;
    }
  };
  if (surf->isContiguous) {
    /* Slot i lies at slot 0 plus the sizes of the slots before it. */
    const nvjpegStatus_t status =
        cujpegDoEncoderPipeline(enc, surf->surfaceList[0].dataPtr, CfgPtr.data(), OutPutPtr.data(), num, false);
    // A failed contiguous batch writes no file and leaves numCount unchanged, so the next buffer
    // reuses these numbers.
    if (status != NVJPEG_STATUS_SUCCESS) {
      note_encode_failure(0, status);
      free_outputs(OutPutPtr.data(), num);
      return result;
    }
  } else {
    // Each slot is encoded on its own; a failed slot does not stop the others.
    for (guint32 i = 0; i < num; ++i) {
      const nvjpegStatus_t status =
          cujpegDoEncoderPipeline(enc, surf->surfaceList[i].dataPtr, &CfgPtr[i], &OutPutPtr[i], 1, false);
      if (status != NVJPEG_STATUS_SUCCESS)
        note_encode_failure(i, status);
    }
  }

  for (guint32 j = 0; j < num; ++j) {
    // Numbers continue across buffers: numCount 4 and j 0 give output_5.
    gchar *path = qv_jpu_encode_file_name(dir, static_cast<guint64>(numCount) + j + 1);
    std::string reason;
    // A slot whose output was left empty fails here as no encoded data; the WRITE record is kept
    // only when no earlier failure was recorded.
    if (!SaveJpeg(path, OutPutPtr[j].jpegBuff, OutPutPtr[j].buffer_size, &reason)) {
      g_print("Failed to save jpeg\n");
      if (result.failure == QvJpuEncodeResult::NONE) {
        result.failure = QvJpuEncodeResult::WRITE;
        result.frame = j;
        result.path = path;
        result.reason = reason;
      }
    }
    g_free(path);
    free_outputs(&OutPutPtr[j], 1);
  }
  // The count advances by every slot, whether or not its file was saved.
  numCount += num;
  return result;
}
