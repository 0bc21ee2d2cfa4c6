/* The JPEG decoder's work on one image, apart from the element: the
 * library objects, where the planes of a decoded image lie in a surface,
 * and the decode of one image into them, black when it cannot be decoded. */
#ifndef GST_QVJPUDECODE_IMAGE_H
#define GST_QVJPUDECODE_IMAGE_H

#include <glib.h>

#include <nvjpeg.h>

#include <string>

#include "vorel_bufsurface.h"

/* The library objects of one element, made by start and freed by stop. */
typedef struct {
  gint batch_size;
  gint cpuThread;
  nvjpegJpegState_t nvjpeg_state;
  nvjpegHandle_t nvjpeg_handle;
  cudaStream_t stream;
  nvjpegOutputFormat_t fmt;
} decode_params_t;

/* The surface colour format of an output-format value (1, 3 or 4, the same
 * numbers); throws std::runtime_error "Unsupported format" for any other. */
QvBufSurfaceColorFormat gst_check_color(gint format);

/* Describes the planes of a width x height image of format at block:
 *   YUV       Y at 0 (pitch w), U at w*h and V at w*h + (w/2)*(h/2) (pitch w/2)
 *   RGB, BGR  three planes of w*h at 0, w*h, 2*w*h (pitch w)
 *   Y         one plane (pitch w); RGBI, BGRI one plane of pitch 3*w.
 * Any other format leaves image unchanged. */
void get_output_buf(unsigned char *block, guint width, guint height, nvjpegOutputFormat_t format,
                    nvjpegImage_t *image);

/* Paints the planes of format at block black: Y 16 and U, V 128; R, G, B
 * 0. */
void qv_jpu_decode_fill_black(unsigned char *block, guint width, guint height, nvjpegOutputFormat_t format);

/* Decodes the JPEG image data into the width x height planes at block in
 * params->fmt, complete on return. An image that cannot be decoded (no
 * readable header, another size, a failed decode) leaves the planes black
 * and the reason in *why; FALSE then. */
gboolean qv_jpu_decode_image(decode_params_t *params, const unsigned char *data, size_t size, unsigned char *block,
                             guint width, guint height, std::string *why);

#endif /* GST_QVJPUDECODE_IMAGE_H */
