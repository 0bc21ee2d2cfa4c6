/* GstQvMeta: registration and the buffer functions. */
#include "gst_vorel_meta.h"

GType gst_qv_meta_api_get_type(void)
{
  // Zero until the first caller registers the API type; g_once_init_enter lets one thread register
  // while others wait, and later calls return the stored GType.
  static gsize api_type = 0;
  static const gchar *tags[] = {"GST_QV_META", nullptr};
  if (g_once_init_enter(&api_type)) {
    const GType type = gst_meta_api_type_register("GstQVMetaAPI", tags);
    g_once_init_leave(&api_type, type);
  }
  return api_type;
}

const GstMetaInfo *gst_qv_meta_get_info(void)
{
  static gsize info = 0;
  // Holds the registered GstMetaInfo pointer as a gsize so it can pass through the same g_once
  // guard; it ties the API type above to this file's init and free functions.
  if (g_once_init_enter(&info)) {
    /* No transform function: buffer copies must not share the batch. */
    const GstMetaInfo *registered = gst_meta_register(gst_qv_meta_api_get_type(), "GstQvMeta", sizeof(QvMeta),
                                                      gst_qv_meta_init_func, gst_qv_meta_free_func, nullptr);
    g_once_init_leave(&info, reinterpret_cast<gsize>(registered));
  }
  return reinterpret_cast<const GstMetaInfo *>(info);
}

gboolean gst_qv_meta_init_func(GstMeta *meta, gpointer, GstBuffer *)
{
  auto *qv_meta = reinterpret_cast<QvMeta *>(meta);
  qv_meta->meta_data = nullptr;
  qv_meta->user_data = nullptr;
  // Every new meta starts as a batch meta with no data or callbacks; gst_buffer_add_qv_meta fills
  // these in right after gst_buffer_add_meta returns.
  qv_meta->meta_type = QV_BATCH_GST_META;
  qv_meta->copyfunc = nullptr;
  qv_meta->freefunc = nullptr;
  return TRUE;
}

void gst_qv_meta_free_func(GstMeta *meta, GstBuffer *)
{
  auto *qv_meta = reinterpret_cast<QvMeta *>(meta);
  // With no release callback the data is not freed here and stays with whoever created it.
  if (!qv_meta || !qv_meta->freefunc)
    return;
  qv_meta->freefunc(qv_meta->meta_data, qv_meta->user_data);
  // Cleared so the meta keeps no pointer to released data.
  qv_meta->meta_data = nullptr;
  qv_meta->user_data = nullptr;
}

gboolean gst_qv_meta_transform_func(GstBuffer *, GstMeta *, GstBuffer *, GQuark, gpointer)
{
  return FALSE;
}

QvMeta *gst_buffer_add_qv_meta(GstBuffer *buffer, gpointer meta_data, gpointer user_data, QvMetaCopyFunc copy_func,
                               QvMetaReleaseFunc release_func)
{
  /* Checked here so that a read-only buffer is a plain NULL, not a
   * critical from gst_buffer_add_meta. */
  if (!buffer || !gst_buffer_is_writable(buffer))
    return nullptr;
  auto *qv_meta = reinterpret_cast<QvMeta *>(gst_buffer_add_meta(buffer, gst_qv_meta_get_info(), nullptr));
  if (!qv_meta)
    return nullptr;
  qv_meta->meta_data = meta_data;
  qv_meta->user_data = user_data;
  qv_meta->copyfunc = copy_func;
  qv_meta->freefunc = release_func;
  return qv_meta;
}

QvMeta *gst_buffer_get_qv_meta(GstBuffer *buffer)
{
  if (!buffer)
    return nullptr;
  return reinterpret_cast<QvMeta *>(gst_buffer_get_meta(buffer, gst_qv_meta_api_get_type()));
}

QvBatchMeta *gst_buffer_get_qv_batch_meta(GstBuffer *buffer)
{
  QvMeta *qv_meta = gst_buffer_get_qv_meta(buffer);
  // NULL for a NULL buffer or for one that carries no QvMeta.
  return qv_meta ? static_cast<QvBatchMeta *>(qv_meta->meta_data) : nullptr;
}
