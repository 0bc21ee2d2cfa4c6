/* The transform interface: the process-wide session, the synchronous and
 * asynchronous entries with their sync objects, and the entries that are not
 * supported. Every argument of a call is checked before the first launch, so
 * a refused call writes nothing. */
#include <cuda_runtime.h>

#include <cstdint>
#include <new>
#include <vector>

#include "bufsurftransform_kernels.h"
#include "vorel_bufsurftransform.h"

// Records the device and stream an asynchronous call launched on, so that
// QvBufSurfTransformSyncObjWait can select that device and wait on that stream later; it is
// allocated by QvBufSurfTransformAsync and freed only by QvBufSurfTransformSyncObjDestroy.
struct _QvBufSurfTransformSyncObj {
  gint32 gpu_id;
  cudaStream_t cuda_stream;
};

// Session settings shared by the whole process: by default compute mode Default, device 0 and the
// null (default) CUDA stream. Each transform call copies them once on entry, so one call uses one
// device and one stream throughout.
QvBufSurfTransformConfigParams surfTransConfigParams = {QvBufSurfTransformCompute_Default, 0, nullptr};

namespace {

/* When several checks fail, the one listed first wins. */
int severity(QvBufSurfTransform_Error e)
{
  switch (e) {
  case QvBufSurfTransformError_Invalid_Params:
    return 3;
  case QvBufSurfTransformError_Unsupported:
    return 2;
  case QvBufSurfTransformError_ROI_Error:
    return 1;
  default:
    return 0;
  }
}

// On equal severity the first argument is kept. For example, worse(ROI_Error, Unsupported) gives
// Unsupported, and worse(Success, Success) stays Success.
QvBufSurfTransform_Error worse(QvBufSurfTransform_Error a, QvBufSurfTransform_Error b)
{
  return severity(b) > severity(a) ? b : a;
}

/* Bytes of a source slot the transform reads: its first plane for a GRAY8
 * destination, a whole NV12 or planar RGB frame for an RGB one; 0 when an RGB
 * destination cannot be made from the source's format. */
uint64_t source_bytes_read(const QvBufSurfaceParams &S, const QvBufSurfaceParams &D)
{
  // The product is taken in 64 bits so two large guint dimensions cannot wrap. For 1920x1080 the
  // plane is 2073600 bytes, an NV12 frame 3110400 bytes and a planar RGB frame 6220800 bytes.
  const uint64_t plane = static_cast<uint64_t>(S.width) * S.height;
  if (D.colorFormat == QVBUF_COLOR_FORMAT_GRAY8)
    return plane;
  if (S.colorFormat == QVBUF_COLOR_FORMAT_NV12)
    return 3 * plane / 2;
  if (S.colorFormat == QVBUF_COLOR_FORMAT_RGB)
    return 3 * plane;
  return 0;
}

// A zero width or height is refused, and left + width is summed in 64 bits so a huge left cannot
// wrap back inside. For example, left 10 and width 20 fit a 30-wide slot exactly.
bool inside(const QvBufSurfTransformRect &r, const QvBufSurfaceParams &slot)
{
  return r.width != 0 && r.height != 0 && static_cast<uint64_t>(r.left) + r.width <= slot.width &&
         static_cast<uint64_t>(r.top) + r.height <= slot.height;
}

/* The checks of one slot pair; Success also for a destination format that is
 * left untouched. */
QvBufSurfTransform_Error check_slot(const QvBufSurfaceParams &S, const QvBufSurfaceParams &D,
                                    const QvBufSurfTransformRect &s, const QvBufSurfTransformRect &d)
{
  if (!S.dataPtr || !D.dataPtr)
    return QvBufSurfTransformError_Invalid_Params;
  // A bpp of 0 means the transform skips this destination, so none of the size, format or
  // rectangle checks apply to it.
  const size_t bpp = qv_transform_dst_bpp(D.colorFormat);
  if (bpp == 0)
    return QvBufSurfTransformError_Success;
  const uint64_t row = static_cast<uint64_t>(D.width) * bpp;
  const uint64_t pitch = qv_transform_dst_pitch(&D, bpp);
  const uint64_t read = source_bytes_read(S, D);
  // Size faults are tested before the format. When read is 0, the source size check is left out
  // and the slot reports Unsupported instead.
  if (pitch < row || (read != 0 && S.dataSize < read))
    return QvBufSurfTransformError_Invalid_Params;
  if (read == 0)
    return QvBufSurfTransformError_Unsupported;
  if (!inside(s, S) || !inside(d, D))
    return QvBufSurfTransformError_ROI_Error;
  // This is the offset just past the rectangle's last written byte: the start of its last row plus
  // its right edge. For top 2, height 3, left 4, width 10, pitch 64 and bpp 3 it is 4 * 64 + 14 *
  // 3 = 298, which must not exceed dataSize.
  const uint64_t end = (static_cast<uint64_t>(d.top) + d.height - 1) * pitch +
                       (static_cast<uint64_t>(d.left) + d.width) * bpp;
  if (end > D.dataSize)
    return QvBufSurfTransformError_ROI_Error;
  return QvBufSurfTransformError_Success;
}

QvBufSurfTransform_Error check_call(const QvBufSurface *src, const QvBufSurface *dst,
                                    const QvBufSurfTransformParams *params)
{
  if (!src || !dst || !params)
    return QvBufSurfTransformError_Invalid_Params;
  const guint n = src->numFilled;
  // With no filled slots, null rectangles and surface lists are accepted, and only the filter
  // decides the result.
  if (n > 0 && (!params->src_rect || !params->dst_rect || !src->surfaceList || !dst->surfaceList ||
                n > src->batchSize || n > dst->batchSize))
    return QvBufSurfTransformError_Invalid_Params;
  // Only bilinear filtering is implemented. Any other filter yields Unsupported unless some slot
  // yields Invalid_Params.
  QvBufSurfTransform_Error result = params->transform_filter == QvBufSurfTransformInter_Bilinear
                                        ? QvBufSurfTransformError_Success
                                        : QvBufSurfTransformError_Unsupported;
  // Every slot is checked, even after one fails, so the most severe error of the whole batch is
  // returned.
  for (guint i = 0; i < n; ++i)
    result = worse(result, check_slot(src->surfaceList[i], dst->surfaceList[i], params->src_rect[i],
                                      params->dst_rect[i]));
  return result;
}

/* Checks, then scales every filled slot on stream. device_ok: the session's
 * device could be selected. */
QvBufSurfTransform_Error transform(const QvBufSurface *src, const QvBufSurface *dst,
                                   const QvBufSurfTransformParams *params, bool device_ok, cudaStream_t stream)
{
  // Arguments are checked before the device result is looked at, so a bad argument reports its own
  // error even when the device could not be selected.
  const QvBufSurfTransform_Error checked = check_call(src, dst, params);
  if (checked != QvBufSurfTransformError_Success)
    return checked;
  if (!device_ok)
    return QvBufSurfTransformError_Execution_Error;
  // Reserving up front turns an allocation failure into Execution_Error before anything is
  // launched. The push_back calls below then stay within capacity.
  std::vector<QvTransformSlot> slots;
  try {
    slots.reserve(src->numFilled);
  } catch (const std::bad_alloc &) {
    return QvBufSurfTransformError_Execution_Error;
  }
  for (guint i = 0; i < src->numFilled; ++i) {
    const QvBufSurfaceParams &S = src->surfaceList[i];
    const QvBufSurfaceParams &D = dst->surfaceList[i];
    const QvBufSurfTransformRect &s = params->src_rect[i];
    const QvBufSurfTransformRect &d = params->dst_rect[i];
    const size_t bpp = qv_transform_dst_bpp(D.colorFormat);
    if (bpp == 0)
      continue;
    // Source pixels per destination pixel; d.width and d.height are non-zero by the checks. For
    // example, 1920 source columns into 640 give 3.0.
    const float ratio_x = static_cast<float>(s.width) / static_cast<float>(d.width);
    const float ratio_y = static_cast<float>(s.height) / static_cast<float>(d.height);
    // The source offset steps rows by S.width bytes of the first plane, one byte per pixel.
    const uint8_t *in = static_cast<const uint8_t *>(S.dataPtr) + static_cast<size_t>(s.top) * S.width + s.left;
    // The destination offset uses the destination pitch and bytes per pixel, matching the end
    // bound that check_slot enforced.
    uint8_t *out = static_cast<uint8_t *>(D.dataPtr) + d.top * qv_transform_dst_pitch(&D, bpp) + d.left * bpp;
    slots.push_back({in, out, s, d, &S, &D, ratio_x, ratio_y});
  }
  // All the collected slots go to the kernels in one call on the session's stream.
  return qv_transform_slots(slots.data(), slots.size(), stream) == cudaSuccess
             ? QvBufSurfTransformError_Success
             : QvBufSurfTransformError_Execution_Error;
}

} // namespace

