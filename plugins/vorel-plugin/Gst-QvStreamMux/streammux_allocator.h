/* The stream muxer's surface allocator: batched slots in one device block. */
#ifndef GST_QVSTREAMMUX_ALLOCATOR_H
#define GST_QVSTREAMMUX_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

/* Gives the declarations below C linkage, so the C++ batcher and C callers link against the same
   symbols. */
G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvStreamMuxAllocator;
/* Like the allocator above, a plain alias: the muxer's memory is the shared surface memory type,
   so code written for GstQvSurfaceMemory applies unchanged. */
typedef GstQvSurfaceMemory GstQvStreamMuxMemory;

QV_PLUGIN_EXPORT GType gst_qvstreammux_allocator_get_type(void);
/* The device to allocate on, then the batch geometry: batch_size frames of width by height in
   colorFormat. */
QV_PLUGIN_EXPORT GstAllocator *gst_qvstreammux_allocator_new(guint gpu_id, guint batch_size, guint width, guint height,
                                                      QvBufSurfaceColorFormat colorFormat);
QV_PLUGIN_EXPORT GstMemory *gst_qvstreammux_buffer_get_memory(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_QVSTREAMMUX_ALLOCATOR_H */
