/* The inference element "Gst-QvInfer": the GStreamer shell of the inference
 * engine (infer_engine.h), whose three stages run on the worker transform,
 * each with its own bounded queue and thread. */
#ifndef GST_QV_INFER_H
#define GST_QV_INFER_H

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include "infer_engine.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_INFER (gst_qv_infer_get_type())
#define GST_QV_INFER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_INFER, GstQvInfer))

typedef struct _GstQvInfer GstQvInfer;
typedef struct _GstQvInferClass GstQvInferClass;

struct _GstQvInfer {
  GstBaseTransform element;

  gboolean silent;
  /* The "config-file-path" property, replaced and read under infer_lock. */
  gchar *config_file_path;
  GMutex infer_lock;
  guint8 process_mode;
  guint gpu_id;
  gboolean output_tensor_meta;
  guint min_buffers;
  guint max_buffers;

  /* Everything between the pads, from start to stop. */
  QvInferEngine *engine;
};

struct _GstQvInferClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_infer_get_type(void);
GType gst_qvinfer_process_mode_get_type(void);

G_END_DECLS

#endif /* GST_QV_INFER_H */
