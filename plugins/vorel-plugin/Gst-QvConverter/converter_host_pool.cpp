#include "converter_host_pool.h"

#include <cuda_runtime.h>

namespace {

typedef struct {
  GstBufferPool parent;
} ConverterHostPool;

typedef struct {
  GstBufferPoolClass parent_class;
} ConverterHostPoolClass;

GType converter_host_pool_get_type();

void free_host(gpointer host)
{
  cudaFreeHost(host);
}

GstFlowReturn alloc_buffer(GstBufferPool *pool, GstBuffer **buffer, GstBufferPoolAcquireParams *)
{
  GstStructure *config = gst_buffer_pool_get_config(pool);
  guint size = 0;
  gst_buffer_pool_config_get_params(config, nullptr, &size, nullptr, nullptr);
  gst_structure_free(config);
  void *host = nullptr;
  if (size == 0 || cudaHostAlloc(&host, size, cudaHostAllocMapped) != cudaSuccess)
    return GST_FLOW_ERROR;
  /* Bytes no conversion writes (the x of BGRx, unfilled slots) read as 0,
   * never as another buffer's leftovers. */
  void *device = nullptr;
  if (cudaHostGetDevicePointer(&device, host, 0) != cudaSuccess || cudaMemset(device, 0, size) != cudaSuccess) {
    cudaFreeHost(host);
    return GST_FLOW_ERROR;
  }
  *buffer = gst_buffer_new();
  gst_buffer_append_memory(*buffer, gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), host, size, 0, size, host,
                                                           free_host));
  return GST_FLOW_OK;
}

void class_init(gpointer klass, gpointer)
{
  GST_BUFFER_POOL_CLASS(klass)->alloc_buffer = alloc_buffer;
}

GType converter_host_pool_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    /* A test program may hold this code twice (its own copy and the
     * plug-in's): the name is registered once. */
    GType t = g_type_from_name("GstQvConverterHostPool");
    if (!t)
      t = g_type_register_static_simple(GST_TYPE_BUFFER_POOL, g_intern_static_string("GstQvConverterHostPool"),
                                        sizeof(ConverterHostPoolClass), class_init, sizeof(ConverterHostPool),
                                        nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}

} // namespace

GstBufferPool *converter_host_pool_new(gsize size)
{
  if (size == 0 || size > G_MAXUINT)
    return nullptr;
  auto *pool = GST_BUFFER_POOL(g_object_new(converter_host_pool_get_type(), nullptr));
  gst_object_ref_sink(pool);
  GstStructure *config = gst_buffer_pool_get_config(pool);
  /* Made on demand and kept: as many as downstream holds at once, often
   * one, and none idle from the start (a 1080p frame is 3 MB a source). */
  gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), 0, 0);
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

void *converter_host_device_pointer(void *host)
{
  void *device = nullptr;
  return cudaHostGetDevicePointer(&device, host, 0) == cudaSuccess ? device : nullptr;
}
