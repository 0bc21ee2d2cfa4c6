/* Colour conversion of whole batches of packed frames on the GPU.
 *
 * Frames lie back to back, frame f at f times the converter's frame size of
 * its format (gst_qvconverter_calc_size_per_frame); rows are packed. RGB is
 * planar, BGR and BGRx interleaved (the fourth byte of BGRx is never
 * written). Colour arithmetic: colour_formulas.h. */
#ifndef GST_QVCONVERTER_KERNELS_H
#define GST_QVCONVERTER_KERNELS_H

#include <glib.h>

#include "vorel_bufsurface.h"

G_BEGIN_DECLS

/* TRUE when converter_cuda has a kernel for in -> out (same-format pairs have
 * none: they are copies). */
gboolean converter_supported(QvBufSurfaceColorFormat inFormat, QvBufSurfaceColorFormat outFormat);

/* Converts batch_size frames from input to output and returns when done.
 * Writes nothing for a pair without a kernel, or for sizes that are not
 * positive or whose frames do not fit a guint. */
void converter_cuda(void *input, void *output, int batch_size, int frame_width, int frame_height,
                    QvBufSurfaceColorFormat inFormat, QvBufSurfaceColorFormat outFormat);

G_END_DECLS

#endif /* GST_QVCONVERTER_KERNELS_H */
