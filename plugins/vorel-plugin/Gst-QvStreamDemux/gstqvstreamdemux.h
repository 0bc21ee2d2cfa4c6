/* The stream demuxer element "Gst-QvStreamDemux": instance record. */
#ifndef GST_QVSTREAMDEMUX_H
#define GST_QVSTREAMDEMUX_H

#include <gst/gst.h>

#include "surface_allocator.h"
#include "surface_pool.h"
#include "vorel_bufsurface.h"
#include "worker_stage.h"

G_BEGIN_DECLS

#define GST_TYPE_QVSTREAM_DEMUX (gst_qvstream_demux_get_type())
#define GST_QVSTREAM_DEMUX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QVSTREAM_DEMUX, GstQvStreamDemux))

typedef enum {
  GST_QVSTREAM_DEMUX_STATE_NONE = 0,
  GST_QVSTREAM_DEMUX_STATE_DATA = 1,
  GST_QVSTREAM_DEMUX_STATE_EOS = 2
} GstQvStreamDemuxState;

typedef struct _GstQvStreamDemux {
  GstElement element;

  GstQvStreamDemuxState state;

  /* pad_lock guards the pad table, stream_number and newpad: pad requests
   * and releases, the worker and end-of-stream meet there. */
  GMutex pad_lock;
  GHashTable *padHashTable; /* pad number -> request pad (referenced) */
  guint8 stream_number;     /* request pads present */
  GstPad *newpad;           /* the last pad entered in the table */

  /* The worker "qvdemux-split" and its bounded queue of
   * batches; lives as long as the element, running from start to reset. */
  QvWorkerStage *stage;

  /* process_lock guards the output pool and what the first batch fixed. */
  GMutex process_lock;
  GstBufferPool *pStreamDemuxPool;
  gboolean bInitBufferPool; /* the pool exists and is active */
  guint min_buffers;
  guint max_buffers;
  gboolean warned_unfit; /* a frame that does not fit was reported this run */
  QvMemoryDrops memory_drops; /* frames without an output buffer this run */

  GstPad *sinkpad;
  guint gpu_id;
} GstQvStreamDemux;

typedef struct {
  GstElementClass parent_class;
} GstQvStreamDemuxClass;

QV_PLUGIN_EXPORT GType gst_qvstream_demux_get_type(void);
/* Start: the device, then the worker (nothing when it runs already). */
QV_PLUGIN_EXPORT gboolean gst_qvstream_demux_property_init(GstQvStreamDemux *demux);

G_END_DECLS

#endif /* GST_QVSTREAMDEMUX_H */
