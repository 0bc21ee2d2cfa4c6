#include "converter_process.h"

#include <cuda_runtime.h>

#include "converter_allocator.h"
#include "converter_host_pool.h"
#include "converter_kernels.h"
#include "converter_transfer.h"
#include "meta_move.h"
#include "surface_pool.h"

namespace {

void fail(QvConverterResult *r, GstFlowReturn flow, GQuark domain, gint code, const char *message,
          std::string reason = std::string())
{
  r->flow = flow;
  r->error_domain = domain;
  r->error_code = code;
  r->error = message;
  r->reason = std::move(reason);
  gst_clear_buffer(&r->out);
}

/* A device block of at least bytes, zero-filled when new: it only grows, so
 * a larger batch never writes past it. */
void *reserve_scratch(QvConverterState *self, size_t bytes)
{
  if (bytes <= self->scratch_size && self->conv_ouput_buf_dev)
    return self->conv_ouput_buf_dev;
  cudaFree(self->conv_ouput_buf_dev);
  self->conv_ouput_buf_dev = nullptr;
  self->scratch_size = 0;
  void *block = nullptr;
  if (cudaMalloc(&block, bytes) != cudaSuccess || cudaMemset(block, 0, bytes) != cudaSuccess) {
    cudaFree(block);
    return nullptr;
  }
  self->conv_ouput_buf_dev = block;
  self->scratch_size = bytes;
  return block;
}

/* n packed frames of format from at src, written to dst in the output
 * format: copied when the formats agree, converted when a kernel exists,
 * zeroed otherwise (never left holding an older picture). */
gboolean bring_frames(QvConverterState *self, QvConverterResult *r, void *src, QvBufSurfaceColorFormat from, guint n,
                      void *dst)
{
  const size_t bytes = static_cast<size_t>(n) * self->output_size_per_frame;
  if (from == self->colorFormat)
    return cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToDevice) == cudaSuccess;
  if (converter_supported(from, self->colorFormat)) {
    converter_cuda(src, dst, static_cast<int>(n), self->input_width, self->input_height, from, self->colorFormat);
    return TRUE;
  }
  r->unsupported = TRUE;
  r->unsupported_from = from;
  return cudaMemset(dst, 0, bytes) == cudaSuccess;
}

/* One slot of a non-contiguous surface; a slot that does not hold a frame of
 * the set-up's size gives black. */
gboolean bring_slot(QvConverterState *self, QvConverterResult *r, const QvBufSurfaceParams *slot, void *dst)
{
  guint need = 0;
  if (slot->width == static_cast<guint>(self->input_width) && slot->height == static_cast<guint>(self->input_height) &&
      gst_qvconverter_calc_size_per_frame(slot->colorFormat, slot->width, slot->height, &need) && need > 0 &&
      slot->dataSize >= need)
    return bring_frames(self, r, slot->dataPtr, slot->colorFormat, 1, dst);
  r->mismatch = "a slot does not hold a frame of the first buffer's size";
  return cudaMemset(dst, 0, self->output_size_per_frame) == cudaSuccess;
}

/* All filled or not, the first min(input, output) slots of in into dst,
 * frame f at f * output_size_per_frame. */
gboolean bring_surface(QvConverterState *self, QvConverterResult *r, const QvBufSurface *in, guint n, guint8 *dst)
{
  if (in->isContiguous)
    return bring_frames(self, r, in->surfaceList[0].dataPtr, in->surfaceList[0].colorFormat, n, dst);
  for (guint i = 0; i < n; ++i)
    if (!bring_slot(self, r, &in->surfaceList[i], dst + static_cast<size_t>(i) * self->output_size_per_frame))
      return FALSE;
  return TRUE;
}

