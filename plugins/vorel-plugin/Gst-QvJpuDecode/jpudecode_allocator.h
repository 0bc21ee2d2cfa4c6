/* The JPEG decoder's surface allocator: one slot a memory, numFilled 1, in
 * device memory. */
#ifndef GST_QVJPUDECODE_ALLOCATOR_H
#define GST_QVJPUDECODE_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvJpuDecodeAllocator;
typedef GstQvSurfaceMemory GstQvJpuDecodeMemory;

QV_PLUGIN_EXPORT GType gst_qvjpudecode_allocator_get_type(void);
QV_PLUGIN_EXPORT GstAllocator *gst_qvjpudecode_allocator_new(guint gpu_id, guint width, guint height,
                                                             QvBufSurfaceColorFormat colorFormat);
QV_PLUGIN_EXPORT GstMemory *gst_qvjpudecode_buffer_get_memory(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_QVJPUDECODE_ALLOCATOR_H */
