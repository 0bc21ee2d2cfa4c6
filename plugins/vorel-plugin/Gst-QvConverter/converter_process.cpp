#include "converter_process.h"

#include <cuda_runtime.h>

#include "converter_allocator.h"
#include "converter_kernels.h"
#include "converter_transfer.h"
#include "meta_move.h"
#include "surface_check.h"

GST_DEBUG_CATEGORY_EXTERN(gst_qv_converter_debug);
#define GST_CAT_DEFAULT gst_qv_converter_debug

namespace {

/* A device block of at least bytes, zero-filled when new: it only grows, so
 * a larger batch never writes past it. */
void *reserve_scratch(GstQvConverter *self, size_t bytes)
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

void warn_unsupported(GstQvConverter *self, QvBufSurfaceColorFormat from)
{
  if (!g_atomic_int_compare_and_exchange(&self->warned_unsupported, FALSE, TRUE))
    return;
  GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Cannot convert colour format %d to %d; the output is black", from,
                                             self->colorFormat),
                      (NULL));
}

/* n packed frames of format from at src, written to dst in the output
 * format: copied when the formats agree, converted when a kernel exists,
 * zeroed otherwise (never left holding an older picture). */
gboolean bring_frames(GstQvConverter *self, void *src, QvBufSurfaceColorFormat from, guint n, void *dst)
{
  const size_t bytes = static_cast<size_t>(n) * self->output_size_per_frame;
  if (from == self->colorFormat)
    return cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToDevice) == cudaSuccess;
  if (converter_supported(from, self->colorFormat)) {
    converter_cuda(src, dst, static_cast<int>(n), self->input_width, self->input_height, from, self->colorFormat);
    return TRUE;
  }
  warn_unsupported(self, from);
  return cudaMemset(dst, 0, bytes) == cudaSuccess;
}

/* One slot of a non-contiguous surface; a slot that does not hold a frame of
 * the set-up's size gives black. */
gboolean bring_slot(GstQvConverter *self, const QvBufSurfaceParams *slot, void *dst)
{
  guint need = 0;
  if (slot->width == static_cast<guint>(self->input_width) && slot->height == static_cast<guint>(self->input_height) &&
      gst_qvconverter_calc_size_per_frame(slot->colorFormat, slot->width, slot->height, &need) && need > 0 &&
      slot->dataSize >= need)
    return bring_frames(self, slot->dataPtr, slot->colorFormat, 1, dst);
  gst_qvconverter_warn_mismatch(self, "a slot does not hold a frame of the first buffer's size");
  return cudaMemset(dst, 0, self->output_size_per_frame) == cudaSuccess;
}

/* All filled or not, the first min(input, output) slots of in into dst,
 * frame f at f * output_size_per_frame. */
gboolean bring_surface(GstQvConverter *self, const QvBufSurface *in, guint n, guint8 *dst)
{
  if (in->isContiguous)
    return bring_frames(self, in->surfaceList[0].dataPtr, in->surfaceList[0].colorFormat, n, dst);
  for (guint i = 0; i < n; ++i)
    if (!bring_slot(self, &in->surfaceList[i], dst + static_cast<size_t>(i) * self->output_size_per_frame))
      return FALSE;
  return TRUE;
}

/* A mapped pool buffer; FLUSHING while stopping is not an error. */
GstFlowReturn acquire_output(GstQvConverter *self, GstBuffer **out, GstMapInfo *map)
{
  const GstFlowReturn ret = gst_buffer_pool_acquire_buffer(self->pConverterPool, out, nullptr);
  if (ret != GST_FLOW_OK) {
    if (ret != GST_FLOW_FLUSHING)
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to acquire a buffer from the output pool"),
                        ("%s", gst_flow_get_name(ret)));
    *out = nullptr;
    return ret;
  }
  if (!gst_buffer_map(*out, map, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to map an output buffer"), (NULL));
    gst_buffer_unref(*out);
    *out = nullptr;
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

GstFlowReturn fail_copy(GstQvConverter *self, GstBuffer **out)
{
  GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to copy frames on the GPU"), (NULL));
  gst_clear_buffer(out);
  return GST_FLOW_ERROR;
}

GstFlowReturn upload(GstQvConverter *self, GstBuffer *in, GstBuffer **out)
{
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &self->in_info, in, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Input buffer does not hold a frame of the negotiated caps"),
                      ("%" G_GSIZE_FORMAT " bytes for a frame of %" G_GSIZE_FORMAT, gst_buffer_get_size(in),
                       GST_VIDEO_INFO_SIZE(&self->in_info)));
    return GST_FLOW_ERROR;
  }
  GstMapInfo map;
  const GstFlowReturn ret = acquire_output(self, out, &map);
  if (ret != GST_FLOW_OK) {
    gst_video_frame_unmap(&frame);
    return ret;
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
         bring_frames(self, scratch, QVBUF_COLOR_FORMAT_YUV420, 1, slot.dataPtr);
  }
  gst_buffer_unmap(*out, &map);
  gst_video_frame_unmap(&frame);
  return ok ? GST_FLOW_OK : fail_copy(self, out);
}

