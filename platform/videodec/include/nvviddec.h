/* CPU stand-in for the GPU stack's video decode library: bytes are pushed
 * in, decoded pictures are taken out. H.264 and H.265 are decoded through
 * libavcodec; any other bit-stream format is refused at creation.
 *
 * Each decoder decodes on an engine thread of its own ("qvcuvid-decode"),
 * the way a hardware decoder works beside the CPU: a hand-over returns once
 * the engine has decoded what it could of the bytes, and the caller sleeps
 * meanwhile. One feeding thread (cuvidDecodePicture) and one picture thread
 * (map, unmap, status) may work on a decoder at once; instead of calling
 * again and again they can wait for what they need (cuvidWaitDecodeReady,
 * cuvidWaitVideoFrame).
 *
 * A mapped picture is one device block: the Y plane (pitch x height), then U
 * at pitch * height and V at pitch * height * 5/4, each of height/2 rows of
 * pitch/2 bytes. The pitch is a multiple of 8, at least the width. A picture
 * is mapped where it was decoded, so its block has the decoder's working
 * size: height counts the block's luma rows, which may be more than the
 * picture's (a 1080-row H.264 picture sits in 1090 rows); the picture's own
 * width and height come with it (CUVIDPROCPARAMS). The block holds the
 * picture from its first row and column; what lies beyond it is not part of
 * the picture.
 *
 * Stand-in configuration: QV_CUVID_THREADS in the environment sets the
 * decoding threads of each decoder (0: libavcodec's automatic choice). Unset,
 * each decoder gets the machine's cores shared among the decoders open when
 * its first bytes arrive (at least one). */
#ifndef QV_NVVIDDEC_H
#define QV_NVVIDDEC_H

#include <stdint.h>

#include "cuda.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_CUVID_API __attribute__((visibility("default")))

typedef struct QvCuvidDecoder *CUvideodec;
typedef long long CUvideotimestamp;

typedef enum {
  BS_MODE_INTERRUPT = 0,
  BS_MODE_RESERVED = 1,
  BS_MODE_PIC_END = 2
} cudaVideoBitstreamMode;

typedef struct _CUVIDDECODECREATEINFO {
  int coreid;
  int bitstreamMode;
  int bitFormat; /* 0 H.264, 12 H.265; 14 (AVS2) and the rest are refused */
  int bssize;
  int wtlFormat;
  int forceOutNum;
  int pfClock;
  int performance;
  int bandwidth;
  int cbcrinterleave;
  int nv21;
  char yuv_path[256];
  int scaleDownWidth;
  int scaleDownHeight;
} CUVIDDECODECREATEINFO;

typedef struct _CUVIDPICPARAMS {
  unsigned int nBitstreamDataLen;
  const unsigned char *pBitstreamData;
  unsigned int eos; /* 1: no more data; the decoder drains */
  CUvideotimestamp timestamp;
} CUVIDPICPARAMS;

typedef struct _CUVIDPROCPARAMS {
  unsigned int picture_index;
  unsigned int width;  /* written by map: the picture width */
  unsigned int height; /* written by map: the luma rows of the block (at least the picture height) */
  unsigned int RgbFlag;
  unsigned int batch_size;
  unsigned int frame_resize;
  unsigned int ulTargetWidth;
  unsigned int ulTargetHeight;
  unsigned int reserved[8]; /* written by map: [QVCUVID_PROC_PICTURE_HEIGHT] the picture height */
  unsigned long long timestamp;
} CUVIDPROCPARAMS;

#define QVCUVID_PROC_PICTURE_HEIGHT 0

typedef enum {
  cuvidDecodeStatus_Invalid = 0,
  cuvidDecodeStatus_InProgress = 1,
  cuvidDecodeStatus_Success = 2,
  cuvidDecodeStatus_Pause = 3,
  cuvidDecodeStatus_Error = 8,
  cuvidDecodeStatus_Error_Concealed = 9
} cuvidDecodeStatus;

typedef struct _CUVIDGETDECODESTATUS {
  cuvidDecodeStatus decodeStatus;
  unsigned int reserved[31];
  void *pReserved[8];
} CUVIDGETDECODESTATUS;

/* Writes a new decoder into *phDecoder; on failure (a format other than
 * H.264 or H.265, no memory) returns non-zero and writes NULL. */
QV_CUVID_API CUresult cuvidCreateDecoder(CUcontext ctx, CUvideodec *phDecoder, CUVIDDECODECREATEINFO *pdci);

/* Longest access unit the decoder takes: a picture of the largest size
 * (8192 x 4320, 8-bit 4:2:0) is 53 MB uncompressed, about 80 MB at the most
 * with its headers and every emulation prevention byte the syntax allows. */
#define QVCUVID_MAX_UNIT_BYTES (128u << 20)

