/*
 * Binds the shared surface allocator to the inference spec qv_surface_spec_infer, so the type, new
 * allocators and memory lookup all use the inference memory type.
 */
#include "infer_allocator.h"

GType gst_qvinfer_allocator_get_type(void)
{
  return qv_surface_allocator_get_type(&qv_surface_spec_infer);
}

GstAllocator *gst_qvinfer_allocator_new(guint gpu_id, guint batch_size, guint width, guint height,
                                        QvBufSurfaceColorFormat colorFormat)
{
  return qv_surface_allocator_new(&qv_surface_spec_infer, gpu_id, batch_size, width, height, colorFormat);
}

GstMemory *gst_qvinfer_buffer_get_memory(GstBuffer *buffer)
{
  return qv_surface_buffer_get_memory(buffer, qv_surface_spec_infer.mem_type);
}
