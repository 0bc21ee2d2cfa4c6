/*
 * Builds the buffer pool whose buffers carry inference output tensors, over a custom GStreamer
 * allocator. gst_qvinfer_output_pool_new first gets an allocator from
 * gst_qvinfer_output_allocator_new, which rejects sizes that do not fit and copies the per-layer
 * unit sizes into the allocator. The pool then calls the allocator's alloc for each buffer it
 * creates, and alloc gives each memory one block per layer, in host or CUDA memory. Mapping a
 * memory yields its GstQvInferOutputMemory record rather than tensor bytes. Sharing and copying
 * are refused, so each set of blocks belongs to one memory until free releases it.
 */
#include "infer_output_pool.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <mutex>

GST_DEBUG_CATEGORY_STATIC(gst_qvinfer_output_allocator_debug);
#define GST_CAT_DEFAULT gst_qvinfer_output_allocator_debug

namespace {

/* Nominal GstMemory size of an output buffer. */
constexpr guint kNominalSize = 32;

gboolean is_host(guint gpuId)
{
  return gpuId == QVINFER_OUTPUT_HOST;
}

// Each block is released with the call that matches where alloc placed it, and the pointer is then
// set to NULL; layers that alloc skipped for zero size already hold NULL.
void free_blocks(GstQvInferOutputMemory &m)
{
  for (guint l = 0; l < m.numLayer; ++l) {
    if (is_host(m.gpuId))
      g_free(m.dataPtrArr[l]);
    else
      cudaFree(m.dataPtrArr[l]);
    m.dataPtrArr[l] = nullptr;
  }
}

// The size and flags are ignored: every map returns the record embedded after the GstMemory
// header, so unmap has nothing to undo.
gpointer output_memory_map(GstMemory *mem, gsize, GstMapFlags)
{
  return &reinterpret_cast<GstQvInferOutputMem *>(mem)->mem_infer;
}

void output_memory_unmap(GstMemory *) {}

/* Copies would alias the blocks. */
GstMemory *output_memory_refuse_copy(GstMemory *, gssize, gssize)
{
  return nullptr;
}

// The size argument is the nominal size from the pool config, and the blocks are sized from the
// allocator's fields instead; batcheSize 8 with 4096 bytes per unit gives a 32768-byte block. If
// any block fails, the blocks made so far and both arrays are released and NULL is returned.
GstMemory *gst_qvinfer_output_allocator_alloc(GstAllocator *allocator, gsize size, GstAllocationParams *params)
{
  auto *self = reinterpret_cast<GstQvInferOutputAllocator *>(allocator);
  auto *mem = g_new0(GstQvInferOutputMem, 1);
  GstQvInferOutputMemory &m = mem->mem_infer;
  m.gpuId = self->gpuId;
  m.batcheSize = self->batcheSize;
  m.numLayer = self->numLayer;
  m.layerBufSizeArr = g_new0(guint, self->numLayer);
  m.dataPtrArr = g_new0(void *, self->numLayer);
  for (guint l = 0; l < m.numLayer; ++l) {
    m.layerBufSizeArr[l] = self->layerBufSizeArr[l];
    /* The allocator refused products beyond 32 bits. */
    const size_t bytes = static_cast<size_t>(m.batcheSize) * m.layerBufSizeArr[l];
    if (bytes == 0)
      continue;
    bool made;
    if (is_host(m.gpuId)) {
      m.dataPtrArr[l] = g_try_malloc(bytes);
      made = m.dataPtrArr[l] != nullptr;
    } else {
      // cudaMalloc allocates on the calling thread's current device; gpuId is only recorded here
      // and no device is selected.
      made = cudaMalloc(&m.dataPtrArr[l], bytes) == cudaSuccess;
      if (!made)
        m.dataPtrArr[l] = nullptr;
    }
    if (!made) {
      GST_WARNING("allocation of %zu bytes for output layer %u failed", bytes, l);
      free_blocks(m);
      g_free(m.dataPtrArr);
      g_free(m.layerBufSizeArr);
      g_free(mem);
      return nullptr;
    }
  }
  // Size and maxsize are both the nominal size at offset 0, so GstMemory's own bookkeeping never
  // describes the tensor blocks.
  gst_memory_init(&mem->mem, static_cast<GstMemoryFlags>(0), allocator, nullptr, size, params ? params->align : 0, 0,
                  size);
  return &mem->mem;
}

// Releases in the same order as alloc's failure path: blocks, then both arrays, then the wrapper
// that alloc made with g_new0.
void gst_qvinfer_output_allocator_free(GstAllocator *, GstMemory *memory)
{
  auto *mem = reinterpret_cast<GstQvInferOutputMem *>(memory);
  free_blocks(mem->mem_infer);
  g_free(mem->mem_infer.dataPtrArr);
  g_free(mem->mem_infer.layerBufSizeArr);
  g_free(mem);
}

void gst_qvinfer_output_allocator_class_init(gpointer klass, gpointer)
{
  auto *alloc_class = GST_ALLOCATOR_CLASS(klass);
  alloc_class->alloc = gst_qvinfer_output_allocator_alloc;
  alloc_class->free = gst_qvinfer_output_allocator_free;
}

void gst_qvinfer_output_allocator_init(GTypeInstance *instance, gpointer)
{
  auto *allocator = GST_ALLOCATOR(instance);
  allocator->mem_type = "qvinfer_output";
  allocator->mem_map = output_memory_map;
  allocator->mem_unmap = output_memory_unmap;
  allocator->mem_share = output_memory_refuse_copy;
  allocator->mem_copy = output_memory_refuse_copy;
  GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

} // namespace

GType gst_qvinfer_output_allocator_get_type(void)
{
  // The lock makes the name lookup and the registration one step, so two threads cannot both find
  // the name free and both register it.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  GST_DEBUG_CATEGORY_INIT(gst_qvinfer_output_allocator_debug, "qvinferoutputallocator", 0,
                          "qvinfer outputbuffer allocator");
  /* The plug-in and a test that links these sources may both register it:
   * the first registration serves both. */
  GType type = g_type_from_name("GstQvInferOutputAllocator");
  if (type)
    return type;
  const GTypeInfo info = {sizeof(GstQvInferOutputAllocatorClass),
                          nullptr,
                          nullptr,
                          gst_qvinfer_output_allocator_class_init,
                          nullptr,
                          nullptr,
                          sizeof(GstQvInferOutputAllocator),
                          0,
                          gst_qvinfer_output_allocator_init,
                          nullptr};
  return g_type_register_static(GST_TYPE_ALLOCATOR, "GstQvInferOutputAllocator", &info, static_cast<GTypeFlags>(0));
}