extern "C" {

QvBufSurfTransform_Error QvBufSurfTransformSetSessionParams(QvBufSurfTransformConfigParams *config_params)
{
  if (!config_params)
    return QvBufSurfTransformError_Invalid_Params;
  // The settings are stored by value and apply to every call that starts afterwards.
  surfTransConfigParams = *config_params;
  return QvBufSurfTransformError_Success;
}

// This always refuses, whatever pointer it is given.
QvBufSurfTransform_Error QvBufSurfTransformGetSessionParams(QvBufSurfTransformConfigParams *)
{
  return QvBufSurfTransformError_Unsupported;
}

// This always refuses; the session is changed only through QvBufSurfTransformSetSessionParams.
QvBufSurfTransform_Error QvBufSurfTransformSetDefaultSession(void)
{
  return QvBufSurfTransformError_Unsupported;
}

QvBufSurfTransform_Error QvBufSurfTransform(QvBufSurface *src, QvBufSurface *dst,
                                            QvBufSurfTransformParams *transform_params)
{
  const QvBufSurfTransformConfigParams session = surfTransConfigParams;
  // The result of selecting the device is kept but acted on only after the arguments have been
  // checked.
  const bool device_ok = cudaSetDevice(session.gpu_id) == cudaSuccess;
  const QvBufSurfTransform_Error result = transform(src, dst, transform_params, device_ok, session.cuda_stream);
  /* Work may have been launched before a launch failed: wait for it too. */
  if (result != QvBufSurfTransformError_Success && result != QvBufSurfTransformError_Execution_Error)
    return result;
  // A synchronisation failure overrides the result. On success, the destination is complete when
  // this returns.
  if (cudaStreamSynchronize(session.cuda_stream) != cudaSuccess)
    return QvBufSurfTransformError_Execution_Error;
  return result;
}

QvBufSurfTransform_Error QvBufSurfTransformAsync(QvBufSurface *src, QvBufSurface *dst,
                                                 QvBufSurfTransformParams *transform_params,
                                                 QvBufSurfTransformSyncObj_t *sync_obj)
{
  const QvBufSurfTransformConfigParams session = surfTransConfigParams;
  const bool device_ok = cudaSetDevice(session.gpu_id) == cudaSuccess;
  /* The caller gets its object even when the call then fails. */
  if (!sync_obj)
    return QvBufSurfTransformError_Invalid_Params;
  *sync_obj = new (std::nothrow) _QvBufSurfTransformSyncObj{session.gpu_id, session.cuda_stream};
  // If allocation fails, *sync_obj is null and nothing is launched.
  if (!*sync_obj)
    return QvBufSurfTransformError_Execution_Error;
  // This returns without waiting. The caller waits with QvBufSurfTransformSyncObjWait before
  // reading the destination, and frees the object with QvBufSurfTransformSyncObjDestroy even when
  // this returned an error.
  return transform(src, dst, transform_params, device_ok, session.cuda_stream);
}

QvBufSurfTransform_Error QvBufSurfTransformSyncObjWait(QvBufSurfTransformSyncObj_t sync_obj, guint32)
{
  if (!sync_obj)
    return QvBufSurfTransformError_Invalid_Params;
  // The timeout argument is ignored. The wait covers everything queued on the stream, not only
  // this call's work.
  if (cudaSetDevice(sync_obj->gpu_id) != cudaSuccess || cudaStreamSynchronize(sync_obj->cuda_stream) != cudaSuccess)
    return QvBufSurfTransformError_Execution_Error;
  return QvBufSurfTransformError_Success;
}

QvBufSurfTransform_Error QvBufSurfTransformSyncObjDestroy(QvBufSurfTransformSyncObj_t *sync_obj)
{
  if (!sync_obj)
    return QvBufSurfTransformError_Invalid_Params;
  // Deleting a null object does nothing. *sync_obj is left unchanged, so the caller must not wait
  // on it or destroy it again.
  delete *sync_obj;
  return QvBufSurfTransformError_Success;
}

// This and the other composite and blend entries below always return Unsupported, whatever their
// arguments, and write nothing.
QvBufSurfTransform_Error QvBufSurfTransformComposite(QvBufSurface *, QvBufSurface *,
                                                     QvBufSurfTransformCompositeParams *)
{
  return QvBufSurfTransformError_Unsupported;
}

QvBufSurfTransform_Error QvBufSurfTransformCompositeAsync(QvBufSurface *, QvBufSurface *,
                                                          QvBufSurfTransformCompositeParams *,
                                                          QvBufSurfTransformSyncObj_t *)
{
  return QvBufSurfTransformError_Unsupported;
}

QvBufSurfTransform_Error QvBufSurfTransformCompositeBlend(QvBufSurface *, QvBufSurface *, QvBufSurface *,
                                                          QvBufSurface *, QvBufSurfTransformCompositeBlendParams *)
{
  return QvBufSurfTransformError_Unsupported;
}

QvBufSurfTransform_Error QvBufSurfTransformMultiInputBufCompositeBlend(QvBufSurface **, QvBufSurface *,
                                                                       QvBufSurfTransformCompositeBlendParamsEx *)
{
  return QvBufSurfTransformError_Unsupported;
}

QvBufSurfTransform_Error QvBufSurfTransformMultiInputBufCompositeBlendAsync(QvBufSurface **, QvBufSurface *,
                                                                            QvBufSurfTransformCompositeBlendParamsEx *,
                                                                            QvBufSurfTransformSyncObj_t *)
{
  return QvBufSurfTransformError_Unsupported;
}

} // extern "C"
