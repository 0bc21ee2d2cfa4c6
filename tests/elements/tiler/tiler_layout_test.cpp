/* The grid a batch gets, and the tile size. */
#include <gtest/gtest.h>

#include "tiler_layout.h"

namespace {

// Entry n of the table holds the grid for n frames, and entry 0 is unused. From a 1x1 start, 5
// frames give 2x3, 7 give 2x4 and 10 give 3x4; in the table, columns are never fewer than rows.
TEST(Layout, GridOfABatchFromAOneByOneGrid)
{
  /* rows x columns for n = 1 .. 20 */
  const guint expected[21][2] = {{1, 1}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {2, 3}, {2, 4}, {2, 4}, {3, 3}, {3, 4},
                                 {3, 4}, {3, 4}, {3, 5}, {3, 5}, {3, 5}, {4, 4}, {4, 5}, {4, 5}, {4, 5}, {4, 5}};
  for (guint n = 1; n <= 20; ++n) {
    guint rows = 1, columns = 1;
    qv_tiler_layout(n, &rows, &columns);
    EXPECT_EQ(rows, expected[n][0]) << n;
    EXPECT_EQ(columns, expected[n][1]) << n;
  }
}

TEST(Layout, AGridThatHoldsTheBatchStaysAndAZeroIsReplaced)
{
  const struct {
    guint n, rows, columns, want_rows, want_columns;
  } cases[] = {
      {2, 3, 3, 3, 3},   /* configured larger: kept */
      {3, 4, 4, 4, 4},   /* grown earlier, fewer frames now: never shrinks */
      {4, 1, 4, 1, 4},   /* one row that holds them */
      {5, 1, 4, 2, 3},   /* too small: the rule decides */
      {1, 0, 0, 1, 1},   /* zeros replaced by the first non-empty batch */
      {4, 0, 7, 2, 2},
      {4, 7, 0, 2, 2},
      {0, 0, 0, 0, 0},   /* nothing to place: left as it is */
      {0, 0, 5, 0, 5},
  };
  // A grid whose cells hold n stays as configured. A zero in either dimension counts as no grid
  // and is replaced, but only when n is non-zero.
  for (const auto &c : cases) {
    guint rows = c.rows, columns = c.columns;
    qv_tiler_layout(c.n, &rows, &columns);
    EXPECT_EQ(rows, c.want_rows) << c.n << " in " << c.rows << "x" << c.columns;
    EXPECT_EQ(columns, c.want_columns) << c.n << " in " << c.rows << "x" << c.columns;
  }
}

TEST(Layout, LargeBatchesAndGridsDoNotOverflow)
{
  // 65536 squared is 2^32, which wraps to 0 in 32-bit arithmetic; the grid must still be seen to
  // hold G_MAXUINT frames.
  guint rows = 65536, columns = 65536;
  qv_tiler_layout(G_MAXUINT, &rows, &columns);
  EXPECT_EQ(rows, 65536u) << "2^32 cells hold the batch";
  rows = 1;
  columns = 1;
  qv_tiler_layout(G_MAXUINT, &rows, &columns);
  EXPECT_GE(static_cast<guint64>(rows) * columns, G_MAXUINT);
  EXPECT_GE(columns, rows);
  // Drawn tiles are capped by the grid: 9 frames in 2x4 draw 8.
  EXPECT_EQ(qv_tiler_drawn_tiles(G_MAXUINT, 65536, 65536), G_MAXUINT);
  EXPECT_EQ(qv_tiler_drawn_tiles(9, 2, 4), 8u);
}

TEST(Layout, TileSizeIsTheQuotientAndEmptyTilesAreRefused)
{
  const struct {
    guint width, height, rows, columns;
    gboolean ok;
    guint tile_width, tile_height;
  } cases[] = {
      {1920, 1080, 2, 2, TRUE, 960, 540},
      {1000, 1080, 1, 3, TRUE, 333, 1080},
      {1920, 1080, 4, 4, TRUE, 480, 270},
      {2, 1080, 1, 3, FALSE, 0, 0},
      {1920, 3, 4, 1, FALSE, 0, 0},
      {1920, 1080, 0, 1, FALSE, 0, 0},
      {1920, 1080, 1, 0, FALSE, 0, 0},
      {1920, 1080, 1, G_MAXUINT, FALSE, 0, 0},
  };
  // The tile size is the truncated quotient, so 1000/3 gives 333. A quotient of 0 (as with 2/3,
  // 3/4 or 1920/G_MAXUINT) is refused, and so is a zero grid dimension.
  for (const auto &c : cases) {
    guint tw = 0, th = 0;
    EXPECT_EQ(qv_tiler_tile_size(c.width, c.height, c.rows, c.columns, &tw, &th), c.ok) << c.width << "/" << c.columns;
    if (c.ok) {
      EXPECT_EQ(tw, c.tile_width);
      EXPECT_EQ(th, c.tile_height);
    }
  }
}

} // namespace
