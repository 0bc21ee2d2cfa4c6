/*
 * Binds the shared surface allocator to the tiler's spec, qv_surface_spec_tiler: its GType, a new
 * allocator for a batch, size, format and GPU, and a buffer's memory of that type.
 */
#include "tiler_allocator.h"

GType gst_qvmultistreamtiler_allocator_get_type(void)
{
  return qv_surface_allocator_get_type(&qv_surface_spec_tiler);
}

GstAllocator *gst_qvmultistreamtiler_allocator_new(QvBufSurfaceColorFormat colorFormat, guint batch_size,
                                                   guint width, guint height, guint gpu_id)
{
  return qv_surface_allocator_new(&qv_surface_spec_tiler, gpu_id, batch_size, width, height, colorFormat);
}

GstMemory *gst_qvmultistreamtiler_buffer_get_memory(GstBuffer *buffer)
{
  return qv_surface_buffer_get_memory(buffer, qv_surface_spec_tiler.mem_type);
}
