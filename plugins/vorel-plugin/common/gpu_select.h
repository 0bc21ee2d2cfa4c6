/* Device selection at the start of every GPU element. */
#ifndef VOREL_GPU_SELECT_H
#define VOREL_GPU_SELECT_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* Makes gpu_id the calling thread's device. On failure posts the resource
 * error "Failed to set GPU device" on element and returns FALSE. */
gboolean qv_select_gpu(GstElement *element, guint gpu_id);

G_END_DECLS

#endif /* VOREL_GPU_SELECT_H */
