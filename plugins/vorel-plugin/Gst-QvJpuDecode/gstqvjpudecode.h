#ifndef GST_QV_JPU_DECODE_H
#define GST_QV_JPU_DECODE_H

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <nvjpeg.h>

#include "jpudecode_image.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_JPU_DECODE (gst_qv_jpu_decode_get_type())
#define GST_QV_JPU_DECODE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_JPU_DECODE, GstQvJpuDecode))

typedef struct _GstQvJpuDecode GstQvJpuDecode;
typedef struct _GstQvJpuDecodeClass GstQvJpuDecodeClass;

struct _GstQvJpuDecode {
  GstBaseTransform element;

  /* The decode thread "process_frame" and its bounded image queue are the
   * decoder transform's. The library objects; made by start, freed by
   * stop. */
  decode_params_t *params;
  nvjpegOutputFormat_t output_format;
  /* Only written into each surface's gpuId; start refuses any device but 0. */
  guint gpu_id;
  guint frame_width;
  guint frame_height;
  GstBufferPool *pJpuDecPool;
  guint min_buffers;
  guint max_buffers;
};

struct _GstQvJpuDecodeClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_jpu_decode_get_type(void);
GType gst_qv_jpudecode_img_format_get_type(void);

G_END_DECLS

#endif /* GST_QV_JPU_DECODE_H */
