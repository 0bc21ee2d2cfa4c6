/*
 * Turns each QvSurfaceAllocatorSpec into a GstAllocator subtype, registered once per name with the
 * spec attached to the type, where alloc and free look it up. Alloc sizes the slot and the block
 * in 128 bits from the spec's factor table and the allocator's batch size, width, height and
 * colour format. It then takes one zeroed CUDA device block and cuts it into equal slots described
 * by a QvBufSurface kept after the GstMemory. Mapping hands out that descriptor, while share and
 * copy yield NULL. Free releases the block only when the spec's free rule holds on the descriptor
 * at that moment.
 */
#include "surface_allocator.h"

#include <cuda_runtime.h>

#include <mutex>

namespace {

/* Factor tables, in colour-format order INVALID, YUV420, NV12, RGB, BGR, RGBx,
 * BGRx, R32F_G32F_B32F, GRAY8, GRAY32F. */
#define QV_FACTORS(yuv, nv12, rgb, bgr, rgbx, bgrx, r32f, gray8, gray32f)                                       \
  {0, yuv, nv12, rgb, bgr, rgbx, bgrx, r32f, gray8, gray32f}

// One quark, made on the first call, keys the spec pointer stored on every registered allocator
// type.
GQuark spec_quark()
{
  static GQuark q = g_quark_from_static_string("qv-surface-allocator-spec");
  return q;
}

// The spec comes from the allocator's runtime type, not from the instance, so every allocator of
// one type shares it.
const QvSurfaceAllocatorSpec *spec_of_allocator(GstAllocator *allocator)
{
  return static_cast<const QvSurfaceAllocatorSpec *>(g_type_get_qdata(G_OBJECT_TYPE(allocator), spec_quark()));
}

GstDebugCategory *debug_of(const QvSurfaceAllocatorSpec *spec)
{
  /* GStreamer hands back the existing category for a known name. */
  return _gst_debug_category_new(spec->debug_name, 0, spec->debug_description);
}

// Whatever the offset or flags, mapping yields the address of the descriptor inside the memory,
// not device pixels, so unmap has nothing to undo.
gpointer surface_map(GstMemory *mem, gsize, GstMapFlags)
{
  return &reinterpret_cast<GstQvSurfaceMemory *>(mem)->surface;
}

void surface_unmap(GstMemory *) {}

/* Sharing or copying would alias (or byte-copy) the device pointers. */
GstMemory *surface_refuse_copy(GstMemory *, gssize, gssize)
{
  return nullptr;
}

/* Bytes of one slot of spec for a frame, by its factor table (half bytes
 * per pixel). */
unsigned __int128 slot_bytes(const QvSurfaceAllocatorSpec *spec, QvBufSurfaceColorFormat format, guint width,
                             guint height)
{
  // A format at or past QVBUF_COLOR_FORMAT_LAST reads no table entry and counts as factor 0, which
  // gives a slot of 0 bytes.
  const guint factor = format < QVBUF_COLOR_FORMAT_LAST ? spec->factor[format] : 0;
  // Multiplying before halving keeps odd factors exact: NV12 with factor 3 at 1920x1080 gives
  // 3*1920*1080/2 = 3110400 bytes, and RGB with factor 6 gives 6220800.
  return static_cast<unsigned __int128>(factor) * width * height / 2;
}

/* Slot and block bytes of a memory of self, wide enough never to wrap:
 * batch * factor * width * height can pass 64 bits. */
void memory_sizes(const QvSurfaceAllocatorSpec *spec, const GstQvSurfaceAllocator *self, unsigned __int128 *slot,
                  unsigned __int128 *block)
{
  // A single spec makes one slot, whatever batch_size the allocator was given.
  const guint batch = spec->single ? 1 : self->batch_size;
  // With block_from_factor the whole product is halved once; otherwise each slot is halved and
  // then multiplied by the batch. The two differ when factor*width*height is odd: factor 3, 1x1
  // and batch 2 give 2*3/2 = 3 bytes against 2*1 = 2.
  const guint factor = self->colorFormat < QVBUF_COLOR_FORMAT_LAST ? spec->factor[self->colorFormat] : 0;
  *slot = slot_bytes(spec, self->colorFormat, self->width, self->height);
  *block = spec->block_from_factor ? static_cast<unsigned __int128>(batch) * factor * self->width * self->height / 2
                                   : static_cast<unsigned __int128>(batch) * *slot;
}

// The size argument only becomes the nominal GstMemory size; the device block's size comes from
// memory_sizes alone.
GstMemory *surface_alloc(GstAllocator *allocator, gsize size, GstAllocationParams *params)
{
  auto *self = reinterpret_cast<GstQvSurfaceAllocator *>(allocator);
  const QvSurfaceAllocatorSpec *spec = spec_of_allocator(allocator);
  GstDebugCategory *cat = debug_of(spec);
  const guint batch = spec->single ? 1 : self->batch_size;

  unsigned __int128 slot128, block128;
  memory_sizes(spec, self, &slot128, &block128);
  // The slot size is stored as a guint, so a larger one is refused and no memory is made.
  if (slot128 > G_MAXUINT) {
    GST_CAT_WARNING(cat, "slot of %ux%u does not fit 32 bits", self->width, self->height);
    return nullptr;
  }
  const guint slot = static_cast<guint>(slot128);
  // Refused before cudaMalloc, so the cast to size_t below cannot truncate.
  if (block128 > QV_SURFACE_BLOCK_MAX) {
    GST_CAT_WARNING(cat, "block of %u slots of %ux%u is too large", batch, self->width, self->height);
    return nullptr;
  }
  const size_t block_size = static_cast<size_t>(block128);

  void *block = nullptr;
  // A zero-byte block, from a factor of 0 or a zero width, height or batch, allocates nothing and
  // leaves every slot's dataPtr NULL.
  if (block_size > 0) {
    cudaError_t err = cudaMalloc(&block, block_size);
    if (err != cudaSuccess) {
      GST_CAT_WARNING(cat, "cudaMalloc of %zu bytes failed: %s", block_size, cudaGetErrorString(err));
      return nullptr;
    }
    /* Nothing downstream may ever see another process's old pixels. */
    cudaMemset(block, 0, block_size);
  }

  // Zero-filled, so descriptor fields not set below start at zero.
  auto *mem = g_new0(GstQvSurfaceMemory, 1);
  QvBufSurface &surf = mem->surface;
  surf.gpuId = self->gpu_id;
  surf.batchSize = batch;
  // Taken from the spec: 0 for the batched specs and the stream demuxer, 1 for the two decoders.
  surf.numFilled = spec->num_filled;
  surf.isContiguous = TRUE;
  surf.memType = QVBUF_MEM_CUDA_DEVICE;
  // One params entry per slot, owned by this memory and freed in surface_free.
  surf.surfaceList = g_new0(QvBufSurfaceParams, batch);
  mem->block = block;
  for (guint i = 0; i < batch; ++i) {
    QvBufSurfaceParams &p = surf.surfaceList[i];
    p.width = self->width;
    p.height = self->height;
    p.colorFormat = self->colorFormat;
    p.dataSize = slot;
    // Slot i starts i*slot bytes into the block, computed in size_t: with slots of 3110400 bytes,
    // slot 2 sits at offset 6220800.
    p.dataPtr = block ? static_cast<guint8 *>(block) + static_cast<size_t>(i) * slot : nullptr;
  }
  // No parent and offset 0; size serves as both size and maxsize, and the alignment comes from
  // params when they are given.
  gst_memory_init(&mem->mem, static_cast<GstMemoryFlags>(0), allocator, nullptr, size, params ? params->align : 0, 0,
                  size);
  GST_CAT_DEBUG(cat, "made %u slots of %u bytes at %p", batch, slot, block);
  return &mem->mem;
}

// The rule is tested on the descriptor as it stands at free time, so fields changed after
// allocation decide whether the block goes.
void surface_free(GstAllocator *allocator, GstMemory *memory)
{
  const QvSurfaceAllocatorSpec *spec = spec_of_allocator(allocator);
  auto *mem = reinterpret_cast<GstQvSurfaceMemory *>(memory);
  QvBufSurface &surf = mem->surface;
  bool release = false;
  switch (spec->free_rule) {
  case QV_SURFACE_FREE_WHEN_CUDA_DEVICE: release = surf.memType == QVBUF_MEM_CUDA_DEVICE; break;
  // Under this rule a zero batchSize or a non-contiguous descriptor keeps the block.
  case QV_SURFACE_FREE_WHEN_BATCH_CONTIGUOUS: release = surf.batchSize != 0 && surf.isContiguous; break;
  case QV_SURFACE_FREE_ALWAYS: release = true; break;
  }
  if (release && mem->block) {
    cudaFree(mem->block);
    mem->block = nullptr;
    for (guint i = 0; i < surf.batchSize && surf.surfaceList; ++i)
      surf.surfaceList[i].dataPtr = nullptr;
  }
  // A block the rule keeps is only logged; the slot list and the memory are freed either way.
  if (mem->block)
    GST_CAT_WARNING(debug_of(spec), "device block %p kept by the free rule", mem->block);
  g_free(surf.surfaceList);
  g_free(mem);
}

// Only alloc and free are set at class level; map, unmap, share and copy are set on each instance
// below.
void surface_allocator_class_init(gpointer klass, gpointer)
{
  auto *alloc_class = GST_ALLOCATOR_CLASS(klass);
  alloc_class->alloc = surface_alloc;
  alloc_class->free = surface_free;
}

void surface_allocator_init(GTypeInstance *instance, gpointer klass)
{
  auto *allocator = GST_ALLOCATOR(instance);
  const QvSurfaceAllocatorSpec *spec = static_cast<const QvSurfaceAllocatorSpec *>(
      g_type_get_qdata(G_TYPE_FROM_CLASS(klass), spec_quark()));
  // Each spec has its own mem_type, which lets gst_memory_is_type tell the elements' memories
  // apart, as qv_surface_buffer_get_memory does.
  allocator->mem_type = spec->mem_type;
  allocator->mem_map = surface_map;
  allocator->mem_unmap = surface_unmap;
  // Share and copy both return NULL, so sharing or copying a surface memory fails instead of
  // duplicating the descriptor.
  allocator->mem_share = surface_refuse_copy;
  allocator->mem_copy = surface_refuse_copy;
  GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

} // namespace

// Each spec gives the type name, memory type, debug category name and description, factor table,
// single, block_from_factor, num_filled and free rule. A factor of 6 means 3 bytes per pixel, 8
// means 4, 24 means 12, and 0 leaves the format unsupported.
const QvSurfaceAllocatorSpec qv_surface_spec_streammux = {
    "GstQvStreamMuxAllocator", "qvstreammux", "qvstreammuxallocator", "qvstreammux allocator",
    QV_FACTORS(3, 3, 6, 0, 0, 0, 24, 0, 0), FALSE, FALSE, 0, QV_SURFACE_FREE_WHEN_CUDA_DEVICE};
// Inference alone lists GRAY32F, and it frees by batch shape rather than by memory type.
const QvSurfaceAllocatorSpec qv_surface_spec_infer = {
    "GstQvInferAllocator", "qvinfer", "qvinferallocator", "qvinfer allocator",
    QV_FACTORS(3, 0, 6, 6, 0, 0, 24, 0, 8), FALSE, FALSE, 0, QV_SURFACE_FREE_WHEN_BATCH_CONTIGUOUS};
const QvSurfaceAllocatorSpec qv_surface_spec_tiler = {
    "GstQvMultiStreamTilerAllocator", "qvmultistreamtiler", "qvmultistreamtilerallocator",
    "qvmultistreamtiler allocator", QV_FACTORS(3, 3, 6, 6, 0, 0, 24, 0, 0), FALSE, TRUE, 0,
    QV_SURFACE_FREE_WHEN_CUDA_DEVICE};
// The converter alone supports RGBx and BGRx.
const QvSurfaceAllocatorSpec qv_surface_spec_converter = {
    "GstQvConverterAllocator", "qvconverter", "qvconverterallocator", "qvconverter allocator",
    QV_FACTORS(3, 3, 6, 6, 8, 8, 24, 0, 0), FALSE, TRUE, 0, QV_SURFACE_FREE_WHEN_CUDA_DEVICE};
const QvSurfaceAllocatorSpec qv_surface_spec_segvisual = {
    "GstQvSegVisualAllocator", "qvsegvisual", "qvsegvisualallocator", "qvsegvisual allocator",
    QV_FACTORS(3, 0, 6, 6, 0, 0, 24, 0, 0), FALSE, TRUE, 0, QV_SURFACE_FREE_WHEN_CUDA_DEVICE};
// The decoder specs make one slot, start it as filled and always free the block.
const QvSurfaceAllocatorSpec qv_surface_spec_vpudecode = {
    "GstQvVpuDecodeAllocator", "qvvpudecode", "qvvpudecodeallocator", "qvvpudecode allocator",
    QV_FACTORS(3, 0, 6, 0, 0, 0, 24, 0, 0), TRUE, FALSE, 1, QV_SURFACE_FREE_ALWAYS};
const QvSurfaceAllocatorSpec qv_surface_spec_jpudecode = {
    "GstQvJpuDecodeAllocator", "qvjpudecode", "qvjpudecodeallocator", "qvjpudecode allocator",
    QV_FACTORS(3, 3, 6, 6, 0, 0, 24, 0, 0), TRUE, FALSE, 1, QV_SURFACE_FREE_ALWAYS};
const QvSurfaceAllocatorSpec qv_surface_spec_streamdemux = {
    "GstQvStreamDemuxAllocator", "qvstreamdemux", "qvstreamdemuxallocator", "qvstreamdemux allocator",
    QV_FACTORS(3, 3, 6, 0, 0, 0, 24, 0, 0), TRUE, FALSE, 0, QV_SURFACE_FREE_ALWAYS};

// The trailing nullptr ends the list for callers that walk it.
const QvSurfaceAllocatorSpec *const qv_surface_specs[] = {
    &qv_surface_spec_streammux, &qv_surface_spec_infer,     &qv_surface_spec_tiler,
    &qv_surface_spec_converter, &qv_surface_spec_segvisual, &qv_surface_spec_vpudecode,
    &qv_surface_spec_jpudecode, &qv_surface_spec_streamdemux, nullptr};

// Returns the type already registered under the spec's name, or registers it.
GType qv_surface_allocator_get_type(const QvSurfaceAllocatorSpec *spec)
{
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  /* Several modules of one process carry this code (each plug-in, a test):
   * the first to register a spec's type serves them all. */
  GType type = g_type_from_name(spec->type_name);
  // A type found by name keeps the spec pointer of whichever copy of this code registered it; the
  // spec passed here is not attached again.
  if (type)
    return type;
  const GTypeInfo info = {sizeof(GstAllocatorClass), nullptr, nullptr, surface_allocator_class_init, nullptr,
                          nullptr, sizeof(GstQvSurfaceAllocator), 0, surface_allocator_init, nullptr};
  // The class and instance sizes are those of GstAllocatorClass and GstQvSurfaceAllocator; no
  // class fields are added.
  type = g_type_register_static(GST_TYPE_ALLOCATOR, spec->type_name, &info, static_cast<GTypeFlags>(0));
  g_type_set_qdata(type, spec_quark(), const_cast<QvSurfaceAllocatorSpec *>(spec));
  // Creates the spec's debug category at registration, so that alloc and free later get it back by
  // name.
  debug_of(spec);
  return type;
}

GstAllocator *qv_surface_allocator_new(const QvSurfaceAllocatorSpec *spec, guint gpu_id, guint batch_size,
                                       guint width, guint height, QvBufSurfaceColorFormat colorFormat)
{
  auto *self =
      static_cast<GstQvSurfaceAllocator *>(g_object_new(qv_surface_allocator_get_type(spec), nullptr));
  // Sinks the floating reference, so the caller holds one plain reference that gst_object_unref
  // drops.
  gst_object_ref_sink(self);
  // These are set before the allocator is handed out; alloc reads them on every call.
  self->gpu_id = gpu_id;
  self->batch_size = batch_size;
  self->width = width;
  self->height = height;
  self->colorFormat = colorFormat;
  return GST_ALLOCATOR(self);
}

const QvSurfaceAllocatorSpec *qv_surface_allocator_spec_of(GstMemory *mem)
{
  // A memory without an allocator yields NULL, and any other allocator type has no spec qdata, so
  // it yields NULL too.
  if (!mem || !mem->allocator)
    return nullptr;
  return spec_of_allocator(mem->allocator);
}

GstMemory *qv_surface_buffer_get_memory(GstBuffer *buffer, const char *mem_type)
{
  if (!buffer || gst_buffer_n_memory(buffer) == 0)
    return nullptr;
  // Only the first memory is examined, even when the buffer holds several.
  GstMemory *mem = gst_buffer_peek_memory(buffer, 0);
  return gst_memory_is_type(mem, mem_type) ? mem : nullptr;
}

// Reports the allocator's sizes in full, so that a caller can say why alloc refused.
gboolean qv_surface_allocator_sizes(GstAllocator *allocator, QvSurfaceSizes *sizes)
{
  const QvSurfaceAllocatorSpec *spec = allocator ? spec_of_allocator(allocator) : nullptr;
  if (!spec)
    return FALSE;
  const auto *self = reinterpret_cast<const GstQvSurfaceAllocator *>(allocator);
  unsigned __int128 slot, block;
  memory_sizes(spec, self, &slot, &block);
  // Values above 64 bits are clamped to G_MAXUINT64 rather than wrapped.
  sizes->slot = static_cast<guint64>(MIN(slot, static_cast<unsigned __int128>(G_MAXUINT64)));
  sizes->block = static_cast<guint64>(MIN(block, static_cast<unsigned __int128>(G_MAXUINT64)));
  sizes->width = self->width;
  sizes->height = self->height;
  sizes->colorFormat = self->colorFormat;
  return TRUE;
}

// Runs the same slot arithmetic that alloc checks against G_MAXUINT, letting a caller test a frame
// size without making an allocator.
gboolean qv_surface_slot_size(const QvSurfaceAllocatorSpec *spec, QvBufSurfaceColorFormat format, guint width,
                              guint height, guint *size)
{
  const unsigned __int128 bytes = slot_bytes(spec, format, width, height);
  if (bytes > G_MAXUINT)
    return FALSE;
  *size = static_cast<guint>(bytes);
  return TRUE;
}
