/* Hands the batch metadata of an input buffer to the buffer pushed in its
 * place. */
#ifndef VOREL_META_MOVE_H
#define VOREL_META_MOVE_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* Adds a GstQvMeta to output with the four fields of input's meta, then sets
 * those of input to NULL, so that freeing input releases nothing and freeing
 * output destroys the batch. FALSE when input carries no batch, or when
 * either buffer is not writable (a shared input, such as a tee hands to
 * each branch, keeps its batch for the other holders): the batch then stays
 * with input. */
gboolean qv_move_batch_meta(GstBuffer *input, GstBuffer *output);

G_END_DECLS

#endif /* VOREL_META_MOVE_H */