/* A mapped pool buffer; FLUSHING while stopping is not an error. */
gboolean acquire_output(QvConverterState *self, QvConverterResult *r, GstMapInfo *map)
{
  const GstFlowReturn ret = self->acquire(self->acquire_data, self->pConverterPool, &r->out);
  if (ret != GST_FLOW_OK) {
    r->out = nullptr;
    if (ret == GST_FLOW_FLUSHING)
      r->flow = ret;
    else
      fail(r, ret, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Failed to acquire a buffer from the output pool",
           gst_flow_get_name(ret));
    return FALSE;
  }
  if (!gst_buffer_map(r->out, map, GST_MAP_WRITE)) {
    fail(r, GST_FLOW_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Failed to map an output buffer");
    return FALSE;
  }
  return TRUE;
}

void fail_copy(QvConverterResult *r)
{
  fail(r, GST_FLOW_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Failed to copy frames on the GPU");
}

void upload(QvConverterState *self, GstBuffer *in, QvConverterResult *r)
{
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &self->in_info, in, GST_MAP_READ)) {
    fail(r, GST_FLOW_ERROR, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
         "Input buffer does not hold a frame of the negotiated caps",
         std::to_string(gst_buffer_get_size(in)) + " bytes for a frame of " +
             std::to_string(GST_VIDEO_INFO_SIZE(&self->in_info)));
    return;
  }
  GstMapInfo map;
  if (!acquire_output(self, r, &map)) {
    gst_video_frame_unmap(&frame);
    return;
  }
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  QvBufSurfaceParams &slot = surf->surfaceList[0];
  surf->numFilled = 1;
  gboolean ok;
  if (self->colorFormat == QVBUF_COLOR_FORMAT_YUV420) {
    ok = converter_upload(&frame, slot.dataPtr, slot.dataSize);
  } else {
    /* Every I420 -> X pair has a kernel: upload into the scratch, convert. */
    guint i420 = 0;
    gst_qvconverter_calc_size_per_frame(QVBUF_COLOR_FORMAT_YUV420, self->input_width, self->input_height, &i420);
    void *scratch = reserve_scratch(self, i420);
    ok = scratch && converter_upload(&frame, scratch, i420) &&
         bring_frames(self, r, scratch, QVBUF_COLOR_FORMAT_YUV420, 1, slot.dataPtr);
  }
  gst_buffer_unmap(r->out, &map);
  gst_video_frame_unmap(&frame);
  if (!ok)
    fail_copy(r);
}

/* A system-memory output buffer of size bytes: from the pool (made, or made
 * again for another size, on demand), else a plain allocation. */
GstBuffer *host_output(QvConverterState *self, gsize size)
{
  if (self->host_pool && self->host_pool_size != size)
    qv_converter_release_pool(&self->host_pool);
  if (!self->host_pool) {
    self->host_pool = converter_host_pool_new(size);
    self->host_pool_size = size;
  }
  GstBuffer *out = nullptr;
  if (self->host_pool && gst_buffer_pool_acquire_buffer(self->host_pool, &out, nullptr) == GST_FLOW_OK)
    return out;
  return gst_buffer_new_allocate(nullptr, size, nullptr);
}

/* Only the filled slots are brought down (the others' bytes are stale
 * either way). When the output layout is the packed one, frames are
 * converted or copied by the device straight into the output; otherwise
 * through the scratch, then laid out row by row. */
void download(QvConverterState *self, QvBufSurface *in, QvConverterResult *r)
{
  const guint n = in->batchSize;
  const guint filled = MIN(in->numFilled, n);
  const gsize host_frame = self->out_info_is_layout ? GST_VIDEO_INFO_SIZE(&self->out_info) : self->output_size_per_frame;
  const gsize host_size = host_frame * n; /* both factors fit 32 bits */
  r->out = host_output(self, host_size);
  if (!r->out) {
    fail(r, GST_FLOW_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT, "Failed to allocate an output buffer",
         std::to_string(host_size) + " bytes");
    return;
  }
  GstMapInfo map;
  if (!gst_buffer_map(r->out, &map, GST_MAP_WRITE)) {
    fail_copy(r);
    return;
  }
  const gboolean packed =
      !self->out_info_is_layout || converter_layout_is_packed(&self->out_info, self->output_size_per_frame);
  void *device_out = packed ? converter_host_device_pointer(map.data) : nullptr;
  gboolean ok;
  if (device_out) {
    ok = bring_surface(self, r, in, filled, static_cast<guint8 *>(device_out));
  } else {
    void *frames = in->surfaceList[0].dataPtr;
    ok = TRUE;
    if (!in->isContiguous || in->surfaceList[0].colorFormat != self->colorFormat) {
      frames = reserve_scratch(self, static_cast<size_t>(n) * self->output_size_per_frame);
      ok = frames && bring_surface(self, r, in, filled, static_cast<guint8 *>(frames));
    }
    ok = ok && converter_download(frames, filled, self->output_size_per_frame,
                                  self->out_info_is_layout ? &self->out_info : nullptr, map.data, map.size);
  }
  gst_buffer_unmap(r->out, &map);
  if (!ok)
    fail_copy(r);
}

