/* The stream muxer element "Gst-QvStreamMux": its pads, properties, events
 * and start/stop. Batch forming and the two threads are the batcher's
 * (streammux_batcher.h). */
#ifndef GST_QVSTREAMMUX_H
#define GST_QVSTREAMMUX_H

#include <gst/gst.h>

#include "streammux_batcher.h"
#include "vorel_bufsurface.h"

G_BEGIN_DECLS

#define GST_TYPE_QVSTREAM_MUX (gst_qvstream_mux_get_type())
#define GST_QVSTREAM_MUX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QVSTREAM_MUX, GstQvStreamMux))

typedef enum {
  GST_QVSTREAM_MUX_STATE_NONE = 0,
  GST_QVSTREAM_MUX_STATE_DATA = 1,
  GST_QVSTREAM_MUX_STATE_EOS = 2
} GstQvStreamMuxState;

/* At most this many sink pads: pad counts are 8-bit. */
#define GST_QVSTREAM_MUX_MAX_PADS 255

typedef struct _GstQvStreamMux {
  GstElement element;

  /* The object lock guards state and the properties. */
  GstQvStreamMuxState state;
  guint width;
  guint height;
  guint batch_size;
  QvBufSurfaceColorFormat color_format;
  gboolean live_source;
  guint batched_push_timeout;

  /* Source queues, open batches, counters and the two threads. */
  QvMuxBatcher *batcher;
  gboolean stream_started; /* stream-start and segment sent since start */
  gint fatal_told; /* an input call returned the kept fatal push result */
  gint drained;    /* the stream ended (and the threads with it) since start */
  gint late_told;  /* input after that was reported this run */

  /* Start and reset run under reset_lock, which also guards the pool: the
   * last end-of-stream (a streaming thread) and PAUSED to READY (the
   * application) may reset at the same time. */
  GMutex reset_lock;
  guint min_buffers;
  guint max_buffers;
  GstBufferPool *streammux_buf_pool;

  GstPad *srcpad;
  guint gpu_id;
  gboolean enable_padding;
} GstQvStreamMux;

typedef struct {
  GstElementClass parent_class;
} GstQvStreamMuxClass;

GType gst_qvstream_mux_get_type(void);

G_END_DECLS

#endif /* GST_QVSTREAMMUX_H */