GstFlowReturn download(GstQvConverter *self, QvBufSurface *in, GstBuffer **out)
{
  const guint n = in->batchSize;
  const gsize host_frame = self->out_info_is_layout ? GST_VIDEO_INFO_SIZE(&self->out_info) : self->output_size_per_frame;
  const gsize host_size = host_frame * n; /* both factors fit 32 bits */
  *out = gst_buffer_new_allocate(nullptr, host_size, nullptr);
  if (!*out) {
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Failed to allocate an output buffer"),
                      ("%" G_GSIZE_FORMAT " bytes", host_size));
    return GST_FLOW_ERROR;
  }
  void *frames = in->surfaceList[0].dataPtr;
  gboolean ok = TRUE;
  if (!in->isContiguous || in->surfaceList[0].colorFormat != self->colorFormat) {
    frames = reserve_scratch(self, static_cast<size_t>(n) * self->output_size_per_frame);
    ok = frames && bring_surface(self, in, n, static_cast<guint8 *>(frames));
  }
  GstMapInfo map;
  if (ok && gst_buffer_map(*out, &map, GST_MAP_WRITE)) {
    ok = converter_download(frames, n, self->output_size_per_frame, self->out_info_is_layout ? &self->out_info : nullptr,
                            map.data, map.size);
    gst_buffer_unmap(*out, &map);
  } else {
    ok = FALSE;
  }
  return ok ? GST_FLOW_OK : fail_copy(self, out);
}

GstFlowReturn convert_on_device(GstQvConverter *self, GstBuffer *in_buf, QvBufSurface *in, GstBuffer **out)
{
  GstMapInfo map;
  const GstFlowReturn ret = acquire_output(self, out, &map);
  if (ret != GST_FLOW_OK)
    return ret;
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  const guint n = MIN(in->batchSize, surf->batchSize);
  surf->numFilled = MIN(in->numFilled, surf->batchSize);
  const gboolean ok = bring_surface(self, in, n, static_cast<guint8 *>(surf->surfaceList[0].dataPtr));
  gst_buffer_unmap(*out, &map);
  if (!ok)
    return fail_copy(self, out);
  qv_move_batch_meta(in_buf, *out);
  return GST_FLOW_OK;
}

} // namespace

const char *gst_qvconverter_surface_mismatch(const GstQvConverter *self, const QvBufSurface *surf)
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

void gst_qvconverter_warn_mismatch(GstQvConverter *self, const char *why)
{
  /* Both the streaming thread and the worker may warn. */
  if (!g_atomic_int_compare_and_exchange(&self->warned_mismatch, FALSE, TRUE))
    return;
  GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Input surface does not match the converter's set-up; dropped"),
                      ("%s", why));
}

GstFlowReturn gst_qvconverter_process_buffer(gpointer element, gpointer buffer)
{
  GstQvConverter *self = GST_QV_CONVERTER(element);
  auto *in = static_cast<GstBuffer *>(buffer);
  cudaSetDevice(static_cast<int>(self->gpu_id));
  GstBuffer *out = nullptr;
  GstFlowReturn ret = GST_FLOW_OK;
  if (self->input_is_host_buf && self->is_output_host_buf) {
    g_print("cannot convert host-buffer to host-buffer\n");
  } else if (self->input_is_host_buf) {
    ret = upload(self, in, &out);
  } else {
    GstMapInfo map;
    QvBufSurface *surf = qv_surface_map_input(GST_ELEMENT(self), in, &map, self->gpu_id, nullptr);
    if (!surf) {
      ret = GST_FLOW_ERROR;
    } else {
      ret = self->is_output_host_buf ? download(self, surf, &out) : convert_on_device(self, in, surf, &out);
      gst_buffer_unmap(in, &map);
    }
  }
  gst_buffer_unref(in);
  if (out)
    ret = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), out);
  return ret;
}
