/*
 * Binds the shared surface allocator to the converter's spec: the type, allocator, memory lookup
 * and frame size all go through qv_surface_spec_converter, so they agree on memory type and bytes
 * per pixel.
 */
#include "converter_allocator.h"

GType gst_qvconverter_allocator_get_type(void)
{
  return qv_surface_allocator_get_type(&qv_surface_spec_converter);
}

GstAllocator *gst_qvconverter_allocator_new(QvBufSurfaceColorFormat colorFormat, guint batch_size, guint width,
                                            guint height, guint gpu_id)
{
  // The shared constructor takes the device first and the format last, so the arguments are
  // reordered here.
  return qv_surface_allocator_new(&qv_surface_spec_converter, gpu_id, batch_size, width, height, colorFormat);
}

GstMemory *gst_qvconverter_buffer_get_memory(GstBuffer *buffer)
{
  return qv_surface_buffer_get_memory(buffer, qv_surface_spec_converter.mem_type);
}

gboolean gst_qvconverter_calc_size_per_frame(QvBufSurfaceColorFormat colorFormat, guint width, guint height,
                                             guint *size)
{
  return qv_surface_slot_size(&qv_surface_spec_converter, colorFormat, width, height, size);
}
