/* libvorel_bufsurftransform: scales regions of batched surfaces into regions
 * of other surfaces on the GPU.
 *
 * Slot i of src (i below src->numFilled) is scaled bilinearly from
 * src_rect[i] into dst_rect[i] of slot i of dst. Destinations are RGB, written
 * as packed three-byte R, G, B pixels (unlike the planar RGB of the plug-ins'
 * surfaces), or GRAY8; rows step by planeParams.pitch[0] of the destination
 * slot, or are packed when that pitch is 0. An RGB destination reads an NV12
 * or planar RGB source; a GRAY8 destination reads the first plane of any
 * source. Other destination formats are left untouched. Sources are read with
 * rows of the slot width.
 *
 * The work runs on the session's device and stream (surfTransConfigParams).
 * Every argument is checked before anything is written: a refused call
 * writes nothing. */
#ifndef VOREL_BUFSURFTRANSFORM_H
#define VOREL_BUFSURFTRANSFORM_H

#include <cuda_runtime.h>

#include "vorel_bufsurface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOREL_BUFSURFTRANSFORM_EXPORT __attribute__((visibility("default")))

typedef enum {
  QvBufSurfTransformError_ROI_Error = -4,
  QvBufSurfTransformError_Invalid_Params = -3,
  QvBufSurfTransformError_Execution_Error = -2,
  QvBufSurfTransformError_Unsupported = -1,
  QvBufSurfTransformError_Success = 0
} QvBufSurfTransform_Error;

typedef enum { QvBufSurfTransformCompute_Default = 0, QvBufSurfTransformCompute_GPU = 1 } QvBufSurfTransform_Compute;

typedef enum {
  QvBufSurfTransform_None = 0,
  QvBufSurfTransform_Rotate90 = 1,
  QvBufSurfTransform_Rotate180 = 2,
  QvBufSurfTransform_Rotate270 = 3,
  QvBufSurfTransform_FlipX = 4,
  QvBufSurfTransform_FlipY = 5,
  QvBufSurfTransform_Transpose = 6,
  QvBufSurfTransform_InvTranspose = 7
} QvBufSurfTransform_Flip;

typedef enum {
  QvBufSurfTransformInter_Nearest = 0,
  QvBufSurfTransformInter_Bilinear = 1,
  QvBufSurfTransformInter_Algo1 = 2,
  QvBufSurfTransformInter_Algo2 = 3,
  QvBufSurfTransformInter_Algo3 = 4,
  QvBufSurfTransformInter_Algo4 = 5,
  QvBufSurfTransformInter_Default = 6
} QvBufSurfTransform_Inter;

/* One region of one slot, in pixels. */
typedef struct {
  guint32 top;
  guint32 left;
  guint32 width;
  guint32 height;
} QvBufSurfTransformRect;

typedef struct _QvBufSurfaceTransformParams {
  guint32 transform_flag;                   /* not read */
  QvBufSurfTransform_Flip transform_flip;   /* not read */
  QvBufSurfTransform_Inter transform_filter; /* Bilinear only */
  QvBufSurfTransformRect *src_rect;         /* one per filled source slot */
  QvBufSurfTransformRect *dst_rect;         /* one per filled source slot */
} QvBufSurfTransformParams;

/* The session: one for the whole process, all zero at load (device 0, the
 * default stream). */
typedef struct _QvBufSurfTransformConfigParams {
  QvBufSurfTransform_Compute compute_mode; /* stored, not read */
  gint32 gpu_id;
  cudaStream_t cuda_stream; /* NULL: the default stream */
} QvBufSurfTransformConfigParams;

/* Handed out by the asynchronous entries; waited on and destroyed by the
 * caller. */
typedef struct _QvBufSurfTransformSyncObj *QvBufSurfTransformSyncObj_t;

/* Taken only by the composite and blend entries, which are not supported. */
typedef struct {
  double red;
  double green;
  double blue;
  double alpha;
} QvBufSurfTransform_ColorParams;

