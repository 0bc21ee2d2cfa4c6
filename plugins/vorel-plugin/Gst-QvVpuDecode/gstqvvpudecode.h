/* Gst-QvVpuDecode: elementary H.264 and H.265 streams decoded into single
 * I420 device surfaces. */
#ifndef GST_QVVPUDECODE_H
#define GST_QVVPUDECODE_H

#include <cuda.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include "vpudecode_annexb.h"
#include "surface_pool.h"
#include "vpudecode_session.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_VPU_DECODE (gst_qv_vpu_decode_get_type())
#define GST_QV_VPU_DECODE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_VPU_DECODE, GstQvVpuDecode))

typedef struct _GstQvVpuDecode {
  GstBaseTransform element;

  guint drop_frame_interval;
  GMutex decode_lock;
  /* The decoder, the start-at-IDR gate, the picture thread "get_video_frame"
   * and their flags; the feeding thread "read_file" is the worker of the
   * decoder transform. */
  QvVpuDecodeSession *session;
  GstBufferPool *pVpuDecPool;
  guint min_buffers;
  guint max_buffers;
  guint frame_width;
  guint frame_height;
  guint video_format;
  guint gpu_id;
  CUcontext cuContext;
  /* Streaming thread: packetized input turned into a byte stream, the
   * input picture size last warned about, and the bytes in since start. */
  QvAnnexB *annexb;
  GstCaps *refused_caps;
  gint warned_width, warned_height;
  guint64 bytes_in;
  QvMemoryDrops memory_drops; /* pictures lost for lack of device memory this run */
} GstQvVpuDecode;

typedef struct _GstQvVpuDecodeClass {
  GstBaseTransformClass parent_class;
} GstQvVpuDecodeClass;

GType gst_qv_vpu_decode_get_type(void);
GType gst_vpudecode_video_format_get_type(void);

G_END_DECLS

#endif /* GST_QVVPUDECODE_H */
