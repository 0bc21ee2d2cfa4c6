/* The output pools of the GPU elements: plain pools of surface buffers. */
#ifndef VOREL_SURFACE_POOL_H
#define VOREL_SURFACE_POOL_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* A plain GstBufferPool of min_buffers to max_buffers buffers, no caps,
 * nominal buffer size 64, memories from allocator (the pool takes its own
 * reference) with default allocation parameters, set active. On failure posts
 * the resource error "Failed to set config on buffer pool" or "Failed to set
 * buffer pool to active" on element, releases the pool and returns NULL. */
GstBufferPool *qv_surface_pool_new(GstElement *element, GstAllocator *allocator, guint min_buffers,
                                   guint max_buffers);

/* qv_surface_pool_new for an element whose activation failure has a text of
 * its own, active_message. */
GstBufferPool *qv_surface_pool_new_full(GstElement *element, GstAllocator *allocator, guint min_buffers,
                                        guint max_buffers, const char *active_message);

/* Calls notify(data) each time a buffer is back in pool (made by
 * qv_surface_pool_new), in the thread that released it, so that a consumer
 * can wait for a free buffer instead of asking the pool again and again.
 * Never release a buffer of pool while holding a lock that notify takes, nor
 * inside notify.
 * NULL ends the calls: once this returns, notify is not running and is not
 * called again. */
void qv_surface_pool_set_release_notify(GstBufferPool *pool, void (*notify)(gpointer data), gpointer data);

/* Frames an element drops because device memory ran out (an output buffer
 * or a decoded picture could not be made). Zero it at start. */
typedef struct {
  gint count; /* atomic */
} QvMemoryDrops;

/* Counts n frames dropped for lack of device memory: the first of a run posts
 * the element warning "Out of device memory: frames are dropped (N so far)";
 * every drop is logged with the running count. */
void qv_memory_drops_note(GstElement *element, QvMemoryDrops *drops, guint n);

/* Deactivates and releases *pool and sets it to NULL; nothing when NULL. */
void qv_surface_pool_release(GstBufferPool **pool);

G_END_DECLS

#endif /* VOREL_SURFACE_POOL_H */
