/*
 * Makes the segmentation visualiser's allocator by handing its sizes to the shared surface
 * allocator under the segvisual spec.
 */
#include "segvisual_allocator.h"

#include "surface_allocator.h"

GstAllocator *gst_qvsegvisual_allocator_new(QvBufSurfaceColorFormat colorFormat, guint batch_size, guint width,
                                            guint height, guint gpu_id)
{
  // The shared allocator takes the GPU first and the colour format last, the reverse of this
  // function's parameter order.
  return qv_surface_allocator_new(&qv_surface_spec_segvisual, gpu_id, batch_size, width, height, colorFormat);
}
