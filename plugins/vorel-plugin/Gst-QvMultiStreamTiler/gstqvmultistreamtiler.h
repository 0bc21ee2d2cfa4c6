#ifndef GST_QV_MULTISTREAMTILER_H
#define GST_QV_MULTISTREAMTILER_H

#include <cuda_runtime.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include "tiler_compose.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_MULTISTREAMTILER (gst_qv_MultiStreamTiler_get_type())
#define GST_QV_MULTISTREAMTILER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_MULTISTREAMTILER, GstQvMultiStreamTiler))

typedef struct _GstQvMultiStreamTiler GstQvMultiStreamTiler;
typedef struct _GstQvMultiStreamTilerClass GstQvMultiStreamTilerClass;

/* The queue, its worker "qvtiler-tile", the pending count and the
 * end-of-stream hold are the worker transform's (worker_transform.h). */
struct _GstQvMultiStreamTiler {
  GstBaseTransform element;

  /* Made by the first buffer in its colour format; kept until stop. */
  GstBufferPool *pTilerPool;
  guint min_buffers;
  guint max_buffers;
  gboolean bufferpool_is_init;
  guint pixel_size;
  gboolean silent;

  /* Properties. width, height, rows and columns are guarded by the object
   * lock: the worker rewrites the grid while the application may read it. */
  guint gpu_id;
  guint width;
  guint height;
  guint columns;
  guint rows;

  /* The worker's: the picture maker and the resize stream, from start to
   * stop, and the problems it has warned about (a bit each). */
  QvTilerComposer *composer;
  cudaStream_t stream;
  guint warned;
};

struct _GstQvMultiStreamTilerClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_MultiStreamTiler_get_type(void);

G_END_DECLS

#endif /* GST_QV_MULTISTREAMTILER_H */
