/* Class maps painted into planar RGB slots: each output pixel takes the
 * colour of the class at its nearest map position, from a fixed table of
 * 1001 colours built once per worker on the device.
 *
 * These names are internal to the plug-in (hidden visibility). */
#ifndef GST_QVSEGVISUAL_RENDER_H
#define GST_QVSEGVISUAL_RENDER_H

#include <cuda_runtime.h>
#include <qv_kernel.h>

#include <climits>
#include <cstddef>

#include "vorel_bufsurface.h"
#include "vorel_meta.h"

/* Classes 0 to 1000 have an entry of R, G, B, A; the alpha byte is never
 * read. Any other class paints like class 0 (black). */
#define QV_SEGVISUAL_CLASSES 1001u
#define QV_SEGVISUAL_COLOR_TABLE_BYTES (4u * QV_SEGVISUAL_CLASSES)

/* The colours of classes 1 to 19 (entry 19 belongs to no class). */
extern const unsigned char color[20][4];

/* Fills a zero-filled host table of QV_SEGVISUAL_COLOR_TABLE_BYTES. */
void get_color(unsigned char *cpu_color);

/* Scale from a map size to an output size: exactly 1 when they are equal. */
float GetRatio(unsigned int input_size, unsigned int infer_size);

/* The map column (or row) of output position x: trunc(x / ratio), at most
 * map_size - 1. The quotient is a float, so at 1280 over 300 x = 64 gives 14. */
QV_DEVICE inline int map_index(unsigned int x, float ratio, int map_size)
{
  const float q = static_cast<float>(x) / ratio;
  /* Compared as floats first: a quotient past INT_MAX has no int value. */
  const int m = q < 2147483648.0f ? static_cast<int>(q) : INT_MAX;
  return m < map_size - 1 ? m : map_size - 1;
}

/* One output pixel (x, y) of frame z of planar RGB slots of iWidth x iHeight:
 * the colour of the class at the pixel's map position. */
QV_DEVICE inline void set_color_kernel(const int *class_map, unsigned char *dst, const unsigned char *color,
                                       int iWidth, int iHeight, int map_width, int map_height, float w_ratio,
                                       float h_ratio, unsigned int x, unsigned int y, unsigned int z)
{
  if (static_cast<long long>(x) >= iWidth || static_cast<long long>(y) >= iHeight)
    return;
  const size_t plane = static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight);
  const size_t p = static_cast<size_t>(y) * static_cast<size_t>(iWidth) + x;
  unsigned char *frame = dst + plane * 3 * z;
  const int mx = map_index(x, w_ratio, map_width);
  const int my = map_index(y, h_ratio, map_height);
  const unsigned int c = static_cast<unsigned int>(class_map[static_cast<size_t>(my) * map_width + mx]);
  /* Out-of-range classes (negative ones too) take entry 0: black. */
  const unsigned char *entry = color + 4 * (c < QV_SEGVISUAL_CLASSES ? c : 0u);
  frame[p] = entry[0];
  frame[plane + p] = entry[1];
  frame[2 * plane + p] = entry[2];
}

/* Launches set_color_kernel over one frame_width x frame_height slot on the
 * default stream and waits for it. class_map and color are device memory.
 * CPUs with AVX-512 byte permutes paint a widening map with them;
 * portable_only keeps to the row code every CPU runs (the same bytes). */
void render_color(const int *class_map, unsigned char *dst, const unsigned char *color, int frame_width,
                  int frame_height, int map_width, int map_height, float w_ratio, float h_ratio,
                  bool portable_only = false);

/* Paints one host class map of map_width x map_height into the device slot
 * dst of dst_width x dst_height. FALSE, with nothing written, when a size is
 * 0 or past INT_MAX, a pointer is NULL, or the map cannot be uploaded. */
bool render(unsigned char *dst, const int *class_map, const unsigned char *dev_color, unsigned int class_num,
            unsigned int dst_width, unsigned int dst_height, unsigned int map_width, unsigned int map_height);

/* Paints a batch: the i-th frame record of pBatchMeta into slot i of
 * pOutData (at most its batchSize slots), each from its segmentation
 * records of meta_id (-1: all), the later over the earlier. A slot that
 * gets no usable map is cleared to black. numFilled becomes the number of
 * slots used. *color_buf is the device colour table, made at the first call
 * (free it with cudaFree when done). stream is not used: all work goes to
 * the default stream. Always TRUE. */
bool draw(QvBatchMeta *pBatchMeta, QvBufSurface *pOutData, cudaStream_t stream, int meta_id, void **color_buf);

#endif /* GST_QVSEGVISUAL_RENDER_H */