/* Hands nBitstreamDataLen bytes over (copied: they need to live only during
 * the call; chunks may be cut anywhere) and decodes every complete access
 * unit in them, ignoring decode errors. Length 0 without eos does nothing.
 * Zero bytes beyond the third of a run (trailing zeros between NAL units)
 * are left out. An access unit that grows beyond QVCUVID_MAX_UNIT_BYTES
 * (input without start codes) is dropped, and decoding goes on at the next
 * start code: memory stays bounded whatever the input.
 * With eos 1 the decoder drains: every remaining picture is queued and no
 * more data is taken (CUDA_ERROR_NOT_PERMITTED afterwards).
 * CUDA_ERROR_NOT_READY, consuming nothing, while 4 or more pictures wait to
 * be mapped: offer the same record again (after cuvidWaitDecodeReady). A
 * call that would queue many more pictures waits inside until the picture
 * side takes some. A decoder that has closed discards the data and returns
 * CUDA_ERROR_NOT_PERMITTED. */
QV_CUVID_API CUresult cuvidDecodePicture(CUvideodec hDecoder, CUVIDPICPARAMS *pPicParams);

/* Blocks until a hand-over would not be refused as not ready, or the
 * decoder takes no more data (closed, or after eos). */
QV_CUVID_API CUresult cuvidWaitDecodeReady(CUvideodec hDecoder);

/* Maps the oldest decoded picture: *pDevPtr, *pPitch, and in *pVPP its
 * width, the block's luma rows (height) and its height. With none queued waits up to 1 ms for one (not at all once the
 * decoder has drained or closed), then writes a pitch of 0 and returns
 * CUDA_ERROR_NOT_READY. Every call that yields no picture, errors included,
 * writes a pitch of 0 when pPitch is given. */
QV_CUVID_API CUresult cuvidMapVideoFrame(CUvideodec hDecoder, CUdeviceptr *pDevPtr, unsigned int *pPitch,
                                         CUVIDPROCPARAMS *pVPP);

/* Blocks until a picture can be mapped, the decoder has finished (drained
 * after eos or closed, with nothing left to decode) or a picture or access
 * unit was dropped (for its format, for lack of device memory, for its
 * length). What a picture thread waits on instead of mapping again
 * and again. */
QV_CUVID_API CUresult cuvidWaitVideoFrame(CUvideodec hDecoder);

/* Gives a mapped picture's block back to the decoder (when the decoder no
 * longer refers to the picture itself). */
QV_CUVID_API CUresult cuvidUnmapVideoFrame(CUvideodec hDecoder, CUdeviceptr DevPtr, unsigned int reserved);

/* cuvidDecodeStatus_Success exactly when no picture is queued or mapped and
 * the decoder has drained after eos or has closed; otherwise InProgress.
 * Pictures the library does not hand out (anything but 8-bit 4:2:0) are
 * counted in reserved[QVCUVID_STATUS_DROPPED], and pReserved
 * [QVCUVID_STATUS_DROPPED_FORMAT] names the format of the last (a static
 * string; NULL while none was dropped). Pictures lost because no device
 * memory was left for them are counted in reserved[QVCUVID_STATUS_NO_MEMORY],
 * access units dropped for their length in reserved[QVCUVID_STATUS_TOO_LONG].
 * pReserved[QVCUVID_STATUS_ERROR] says why input was last dropped or could
 * not be decoded (a sequence of pictures beyond the size limit, an access
 * unit too long; valid until the decoder is destroyed, NULL while there was
 * none). */
#define QVCUVID_STATUS_DROPPED 0
#define QVCUVID_STATUS_NO_MEMORY 1
#define QVCUVID_STATUS_TOO_LONG 2
#define QVCUVID_STATUS_DROPPED_FORMAT 0
#define QVCUVID_STATUS_ERROR 1
QV_CUVID_API CUresult cuvidGetDecodeStatus(CUvideodec hDecoder, CUVIDGETDECODESTATUS *pDecodeStatus);

/* Releases the decoder and every block it made, mapped ones included. */
QV_CUVID_API CUresult cuvidDestroyDecoder(CUvideodec hDecoder);

/* Stand-in only, for tests. The next decoder created closes itself once it
 * has queued `pictures` pictures (as a hardware decoder may after a fault);
 * it then discards its input. */
QV_CUVID_API void qvcuvid_close_next_decoder_after(unsigned int pictures);
/* Pitch of the pictures of decoders created from now on (a multiple of 8;
 * used when at least the picture width); 0 restores the default, the width
 * rounded up to 64. */
QV_CUVID_API void qvcuvid_set_pitch(unsigned int pitch);

#ifdef __cplusplus
}
#endif

#endif /* QV_NVVIDDEC_H */
