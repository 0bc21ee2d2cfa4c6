/*
 * Wraps the shared surface allocator with the stream demuxer's spec, so each allocator made here
 * gives single-slot surfaces and a buffer's memory is found by that spec's memory type.
 */
#include "streamdemux_allocator.h"

GType gst_qvstreamdemux_allocator_get_type(void)
{
  return qv_surface_allocator_get_type(&qv_surface_spec_streamdemux);
}

GstAllocator *gst_qvstreamdemux_allocator_new(guint gpu_id, guint width, guint height,
                                              QvBufSurfaceColorFormat colorFormat)
{
  // The 1 before the size is what makes each surface hold one slot.
  return qv_surface_allocator_new(&qv_surface_spec_streamdemux, gpu_id, 1, width, height, colorFormat);
}

GstMemory *gst_qvstreamdemux_buffer_get_memory(GstBuffer *buffer)
{
  return qv_surface_buffer_get_memory(buffer, qv_surface_spec_streamdemux.mem_type);
}
