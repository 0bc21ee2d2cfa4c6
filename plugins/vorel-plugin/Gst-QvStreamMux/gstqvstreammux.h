/* The stream muxer element "Gst-QvStreamMux": instance record and the parts
 * of it the batch-forming and push-out threads (streammux_batch.cpp) share
 * with the element shell (gstqvstreammux.cpp). */
#ifndef GST_QVSTREAMMUX_H
#define GST_QVSTREAMMUX_H

#include <cuda_runtime.h>
#include <gst/gst.h>

#include "vorel_bufsurface.h"
#include "worker_stage.h"

G_BEGIN_DECLS

#define GST_TYPE_QVSTREAM_MUX (gst_qvstream_mux_get_type())
#define GST_QVSTREAM_MUX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QVSTREAM_MUX, GstQvStreamMux))

GST_DEBUG_CATEGORY_EXTERN(gst_qvstream_mux_debug);

typedef enum {
  GST_QVSTREAM_MUX_STATE_NONE = 0,
  GST_QVSTREAM_MUX_STATE_DATA = 1,
  GST_QVSTREAM_MUX_STATE_EOS = 2
} GstQvStreamMuxState;

/* At most this many sink pads: pad counts are 8-bit. */
#define GST_QVSTREAM_MUX_MAX_PADS 255

/* What the muxer keeps per sink pad (value of pads_hashtable, also the
 * pad's element-private pointer). */
typedef struct {
  guint pad_index; /* N of the pad's name sink_N */
  gint frame_num;  /* running number of the pad's next frame; survives resets */
  GQueue queue;    /* input buffers, oldest first */
} GstQvStreamMuxPadData;

/* One batch being filled. */
typedef struct {
  GstClockTime first_ts;      /* system-clock time the batch was opened */
  gboolean ready_to_push_buf; /* complete or timed out */
  GstBuffer *batch_buf;       /* from the output pool, carries the batch meta */
  GstMapInfo buf_Info;        /* batch_buf mapped for writing until pushed */
  GList *padBufInList;        /* pads that gave a frame to this batch */
} GstQvStreamMuxCollectData;

typedef struct _GstQvStreamMux {
  GstElement element;

  GstQvStreamMuxState state;
  guint8 stream_number; /* sink pads present */
  guint width;
  guint height;
  guint batch_size;
  QvBufSurfaceColorFormat color_format;
  gboolean live_source;
  guint batched_push_timeout;
  guint numInBuf; /* queued on the sink pads, not yet in a batch */
  gboolean stop;  /* tells the batch-forming thread to end */

  /* process_lock guards the pad table and queues, the counters, the open
   * batches and the properties; it is taken before the push-out stage's own
   * lock. process_cond wakes the batch-forming thread, the reset and the
   * end-of-stream waits for a pad's queue; eos_cond wakes the last
   * end-of-stream once every accepted frame has left. */
  GMutex process_lock;
  GCond process_cond;
  GCond eos_cond;
  /* Serialises resets: the last end-of-stream and PAUSED to READY may race. */
  GMutex reset_lock;

  GThread *buffer_process_thread;
  /* The push-out thread with its queue of ready batches. */
  QvWorkerStage *pushout_stage;
  gboolean stream_started; /* stream-start and segment sent since start */

  guint min_buffers;
  guint max_buffers;
  GstBufferPool *streammux_buf_pool;
  GstBufferPoolAcquireParams bufferPoolAcquireParas;

  GList *collect_buf_list; /* open batches, oldest first */

  GstPad *srcpad;
  GHashTable *pads_hashtable; /* GstPad (referenced) -> GstQvStreamMuxPadData */
  GstClock *sys_clock;
  guint8 eosPadNum;
  guint gpu_id;
  gboolean enable_padding;
  guint totalFrame;  /* accepted since start */
  guint totalOutput; /* pushed, dropped or failed since start */
  gboolean is_drop_input;
} GstQvStreamMux;

typedef struct {
  GstElementClass parent_class;
} GstQvStreamMuxClass;

GType gst_qvstream_mux_get_type(void);

/* Thread bodies (streammux_batch.cpp). */
gpointer gst_qvstreammux_buffer_process_loop(gpointer data);
GstFlowReturn gst_qvstreammux_buffer_pushout(gpointer element, gpointer collect);
/* Sends stream-start and a TIME segment once per start, before the first
 * batch (or the end-of-stream when no batch left). */
void gst_qvstreammux_push_stream_start(GstQvStreamMux *mux);
/* Releases a ready batch the push-out thread never took. */
void gst_qvstreammux_collect_data_free(gpointer collect);

/* Stored in every GstQvMeta the muxer makes. */
gpointer gst_qv_meta_copy_func(gpointer data, gpointer user_data);
void gst_qv_meta_release_func(gpointer meta_data, gpointer user_data);

G_END_DECLS

#endif /* GST_QVSTREAMMUX_H */
