/* One implementation of the surface allocator every GPU element uses.
 *
 * Each element registers its own GstAllocator type and memory type name from
 * a QvSurfaceAllocatorSpec (its factor table, batched or single, first
 * numFilled, block-size rule, free rule). A memory is a GstMemory followed by
 * a QvBufSurface; mapping it, whatever the flags, yields the descriptor. The
 * GstMemory size is nominal: pools ask for 64 bytes. */
#ifndef VOREL_SURFACE_ALLOCATOR_H
#define VOREL_SURFACE_ALLOCATOR_H

#include <gst/gst.h>

#include "vorel_bufsurface.h"

G_BEGIN_DECLS

/* Plug-ins build with hidden visibility; this marks what other modules may
 * call (each element's allocator constructor and memory lookup). */
#define QV_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef enum {
  QV_SURFACE_FREE_WHEN_CUDA_DEVICE,    /* memType is QVBUF_MEM_CUDA_DEVICE */
  QV_SURFACE_FREE_WHEN_BATCH_CONTIGUOUS, /* batchSize not 0 and isContiguous */
  QV_SURFACE_FREE_ALWAYS
} QvSurfaceFreeRule;

typedef struct {
  const char *type_name;          /* e.g. "GstQvStreamMuxAllocator" */
  const char *mem_type;           /* e.g. "qvstreammux" */
  const char *debug_name;         /* e.g. "qvstreammuxallocator" */
  const char *debug_description;  /* e.g. "qvstreammux allocator" */
  /* Twice the bytes per pixel, by colour format; 0: format not supported
   * (slots of 0 bytes). */
  guint8 factor[QVBUF_COLOR_FORMAT_LAST];
  gboolean single;            /* one slot whatever the batch size */
  gboolean block_from_factor; /* block (batch*factor*w*h)/2, else batch*dataSize */
  guint num_filled;           /* numFilled of a new memory */
  QvSurfaceFreeRule free_rule;
} QvSurfaceAllocatorSpec;

/* The allocators of the elements. */
extern const QvSurfaceAllocatorSpec qv_surface_spec_streammux;
extern const QvSurfaceAllocatorSpec qv_surface_spec_infer;
extern const QvSurfaceAllocatorSpec qv_surface_spec_tiler;
extern const QvSurfaceAllocatorSpec qv_surface_spec_converter;
extern const QvSurfaceAllocatorSpec qv_surface_spec_segvisual;
extern const QvSurfaceAllocatorSpec qv_surface_spec_vpudecode;
extern const QvSurfaceAllocatorSpec qv_surface_spec_jpudecode;
extern const QvSurfaceAllocatorSpec qv_surface_spec_streamdemux;
/* NULL-terminated list of the above. */
extern const QvSurfaceAllocatorSpec *const qv_surface_specs[];

typedef struct {
  GstAllocator parent;
  guint batch_size;
  guint gpu_id;
  guint width;
  guint height;
  QvBufSurfaceColorFormat colorFormat;
} GstQvSurfaceAllocator;

typedef struct {
  GstMemory mem;
  QvBufSurface surface;
  gpointer block; /* the device block, so free never trusts the slots */
} GstQvSurfaceMemory;

/* Registers (once per process) and returns the allocator type of spec. */
GType qv_surface_allocator_get_type(const QvSurfaceAllocatorSpec *spec);

/* A new allocator of spec's type (owned by the caller). */
GstAllocator *qv_surface_allocator_new(const QvSurfaceAllocatorSpec *spec, guint gpu_id, guint batch_size,
                                       guint width, guint height, QvBufSurfaceColorFormat colorFormat);

/* The spec of the allocator that made mem, or NULL when mem does not come
 * from a surface allocator. */
const QvSurfaceAllocatorSpec *qv_surface_allocator_spec_of(GstMemory *mem);

/* The first memory of buffer when its memory type is mem_type, else NULL. */
GstMemory *qv_surface_buffer_get_memory(GstBuffer *buffer, const char *mem_type);

/* The largest device block a surface allocator asks for. */
#define QV_SURFACE_BLOCK_MAX (G_MAXSIZE / 2)

/* What one memory of a surface allocator needs. */
typedef struct {
  guint64 slot;  /* bytes of one slot (G_MAXUINT64 when larger) */
  guint64 block; /* bytes of its device block (G_MAXUINT64 when larger) */
  guint width;
  guint height;
  QvBufSurfaceColorFormat colorFormat;
} QvSurfaceSizes;

/* The sizes of the memories allocator makes, computed in 64 bits or more:
 * a slot above G_MAXUINT or a block above QV_SURFACE_BLOCK_MAX is refused
 * by the allocator. FALSE when allocator is no surface allocator. */
gboolean qv_surface_allocator_sizes(GstAllocator *allocator, QvSurfaceSizes *sizes);

/* Slot bytes of spec for a frame, by its factor table, computed in 64 bits.
 * FALSE when the size does not fit a guint. */
gboolean qv_surface_slot_size(const QvSurfaceAllocatorSpec *spec, QvBufSurfaceColorFormat format, guint width,
                              guint height, guint *size);

G_END_DECLS

#endif /* VOREL_SURFACE_ALLOCATOR_H */
