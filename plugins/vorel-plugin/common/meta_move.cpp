#include "meta_move.h"

#include "gst_vorel_meta.h"

gboolean qv_move_batch_meta(GstBuffer *input, GstBuffer *output)
{
  /* A shared input (a tee's branches) may be read elsewhere at this moment:
   * its batch stays where every holder can see it. */
  if (input == output || !gst_buffer_is_writable(input))
    return FALSE;
  QvMeta *from = gst_buffer_get_qv_meta(input);
  if (!from || !from->meta_data)
    return FALSE;
  if (!gst_buffer_add_qv_meta(output, from->meta_data, from->user_data, from->copyfunc, from->freefunc))
    return FALSE;
  from->meta_data = nullptr;
  from->user_data = nullptr;
  from->copyfunc = nullptr;
  from->freefunc = nullptr;
  return TRUE;
}
