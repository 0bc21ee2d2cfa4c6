#include "segvisual_render.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QV_SEGVISUAL_PERMUTE 1
#endif

#include "gst_vorel_infer.h"

namespace {

GstDebugCategory *debug_category()
{
  /* GStreamer hands back the element's category of the same name. */
  static GstDebugCategory *cat = _gst_debug_category_new("qvsegvisual", 0, "Template qvsegvisual");
  return cat;
}

/* The device colour table, or NULL when it cannot be made. */
unsigned char *make_color_table()
{
  unsigned char *host = static_cast<unsigned char *>(g_malloc0(QV_SEGVISUAL_COLOR_TABLE_BYTES));
  get_color(host);
  void *device = nullptr;
  if (cudaMalloc(&device, QV_SEGVISUAL_COLOR_TABLE_BYTES) != cudaSuccess) {
    device = nullptr;
  } else if (cudaMemcpy(device, host, QV_SEGVISUAL_COLOR_TABLE_BYTES, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(device);
    device = nullptr;
  }
  g_free(host);
  return static_cast<unsigned char *>(device);
}

/* Paints slot from the frame's matching segmentation records; FALSE when
 * none of them could be painted. */
bool paint_slot(const QvFrameMeta *frame, QvBufSurfaceParams &slot, int meta_id, const unsigned char *table)
{
  bool painted = false;
  for (GList *l = frame->frame_user_meta_list; l; l = l->next) {
    const auto *user = static_cast<const QvUserMeta *>(l->data);
    if (!user || user->base_meta.meta_type != QVINFER_SEGMENTATION_META || !user->user_meta_data)
      continue;
    const auto *seg = static_cast<const QvInferSegmentationMeta *>(user->user_meta_data);
    if (meta_id != -1 && meta_id != seg->unique_id)
      continue;
    if (render(static_cast<unsigned char *>(slot.dataPtr), seg->class_map, table, seg->classes, slot.width,
               slot.height, seg->width, seg->height))
      painted = true;
    else
      GST_CAT_DEBUG(debug_category(), "segmentation map %ux%u at %p not drawn into a %ux%u slot", seg->width,
                    seg->height, static_cast<const void *>(seg->class_map), slot.width, slot.height);
  }
  return painted;
}

/* The output in bands of rows, each band a work item: a row takes
 * set_color_kernel's colours, and a row of the same map row as the one
 * above it in the band is a copy of it. */
constexpr size_t kBandRows = 16;
constexpr size_t kPixelsPerThread = 4u << 20;

struct ColourBands {
  const int *class_map;
  unsigned char *dst;
  const unsigned char *color;
  const int *columns; /* map column of each output column */
  const int *rows;    /* map row of each output row */
  size_t width, height, map_width;
  /* Set when every 64 output columns lie within 64 map columns: chunk k
   * of a row is then byte permutation chunk_index[64k..] of the 64 colour
   * bytes from map column chunk_base[k]. */
  const unsigned char *chunk_index;
  const size_t *chunk_base;
};

constexpr size_t kChunk = 64;

/* The permutation tables of chunk_index and chunk_base; FALSE when some
 * 64 output columns need more than 64 map columns (a narrowing map). */
bool plan_chunks(const std::vector<int> &columns, std::vector<unsigned char> &index, std::vector<size_t> &base)
{
  const size_t width = columns.size(), chunks = (width + kChunk - 1) / kChunk;
  index.assign(chunks * kChunk, 0);
  base.resize(chunks);
  for (size_t k = 0; k < chunks; ++k) {
    base[k] = static_cast<size_t>(columns[k * kChunk]);
    for (size_t x = k * kChunk; x < std::min(width, (k + 1) * kChunk); ++x) {
      /* Map columns grow with x, so the difference is never negative. */
      const size_t d = static_cast<size_t>(columns[x]) - base[k];
      if (d >= kChunk)
        return false;
      index[x] = static_cast<unsigned char>(d);
    }
  }
  return true;
}

/* R | G << 8 | B << 16 of class c; out-of-range classes take entry 0. */
inline uint32_t packed_colour(const unsigned char *color, int c)
{
  const unsigned int k = static_cast<unsigned int>(c);
  const unsigned char *entry = color + 4 * (k < QV_SEGVISUAL_CLASSES ? k : 0u);
  return entry[0] | static_cast<uint32_t>(entry[1]) << 8 | static_cast<uint32_t>(entry[2]) << 16;
}

/* Each output pixel x takes the packed colour of its map column. */
inline void spread(const uint32_t *colours, const int *columns, size_t width, unsigned char *r, unsigned char *g,
                   unsigned char *b)
{
  for (size_t x = 0; x < width; ++x) {
    const uint32_t v = colours[columns[x]];
    r[x] = static_cast<unsigned char>(v);
    g[x] = static_cast<unsigned char>(v >> 8);
    b[x] = static_cast<unsigned char>(v >> 16);
  }
}

#ifdef QV_SEGVISUAL_PERMUTE
#define QV_SEGVISUAL_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

bool cpu_permutes_bytes()
{
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

/* The same bytes as paint_bands' by-map-row path, for CPUs with 64-byte
 * permutes: a map row's colours become three byte rows (R, G, B), and each
 * 64 output pixels of a plane are one permute of 64 of those bytes, stored
 * straight into the output. With Stream (every row 64-byte aligned) the
 * stores bypass the cache, as memset does for a block this large: the
 * output is not read back here, and its old lines need not be fetched. */
template <bool Stream> QV_SEGVISUAL_VBMI void paint_bands_permuted(void *ctx, size_t begin, size_t end)
{
  const ColourBands &b = *static_cast<const ColourBands *>(ctx);
  const size_t width = b.width, plane = width * b.height, map_width = b.map_width;
  const size_t chunks = (width + kChunk - 1) / kChunk;
  /* The bytes of a last, partial chunk. */
  const __mmask64 last_mask = ~0ull >> (kChunk - width % kChunk) % kChunk;
  /* A permute reads 64 bytes from a chunk's base column: room past the
   * map's last column. */
  const size_t stride = map_width + kChunk;
  std::vector<unsigned char> colours(3 * stride);
  unsigned char *cr = colours.data(), *cg = cr + stride, *cb = cg + stride;
  const int *table = reinterpret_cast<const int *>(b.color);
  const __m512i classes = _mm512_set1_epi32(static_cast<int>(QV_SEGVISUAL_CLASSES)), zero = _mm512_setzero_si512();
  /* The masked forms throughout: the unmasked ones start from an undefined
   * register, which GCC 12 warns about. */
  const __mmask16 all16 = 0xffff;
  const __mmask64 all64 = ~0ull;
  int map_row_done = -1;
  for (size_t y = begin * kBandRows; y < std::min(end * kBandRows, b.height); ++y) {
    if (b.rows[y] != map_row_done) {
      map_row_done = b.rows[y];
      const int *map_row = b.class_map + static_cast<size_t>(map_row_done) * map_width;
      size_t m = 0;
      for (; m + 16 <= map_width; m += 16) {
        __m512i c = _mm512_loadu_si512(map_row + m);
        /* Out-of-range classes (negative ones too) take entry 0. */
        c = _mm512_maskz_mov_epi32(_mm512_cmplt_epu32_mask(c, classes), c);
        const __m512i v = _mm512_mask_i32gather_epi32(zero, all16, c, table, 4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cr + m), _mm512_maskz_cvtepi32_epi8(all16, v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cg + m),
                         _mm512_maskz_cvtepi32_epi8(all16, _mm512_maskz_srli_epi32(all16, v, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cb + m),
                         _mm512_maskz_cvtepi32_epi8(all16, _mm512_maskz_srli_epi32(all16, v, 16)));
      }
      for (; m < map_width; ++m) {
        const uint32_t v = packed_colour(b.color, map_row[m]);
        cr[m] = static_cast<unsigned char>(v);
        cg[m] = static_cast<unsigned char>(v >> 8);
        cb[m] = static_cast<unsigned char>(v >> 16);
      }
    }
    unsigned char *r = b.dst + y * width;
    const unsigned char *in[3] = {cr, cg, cb};
    size_t k = 0;
    for (; (k + 1) * kChunk <= width; ++k) {
      const __m512i index = _mm512_loadu_si512(b.chunk_index + k * kChunk);
      for (size_t c = 0; c < 3; ++c) {
        const __m512i v =
            _mm512_maskz_permutexvar_epi8(all64, index, _mm512_loadu_si512(in[c] + b.chunk_base[k]));
        unsigned char *o = r + c * plane + k * kChunk;
        if (Stream)
          _mm512_stream_si512(reinterpret_cast<__m512i *>(o), v);
        else
          _mm512_storeu_si512(o, v);
      }
    }
    if (k < chunks) {
      const __m512i index = _mm512_loadu_si512(b.chunk_index + k * kChunk);
      for (size_t c = 0; c < 3; ++c)
        _mm512_mask_storeu_epi8(r + c * plane + k * kChunk, last_mask,
                                _mm512_maskz_permutexvar_epi8(all64, index, _mm512_loadu_si512(in[c] + b.chunk_base[k])));
    }
  }
  if (Stream)
    _mm_sfence();
}
#endif

void paint_bands(void *ctx, size_t begin, size_t end)
{
  const ColourBands &b = *static_cast<const ColourBands *>(ctx);
  const size_t width = b.width, plane = width * b.height;
  const int *columns = b.columns;
  /* A map no wider than twice the output is coloured a map row at a time
   * (each colour is then spread over several pixels); a wider one pixel by
   * pixel. */
  const bool by_map_row = b.map_width <= 2 * width;
  std::vector<uint32_t> packed(by_map_row ? b.map_width : 0);
  /* One output row's three planes, made in cache and then copied out whole
   * (byte stores straight into the output stall on its cache misses). */
  std::vector<unsigned char> row(3 * width);
  for (size_t band = begin; band < end; ++band) {
    const size_t y0 = band * kBandRows, y1 = std::min(y0 + kBandRows, b.height);
    for (size_t y = y0; y < y1; ++y) {
      unsigned char *r = b.dst + y * width, *g = r + plane, *bl = g + plane;
      if (y > y0 && b.rows[y] == b.rows[y - 1]) {
        std::memcpy(r, r - width, width);
        std::memcpy(g, g - width, width);
        std::memcpy(bl, bl - width, width);
        continue;
      }
      const int *map_row = b.class_map + static_cast<size_t>(b.rows[y]) * b.map_width;
      unsigned char *rr = row.data(), *rg = rr + width, *rb = rg + width;
      if (by_map_row) {
        for (size_t m = 0; m < b.map_width; ++m)
          packed[m] = packed_colour(b.color, map_row[m]);
        spread(packed.data(), columns, width, rr, rg, rb);
      } else {
        for (size_t x = 0; x < width; ++x) {
          const uint32_t v = packed_colour(b.color, map_row[columns[x]]);
          rr[x] = static_cast<unsigned char>(v);
          rg[x] = static_cast<unsigned char>(v >> 8);
          rb[x] = static_cast<unsigned char>(v >> 16);
        }
      }
      std::memcpy(r, rr, width);
      std::memcpy(g, rg, width);
      std::memcpy(bl, rb, width);
    }
  }
}

} // namespace

const unsigned char color[20][4] = {
    {255, 0, 0, 255},     {0, 255, 0, 255},     {0, 0, 255, 255},     {0, 255, 255, 255},   {255, 255, 0, 255},
    {255, 215, 0, 255},   {64, 224, 205, 255},  {0, 199, 140, 255},   {218, 112, 214, 0},   {199, 97, 20, 255},
    {0, 0, 0, 255},       {255, 255, 255, 255}, {227, 207, 87, 255},  {255, 127, 80, 255},  {138, 43, 226, 255},
    {25, 25, 112, 255},   {107, 142, 35, 255},  {251, 255, 242, 255}, {118, 128, 105, 255}, {156, 102, 31, 255}};

void get_color(unsigned char *cpu_color)
{
  /* Classes 0 and 1000 stay as the caller zero-filled them. */
  for (unsigned int k = 1; k < 20; ++k)
    std::memcpy(cpu_color + 4 * k, color[k - 1], 4);
  for (unsigned int k = 20; k <= 100; ++k) {
    unsigned char *e = cpu_color + 4 * k;
    e[0] = static_cast<unsigned char>(2 * k + 1);
    e[1] = static_cast<unsigned char>(2 * k + 2);
    e[2] = static_cast<unsigned char>(2 * k + 3);
    e[3] = 255;
  }
  for (unsigned int k = 101; k <= 999; ++k) {
    unsigned char *e = cpu_color + 4 * k;
    e[0] = static_cast<unsigned char>(k >> 2);
    e[1] = static_cast<unsigned char>((k >> 2) + (k & 3));
    e[2] = static_cast<unsigned char>((k >> 2) + (k & 3) + 1);
    e[3] = 255;
  }
}

float GetRatio(unsigned int input_size, unsigned int infer_size)
{
  if (input_size == infer_size)
    return 1.0f;
  return static_cast<float>(input_size) / static_cast<float>(infer_size);
}

void render_color(const int *class_map, unsigned char *dst, const unsigned char *color, int frame_width,
                  int frame_height, int map_width, int map_height, float w_ratio, float h_ratio,
                  bool portable_only)
{
  if (frame_width <= 0 || frame_height <= 0 || map_width <= 0 || map_height <= 0)
    return;
  /* set_color_kernel's map position of every output column and row, once. */
  std::vector<int> columns(static_cast<size_t>(frame_width)), rows(static_cast<size_t>(frame_height));
  for (int x = 0; x < frame_width; ++x)
    columns[x] = map_index(static_cast<unsigned int>(x), w_ratio, map_width);
  for (int y = 0; y < frame_height; ++y)
    rows[y] = map_index(static_cast<unsigned int>(y), h_ratio, map_height);
  ColourBands bands = {class_map, dst, color, columns.data(), rows.data(), static_cast<size_t>(frame_width),
                       static_cast<size_t>(frame_height), static_cast<size_t>(map_width), nullptr, nullptr};
  void (*paint)(void *, size_t, size_t) = paint_bands;
#ifdef QV_SEGVISUAL_PERMUTE
  std::vector<unsigned char> chunk_index;
  std::vector<size_t> chunk_base;
  if (!portable_only && cpu_permutes_bytes() && plan_chunks(columns, chunk_index, chunk_base)) {
    bands.chunk_index = chunk_index.data();
    bands.chunk_base = chunk_base.data();
    const bool aligned = reinterpret_cast<uintptr_t>(dst) % kChunk == 0 && bands.width % kChunk == 0;
    paint = aligned ? paint_bands_permuted<true> : paint_bands_permuted<false>;
  }
#endif
  /* Painting costs about a nanosecond a pixel at most, so a slot of a few
   * megapixels is done before pool threads of a busy machine would start
   * on it: a thread only for every kPixelsPerThread. */
  const size_t pixels = bands.width * bands.height;
  qvcuda_launch_parallel((bands.height + kBandRows - 1) / kBandRows, paint, &bands, nullptr,
                         pixels / kPixelsPerThread);
  cudaStreamSynchronize(nullptr);
}

bool render(unsigned char *dst, const int *class_map, const unsigned char *dev_color, unsigned int,
            unsigned int dst_width, unsigned int dst_height, unsigned int map_width, unsigned int map_height)
{
  if (!dst || !class_map || !dev_color)
    return false;
  const unsigned int sizes[] = {dst_width, dst_height, map_width, map_height};
  for (unsigned int s : sizes)
    if (s == 0 || s > static_cast<unsigned int>(INT_MAX))
      return false;
  /* Each factor is below 2^31, so the product fits 64 bits. */
  const size_t map_bytes = static_cast<size_t>(map_width) * map_height * 4;

  const float w_ratio = GetRatio(dst_width, map_width);
  const float h_ratio = GetRatio(dst_height, map_height);
  void *dev_map = nullptr;
  if (cudaMalloc(&dev_map, map_bytes) != cudaSuccess)
    return false;
  if (cudaMemcpy(dev_map, class_map, map_bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(dev_map);
    return false;
  }
  render_color(static_cast<const int *>(dev_map), dst, dev_color, static_cast<int>(dst_width),
               static_cast<int>(dst_height), static_cast<int>(map_width), static_cast<int>(map_height), w_ratio,
               h_ratio);
  cudaFree(dev_map);
  return true;
}

bool draw(QvBatchMeta *pBatchMeta, QvBufSurface *pOutData, cudaStream_t, int meta_id, void **color_buf)
{
  if (!*color_buf)
    *color_buf = make_color_table();
  const auto *table = static_cast<const unsigned char *>(*color_buf);

  pOutData->numFilled = 0;
  guint i = 0;
  for (GList *l = pBatchMeta->frame_meta_list; l; l = l->next, ++i) {
    if (i >= pOutData->batchSize) {
      GST_CAT_DEBUG(debug_category(), "%u frame records for %u slots: the rest are not drawn",
                    g_list_length(pBatchMeta->frame_meta_list), pOutData->batchSize);
      break;
    }
    QvBufSurfaceParams &slot = pOutData->surfaceList[i];
    const auto *frame = static_cast<const QvFrameMeta *>(l->data);
    /* A pooled slot still holds an earlier batch's picture. */
    if (!(frame && table && paint_slot(frame, slot, meta_id, table)) && slot.dataPtr && slot.dataSize)
      cudaMemset(slot.dataPtr, 0, slot.dataSize);
    pOutData->numFilled++;
  }
  return true;
}
