/* qv_move_batch_meta: the batch follows the buffer pushed in place of the
 * input and is destroyed exactly once, whichever buffer goes first. */
#include <gst/gst.h>

#include "gst_vorel_meta.h"
#include "meta_fixtures.h"
#include "meta_move.h"

namespace {

/* An input buffer carrying a real batch whose destruction is counted. */
struct BatchedInput {
  // Counts releases of the counted user payload that `acquire_counted_user` hangs on the batch.
  // The tests expect it to go from 0 to 1 exactly when the batch is destroyed, so it shows which
  // buffer's unref destroyed the batch.
  int destroyed = 0;
  QvBatchMeta *batch = qv_create_batch_meta(1);
  GstBuffer *buffer = gst_buffer_new();

  BatchedInput()
  {
    acquire_counted_user(batch, &destroyed);
    // The meta carries the batch copy and release functions. Whichever buffer last holds a meta
    // with that release function destroys the batch when it is unreffed.
    gst_buffer_add_qv_meta(buffer, batch, nullptr, qv_batch_meta_copy_func, qv_batch_meta_release_func);
  }
};

TEST(MetaMove, OutputTakesTheBatchAndInputFreesNothing)
{
  BatchedInput in;
  GstBuffer *out = gst_buffer_new();
  // A fresh buffer holds a single reference, so `out` is writable and the move can succeed.
  ASSERT_TRUE(qv_move_batch_meta(in.buffer, out));

  EXPECT_EQ(gst_buffer_get_qv_batch_meta(out), in.batch);
  QvMeta *moved = gst_buffer_get_qv_meta(out);
  EXPECT_EQ(moved->freefunc, qv_batch_meta_release_func);
  EXPECT_EQ(moved->copyfunc, qv_batch_meta_copy_func);
  QvMeta *left = gst_buffer_get_qv_meta(in.buffer);
  ASSERT_NE(left, nullptr);
  // The input keeps an emptied meta with no data and no free function. Unreffing the input below
  // must therefore leave the batch alive.
  EXPECT_EQ(left->meta_data, nullptr);
  EXPECT_EQ(left->freefunc, nullptr);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(in.buffer), nullptr);

  gst_buffer_unref(in.buffer);
  EXPECT_EQ(in.destroyed, 0);
  gst_buffer_unref(out);
  // Only dropping `out` destroys the batch, and only once.
  EXPECT_EQ(in.destroyed, 1);
}

TEST(MetaMove, NothingToMoveLeavesBothBuffersAlone)
{
  const struct {
    const char *name;
    bool moved_before;
  } cases[] = {{"no meta", false}, {"meta already moved on", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GstBuffer *in = gst_buffer_new();
    GstBuffer *elsewhere = gst_buffer_new();
    int destroyed = 0;
    if (c.moved_before) {
      QvBatchMeta *batch = qv_create_batch_meta(1);
      acquire_counted_user(batch, &destroyed);
      gst_buffer_add_qv_meta(in, batch, nullptr, nullptr, qv_batch_meta_release_func);
      ASSERT_TRUE(qv_move_batch_meta(in, elsewhere));
    }
    GstBuffer *out = gst_buffer_new();
    EXPECT_FALSE(qv_move_batch_meta(in, out));
    EXPECT_EQ(gst_buffer_get_qv_meta(out), nullptr);
    gst_buffer_unref(out);
    gst_buffer_unref(in);
    gst_buffer_unref(elsewhere);
    // With a prior move the batch lives on `elsewhere` and is destroyed once, when that buffer
    // goes. Without one, no batch ever existed.
    EXPECT_EQ(destroyed, c.moved_before ? 1 : 0);
  }
}

TEST(MetaMove, NonWritableOutputKeepsTheBatchOnTheInput)
{
  BatchedInput in;
  GstBuffer *out = gst_buffer_new();
  // A second reference makes `out` non-writable, and the move refuses to attach to it.
  GstBuffer *out_ref = gst_buffer_ref(out);
  EXPECT_FALSE(qv_move_batch_meta(in.buffer, out));
  EXPECT_EQ(gst_buffer_get_qv_meta(out), nullptr);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(in.buffer), in.batch);
  gst_buffer_unref(out_ref);
  gst_buffer_unref(out);
  EXPECT_EQ(in.destroyed, 0);
  gst_buffer_unref(in.buffer);
  EXPECT_EQ(in.destroyed, 1);
}

TEST(MetaMove, SharedInputKeepsItsBatch)
{
  // Another holder of the input (a tee's other branch) may be reading the
  // batch: it must not be taken away from under it.
  BatchedInput in;
  // The extra reference makes the input shared. The move is refused while a second holder exists.
  GstBuffer *other_branch = gst_buffer_ref(in.buffer);
  GstBuffer *out = gst_buffer_new();
  EXPECT_FALSE(qv_move_batch_meta(in.buffer, out));
  EXPECT_EQ(gst_buffer_get_qv_meta(out), nullptr);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(other_branch), in.batch);
  gst_buffer_unref(out);
  gst_buffer_unref(in.buffer);
  EXPECT_EQ(in.destroyed, 0);
  gst_buffer_unref(other_branch);
  EXPECT_EQ(in.destroyed, 1);
}

TEST(MetaMove, OntoItselfChangesNothing)
{
  BatchedInput in;
  // Moving a buffer's batch onto itself reports false and leaves the meta in place.
  EXPECT_FALSE(qv_move_batch_meta(in.buffer, in.buffer));
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(in.buffer), in.batch);
  gst_buffer_unref(in.buffer);
  EXPECT_EQ(in.destroyed, 1);
}

} // namespace
