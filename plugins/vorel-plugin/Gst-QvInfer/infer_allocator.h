/* The inference element's input pool allocator: one device block of
 * batch-size slots holding a network batch's float input tensor (three
 * planes of floats a slot, or one for GRAY models). */
#ifndef GST_QVINFER_ALLOCATOR_H
#define GST_QVINFER_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvInferAllocator;
typedef GstQvSurfaceMemory GstQvInferMemory;

QV_PLUGIN_EXPORT GType gst_qvinfer_allocator_get_type(void);
QV_PLUGIN_EXPORT GstAllocator *gst_qvinfer_allocator_new(guint gpu_id, guint batch_size, guint width, guint height,
                                                        QvBufSurfaceColorFormat colorFormat);
QV_PLUGIN_EXPORT GstMemory *gst_qvinfer_buffer_get_memory(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_QVINFER_ALLOCATOR_H */
