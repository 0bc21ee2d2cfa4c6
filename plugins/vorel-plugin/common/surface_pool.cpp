#include "surface_pool.h"

#include <mutex>

GST_DEBUG_CATEGORY_STATIC(qv_surface_pool_debug);
#define GST_CAT_DEFAULT qv_surface_pool_debug

/* A plain pool whose failed activation frees the surfaces it made before
 * the failure: GstBufferPool's own start leaves them in its queue, and
 * nothing releases them afterwards. */
static gboolean qv_surface_pool_start(GstBufferPool *pool)
{
  auto *base = static_cast<GstBufferPoolClass *>(g_type_class_peek(GST_TYPE_BUFFER_POOL));
  if (base->start(pool))
    return TRUE;
  base->stop(pool);
  return FALSE;
}

static void qv_surface_pool_class_init(gpointer klass, gpointer)
{
  static_cast<GstBufferPoolClass *>(klass)->start = qv_surface_pool_start;
}

static GType qv_surface_pool_get_type()
{
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  /* Several modules of one process carry this code (each plug-in, a test):
   * the first to register the type serves them all. */
  GType type = g_type_from_name("QvSurfacePool");
  if (type)
    return type;
  GTypeQuery base;
  g_type_query(GST_TYPE_BUFFER_POOL, &base);
  const GTypeInfo info = {static_cast<guint16>(base.class_size), nullptr, nullptr, qv_surface_pool_class_init,
                          nullptr, nullptr, static_cast<guint16>(base.instance_size), 0, nullptr, nullptr};
  return g_type_register_static(GST_TYPE_BUFFER_POOL, "QvSurfacePool", &info, static_cast<GTypeFlags>(0));
}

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
  GstBufferPool *pool = GST_BUFFER_POOL(g_object_new(qv_surface_pool_get_type(), nullptr));
  gst_object_ref_sink(pool);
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
