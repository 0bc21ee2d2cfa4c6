#include "vpudecode_threads.h"

#include <cuda_runtime.h>

#include <cstring>

#include "lock_gmutex.h"
#include "pts_counter.h"
#include "vorel_bufsurface.h"
#include "vpudecode_copy.h"

#define GST_CAT_DEFAULT gst_qv_vpu_decode_debug

namespace {

/* Timestamps of every decoder of the process. */
QvPtsCounter qv_vpudecode_pts;

/* The decoder takes at most this many bytes a call. */
constexpr size_t kMaxHandOver = 1u << 30;

void select_device(GstQvVpuDecode *self)
{
  cudaSetDevice(static_cast<int>(self->gpu_id));
}

/* H.264 while the gate is closed: the gate stores, drops or feeds the
 * chunk. */
void gst_qv_vpu_decode_filterdata4h264(const guint8 *data, size_t size, GstQvVpuDecode *self)
{
  self->gate->filter(data, size);
  if (self->gate->take_header_cut())
    GST_WARNING_OBJECT(self, "no H.264 slice in the first %zu bytes: only the newest are kept as the header",
                       QvH264IdrGate::kHeaderLimit);
}

void hand_over_chunk(GstQvVpuDecode *self, GstBuffer *buf)
{
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) {
    GST_WARNING_OBJECT(self, "cannot read an input chunk; it is dropped");
    return;
  }
  LockGMutex lock(self->vpu_reconfige_lock);
  if (self->video_format != STD_AVC || self->gate->is_open())
    gst_qv_vpu_decode_feed(self, map.data, map.size);
  else
    gst_qv_vpu_decode_filterdata4h264(map.data, map.size, self);
  lock.unlock();
  gst_buffer_unmap(buf, &map);
}

/* A decoder that finished although the stream goes on: replaced for H.264,
 * whose gate brings the next one the header and an IDR picture. FALSE when
 * the element is stopping, which makes it the end of the stream. The warning
 * goes out once the new decoder takes data. */
gboolean gst_qv_vpu_decode_reconfigure_vpu(GstQvVpuDecode *self)
{
  LockGMutex lock(self->vpu_reconfige_lock);
  if (g_atomic_int_get(&self->stop))
    return FALSE;
  cuvidDestroyDecoder(self->vhandle);
  self->vhandle = nullptr;
  gst_qv_vpu_decode_create_decoder(self);
  self->gate->rearm();
  lock.unlock();
  GST_ELEMENT_WARNING(self, RESOURCE, FAILED, ("VPU has been abnormality closed! We will reset the vpu later!"),
                      (NULL));
  return TRUE;
}

} // namespace

void gst_qv_vpu_decode_feed(GstQvVpuDecode *self, const guint8 *data, size_t size)
{
  /* Before the bytes go in: one hand-over can make more pictures than the
   * library lets wait, and only the picture thread, once told, takes them. */
  g_atomic_int_set(&self->is_vpu_buffer_in, TRUE);
  CUVIDPICPARAMS pic;
  std::memset(&pic, 0, sizeof pic);
  do {
    const size_t n = size < kMaxHandOver ? size : kMaxHandOver;
    pic.eos = 0;
    pic.pBitstreamData = data;
    pic.nBitstreamDataLen = static_cast<unsigned>(n);
    while (cuvidDecodePicture(self->vhandle, &pic) == CUDA_ERROR_NOT_READY)
      g_usleep(1);
    data += n;
    size -= n;
  } while (size > 0);
}

gboolean gst_qv_vpu_decode_create_decoder(GstQvVpuDecode *self)
{
  CUVIDDECODECREATEINFO info;
  std::memset(&info, 0, sizeof info);
  info.bitFormat = static_cast<int>(self->video_format);
  self->vhandle = nullptr;
  const CUresult r = cuvidCreateDecoder(self->cuContext, &self->vhandle, &info);
  if (r == CUDA_SUCCESS && self->vhandle)
    return TRUE;
  self->vhandle = nullptr;
  GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to create the video decoder"),
                    ("video-format %u refused by the decode library (result %d)%s", self->video_format,
                     static_cast<int>(r), self->video_format == STD_AVS2 ? ": it has no AVS2 decoder" : ""));
  return FALSE;
}

gboolean gst_qv_vpudecode_push_buffer(GstQvVpuDecode *self, guint numFrame)
{
  const guint interval = g_atomic_int_get(&self->drop_frame_interval);
  return interval == 0 || numFrame % interval == 0;
}

