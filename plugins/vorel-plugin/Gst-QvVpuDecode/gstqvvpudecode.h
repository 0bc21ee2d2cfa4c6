/* Gst-QvVpuDecode: elementary H.264 and H.265 streams decoded into single
 * I420 device surfaces. */
#ifndef GST_QVVPUDECODE_H
#define GST_QVVPUDECODE_H

#include <cuda.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <nvviddec.h>

#include "h264_idr_gate.h"
#include "polling_worker.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_VPU_DECODE (gst_qv_vpu_decode_get_type())
#define GST_QV_VPU_DECODE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_VPU_DECODE, GstQvVpuDecode))

/* Codec standards: the value of video-format goes to the decoder unchanged
 * as its bit-stream format; STD_AVC also selects the start-at-IDR gate. */
#define STD_AVC 0
#define STD_HEVC 12
#define STD_AVS2 14

typedef struct _GstQvVpuDecode {
  GstBaseTransform element;

  gint stop;     /* atomic: tells the picture thread to finish once drained */
  gint bEosStop; /* atomic: the picture thread has ended */
  guint drop_frame_interval;
  GMutex decode_lock;
  CUvideodec vhandle;
  /* The feeding thread "read_file" and its bounded input queue. */
  QvPollingWorker *bs_thread;
  GThread *map_thread;
  GstBufferPool *pVpuDecPool;
  guint min_buffers;
  guint max_buffers;
  /* The start-at-IDR gate (bHeadIn, bChecked, iIDrStatus, video_head);
   * used under vpu_reconfige_lock. */
  QvH264IdrGate *gate;
  guint frame_width;
  guint frame_height;
  guint video_format;
  guint gpu_id;
  gint is_vpu_buffer_in; /* atomic: bytes have reached the decoder since start */
  gint vpu_is_closed;    /* atomic: no decoder exists */
  GMutex vpu_reconfige_lock;
  CUcontext cuContext;
  gint fatal_flow; /* atomic: a fatal push result, returned to upstream */
} GstQvVpuDecode;

typedef struct _GstQvVpuDecodeClass {
  GstBaseTransformClass parent_class;
} GstQvVpuDecodeClass;

GType gst_qv_vpu_decode_get_type(void);
GType gst_vpudecode_video_format_get_type(void);

G_END_DECLS

#endif /* GST_QVVPUDECODE_H */
