/* The public headers as a C application sees them. */
#include <stddef.h>

#include "gst_vorel_meta.h"
#include "vorel_ll_osd_struct.h"
#include "vorel_meta.h"
#include "vorel_preprocess_meta.h"

#include "meta_layout_entries.h"

#define QV_LAYOUT_VALUE(expr) (expr),
const size_t qv_c_layout[] = {QV_META_LAYOUT_ENTRIES(QV_LAYOUT_VALUE)};
const size_t qv_c_layout_count = sizeof(qv_c_layout) / sizeof(qv_c_layout[0]);

/* A small producer in C: builds a frame with a labelled object and hands the
 * batch to a buffer. Returns 1 when the buffer gives the tree back. */
int qv_c_build_and_carry(void)
{
  QvBatchMeta *batch = qv_create_batch_meta(1);
  QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
  QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
  GstBuffer *buffer = gst_buffer_new();
  QvMeta *meta;
  int ok;

  qv_acquire_meta_lock(batch);
  qv_add_frame_meta_to_batch(batch, frame);
  obj->text_params.display_text = g_strdup("from C");
  qv_add_obj_meta_to_frame(frame, obj, NULL);
  qv_release_meta_lock(batch);

  meta = gst_buffer_add_qv_meta(buffer, batch, NULL, qv_batch_meta_copy_func, qv_batch_meta_release_func);
  ok = meta != NULL && gst_buffer_get_qv_batch_meta(buffer) == batch &&
       qv_get_nth_frame_meta(batch->frame_meta_list, 0) == frame && frame->num_obj_meta == 1;
  gst_buffer_unref(buffer);
  return ok;
}
