/* The check every element runs on an input surface buffer. */
#ifndef VOREL_SURFACE_CHECK_H
#define VOREL_SURFACE_CHECK_H

#include <gst/gst.h>

#include "vorel_bufsurface.h"

G_BEGIN_DECLS

/* Maps buf for reading when it holds exactly one memory, made by one of the
 * surface allocators, that maps to a sane descriptor (at least one slot, a
 * slot list, every slot sized with a data pointer, numFilled within the
 * batch). Returns the descriptor (unmap map when done), or NULL with *why
 * saying what is wrong and nothing left mapped. */
QvBufSurface *qv_surface_map(GstBuffer *buf, GstMapInfo *map, const char **why);

/* qv_surface_map, posting a stream error when the buffer is not a usable
 * surface and, when gpu_message is not NULL, the resource error gpu_message
 * when the surface does not live on gpu_id. NULL after posting. */
QvBufSurface *qv_surface_map_input(GstElement *element, GstBuffer *buf, GstMapInfo *map, guint gpu_id,
                                   const char *gpu_message);

/* qv_surface_map_input for an element that knows what usually sends it
 * buffers that hold no surface memory: foreign_hint, when not NULL, is
 * added to the error's debug text for those. */
QvBufSurface *qv_surface_map_input_hinted(GstElement *element, GstBuffer *buf, GstMapInfo *map, guint gpu_id,
                                          const char *gpu_message, const char *foreign_hint);

G_END_DECLS

#endif /* VOREL_SURFACE_CHECK_H */