void update_queue(CUdeviceptr cuDevPtr, guint, guint frame_width, guint frame_height, guint Dev_frame_height,
                  guint Dev_frame_width, GstQvVpuDecode *self)
{
  GstBuffer *buf = nullptr;
  if (gst_buffer_pool_acquire_buffer(self->pVpuDecPool, &buf, nullptr) != GST_FLOW_OK || !buf)
    return;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return;
  }
  auto *surf = reinterpret_cast<QvBufSurface *>(map.data);
  QvBufSurfaceParams &slot = surf->surfaceList[0];
  slot.width = frame_width;
  slot.height = frame_height;
  const cudaError_t err =
      qv_vpudecode_copy_picture(static_cast<guint8 *>(slot.dataPtr), frame_width, frame_height,
                                reinterpret_cast<const guint8 *>(cuDevPtr), Dev_frame_width, Dev_frame_height);
  cuCtxSynchronize();
  gst_buffer_unmap(buf, &map);
  if (err != cudaSuccess) {
    GST_WARNING_OBJECT(self, "copying a %ux%u picture (pitch %u) failed: %s; it is dropped", frame_width,
                       frame_height, Dev_frame_width, cudaGetErrorString(err));
    gst_buffer_unref(buf);
    return;
  }
  GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(qv_vpudecode_pts.next());
  const GstFlowReturn ret = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buf);
  if (ret == GST_FLOW_NOT_NEGOTIATED || ret == GST_FLOW_ERROR)
    g_atomic_int_set(&self->fatal_flow, ret);
}

void read_file_begin(gpointer element)
{
  select_device(GST_QV_VPU_DECODE(element));
}

GstFlowReturn read_file(gpointer element, gpointer chunk)
{
  auto *buf = static_cast<GstBuffer *>(chunk);
  hand_over_chunk(GST_QV_VPU_DECODE(element), buf);
  gst_buffer_unref(buf);
  return GST_FLOW_OK;
}

void read_file_end(gpointer element)
{
  GstQvVpuDecode *self = GST_QV_VPU_DECODE(element);
  /* Under the lock, with the request to finish: a decoder replaced after
   * this sees the request, one replaced before gets the record. */
  LockGMutex lock(self->vpu_reconfige_lock);
  g_atomic_int_set(&self->stop, TRUE);
  if (!g_atomic_int_get(&self->is_vpu_buffer_in))
    return;
  CUVIDPICPARAMS pic;
  std::memset(&pic, 0, sizeof pic);
  pic.eos = 1;
  while (cuvidDecodePicture(self->vhandle, &pic) == CUDA_ERROR_NOT_READY)
    g_usleep(20);
}

gpointer get_video_frame(gpointer data)
{
  auto *self = static_cast<GstQvVpuDecode *>(data);
  select_device(self);
  cuCtxPushCurrent_v2(self->cuContext);
  CUdeviceptr picture = 0;
  unsigned int pitch = 0;
  CUVIDPROCPARAMS proc;
  std::memset(&proc, 0, sizeof proc);
  guint numFrame = 0;
  for (;;) {
    if (!g_atomic_int_get(&self->is_vpu_buffer_in)) {
      if (g_atomic_int_get(&self->stop))
        break;
      g_usleep(20);
      continue;
    }
    if (!self->vhandle) {
      /* A replacement could not be made: nothing comes any more. */
      if (g_atomic_int_get(&self->stop))
        break;
      g_usleep(1000);
      continue;
    }
    if (cuvidMapVideoFrame(self->vhandle, &picture, &pitch, &proc) == CUDA_SUCCESS && pitch != 0) {
      if (gst_qv_vpudecode_push_buffer(self, numFrame))
        update_queue(picture, numFrame, self->frame_width, self->frame_height, proc.height, pitch, self);
      cuvidUnmapVideoFrame(self->vhandle, picture, 0);
      ++numFrame;
    }
    CUVIDGETDECODESTATUS status;
    std::memset(&status, 0, sizeof status);
    cuvidGetDecodeStatus(self->vhandle, &status);
    if (status.decodeStatus != cuvidDecodeStatus_Success || pitch != 0)
      continue;
    if (g_atomic_int_get(&self->stop))
      break; /* drained after the end-of-stream record */
    if (self->video_format == STD_AVC) {
      if (!gst_qv_vpu_decode_reconfigure_vpu(self))
        break;
    } else {
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("VPU has been abnormality closed! Please reset the driver!"),
                        (NULL));
    }
  }
  g_atomic_int_set(&self->bEosStop, TRUE);
  cuCtxPopCurrent_v2(nullptr);
  return nullptr;
}
