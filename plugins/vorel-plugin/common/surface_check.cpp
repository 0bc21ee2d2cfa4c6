/*
 * Checks that an input buffer is usable as a surface: it must hold one memory from a surface
 * allocator, mapped for reading to a descriptor whose batch, slot list and every slot pass basic
 * checks. The element-level wrappers post an error naming the first failed check and, when asked,
 * reject a surface that lives on another GPU.
 */
#include "surface_check.h"

#include "surface_allocator.h"

GST_DEBUG_CATEGORY_STATIC(qv_surface_check_debug);
#define GST_CAT_DEFAULT qv_surface_check_debug

namespace {

const char *descriptor_problem(const QvBufSurface *surf)
{
  if (surf->batchSize == 0)
    return "the surface has no slot";
  if (!surf->surfaceList)
    return "the surface has no slot list";
  if (surf->numFilled > surf->batchSize)
    return "the surface has more filled slots than slots";
  // Every slot up to batchSize is checked, not only the numFilled ones, so a zero-byte allocation,
  // whose slots have no dataPtr, fails here.
  for (guint i = 0; i < surf->batchSize; ++i) {
    const QvBufSurfaceParams &p = surf->surfaceList[i];
    if (p.width == 0 || p.height == 0)
      return "a slot has no size";
    // Both ends are excluded: neither INVALID nor LAST names a usable format.
    if (p.colorFormat <= QVBUF_COLOR_FORMAT_INVALID || p.colorFormat >= QVBUF_COLOR_FORMAT_LAST)
      return "a slot has no valid colour format";
    if (p.dataSize == 0 || !p.dataPtr)
      return "a slot has no data";
  }
  return nullptr;
}

} // namespace

QvBufSurface *qv_surface_map(GstBuffer *buf, GstMapInfo *map, const char **why)
{
  const char *problem = nullptr;
  // The checks run in order, so why names the first failure; the buffer is mapped only after its
  // memory passes and is unmapped again when the descriptor fails.
  if (!buf || gst_buffer_n_memory(buf) != 1) {
    problem = "the buffer does not hold exactly one memory";
  } else if (!qv_surface_allocator_spec_of(gst_buffer_peek_memory(buf, 0))) {
    problem = "the memory does not come from a surface allocator";
  } else if (!gst_buffer_map(buf, map, GST_MAP_READ)) {
    problem = "the memory cannot be mapped";
  } else {
    auto *surf = reinterpret_cast<QvBufSurface *>(map->data);
    problem = descriptor_problem(surf);
    if (!problem)
      return surf;
    gst_buffer_unmap(buf, map);
  }
  if (why)
    *why = problem;
  return nullptr;
}

QvBufSurface *qv_surface_map_input(GstElement *element, GstBuffer *buf, GstMapInfo *map, guint gpu_id,
                                   const char *gpu_message)
{
  return qv_surface_map_input_hinted(element, buf, map, gpu_id, gpu_message, nullptr);
}

QvBufSurface *qv_surface_map_input_hinted(GstElement *element, GstBuffer *buf, GstMapInfo *map, guint gpu_id,
                                          const char *gpu_message, const char *foreign_hint)
{
  // The debug category is created on first use, once per process, before any message is logged.
  static gsize debug_once = 0;
  if (g_once_init_enter(&debug_once)) {
    GST_DEBUG_CATEGORY_INIT(qv_surface_check_debug, "qvsurfacecheck", 0, "surface buffer checks");
    g_once_init_leave(&debug_once, 1);
  }
  const char *why = nullptr;
  QvBufSurface *surf = qv_surface_map(buf, map, &why);
  if (!surf) {
    /* A surface memory with a broken descriptor is not what the hint is
     * about. */
    const gboolean foreign = !buf || gst_buffer_n_memory(buf) != 1 ||
                             !qv_surface_allocator_spec_of(gst_buffer_peek_memory(buf, 0));
    // The hint is added only for buffers that hold no surface memory.
    const char *hint = foreign ? foreign_hint : nullptr;
    GST_ELEMENT_ERROR(element, STREAM, FAILED, ("Input buffer is not a usable video surface"),
                      ("%s%s%s", why, hint ? "; " : "", hint ? hint : ""));
    return nullptr;
  }
  // A NULL gpu_message skips the GPU test; on a mismatch the map is undone, so nothing stays
  // mapped when NULL is returned.
  if (gpu_message && surf->gpuId != gpu_id) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("%s", gpu_message),
                      ("the surface is on GPU %u, the element works on GPU %u", surf->gpuId, gpu_id));
    gst_buffer_unmap(buf, map);
    return nullptr;
  }
  return surf;
}