void convert_on_device(QvConverterState *self, GstBuffer *in_buf, QvBufSurface *in, QvConverterResult *r)
{
  GstMapInfo map;
  if (!acquire_output(self, r, &map))
    return;
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  /* Only the filled slots: the others hold stale frames either way. */
  surf->numFilled = MIN(in->numFilled, surf->batchSize);
  const gboolean ok = bring_surface(self, r, in, surf->numFilled, static_cast<guint8 *>(surf->surfaceList[0].dataPtr));
  gst_buffer_unmap(r->out, &map);
  if (!ok) {
    fail_copy(r);
    return;
  }
  qv_move_batch_meta(in_buf, r->out);
}

} // namespace

void qv_converter_state_init(QvConverterState *state, guint gpu_id)
{
  *state = QvConverterState();
  state->gpu_id = gpu_id;
  state->colorFormat = QVBUF_COLOR_FORMAT_RGB;
  gst_video_info_init(&state->in_info);
  gst_video_info_init(&state->out_info);
}

void qv_converter_release_pool(GstBufferPool **pool)
{
  qv_surface_pool_release(pool);
}

void qv_converter_state_clear(QvConverterState *state)
{
  qv_surface_pool_release(&state->pConverterPool);
  qv_surface_pool_release(&state->host_pool);
  cudaFree(state->conv_ouput_buf_dev);
  qv_converter_state_init(state, state->gpu_id);
}

const char *qv_converter_surface_mismatch(const QvConverterState *self, const QvBufSurface *surf)
{
  const QvBufSurfaceParams &s0 = surf->surfaceList[0];
  if (s0.width != static_cast<guint>(self->input_width) || s0.height != static_cast<guint>(self->input_height))
    return "its frame size differs from the first buffer's";
  if (!self->is_output_host_buf && surf->batchSize > self->batch_size)
    return "it has more slots than the output surfaces";
  if (!surf->isContiguous)
    return nullptr; /* checked slot by slot */
  guint frame = 0;
  if (!gst_qvconverter_calc_size_per_frame(s0.colorFormat, s0.width, s0.height, &frame) || s0.dataSize != frame)
    return "slot 0's size does not match its format and frame size";
  auto *base = static_cast<guint8 *>(s0.dataPtr);
  for (guint i = 1; i < surf->batchSize; ++i)
    if (surf->surfaceList[i].dataPtr != base + static_cast<size_t>(i) * frame)
      return "its slots are not back to back";
  return nullptr;
}

QvConverterResult qv_converter_process(QvConverterState *state, GstBuffer *in)
{
  QvConverterResult r;
  cudaSetDevice(static_cast<int>(state->gpu_id));
  if (state->input_is_host_buf && state->is_output_host_buf)
    return r;
  if (state->input_is_host_buf) {
    upload(state, in, &r);
    return r;
  }
  /* Checked on the streaming thread before it was queued. */
  GstMapInfo map;
  if (!gst_buffer_map(in, &map, GST_MAP_READ)) {
    fail(&r, GST_FLOW_ERROR, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Input buffer is not a usable video surface",
         "the memory cannot be mapped");
    return r;
  }
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  if (state->is_output_host_buf)
    download(state, surf, &r);
  else
    convert_on_device(state, in, surf, &r);
  gst_buffer_unmap(in, &map);
  return r;
}
