/* The surface descriptor carried by "memory:QVMM" buffers.
 *
 * A buffer of GPU video has exactly one memory; mapping it (for reading or
 * writing) yields the address of a QvBufSurface that describes batchSize
 * slots of device memory. Rows are packed: the pitch of every plane is its
 * width in bytes.
 *
 *   I420 (YUV420)  Y plane w*h, then U and V planes (w/2)*(h/2) each.
 *   NV12           Y plane w*h, then h/2 rows of w bytes, U at even and V at
 *                  odd offsets.
 *   RGB            planar: R, G and B planes of w*h bytes each.
 *   R32F_G32F_B32F three planes of w*h floats.
 *
 * Black is Y 16, U and V 128 in the 4:2:0 formats and R = G = B = 0 in RGB.
 * No allocator fills planeParams. */
#ifndef VOREL_BUFSURFACE_H
#define VOREL_BUFSURFACE_H

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  QVBUF_COLOR_FORMAT_INVALID = 0,
  QVBUF_COLOR_FORMAT_YUV420 = 1,
  QVBUF_COLOR_FORMAT_NV12 = 2,
  QVBUF_COLOR_FORMAT_RGB = 3,
  QVBUF_COLOR_FORMAT_BGR = 4,
  QVBUF_COLOR_FORMAT_RGBx = 5,
  QVBUF_COLOR_FORMAT_BGRx = 6,
  QVBUF_COLOR_FORMAT_R32F_G32F_B32F = 7,
  QVBUF_COLOR_FORMAT_GRAY8 = 8,
  QVBUF_COLOR_FORMAT_GRAY32F = 9,
  QVBUF_COLOR_FORMAT_LAST = 10
} QvBufSurfaceColorFormat;

typedef enum {
  QVBUF_MEM_DEFAULT = 0,
  QVBUF_MEM_CUDA_PINNED = 1,
  QVBUF_MEM_CUDA_DEVICE = 2,
  QVBUF_MEM_CUDA_UNIFIED = 3,
  QVBUF_MEM_SYSTEM = 4
} QvBufSurfaceMemType;

#define QVBUF_MAX_PLANES 4

typedef struct {
  guint32 num_planes;
  guint32 width[QVBUF_MAX_PLANES];
  guint32 height[QVBUF_MAX_PLANES];
  guint32 pitch[QVBUF_MAX_PLANES];
  guint32 offset[QVBUF_MAX_PLANES];
  guint32 psize[QVBUF_MAX_PLANES];
  guint32 bytesPerPix[QVBUF_MAX_PLANES];
  gpointer _reserved[16];
} QvBufSurfacePlaneParams;

/* One slot. */
typedef struct {
  guint width;
  guint height;
  QvBufSurfaceColorFormat colorFormat;
  guint dataSize;   /* bytes of the slot */
  void *dataPtr;    /* device address of the slot's first byte */
  QvBufSurfacePlaneParams planeParams;
  gpointer _reserved[3];
} QvBufSurfaceParams;

typedef struct {
  guint gpuId;          /* CUDA device that holds the pixels */
  guint batchSize;      /* number of slots */
  guint numFilled;      /* slots holding a frame, from slot 0 upwards */
  gboolean isContiguous; /* all slots in one device allocation */
  QvBufSurfaceMemType memType;
  QvBufSurfaceParams *surfaceList; /* batchSize entries */
  gpointer _reserved[4];
} QvBufSurface;

/* Byte index of the U (get_index_u) or V (get_index_v) sample of pixel
 * (x, y) in a 4:2:0 frame of width x height whose chroma starts at
 * plane_offset (the size of the Y plane). */
static inline guint get_index_u(guint plane_offset, guint width, guint height, guint x, guint y, gboolean nv12)
{
  (void)height;
  if (nv12)
    return plane_offset + (y >> 1) * width + (x & ~1u);
  return plane_offset + (((y >> 1) * width + x) >> 1);
}

static inline guint get_index_v(guint plane_offset, guint width, guint height, guint x, guint y, gboolean nv12)
{
  if (nv12)
    return plane_offset + (y >> 1) * width + (x | 1u);
  return plane_offset + (((y >> 1) * width + x) >> 1) + ((height * width) >> 2);
}

G_END_DECLS

#endif /* VOREL_BUFSURFACE_H */
