/*
 * Grid arithmetic for the tiler: a grid that grows only when it cannot hold n frames, tiles as
 * integer quotients of the picture, and n capped at the grid's cells.
 */
#include "tiler_layout.h"

#include <cmath>

void qv_tiler_layout(guint n, guint *rows, guint *columns)
{
  if (static_cast<guint64>(*rows) * *columns >= n)
    return;
  // For n = 10 with a 2 x 2 grid: r = 3, c = 4, so the grid becomes 3 x 4.
  const guint r = static_cast<guint>(static_cast<float>(std::sqrt(static_cast<double>(n))));
  /* r >= 1 for n >= 1, and r * r <= n up to float rounding. */
  const guint c = n / r + (n % r != 0);
  *rows = r;
  *columns = c > r ? c : r;
}

gboolean qv_tiler_tile_size(guint width, guint height, guint rows, guint columns, guint *tile_width,
                            guint *tile_height)
{
  if (rows == 0 || columns == 0)
    return FALSE;
  *tile_width = width / columns;
  *tile_height = height / rows;
  return *tile_width > 0 && *tile_height > 0;
}

guint qv_tiler_drawn_tiles(guint n, guint rows, guint columns)
{
  const guint64 cells = static_cast<guint64>(rows) * columns;
  return cells < n ? static_cast<guint>(cells) : n;
}
