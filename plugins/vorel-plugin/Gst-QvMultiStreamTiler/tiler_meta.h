/* The tiler's metadata step: the frame records of a batch become one frame
 * record whose objects are the batch's objects, moved and scaled into the
 * tiles of their frames. */
#ifndef GST_QVTILER_META_H
#define GST_QVTILER_META_H

#include <glib.h>

#include "vorel_meta.h"

/* Where the frames of a batch went: frame k of the frame list (its slot)
 * lies in the tile at column k % columns, row k / columns, each tile
 * tile_width x tile_height, and frames are frame_width x frame_height. */
struct QvTilerPlacement {
  guint columns;
  guint tile_width, tile_height;
  guint frame_width, frame_height;
};

/* Replaces the frame records of batch by one new frame record (batch_id and
 * frame_num 0, the rest as its pool hands it out) holding a copy of every
 * object, moved into its tile; the old frames with their objects, display
 * and user records go back to their pools. An object for which the pool has
 * no record is dropped. FALSE, with the batch unchanged, when there are no
 * columns or no frame record can be had. */
gboolean qv_tiler_rebuild_batch_meta(QvBatchMeta *batch, const QvTilerPlacement &placement);

#endif /* GST_QVTILER_META_H */
