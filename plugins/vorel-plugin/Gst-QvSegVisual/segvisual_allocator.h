/* The segmentation visualiser's surface allocator: batched planar RGB slots
 * in one device block of (batch x 6 x width x height) / 2 bytes. Internal to
 * the plug-in. */
#ifndef GST_QVSEGVISUAL_ALLOCATOR_H
#define GST_QVSEGVISUAL_ALLOCATOR_H

#include <gst/gst.h>

#include "vorel_bufsurface.h"

G_BEGIN_DECLS

/* A new allocator (owned by the caller). */
GstAllocator *gst_qvsegvisual_allocator_new(QvBufSurfaceColorFormat colorFormat, guint batch_size, guint width,
                                            guint height, guint gpu_id);

G_END_DECLS

#endif /* GST_QVSEGVISUAL_ALLOCATOR_H */
