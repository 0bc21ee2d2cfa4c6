/*
 * Thin wrappers that bind the shared surface allocator functions to the decoder's surface spec, so
 * the type, the creation and the memory lookup all use qv_surface_spec_vpudecode and its memory
 * type.
 */
#include "vpudecode_allocator.h"

GType gst_qvvpudecode_allocator_get_type(void)
{
  return qv_surface_allocator_get_type(&qv_surface_spec_vpudecode);
}

GstAllocator *gst_qvvpudecode_allocator_new(guint gpu_id, guint width, guint height,
                                            QvBufSurfaceColorFormat colorFormat)
{
  return qv_surface_allocator_new(&qv_surface_spec_vpudecode, gpu_id, 1, width, height, colorFormat);
}

GstMemory *gst_qvvpudecode_buffer_get_memory(GstBuffer *buffer)
{
  return qv_surface_buffer_get_memory(buffer, qv_surface_spec_vpudecode.mem_type);
}
