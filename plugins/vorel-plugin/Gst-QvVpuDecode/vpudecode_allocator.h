/* The video decoder's surface allocator: one I420 slot per memory, its own
 * device block of 1.5 * width * height bytes. */
#ifndef GST_QVVPUDECODE_ALLOCATOR_H
#define GST_QVVPUDECODE_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvVpuDecodeAllocator;
typedef GstQvSurfaceMemory GstQvVpuDecodeMemory;

QV_PLUGIN_EXPORT GType gst_qvvpudecode_allocator_get_type(void);
QV_PLUGIN_EXPORT GstAllocator *gst_qvvpudecode_allocator_new(guint gpu_id, guint width, guint height,
                                                             QvBufSurfaceColorFormat colorFormat);
QV_PLUGIN_EXPORT GstMemory *gst_qvvpudecode_buffer_get_memory(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_QVVPUDECODE_ALLOCATOR_H */
