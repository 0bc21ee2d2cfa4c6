/*
 * Splits a batch for the demuxer: reads each frame record's source and slot under the meta lock,
 * checks a slot against a single-slot output surface, then copies it device to device.
 */
#include "streamdemux_frames.h"

std::vector<QvDemuxFrame> qv_streamdemux_frames(QvBatchMeta *batch)
{
  std::vector<QvDemuxFrame> frames;
  // Only two numbers per record are copied out, so the vector stays usable after the lock is
  // released.
  qv_acquire_meta_lock(batch);
  for (QvFrameMetaList *l = batch->frame_meta_list; l; l = l->next) {
    const QvFrameMeta *frame = static_cast<const QvFrameMeta *>(l->data);
    frames.push_back({frame->pad_index, frame->batch_id});
  }
  qv_release_meta_lock(batch);
  return frames;
}

const char *qv_streamdemux_unfit(const QvBufSurface *in, guint batch_id, const QvBufSurface *out)
{
  // With 3 slots filled, batch_id 3 is rejected before surfaceList is indexed.
  if (batch_id >= in->numFilled)
    return "its slot is not filled";
  const QvBufSurfaceParams &s = in->surfaceList[batch_id], &d = out->surfaceList[0];
  // A smaller input dataSize passes, since the copy uses the input's size.
  if (s.width != d.width || s.height != d.height || s.colorFormat != d.colorFormat || s.dataSize > d.dataSize)
    return "its slot differs in size or format from the first batch's";
  return nullptr;
}

cudaError_t qv_streamdemux_copy(const QvBufSurface *in, guint batch_id, QvBufSurface *out)
{
  const QvBufSurfaceParams &s = in->surfaceList[batch_id];
  const cudaError_t err = cudaMemcpy(out->surfaceList[0].dataPtr, s.dataPtr, s.dataSize, cudaMemcpyDeviceToDevice);
  if (err != cudaSuccess)
    return err;
  out->numFilled = 1;
  // The wait makes the copy finish before the output buffer is used.
  return cudaStreamSynchronize(nullptr);
}