GstAllocator *gst_qvinfer_output_allocator_new(guint gpu_id, guint batcheSize, const guint *layerBufSizeArr,
                                               guint numLayer)
{
  // Both limits are checked here so alloc never needs to: layerBufSizeArr has room for
  // QVINFER_MAX_OUTPUT_LAYERS entries.
  if (numLayer > QVINFER_MAX_OUTPUT_LAYERS) {
    g_print("Error: The numbler of ouputLayer is greater than %d\n", QVINFER_MAX_OUTPUT_LAYERS);
    return nullptr;
  }
  for (guint l = 0; l < numLayer; ++l) {
    // The product is computed in 64 bits: with batcheSize 65536 and 65536 bytes per unit it is
    // 2^32, one past G_MAXUINT32, so the allocator is refused.
    if (static_cast<uint64_t>(batcheSize) * layerBufSizeArr[l] > G_MAXUINT32) {
      GST_WARNING("output layer %u: %u units of %u bytes do not fit 32 bits", l, batcheSize, layerBufSizeArr[l]);
      return nullptr;
    }
  }
  auto *self = static_cast<GstQvInferOutputAllocator *>(
      g_object_new(gst_qvinfer_output_allocator_get_type(), nullptr));
  // Sinks the floating reference, so the caller holds exactly one reference.
  gst_object_ref_sink(self);
  self->gpuId = gpu_id;
  self->batcheSize = batcheSize;
  self->numLayer = numLayer;
  for (guint l = 0; l < numLayer; ++l)
    self->layerBufSizeArr[l] = layerBufSizeArr[l];
  return GST_ALLOCATOR(self);
}

GstQvInferOutputMemory *gst_qvinfer_output_buffer_get_memory(GstBuffer *buffer)
{
  if (!buffer || gst_buffer_n_memory(buffer) == 0)
    return nullptr;
  GstMemory *mem = gst_buffer_peek_memory(buffer, 0);
  if (!mem || !gst_memory_is_type(mem, "qvinfer_output"))
    return nullptr;
  // The mem_type string checked above is the one set in init, and memories of that type are always
  // GstQvInferOutputMem, which makes this cast valid.
  return &reinterpret_cast<GstQvInferOutputMem *>(mem)->mem_infer;
}

GstBufferPool *gst_qvinfer_output_pool_new(guint min_buffers, guint max_buffers, guint gpuId, guint batchSize,
                                           const guint *layerBufSizeArr, guint numLayer, const char **failure)
{
  GstBufferPool *pool = gst_buffer_pool_new();
  GstStructure *config = gst_buffer_pool_get_config(pool);
  // kNominalSize is the size the pool passes to alloc for each buffer.
  gst_buffer_pool_config_set_params(config, nullptr, kNominalSize, min_buffers, max_buffers);

  GstAllocator *allocator = gst_qvinfer_output_allocator_new(gpuId, batchSize, layerBufSizeArr, numLayer);
  if (!allocator) {
    *failure = "Failed to init output-buffer-pool";
    gst_structure_free(config);
    gst_object_unref(pool);
    return nullptr;
  }
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  gst_buffer_pool_config_set_allocator(config, allocator, &params);
  // The config keeps its own reference to the allocator, so this one is dropped.
  gst_object_unref(allocator);
  // set_config takes ownership of the config even when it fails, so only the pool is released on
  // this path and the next.
  if (!gst_buffer_pool_set_config(pool, config)) {
    *failure = "Failed to set config on infer output buffer pool";
    gst_object_unref(pool);
    return nullptr;
  }
  if (!gst_buffer_pool_set_active(pool, TRUE)) {
    *failure = "Failed to set infer output buffer pool to active";
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}
