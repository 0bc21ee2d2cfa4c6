/* The output tensor pool: each buffer holds one block per network output
 * layer, big enough for one network batch, in host memory (gpuId all-ones)
 * or device memory of the current device. The model stage writes a batch's
 * outputs into one buffer; the post-process stage reads and releases it.
 *
 * Unit u of a batch finds layer L's output u * layerBufSizeArr[L] bytes into
 * dataPtrArr[L]. The buffer's GstMemory size is nominal. */
#ifndef GST_QVINFER_OUTPUT_POOL_H
#define GST_QVINFER_OUTPUT_POOL_H

#include <gst/gst.h>

#include "surface_allocator.h"

G_BEGIN_DECLS

/* Most output layers a network may have. */
#define QVINFER_MAX_OUTPUT_LAYERS 16
/* The gpuId of host blocks. */
#define QVINFER_OUTPUT_HOST G_MAXUINT

typedef struct {
  GstAllocator allocator;
  guint gpuId;
  guint batcheSize;
  guint layerBufSizeArr[QVINFER_MAX_OUTPUT_LAYERS];
  guint numLayer;
} GstQvInferOutputAllocator;

typedef struct {
  GstAllocatorClass parent_class;
} GstQvInferOutputAllocatorClass;

/* What mapping an output memory yields. */
typedef struct {
  guint gpuId;
  guint batcheSize;
  guint numLayer;
  guint *layerBufSizeArr; /* numLayer bytes per unit */
  void **dataPtrArr;      /* numLayer blocks of batcheSize units */
} GstQvInferOutputMemory;

typedef struct {
  GstMemory mem;
  GstQvInferOutputMemory mem_infer;
} GstQvInferOutputMem;

QV_PLUGIN_EXPORT GType gst_qvinfer_output_allocator_get_type(void);

/* A new allocator (owned by the caller), or NULL when numLayer exceeds
 * QVINFER_MAX_OUTPUT_LAYERS or a layer's block would not fit 32 bits. */
QV_PLUGIN_EXPORT GstAllocator *gst_qvinfer_output_allocator_new(guint gpu_id, guint batcheSize,
                                                                const guint *layerBufSizeArr, guint numLayer);

/* The mapped record of buffer's first memory when an output allocator made
 * it, else NULL. */
QV_PLUGIN_EXPORT GstQvInferOutputMemory *gst_qvinfer_output_buffer_get_memory(GstBuffer *buffer);

/* An active pool of min_buffers to max_buffers output buffers. On failure
 * returns NULL with *failure the error's text: "Failed to init
 * output-buffer-pool", "Failed to set config on infer output buffer pool" or
 * "Failed to set infer output buffer pool to active". */
GstBufferPool *gst_qvinfer_output_pool_new(guint min_buffers, guint max_buffers, guint gpuId, guint batchSize,
                                           const guint *layerBufSizeArr, guint numLayer, const char **failure);

G_END_DECLS

#endif /* GST_QVINFER_OUTPUT_POOL_H */
