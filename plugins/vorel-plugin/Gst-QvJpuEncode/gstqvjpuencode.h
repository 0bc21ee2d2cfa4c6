#ifndef GST_QV_JPU_ENCODE_H
#define GST_QV_JPU_ENCODE_H

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <cujpeg.h>

#include "jpuencode_batch.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_JPU_ENCODE (gst_qv_jpu_encode_get_type())
#define GST_QV_JPU_ENCODE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_JPU_ENCODE, GstQvJpuEncode))

typedef struct _GstQvJpuEncode GstQvJpuEncode;
typedef struct _GstQvJpuEncodeClass GstQvJpuEncodeClass;

struct _GstQvJpuEncode {
  GstBaseTransform element;

  gboolean silent;
  /* Made by every start (the previous one destroyed first), kept by stop,
   * destroyed by finalisation; NULL when creation failed. */
  CUJpegEnc jpgHandle;
  /* The encode thread's records and file count; made by start. */
  QvJpuEncodeBatch *batch;
  /* Guards save_file_path: the property may change while the encode thread
   * names files. */
  GMutex path_lock;
  gchar *save_file_path;
  guint gpu_id;
};

struct _GstQvJpuEncodeClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_jpu_encode_get_type(void);

G_END_DECLS

#endif /* GST_QV_JPU_ENCODE_H */
