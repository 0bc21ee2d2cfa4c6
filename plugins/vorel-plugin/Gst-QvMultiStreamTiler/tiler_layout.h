/* The tiler's grid: how many rows and columns a batch needs, and the size
 * of a tile. */
#ifndef GST_QVTILER_LAYOUT_H
#define GST_QVTILER_LAYOUT_H

#include <glib.h>

/* The grid for a batch of n frames. When rows x columns already holds n it
 * stays (the grid never shrinks); otherwise rows becomes the square root of
 * n (computed in double, narrowed to float, truncated) and columns the
 * smallest count not below rows for which rows x columns holds n. */
void qv_tiler_layout(guint n, guint *rows, guint *columns);

/* Tile size of a width x height picture in rows x columns: the integer
 * quotients. FALSE when the grid is empty or a tile side would be 0. */
gboolean qv_tiler_tile_size(guint width, guint height, guint rows, guint columns, guint *tile_width,
                            guint *tile_height);

/* Tiles of a grid that a batch of n frames draws: frames beyond the grid
 * are not drawn. */
guint qv_tiler_drawn_tiles(guint n, guint rows, guint columns);

#endif /* GST_QVTILER_LAYOUT_H */
