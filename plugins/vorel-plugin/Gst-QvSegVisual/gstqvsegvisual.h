#ifndef GST_QV_SEGVISUAL_H
#define GST_QV_SEGVISUAL_H

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QV_SEGVISUAL (gst_qv_segvisual_get_type())
#define GST_QV_SEGVISUAL(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_SEGVISUAL, GstQvSegVisual))

typedef struct _GstQvSegVisual GstQvSegVisual;
typedef struct _GstQvSegVisualClass GstQvSegVisualClass;

struct _GstQvSegVisual {
  /* Its worker "qvsegvis-draw", queue, pending count and
   * end-of-stream hold come from the worker transform (worker_transform.h). */
  GstBaseTransform element;

  /* Output batches; made by start, released by stop. */
  GstBufferPool *segPool;
  guint min_buffers;
  guint max_buffers;
  /* Properties "width", "height" and "batch-size": the output's slots. */
  guint frame_width;
  guint frame_height;
  guint frame_batch;
  gboolean silent;
  guint gpu_id;
  guint unique_id;
  /* "operate-on-seg-meta-id": -1 draws every segmentation record. */
  gint meta_id;
  /* The device colour table: made by the worker's first batch, freed by
   * stop after the worker has ended. */
  void *color_buf;
};

struct _GstQvSegVisualClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_segvisual_get_type(void);

G_END_DECLS

#endif /* GST_QV_SEGVISUAL_H */
