/* The download's output pool: system-memory buffers the device can write
 * into directly (mapped host memory), reused from batch to batch so their
 * pages are faulted in once. */
#ifndef GST_QVCONVERTER_HOST_POOL_H
#define GST_QVCONVERTER_HOST_POOL_H

#include <gst/gst.h>

/* An active pool of buffers of size bytes, each one memory of mapped host
 * memory; it makes more when all are out. NULL when it cannot be set up. */
GstBufferPool *converter_host_pool_new(gsize size);

/* The device address of a mapped memory of such a buffer, or NULL. */
void *converter_host_device_pointer(void *host);

#endif /* GST_QVCONVERTER_HOST_POOL_H */
