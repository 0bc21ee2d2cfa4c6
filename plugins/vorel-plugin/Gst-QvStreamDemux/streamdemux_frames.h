/* The work of the stream demuxer on one batch, apart from the element: which
 * frame records go where, and the copy of one slot into an output surface. */
#ifndef GST_QVSTREAMDEMUX_FRAMES_H
#define GST_QVSTREAMDEMUX_FRAMES_H

#include <cuda_runtime.h>

#include <vector>

#include "vorel_bufsurface.h"
#include "vorel_meta.h"

/* One frame record of a batch: its source and its slot. */
struct QvDemuxFrame {
  guint pad_index;
  guint batch_id;
};

/* The frame records of batch, in list order (read under the batch lock). */
std::vector<QvDemuxFrame> qv_streamdemux_frames(QvBatchMeta *batch);

/* Why slot batch_id of in cannot be copied into out's only slot, or NULL when
 * it can: a slot beyond the filled ones, or one of another size or format
 * (the output surfaces are made from the first batch's slot 0). */
const char *qv_streamdemux_unfit(const QvBufSurface *in, guint batch_id, const QvBufSurface *out);

/* Copies slot batch_id of in (checked with qv_streamdemux_unfit) into out's
 * only slot, device to device, and marks out filled; returns when done. */
cudaError_t qv_streamdemux_copy(const QvBufSurface *in, guint batch_id, QvBufSurface *out);

#endif /* GST_QVSTREAMDEMUX_FRAMES_H */
