#include "surface_pool.h"

GST_DEBUG_CATEGORY_STATIC(qv_surface_pool_debug);
#define GST_CAT_DEFAULT qv_surface_pool_debug

GstBufferPool *qv_surface_pool_new(GstElement *element, GstAllocator *allocator, guint min_buffers,
                                   guint max_buffers)
{
  return qv_surface_pool_new_full(element, allocator, min_buffers, max_buffers,
                                  "Failed to set buffer pool to active");
}

GstBufferPool *qv_surface_pool_new_full(GstElement *element, GstAllocator *allocator, guint min_buffers,
                                        guint max_buffers, const char *active_message)
{
  static gsize debug_once = 0;
  if (g_once_init_enter(&debug_once)) {
    GST_DEBUG_CATEGORY_INIT(qv_surface_pool_debug, "qvsurfacepool", 0, "surface buffer pools");
    g_once_init_leave(&debug_once, 1);
  }
  GstBufferPool *pool = gst_buffer_pool_new();
  GstStructure *config = gst_buffer_pool_get_config(pool);
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  gst_buffer_pool_config_set_params(config, nullptr, 64, min_buffers, max_buffers);
  gst_buffer_pool_config_set_allocator(config, allocator, &params);
  if (!gst_buffer_pool_set_config(pool, config)) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Failed to set config on buffer pool"), (NULL));
    gst_object_unref(pool);
    return nullptr;
  }
  if (!gst_buffer_pool_set_active(pool, TRUE)) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("%s", active_message), (NULL));
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

void qv_surface_pool_release(GstBufferPool **pool)
{
  if (!*pool)
    return;
  gst_buffer_pool_set_active(*pool, FALSE);
  gst_object_unref(*pool);
  *pool = nullptr;
}
