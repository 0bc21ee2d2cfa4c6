/* The tiler's surface allocator: batched slots in one device block, the
 * block sized (batch x factor x width x height) / 2. */
#ifndef GST_QVMULTISTREAMTILER_ALLOCATOR_H
#define GST_QVMULTISTREAMTILER_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvMultiStreamTilerAllocator;
typedef GstQvSurfaceMemory GstQvMultiStreamTilerMemory;

QV_PLUGIN_EXPORT GType gst_qvmultistreamtiler_allocator_get_type(void);
QV_PLUGIN_EXPORT GstAllocator *gst_qvmultistreamtiler_allocator_new(QvBufSurfaceColorFormat colorFormat,
                                                                    guint batch_size, guint width, guint height,
                                                                    guint gpu_id);
QV_PLUGIN_EXPORT GstMemory *gst_qvmultistreamtiler_buffer_get_memory(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_QVMULTISTREAMTILER_ALLOCATOR_H */
