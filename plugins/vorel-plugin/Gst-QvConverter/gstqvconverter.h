/* Gst-QvConverter: colour conversion of batched device surfaces, and the
 * bridge between system-memory video and device surfaces. */
#ifndef GST_QVCONVERTER_H
#define GST_QVCONVERTER_H

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include "vorel_bufsurface.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_CONVERTER (gst_qv_converter_get_type())
#define GST_QV_CONVERTER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_CONVERTER, GstQvConverter))

typedef struct _GstQvConverter GstQvConverter;
typedef struct _GstQvConverterClass GstQvConverterClass;

struct _GstQvConverter {
  GstBaseTransform element;

  /* Its worker "qvconverter-input-queue-thread" comes from the worker
   * transform (worker_transform.h). */
  gboolean silent;

  gboolean bufferpool_is_init;
  GstBufferPool *pConverterPool;
  guint min_buffers;
  guint max_buffers;
  /* Slots per output surface: the first device input's batchSize, or 1. */
  guint batch_size;
  guint pixel_size;
  QvBufSurfaceColorFormat colorFormat; /* output format */
  gchar *config_file_path;
  guint gpu_id;
  gboolean is_output_host_buf;
  /* Device scratch of the download (converted frames) and of an upload to a
   * format other than I420 (the I420 frame); grows, lives until stop. */
  gpointer conv_ouput_buf_dev;
  gsize scratch_size;
  guint output_size_per_frame;
  gint input_width;
  gint input_height;
  gboolean input_is_host_buf;

  GstVideoInfo in_info;      /* system-memory input caps */
  GstVideoInfo out_info;     /* system-memory output caps */
  gboolean out_info_is_layout; /* out_info describes what a download writes */
  /* A SEGMENT that arrived before the first device buffer set the caps. */
  GstEvent *pending_segment;
  gboolean warned_mismatch;
  gboolean warned_unsupported;
};

struct _GstQvConverterClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_converter_get_type(void);

G_END_DECLS

#endif /* GST_QVCONVERTER_H */
