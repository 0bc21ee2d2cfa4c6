/* A C application of the transform library: an NV12 frame scaled into a
 * packed RGB region through both entries, the session and every other entry
 * called by its plain name. Exits 0 when all went as documented. */
#include <stdio.h>
#include <string.h>

#include <cuda_runtime.h>

#include "vorel_bufsurftransform.h"

/* Scales an 8x4 NV12 frame held in CUDA device memory into a 4x2 region of a 6x3 packed RGB frame,
   calling the transform library from plain C. The frame is scaled once through the asynchronous
   entry with a sync object and once through the synchronous one. The session entries are checked,
   and each composite entry is expected to answer Unsupported without creating a sync object. CHECK
   returns 1 from main on the first failed condition and prints the file, line and condition. */
#define CHECK(cond)                                                                                                    \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                                       \
      return 1;                                                                                                        \
    }                                                                                                                  \
  } while (0)

static void one_slot(QvBufSurface *surface, QvBufSurfaceParams *slot, guint w, guint h,
                     QvBufSurfaceColorFormat format, guint size, void *pixels)
{
  /* The surface and the slot are zeroed, so every field not set here is zero. */
  memset(surface, 0, sizeof(*surface));
  memset(slot, 0, sizeof(*slot));
  slot->width = w;
  slot->height = h;
  slot->colorFormat = format;
  slot->dataSize = size;
  slot->dataPtr = pixels;
  surface->batchSize = 1;
  surface->numFilled = 1;
  surface->memType = QVBUF_MEM_CUDA_DEVICE;
  surface->surfaceList = slot;
}

int main(void)
{
  /* The output holds DW * 3 * DH = 54 bytes. The NV12 source holds W * H * 3 / 2 = 48 bytes: 32 of
     luma, then 16 of interleaved chroma. */
  enum { W = 8, H = 4, DW = 6, DH = 3 };
  void *nv12 = NULL, *rgb = NULL;
  QvBufSurface src, dst;
  QvBufSurfaceParams src_slot, dst_slot;
  QvBufSurfTransformRect src_rect = {0, 0, W, H}, dst_rect = {1, 2, 4, 2};
  QvBufSurfTransformParams params;
  QvBufSurfTransformConfigParams config;
  QvBufSurfTransformSyncObj_t obj = NULL;
  unsigned char out[DW * 3 * DH];
  int i;

  CHECK(cudaMalloc(&nv12, W * H * 3 / 2) == cudaSuccess);
  CHECK(cudaMalloc(&rgb, sizeof(out)) == cudaSuccess);
  CHECK(cudaMemset(nv12, 235, W * H) == cudaSuccess);
  /* Chroma 128 is neutral, so only the luma decides the RGB value. */
  CHECK(cudaMemset((char *)nv12 + W * H, 128, W * H / 2) == cudaSuccess);
  one_slot(&src, &src_slot, W, H, QVBUF_COLOR_FORMAT_NV12, W * H * 3 / 2, nv12);
  one_slot(&dst, &dst_slot, DW, DH, QVBUF_COLOR_FORMAT_RGB, sizeof(out), rgb);

  memset(&config, 0, sizeof(config));
  /* A zeroed config is accepted, and surfTransConfigParams.gpu_id is then 0. */
  CHECK(QvBufSurfTransformSetSessionParams(&config) == QvBufSurfTransformError_Success);
  CHECK(surfTransConfigParams.gpu_id == 0);
  CHECK(QvBufSurfTransformGetSessionParams(&config) == QvBufSurfTransformError_Unsupported);
  CHECK(QvBufSurfTransformSetDefaultSession() == QvBufSurfTransformError_Unsupported);

  memset(&params, 0, sizeof(params));
  params.transform_filter = QvBufSurfTransformInter_Bilinear;
  params.src_rect = &src_rect;
  params.dst_rect = &dst_rect;
  /* The output is cleared, so bytes outside the destination region must stay 0. */
  CHECK(cudaMemset(rgb, 0, sizeof(out)) == cudaSuccess);
  CHECK(QvBufSurfTransformAsync(&src, &dst, &params, &obj) == QvBufSurfTransformError_Success);
  CHECK(QvBufSurfTransformSyncObjWait(obj, 0) == QvBufSurfTransformError_Success);
  CHECK(QvBufSurfTransformSyncObjDestroy(&obj) == QvBufSurfTransformError_Success);
  /* The handle is cleared here so that the later check on obj tests only the composite calls. */
  obj = NULL; /* destroy leaves the handle to its owner */
  /* The synchronous call writes the same region over the asynchronous result. */
  CHECK(QvBufSurfTransform(&src, &dst, &params) == QvBufSurfTransformError_Success);
  CHECK(cudaMemcpy(out, rgb, sizeof(out), cudaMemcpyDeviceToHost) == cudaSuccess);
  /* Y 235 is 254 in every channel, inside rows 1-2, columns 2-5 only. */
  for (i = 0; i < (int)sizeof(out); ++i) {
    /* Each byte index splits into a row of 18 bytes and a pixel column: i = 20 is row 1, column 0.
       Rows 1-2 and columns 2-5 show that dst_rect's fields are top, left, width and height. */
    const int row = i / (DW * 3), col = (i % (DW * 3)) / 3;
    CHECK(out[i] == ((row >= 1 && row < 3 && col >= 2) ? 254 : 0));
  }

  CHECK(QvBufSurfTransformComposite(&src, &dst, NULL) == QvBufSurfTransformError_Unsupported);
  CHECK(QvBufSurfTransformCompositeAsync(&src, &dst, NULL, &obj) == QvBufSurfTransformError_Unsupported);
  CHECK(QvBufSurfTransformCompositeBlend(&src, &src, &src, &dst, NULL) == QvBufSurfTransformError_Unsupported);
  {
    QvBufSurface *srcs[1];
    srcs[0] = &src;
    CHECK(QvBufSurfTransformMultiInputBufCompositeBlend(srcs, &dst, NULL) == QvBufSurfTransformError_Unsupported);
    CHECK(QvBufSurfTransformMultiInputBufCompositeBlendAsync(srcs, &dst, NULL, &obj) ==
          QvBufSurfTransformError_Unsupported);
  }
  /* None of the Unsupported asynchronous composite calls may have set a sync object. */
  CHECK(obj == NULL);

  CHECK(cudaFree(nv12) == cudaSuccess);
  CHECK(cudaFree(rgb) == cudaSuccess);
  printf("transform from C: ok\n");
  return 0;
}
