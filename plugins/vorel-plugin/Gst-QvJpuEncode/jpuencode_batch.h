/* The encode thread's work on one surface buffer: encoder records from the
 * filled slots, the encoder calls (one for a contiguous surface, one per
 * slot otherwise) and one numbered JPEG file per frame. Plain code over the
 * surface descriptor and the encoder, testable without a pipeline. */
#ifndef VOREL_JPUENCODE_BATCH_H
#define VOREL_JPUENCODE_BATCH_H

#include <glib.h>

#include <cujpeg.h>

#include <string>
#include <vector>

#include "vorel_bufsurface.h"

/* "<dir>/output_<number>.jpg"; free with g_free. */
gchar *qv_jpu_encode_file_name(const gchar *dir, guint64 number);

/* Writes Size bytes of ImgInfo to path. TRUE when every byte reached the
 * file. A file of that name appears whole or not at all (it is written
 * under a temporary name beside it and renamed), replacing an earlier one;
 * a FIFO or a device of that name is written into. Failures print their
 * line and, with reason, say why (the path and the system's error text). */
gboolean SaveJpeg(const gchar *path, const unsigned char *ImgInfo, guint32 Size, std::string *reason = nullptr);

/* NULL when every filled slot of surf is an I420 or NV12 frame whose slot
 * holds the whole frame, else what is wrong (for an error's debug text).
 * surf has passed the input check (numFilled within batchSize). */
const char *qv_jpu_encode_surface_problem(const QvBufSurface *surf);

struct QvJpuEncodeResult {
  enum Failure {
    NONE,
    ENCODE,  /* an encoder call failed */
    WRITE    /* a file of an encoded frame was not written */
  } failure = NONE;
  guint32 frame = 0;                      /* first failing frame */
  nvjpegStatus_t status = NVJPEG_STATUS_SUCCESS; /* of the failed encoder call */
  std::string path;                       /* of the file not written */
  std::string reason;                     /* why it was not written */
};

class QvJpuEncodeBatch {
public:
  QvJpuEncodeBatch();
  QvJpuEncodeBatch(const QvJpuEncodeBatch &) = delete;
  QvJpuEncodeBatch &operator=(const QvJpuEncodeBatch &) = delete;

  /* Encodes the filled slots of surf with enc and writes their files under
   * dir, numbered on from the files named so far. A failed contiguous call
   * writes nothing and names nothing; a failed single frame still uses up
   * its number. */
  QvJpuEncodeResult encode(CUJpegEnc enc, const QvBufSurface *surf, const gchar *dir);
  /* Files named so far. */
  guint32 count() const { return numCount; }

private:
  std::vector<jpegEncParam_t> CfgPtr;
  std::vector<jpegEncOutPut_t> OutPutPtr;
  guint32 numCount = 0;
};

#endif /* VOREL_JPUENCODE_BATCH_H */
