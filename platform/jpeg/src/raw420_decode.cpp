/*
 * Decodes a YCbCr 4:2:0 JPEG through libjpeg's raw-data interface straight into three caller
 * planes. raw420_new installs handlers that turn libjpeg errors into a longjmp and record
 * warnings, then creates the decompressor; raw420_free destroys it. raw420_decode checks the sizes
 * and the header, then reads one 16-line MCU row per loop turn. Rows that fall below the image
 * bottom are aimed at a spill buffer held in the decoder. After any failure the decompressor is
 * aborted and can be used for the next call.
 */
#include "raw420_decode.h"

#include <csetjmp>
#include <cstdio> /* jpeglib.h needs FILE */
#include <new>
#include <vector>

#include <jpeglib.h>

namespace {

// mgr must stay the first member, because the handlers cast info->err, which points at mgr, back
// to the whole ErrorJump.
struct ErrorJump {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool warned;
};

/* Fatal errors leave through the jump; warnings are noted, never printed. */
void on_error(j_common_ptr info)
{
  longjmp(reinterpret_cast<ErrorJump *>(info->err)->jump, 1);
}

void on_message(j_common_ptr info, int level)
{
  // libjpeg passes level -1 for warnings and 0 or more for trace messages, so only warnings set
  // the flag and nothing is printed.
  if (level < 0)
    reinterpret_cast<ErrorJump *>(info->err)->warned = true;
}

constexpr int kLumaRows = 16;  /* lines of one MCU row */
constexpr int kChromaRows = 8;

} // namespace

struct Raw420Decoder {
  jpeg_decompress_struct info;
  ErrorJump err;
  std::vector<unsigned char> spill; /* MCU rows past the planes' bottom */
};

Raw420Decoder *raw420_new()
{
  auto *d = new (std::nothrow) Raw420Decoder();
  if (!d)
    return nullptr;
  d->info.err = jpeg_std_error(&d->err.mgr);
  d->err.mgr.error_exit = on_error;
  d->err.mgr.emit_message = on_message;
  // If jpeg_create_decompress fails, on_error jumps back here and the half-made decoder is
  // deleted.
  if (setjmp(d->err.jump)) {
    delete d;
    return nullptr;
  }
  jpeg_create_decompress(&d->info);
  return d;
}

void raw420_free(Raw420Decoder *d)
{
  if (!d)
    return;
  jpeg_destroy_decompress(&d->info);
  delete d;
}

bool raw420_decode(Raw420Decoder *d, const unsigned char *data, size_t length, int w, int h,
                   unsigned char *const planes[3], const size_t pitch[3])
{
  // A width that is a multiple of 16 means no horizontal padding, so every row libjpeg writes fits
  // w luma or w/2 chroma bytes. An even height makes ch exactly h/2.
  if (w <= 0 || h <= 0 || w % 16 != 0 || h % 2 != 0)
    return false;
  const size_t width = static_cast<size_t>(w), height = static_cast<size_t>(h);
  const size_t cw = width / 2, ch = height / 2;
  /* Made before the jump point: nothing below may own memory. */
  d->spill.resize(kLumaRows * width + 2 * kChromaRows * cw);
  // The spill buffer holds 16 luma rows of w bytes, then 8 Cb rows and 8 Cr rows of w/2 bytes
  // each. For w=1920 that is 30720 + 7680 + 7680 bytes.
  unsigned char *const spill_y = d->spill.data(), *const spill_u = spill_y + kLumaRows * width,
                       *const spill_v = spill_u + kChromaRows * cw;
  jpeg_decompress_struct *const info = &d->info;
  d->err.warned = false;
  // The jump lands here from any libjpeg error raised below. Aborting resets the decompressor for
  // reuse.
  if (setjmp(d->err.jump)) {
    jpeg_abort_decompress(info);
    return false;
  }
  jpeg_mem_src(info, data, static_cast<unsigned long>(length));
  jpeg_read_header(info, TRUE);
  const jpeg_component_info *c = info->comp_info;
  const bool is_420 = info->num_components == 3 && info->jpeg_color_space == JCS_YCbCr &&
                      c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 &&
                      c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
  // This test runs before jpeg_start_decompress, so a refused image writes nothing to the planes.
  if (d->err.warned || !is_420 || info->image_width != width || info->image_height != height) {
    jpeg_abort_decompress(info);
    return false;
  }
  // Raw data gives the component samples as stored, with no upsampling or colour conversion.
  info->raw_data_out = TRUE;
  info->dct_method = JDCT_ISLOW; /* TurboJPEG's default */
  jpeg_start_decompress(info);
  JSAMPROW luma[kLumaRows], cb[kChromaRows], cr[kChromaRows];
  JSAMPARRAY rows[3] = {luma, cb, cr};
  while (info->output_scanline < info->output_height) {
    const size_t y0 = info->output_scanline;
    for (int i = 0; i < kLumaRows; ++i) {
      const size_t y = y0 + i;
      luma[i] = y < height ? planes[0] + y * pitch[0] : spill_y + i * width;
    }
    for (int i = 0; i < kChromaRows; ++i) {
      const size_t y = y0 / 2 + i;
      cb[i] = y < ch ? planes[1] + y * pitch[1] : spill_u + i * cw;
      cr[i] = y < ch ? planes[2] + y * pitch[2] : spill_v + i * cw;
    }
    // A call that returns no lines makes no progress. Aborting here keeps the loop from spinning.
    if (jpeg_read_raw_data(info, rows, kLumaRows) == 0) {
      jpeg_abort_decompress(info);
      return false;
    }
  }
  jpeg_finish_decompress(info);
  // A warning during decoding, such as one for damaged data, still makes the result false.
  return !d->err.warned;
}
