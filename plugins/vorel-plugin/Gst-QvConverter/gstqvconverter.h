/* Gst-QvConverter: colour conversion of batched device surfaces, and the
 * bridge between system-memory video and device surfaces. */
#ifndef GST_QVCONVERTER_H
#define GST_QVCONVERTER_H

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include "converter_output_wait.h"
#include "converter_process.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_CONVERTER (gst_qv_converter_get_type())
#define GST_QV_CONVERTER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_CONVERTER, GstQvConverter))

typedef struct _GstQvConverter GstQvConverter;
typedef struct _GstQvConverterClass GstQvConverterClass;

struct _GstQvConverter {
  GstBaseTransform element;

  /* Its worker "qvconv-convert" comes from the worker
   * transform (worker_transform.h). */
  gboolean silent;
  gboolean bufferpool_is_init;
  guint min_buffers;
  guint max_buffers;
  guint pixel_size;
  gchar *config_file_path;
  guint gpu_id;
  /* Path, formats, sizes, pool and scratch: set up by the caps and the first
   * buffer, used by the worker. */
  QvConverterState conv;
  /* A SEGMENT that arrived before the first device buffer set the caps. */
  GstEvent *pending_segment;
  gint warned_mismatch;
  gint warned_unsupported;
  gint warned_host_to_host;
  /* The worker's wait for a free output buffer, warned about once a run. */
  ConverterOutputWait *output_wait;
  gint warned_long_wait;
};

struct _GstQvConverterClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_converter_get_type(void);

G_END_DECLS

#endif /* GST_QVCONVERTER_H */
