/* The converter's work on one buffer, apart from the element: the state the
 * first buffer and the caps set up, and one call per buffer that uploads,
 * downloads or converts it by the path chosen then. */
#ifndef GST_QVCONVERTER_PROCESS_H
#define GST_QVCONVERTER_PROCESS_H

#include <gst/video/video.h>

#include <string>

#include "vorel_bufsurface.h"

/* Takes a free buffer of the output pool for the worker, however long that
 * takes (GST_FLOW_FLUSHING once the pool flushes). */
typedef GstFlowReturn (*QvConverterAcquireFunc)(gpointer data, GstBufferPool *pool, GstBuffer **out);

/* Set up by the element from the caps and its first buffer; afterwards read
 * by the worker only (the scratch also written). */
struct QvConverterState {
  guint gpu_id;
  /* Slots per device output: the first device input's batchSize, or 1. */
  guint batch_size;
  QvBufSurfaceColorFormat colorFormat; /* output format */
  gint input_width;
  gint input_height;
  guint output_size_per_frame;
  gboolean input_is_host_buf;
  gboolean is_output_host_buf;
  GstVideoInfo in_info;        /* system-memory input caps */
  GstVideoInfo out_info;       /* system-memory output caps */
  gboolean out_info_is_layout; /* out_info describes what a download writes */
  GstBufferPool *pConverterPool; /* device outputs */
  QvConverterAcquireFunc acquire; /* set with pConverterPool */
  gpointer acquire_data;
  GstBufferPool *host_pool;      /* system-memory outputs of a download */
  gsize host_pool_size;
  /* Device scratch of the download (converted frames) and of an upload to a
   * format other than I420 (the I420 frame); grows, lives until stop. */
  gpointer conv_ouput_buf_dev;
  gsize scratch_size;
};

/* What became of one buffer. */
struct QvConverterResult {
  GstFlowReturn flow = GST_FLOW_OK;
  GstBuffer *out = nullptr; /* to push; NULL when nothing was made */
  /* A failure: the element error to post (flow is then an error). */
  GQuark error_domain = 0;
  gint error_code = 0;
  const char *error = nullptr;
  std::string reason;
  /* Worth a warning, the buffer still went through: a format pair without a
   * kernel (black output), or a slot that does not fit the set-up. */
  gboolean unsupported = FALSE;
  QvBufSurfaceColorFormat unsupported_from = QVBUF_COLOR_FORMAT_INVALID;
  const char *mismatch = nullptr;
};

/* Fresh state for a start. */
void qv_converter_state_init(QvConverterState *state, guint gpu_id);
/* Releases the pools and the scratch and forgets the set-up. */
void qv_converter_state_clear(QvConverterState *state);
/* Deactivates and releases *pool; nothing when NULL. */
void qv_converter_release_pool(GstBufferPool **pool);

/* Uploads, downloads or converts in (only read; the batch metadata may move
 * to the output) by the state's path. Host to host (refused before it is
 * queued) makes nothing. */
QvConverterResult qv_converter_process(QvConverterState *state, GstBuffer *in);

/* Why a device surface cannot be treated whole with the first buffer's
 * set-up (frame size, slot spacing, batch size), or NULL when it can. */
const char *qv_converter_surface_mismatch(const QvConverterState *state, const QvBufSurface *surf);

#endif /* GST_QVCONVERTER_PROCESS_H */
