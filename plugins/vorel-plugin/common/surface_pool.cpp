#include "surface_pool.h"

#include <cuda_runtime.h>

#include <mutex>
#include <string>

#include "surface_allocator.h"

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

/* A pool's release notification; lives as long as the pool. */
struct QvSurfacePoolNotify {
  GMutex lock; /* held while notify runs, so that clearing it waits */
  void (*notify)(gpointer data);
  gpointer data;
};

static GQuark qv_surface_pool_notify_quark()
{
  return g_quark_from_static_string("qv-surface-pool-release-notify");
}

static void qv_surface_pool_notify_free(gpointer data)
{
  auto *n = static_cast<QvSurfacePoolNotify *>(data);
  g_mutex_clear(&n->lock);
  g_free(n);
}

static void qv_surface_pool_release_buffer(GstBufferPool *pool, GstBuffer *buffer)
{
  auto *base = static_cast<GstBufferPoolClass *>(g_type_class_peek(GST_TYPE_BUFFER_POOL));
  base->release_buffer(pool, buffer);
  auto *n = static_cast<QvSurfacePoolNotify *>(g_object_get_qdata(G_OBJECT(pool), qv_surface_pool_notify_quark()));
  if (!n)
    return;
  g_mutex_lock(&n->lock);
  if (n->notify)
    n->notify(n->data);
  g_mutex_unlock(&n->lock);
}

static void qv_surface_pool_class_init(gpointer klass, gpointer)
{
  auto *pool_class = static_cast<GstBufferPoolClass *>(klass);
  pool_class->start = qv_surface_pool_start;
  pool_class->release_buffer = qv_surface_pool_release_buffer;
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

static guint64 saturated_product(guint64 a, guint b)
{
  return b != 0 && a > G_MAXUINT64 / b ? G_MAXUINT64 : a * b;
}

/* Why min_buffers memories of allocator could not be made, err being the
 * last CUDA error of the attempt: a slot or block no surface can hold, or
 * device memory that ran out (what was asked for, what was free and the
 * device's amount), for the debug text of the activation error. */
static std::string qv_surface_pool_activation_failure(GstAllocator *allocator, guint min_buffers, cudaError_t err,
                                                      gboolean have_info, size_t free_bytes, size_t total_bytes)
{
  QvSurfaceSizes sizes;
  if (!qv_surface_allocator_sizes(allocator, &sizes))
    return err == cudaSuccess ? "the allocator made no buffer" : cudaGetErrorString(err);
  gchar *text;
  if (sizes.slot > G_MAXUINT)
    text = g_strdup_printf("a slot of %ux%u in colour format %d takes %" G_GUINT64_FORMAT
                           " bytes, more than a surface slot can hold (%u bytes)",
                           sizes.width, sizes.height, sizes.colorFormat, sizes.slot, G_MAXUINT);
  else if (sizes.block > QV_SURFACE_BLOCK_MAX)
    text = g_strdup_printf("a surface block of %" G_GUINT64_FORMAT " bytes cannot be addressed", sizes.block);
  else if (err == cudaErrorMemoryAllocation && have_info)
    text = g_strdup_printf("device memory ran out: %u buffers of %" G_GUINT64_FORMAT " bytes asked for (%"
                           G_GUINT64_FORMAT " bytes), %" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT
                           " bytes of device memory free",
                           min_buffers, sizes.block, saturated_product(sizes.block, min_buffers), free_bytes,
                           total_bytes);
  else if (err != cudaSuccess)
    text = g_strdup_printf("device memory for %u buffers of %" G_GUINT64_FORMAT " bytes: %s", min_buffers,
                           sizes.block, cudaGetErrorString(err));
  else
    text = g_strdup_printf("%u buffers of %" G_GUINT64_FORMAT " bytes could not be made", min_buffers, sizes.block);
  std::string why = text;
  g_free(text);
  return why;
}

GstBufferPool *qv_surface_pool_new(GstElement *element, GstAllocator *allocator, guint min_buffers,
                                   guint max_buffers)
{
  return qv_surface_pool_new_full(element, allocator, min_buffers, max_buffers,
                                  "Failed to set buffer pool to active");
}

static void qv_surface_pool_debug_init()
{
  static gsize debug_once = 0;
  if (g_once_init_enter(&debug_once)) {
    GST_DEBUG_CATEGORY_INIT(qv_surface_pool_debug, "qvsurfacepool", 0, "surface buffer pools");
    g_once_init_leave(&debug_once, 1);
  }
}

void qv_memory_drops_note(GstElement *element, QvMemoryDrops *drops, guint n)
{
  if (n == 0)
    return;
  qv_surface_pool_debug_init();
  const gint total = g_atomic_int_add(&drops->count, static_cast<gint>(n)) + static_cast<gint>(n);
  GST_CAT_WARNING_OBJECT(qv_surface_pool_debug, element,
                         "%u frame(s) dropped for lack of device memory, %d so far", n, total);
  /* A user must learn that frames go missing, but once a run is enough. */
  if (total == static_cast<gint>(n))
    GST_ELEMENT_WARNING(element, RESOURCE, NO_SPACE_LEFT,
                        ("Out of device memory: frames are dropped (%d so far)", total),
                        ("fewer sources, smaller frames or more device memory avoid it"));
}

GstBufferPool *qv_surface_pool_new_full(GstElement *element, GstAllocator *allocator, guint min_buffers,
                                        guint max_buffers, const char *active_message)
{
  qv_surface_pool_debug_init();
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
  /* Device memory as it was before the pool took any, and only a failure
   * of this activation in the last error. */
  size_t free_bytes = 0, total_bytes = 0;
  const gboolean have_info = cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess;
  cudaGetLastError();
  if (!gst_buffer_pool_set_active(pool, TRUE)) {
    const cudaError_t err = cudaGetLastError();
    const std::string why = qv_surface_pool_activation_failure(allocator, min_buffers, err, have_info, free_bytes,
                                                               total_bytes);
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("%s", active_message), ("%s", why.c_str()));
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

void qv_surface_pool_set_release_notify(GstBufferPool *pool, void (*notify)(gpointer data), gpointer data)
{
  GObject *object = G_OBJECT(pool);
  auto *n = static_cast<QvSurfacePoolNotify *>(g_object_get_qdata(object, qv_surface_pool_notify_quark()));
  if (!n) {
    if (!notify)
      return;
    n = g_new0(QvSurfacePoolNotify, 1);
    g_mutex_init(&n->lock);
    g_object_set_qdata_full(object, qv_surface_pool_notify_quark(), n, qv_surface_pool_notify_free);
  }
  g_mutex_lock(&n->lock);
  n->notify = notify;
  n->data = data;
  g_mutex_unlock(&n->lock);
}

void qv_surface_pool_release(GstBufferPool **pool)
{
  if (!*pool)
    return;
  gst_buffer_pool_set_active(*pool, FALSE);
  gst_object_unref(*pool);
  *pool = nullptr;
}
