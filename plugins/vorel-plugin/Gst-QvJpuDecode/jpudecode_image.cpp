/*
 * Decodes one JPEG image into device planes laid out for the chosen output format, and leaves the
 * planes black when the image cannot be decoded. gst_check_color maps an output-format number to a
 * surface colour format. qv_jpu_decode_image reads the header and checks the size, then points an
 * nvjpegImage_t at the planes through get_output_buf. It decodes on the params' stream, waits for
 * it, and on any failure paints the planes with qv_jpu_decode_fill_black. The params must be live,
 * with handle, state and stream already made.
 */
#include "jpudecode_image.h"

#include <cuda_runtime.h>

#include <cstdarg>
#include <stdexcept>

namespace {

// Video-range black luma; 128 is chroma with no colour, so a black YUV frame is Y 16 with U and V
// at 128.
constexpr int kBlackLuma = 16;
constexpr int kNeutralChroma = 128;

/* printf into a std::string (no std::to_string: its tables would be
 * exported from the plug-in). */
G_GNUC_PRINTF(1, 2) std::string format_text(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  // G_GNUC_PRINTF lets the compiler check format against the arguments; GLib builds the text,
  // which is copied into the string before it is freed.
  gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  std::string out(text);
  g_free(text);
  return out;
}

} // namespace

QvBufSurfaceColorFormat gst_check_color(gint format)
{
  switch (format) {
  case QVBUF_COLOR_FORMAT_YUV420:
  case QVBUF_COLOR_FORMAT_RGB:
  case QVBUF_COLOR_FORMAT_BGR:
    // An accepted value is returned as it is, with no table between the two enumerations.
    return static_cast<QvBufSurfaceColorFormat>(format);
  default:
    throw std::runtime_error("Unsupported format");
  }
}

void get_output_buf(unsigned char *block, guint width, guint height, nvjpegOutputFormat_t format,
                    nvjpegImage_t *image)
{
  const size_t w = width, h = height;
  switch (format) {
  case NVJPEG_OUTPUT_YUV:
    image->channel[0] = block;
    image->channel[1] = block + w * h;
    // Example 640x480: U starts at 307200 and V at 384000, both with pitch 320; odd sizes
    // truncate, so 641x481 gets 320x240 chroma planes.
    image->channel[2] = block + w * h + (w / 2) * (h / 2);
    image->pitch[0] = w;
    image->pitch[1] = image->pitch[2] = w / 2;
    break;
  case NVJPEG_OUTPUT_RGB:
  case NVJPEG_OUTPUT_BGR:
    for (int c = 0; c < 3; ++c) {
      image->channel[c] = block + c * w * h;
      image->pitch[c] = w;
    }
    break;
  case NVJPEG_OUTPUT_Y:
    image->channel[0] = block;
    image->pitch[0] = w;
    break;
  case NVJPEG_OUTPUT_RGBI:
  case NVJPEG_OUTPUT_BGRI:
    image->channel[0] = block;
    image->pitch[0] = 3 * w;
    break;
  }
}

void qv_jpu_decode_fill_black(unsigned char *block, guint width, guint height, nvjpegOutputFormat_t format)
{
  const size_t w = width, h = height;
  if (!block)
    return;
  if (format == NVJPEG_OUTPUT_YUV) {
    cudaMemset(block, kBlackLuma, w * h);
    // Both chroma planes are set in one call: for 640x480 that is 153600 bytes starting at 307200.
    cudaMemset(block + w * h, kNeutralChroma, 2 * (w / 2) * (h / 2));
  } else {
    cudaMemset(block, 0, 3 * w * h);
  }
}

gboolean qv_jpu_decode_image(decode_params_t *params, const unsigned char *data, size_t size, unsigned char *block,
                             guint width, guint height, std::string *why)
{
  // Only component 0's size is compared; a negative size becomes a huge guint and so never
  // matches.
  int components = 0, widths[NVJPEG_MAX_COMPONENT], heights[NVJPEG_MAX_COMPONENT];
  nvjpegChromaSubsampling_t subsampling;
  nvjpegStatus_t status =
      nvjpegGetImageInfo(params->nvjpeg_handle, data, size, &components, &subsampling, widths, heights);
  if (status != NVJPEG_STATUS_SUCCESS) {
    *why = format_text("the JPEG header cannot be read (status %d)", static_cast<int>(status));
  } else if (static_cast<guint>(widths[0]) != width || static_cast<guint>(heights[0]) != height) {
    /* The planes have the configured size only. */
    *why = format_text("the image is %dx%d, not %ux%u as frame-width and frame-height say", widths[0], heights[0],
                       width, height);
    // A size mismatch is given a failing status so the shared tail below paints the planes black.
    status = NVJPEG_STATUS_INVALID_PARAMETER;
  } else {
    nvjpegImage_t image = {};
    get_output_buf(block, width, height, params->fmt, &image);
    status = nvjpegDecode(params->nvjpeg_handle, params->nvjpeg_state, data, size, params->fmt, &image,
                          params->stream);
    /* The pixels must be complete before the surface leaves the element. */
    cudaStreamSynchronize(params->stream);
    if (status != NVJPEG_STATUS_SUCCESS)
      *why = format_text("the image cannot be decoded (status %d)", static_cast<int>(status));
  }
  if (status == NVJPEG_STATUS_SUCCESS)
    return TRUE;
  qv_jpu_decode_fill_black(block, width, height, params->fmt);
  return FALSE;
}
