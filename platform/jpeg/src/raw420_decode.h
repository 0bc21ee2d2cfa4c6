/* 4:2:0 JPEG images decoded through libjpeg's raw-data interface straight
 * into a caller's planes. TurboJPEG's own planar decode goes through a
 * bounce buffer for the whole image whenever the height is not a multiple
 * of 16 (1080 lines, for one), which costs a copy of every output row; here
 * only the rows of the last MCU row past the image bottom go to a spill
 * area. Same library, same integer IDCT: the bytes are TurboJPEG's. */
#ifndef VOREL_JPEG_RAW420_DECODE_H
#define VOREL_JPEG_RAW420_DECODE_H

#include <cstddef>

struct Raw420Decoder;

/* NULL when libjpeg cannot make a decompressor. */
Raw420Decoder *raw420_new();
void raw420_free(Raw420Decoder *d);

/* Decodes data, a YCbCr 4:2:0 image of w x h with w a multiple of 16 and h
 * even, into planes[0..2] (luma w x h, chroma w/2 x h/2, rows pitch[c]
 * apart). TRUE only for a clean decode; FALSE for an image of another kind
 * or size (nothing written), and for any warning or error (the planes may
 * be part-written): the caller then decodes another way. */
bool raw420_decode(Raw420Decoder *d, const unsigned char *data, size_t length, int w, int h,
                   unsigned char *const planes[3], const size_t pitch[3]);

#endif
