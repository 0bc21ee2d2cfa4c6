/* The tiler's pixel work: the black picture, the YUV path (every frame
 * scaled into a scratch batch of tile-sized frames, then copied into its
 * tile) and the kernels around the RGB path's resize (planar frames into an
 * interleaved tensor, tensor images into their tiles).
 *
 * Frames are those of the surface allocator: packed rows; I420 is a Y plane
 * then quarter-size U and V planes, NV12 a Y plane then interleaved U, V
 * rows, RGB three planes R, G, B. Frame i of a batch is read at input[i].
 * Tile z lies at column z % cols and row z / cols; frames z >= rows * cols
 * are not drawn. Every function has finished when it returns. */
#ifndef GST_QVTILER_KERNELS_H
#define GST_QVTILER_KERNELS_H

#include <cuda_runtime.h>
#include <glib.h>

#include <cstdint>

#include "cvresize.hpp"
#include "vorel_bufsurface.h"

/* Paints batch_size frames of input_width x input_height, back to back from
 * input, black: Y 16 and U, V 128 (the chroma of each 2x2 block written as
 * by its bottom-right pixel), or R, G, B 0. Other formats are left alone. */
void set_value(void *input, guint batch_size, guint input_width, guint input_height, QvBufSurfaceColorFormat format);

/* Bytes of the YUV path's scratch: batch_size 4:2:0 frames of
 * resize_width x resize_height. FALSE when that does not fit in memory. */
gboolean qv_tiler_yuv_scratch_bytes(guint batch_size, guint resize_width, guint resize_height, size_t *bytes);

/* The YUV path: frame i of batch_size (input_width x input_height, I420 or
 * NV12 as colorFormat) scaled bilinearly into a resize_width x
 * resize_height frame of the scratch resize_ptr, then copied into tile i of
 * the output_width x output_height picture at output. The scratch holds
 * qv_tiler_yuv_scratch_bytes of the tiles drawn (qv_tiler_drawn_tiles).
 * Odd-size chroma reads stay inside each frame. Frames too large for the
 * scaler give cudaErrorInvalidValue with output left as it was; a frame the
 * scaler fails on (no memory) leaves its tile as it was and its error is
 * returned. */
cudaError_t process_yuv(void *const *input, void *output, QvBufSurfaceColorFormat colorFormat, guint batch_size,
                        guint input_width, guint input_height, guint resize_width, guint resize_height,
                        guint output_width, guint output_height, guint rows, guint cols, void *resize_ptr);

/* Planar RGB frame z of batch_size (frame_width x frame_height) into image z
 * of an interleaved tensor at output with the given strides. */
cudaError_t run_convert(void *const *input, uint8_t *output, guint batch_size, guint frame_width, guint frame_height,
                        int64_t dst_sampleStride, int64_t dst_rowStride);

/* Image z of the tensor srcAccess (input_width x input_height, the tile)
 * into tile z of the planar RGB picture at output. */
cudaError_t postprocess(const nvcv::TensorDataAccessStridedImagePlanar &srcAccess, void *output, guint batch_size,
                        guint input_width, guint input_height, guint output_width, guint output_height, guint rows,
                        guint cols);

#endif /* GST_QVTILER_KERNELS_H */