typedef struct _QvBufSurfTransformCompositeParams {
  guint32 composite_flag;
  guint32 input_buf_count;
  QvBufSurfTransformRect *src_comp_rect;
  QvBufSurfTransformRect *dst_comp_rect;
} QvBufSurfTransformCompositeParams;

typedef struct _QvBufSurfTransformCompositeBlendParams {
  guint32 composite_blend_flag;
  guint32 input_buf_count;
  QvBufSurfTransform_Inter composite_blend_filter;
  QvBufSurfTransform_ColorParams *color_bg;
  guint32 *perform_blending;
} QvBufSurfTransformCompositeBlendParams;

typedef struct _QvBufSurfTransformCompositeBlendParamsEx {
  QvBufSurfTransformCompositeBlendParams params;
  QvBufSurfTransformRect *dst_comp_rect;
} QvBufSurfTransformCompositeBlendParamsEx;

VOREL_BUFSURFTRANSFORM_EXPORT extern QvBufSurfTransformConfigParams surfTransConfigParams;

/* Copies *config_params into the session. Invalid_Params for NULL. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformSetSessionParams(QvBufSurfTransformConfigParams *config_params);
/* Writes nothing: Unsupported. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformGetSessionParams(QvBufSurfTransformConfigParams *config_params);
/* Changes nothing: Unsupported. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error QvBufSurfTransformSetDefaultSession(void);

/* Scales every filled slot and waits for the session's stream.
 * Invalid_Params: a NULL argument, rectangle array, surface list or slot
 * address; more filled slots than either surface has; a pitch below the
 * packed row; a source slot smaller than what is read. Unsupported: a filter
 * other than Bilinear, an RGB destination of a source other than NV12 or RGB.
 * ROI_Error: an empty rectangle, one outside its slot, or a destination
 * region that ends past the slot. Execution_Error: the device, a temporary
 * or a launch failed. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error QvBufSurfTransform(QvBufSurface *src, QvBufSurface *dst,
                                                                          QvBufSurfTransformParams *transform_params);
/* The same work without waiting. *sync_obj receives a new object first,
 * whatever the call then returns; the caller waits on it and destroys it. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformAsync(QvBufSurface *src, QvBufSurface *dst, QvBufSurfTransformParams *transform_params,
                        QvBufSurfTransformSyncObj_t *sync_obj);
/* Waits for the stream the object captured; time_out is not used.
 * Invalid_Params for a NULL handle. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error QvBufSurfTransformSyncObjWait(QvBufSurfTransformSyncObj_t sync_obj,
                                                                                    guint32 time_out);
/* Frees *sync_obj when it is not NULL, leaving the caller's handle as it was.
 * Invalid_Params for a NULL pointer. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformSyncObjDestroy(QvBufSurfTransformSyncObj_t *sync_obj);

/* Not supported: each returns Unsupported, reads nothing and makes no sync
 * object. */
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformComposite(QvBufSurface *src, QvBufSurface *dst, QvBufSurfTransformCompositeParams *composite_params);
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformCompositeAsync(QvBufSurface *src, QvBufSurface *dst,
                                 QvBufSurfTransformCompositeParams *composite_params,
                                 QvBufSurfTransformSyncObj_t *sync_obj);
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformCompositeBlend(QvBufSurface *src0, QvBufSurface *src1, QvBufSurface *alpha, QvBufSurface *dst,
                                 QvBufSurfTransformCompositeBlendParams *blend_params);
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error
QvBufSurfTransformMultiInputBufCompositeBlend(QvBufSurface **src, QvBufSurface *dst,
                                              QvBufSurfTransformCompositeBlendParamsEx *composite_blend_params);
VOREL_BUFSURFTRANSFORM_EXPORT QvBufSurfTransform_Error QvBufSurfTransformMultiInputBufCompositeBlendAsync(
    QvBufSurface **src, QvBufSurface *dst, QvBufSurfTransformCompositeBlendParamsEx *composite_blend_params,
    QvBufSurfTransformSyncObj_t *sync_obj);

#ifdef __cplusplus
}
#endif

#endif /* VOREL_BUFSURFTRANSFORM_H */
