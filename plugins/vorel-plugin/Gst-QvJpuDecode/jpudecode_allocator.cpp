/*
 * Thin wrappers that bind the shared surface allocator to the JPEG decoder's spec, so the type,
 * new allocators and memory lookup all use that one spec and its memory type.
 */
#include "jpudecode_allocator.h"

GType gst_qvjpudecode_allocator_get_type(void)
{
  return qv_surface_allocator_get_type(&qv_surface_spec_jpudecode);
}

GstAllocator *gst_qvjpudecode_allocator_new(guint gpu_id, guint width, guint height,
                                            QvBufSurfaceColorFormat colorFormat)
{
  return qv_surface_allocator_new(&qv_surface_spec_jpudecode, gpu_id, 1, width, height, colorFormat);
}

GstMemory *gst_qvjpudecode_buffer_get_memory(GstBuffer *buffer)
{
  return qv_surface_buffer_get_memory(buffer, qv_surface_spec_jpudecode.mem_type);
}
