/* GstQvMeta: the GStreamer meta that carries a QvBatchMeta on a buffer.
 *
 * The producer attaches the batch with gst_buffer_add_qv_meta, giving
 * qv_batch_meta_release_func as release_func so that the batch is destroyed
 * when the meta is freed (with the buffer, or when a buffer pool resets the
 * buffer). The meta has no transform function: a copy of the buffer carries
 * no batch. To hand the batch to another buffer, add a meta there with the
 * same four fields and set those of the old meta to NULL. */
#ifndef GST_VOREL_META_H
#define GST_VOREL_META_H

#include <gst/gst.h>

#include "vorel_meta.h"

G_BEGIN_DECLS

typedef enum {
  QV_GST_INVALID_META = -1,
  QV_BATCH_GST_META = 4097,
  QV_DECODER_GST_META = 4098,
  QV_DEWARPER_GST_META = 4099,
  QV_BUFFER_GST_AS_FRAME_USER_META = 4100,
  QV_RESERVED_GST_META = 8192,
  QV_GST_META_FORCE32 = 0x7FFFFFFF
} GstQvMetaType;

typedef struct _QvMeta {
  GstMeta meta;
  /* The QvBatchMeta carried, or NULL. */
  gpointer meta_data;
  /* Handed to freefunc with meta_data. */
  gpointer user_data;
  /* A GstQvMetaType. */
  gint meta_type;
  /* Kept for the producer; nothing here calls it. */
  QvMetaCopyFunc copyfunc;
  /* Called with (meta_data, user_data) when the meta is freed, if set. */
  QvMetaReleaseFunc freefunc;
} QvMeta;

#define GST_QV_META_API_TYPE (gst_qv_meta_api_get_type())
#define GST_QV_META_INFO (gst_qv_meta_get_info())

VOREL_META_EXPORT GType gst_qv_meta_api_get_type(void);
VOREL_META_EXPORT const GstMetaInfo *gst_qv_meta_get_info(void);

VOREL_META_EXPORT gboolean gst_qv_meta_init_func(GstMeta *meta, gpointer params, GstBuffer *buffer);
VOREL_META_EXPORT void gst_qv_meta_free_func(GstMeta *meta, GstBuffer *buffer);
/* Not registered: buffer copies do not carry the batch. */
VOREL_META_EXPORT gboolean gst_qv_meta_transform_func(GstBuffer *transbuf, GstMeta *meta, GstBuffer *buffer,
                                                      GQuark type, gpointer data);

/* Adds a new meta (a second call adds a second one) holding the four
 * arguments. NULL when buffer is NULL or not writable: nothing is stored and
 * the caller still owns meta_data. */
VOREL_META_EXPORT QvMeta *gst_buffer_add_qv_meta(GstBuffer *buffer, gpointer meta_data, gpointer user_data,
                                                 QvMetaCopyFunc copy_func, QvMetaReleaseFunc release_func);
/* The buffer's first GstQvMeta, or NULL. */
VOREL_META_EXPORT QvMeta *gst_buffer_get_qv_meta(GstBuffer *buffer);
/* meta_data of that meta, or NULL (also when a move has cleared it). */
VOREL_META_EXPORT QvBatchMeta *gst_buffer_get_qv_batch_meta(GstBuffer *buffer);

G_END_DECLS

#endif /* GST_VOREL_META_H */
