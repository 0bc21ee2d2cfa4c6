/* The converter's surface allocator: batched slots in one device block, with
 * four bytes a pixel for RGBx and BGRx. Its factor table is also the
 * converter's frame-size rule. */
#ifndef GST_QVCONVERTER_ALLOCATOR_H
#define GST_QVCONVERTER_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvConverterAllocator;
typedef GstQvSurfaceMemory GstQvConverterMemory;

QV_PLUGIN_EXPORT GType gst_qvconverter_allocator_get_type(void);
QV_PLUGIN_EXPORT GstAllocator *gst_qvconverter_allocator_new(QvBufSurfaceColorFormat colorFormat, guint batch_size,
                                                             guint width, guint height, guint gpu_id);
QV_PLUGIN_EXPORT GstMemory *gst_qvconverter_buffer_get_memory(GstBuffer *buffer);

/* Bytes of one frame of format at width x height: 1.5 a pixel for I420 and
 * NV12, 3 for RGB and BGR, 4 for RGBx and BGRx, 12 for the float format, 0
 * for the rest. FALSE when the size does not fit a guint. */
gboolean gst_qvconverter_calc_size_per_frame(QvBufSurfaceColorFormat colorFormat, guint width, guint height,
                                             guint *size);

G_END_DECLS

#endif /* GST_QVCONVERTER_ALLOCATOR_H */
