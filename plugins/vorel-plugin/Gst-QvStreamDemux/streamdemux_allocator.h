/* The stream demuxer's surface allocator: single-slot surfaces. */
#ifndef GST_QVSTREAMDEMUX_ALLOCATOR_H
#define GST_QVSTREAMDEMUX_ALLOCATOR_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

typedef GstQvSurfaceAllocator GstQvStreamDemuxAllocator;
/* The demuxer's memory is the shared surface memory type; only the spec's memory type tells it
   apart. */
typedef GstQvSurfaceMemory GstQvStreamDemuxMemory;

QV_PLUGIN_EXPORT GType gst_qvstreamdemux_allocator_get_type(void);
/* gpu_id, width, height and colorFormat describe every surface this allocator makes. */
QV_PLUGIN_EXPORT GstAllocator *gst_qvstreamdemux_allocator_new(guint gpu_id, guint width, guint height,
                                                              QvBufSurfaceColorFormat colorFormat);
/* Finds the buffer's memory of the demuxer spec's type, through the shared lookup. */
QV_PLUGIN_EXPORT GstMemory *gst_qvstreamdemux_buffer_get_memory(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_QVSTREAMDEMUX_ALLOCATOR_H */
