/* GstQvMeta on real buffers: registration, free, copy, pools. */
#include <gst/gst.h>

#include "gst_vorel_meta.h"
#include "meta_fixtures.h"

namespace {

// Records how often log_free ran and the arguments of its last call.
struct FreeLog {
  int calls = 0;
  gpointer data = nullptr;
  gpointer user_data = nullptr;
};

// user_data is the FreeLog itself, passed as the user data when the meta is added.
void log_free(gpointer data, gpointer user_data)
{
  auto *log = static_cast<FreeLog *>(user_data);
  log->calls++;
  log->data = data;
  log->user_data = user_data;
}

TEST(GstQvMeta, IsRegisteredOnceWithItsNamesAndNoTransform)
{
  // Repeated calls must return the same GType, so the API is registered only once.
  const GType api = gst_qv_meta_api_get_type();
  EXPECT_EQ(api, gst_qv_meta_api_get_type());
  EXPECT_STREQ(g_type_name(api), "GstQVMetaAPI");
  EXPECT_TRUE(gst_meta_api_type_has_tag(api, g_quark_from_string("GST_QV_META")));

  const GstMetaInfo *info = gst_qv_meta_get_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info, gst_qv_meta_get_info());
  EXPECT_EQ(info->api, api);
  EXPECT_STREQ(g_type_name(info->type), "GstQvMeta");
  EXPECT_EQ(info->size, sizeof(QvMeta));
  // With no transform function, GStreamer does not carry this meta onto copied buffers;
  // BufferCopyCarriesNoBatch relies on this.
  EXPECT_EQ(info->transform_func, nullptr);
}

TEST(GstQvMeta, FreeRunsTheCallbackOnceWithItsArguments)
{
  FreeLog log;
  int payload = 0;
  GstBuffer *buffer = gst_buffer_new();
  // The arguments are the carried data, the user data, a copy function and a free function. The
  // copy function is only stored here and checked as a value.
  QvMeta *meta = gst_buffer_add_qv_meta(buffer, &payload, &log, qv_batch_meta_copy_func, log_free);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->meta_type, QV_BATCH_GST_META);
  EXPECT_EQ(meta->copyfunc, qv_batch_meta_copy_func);
  EXPECT_EQ(gst_buffer_get_qv_meta(buffer), meta);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(buffer), static_cast<gpointer>(&payload));
  // Dropping the last reference frees the meta, which must call the free function exactly once
  // with the stored data and user data.
  gst_buffer_unref(buffer);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.data, &payload);
  EXPECT_EQ(log.user_data, &log);
}

TEST(GstQvMeta, CarriesABatchThatDiesWithTheBuffer)
{
  int releases = 0;
  QvBatchMeta *batch = qv_create_batch_meta(1);
  // The counted payload shows whether the batch was destroyed: each destruction releases it once.
  acquire_counted_user(batch, &releases);
  GstBuffer *buffer = gst_buffer_new();
  ASSERT_NE(gst_buffer_add_qv_meta(buffer, batch, nullptr, qv_batch_meta_copy_func, qv_batch_meta_release_func),
            nullptr);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(buffer), batch);
  // The buffer's death runs qv_batch_meta_release_func on the batch, so the payload is released
  // exactly once.
  gst_buffer_unref(buffer);
  EXPECT_EQ(releases, 1);
}

TEST(GstQvMeta, BufferCopyCarriesNoBatch)
{
  FreeLog log;
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
  gst_buffer_add_qv_meta(buffer, &log, &log, nullptr, log_free);
  // The meta has no transform function, so the copy carries neither the meta nor its batch
  // pointer, while the original keeps both.
  GstBuffer *copy = gst_buffer_copy(buffer);
  EXPECT_EQ(gst_buffer_get_qv_meta(copy), nullptr);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(copy), nullptr);
  EXPECT_NE(gst_buffer_get_qv_meta(buffer), nullptr);
  gst_buffer_unref(copy);
  // Freeing the copy must not run the original meta's free function; only the original's death
  // does.
  EXPECT_EQ(log.calls, 0);
  gst_buffer_unref(buffer);
  EXPECT_EQ(log.calls, 1);
}

TEST(GstQvMeta, SecondAddMakesSecondMeta)
{
  FreeLog log;
  int first = 0, second = 0;
  GstBuffer *buffer = gst_buffer_new();
  QvMeta *a = gst_buffer_add_qv_meta(buffer, &first, &log, nullptr, log_free);
  // A second add does not replace the first: the buffer holds two metas, and each is freed once.
  QvMeta *b = gst_buffer_add_qv_meta(buffer, &second, &log, nullptr, log_free);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(gst_buffer_get_n_meta(buffer, gst_qv_meta_api_get_type()), 2u);
  gst_buffer_unref(buffer);
  EXPECT_EQ(log.calls, 2);
}

TEST(GstQvMeta, NullFreeFuncDestroysNothing)
{
  int releases = 0;
  QvBatchMeta *batch = qv_create_batch_meta(1);
  acquire_counted_user(batch, &releases);
  GstBuffer *buffer = gst_buffer_new();
  // With no free function, the buffer's death leaves the batch alive, so the test destroys it
  // itself.
  gst_buffer_add_qv_meta(buffer, batch, nullptr, nullptr, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_EQ(releases, 0);
  qv_destroy_batch_meta(batch);
  EXPECT_EQ(releases, 1);
}

TEST(GstQvMeta, AddToANonWritableBufferStoresNothing)
{
  FreeLog log;
  GstBuffer *buffer = gst_buffer_new();
  // A second reference makes the buffer non-writable, so adding a meta must fail and store
  // nothing.
  GstBuffer *second_ref = gst_buffer_ref(buffer);
  EXPECT_EQ(gst_buffer_add_qv_meta(buffer, &log, &log, nullptr, log_free), nullptr);
  EXPECT_EQ(gst_buffer_get_qv_meta(buffer), nullptr);
  gst_buffer_unref(second_ref);
  gst_buffer_unref(buffer);
  // No meta was ever attached, so no free function ran.
  EXPECT_EQ(log.calls, 0);
  // A null buffer gives null from adding and from both getters.
  EXPECT_EQ(gst_buffer_add_qv_meta(nullptr, &log, &log, nullptr, log_free), nullptr);
  EXPECT_EQ(gst_buffer_get_qv_meta(nullptr), nullptr);
  EXPECT_EQ(gst_buffer_get_qv_batch_meta(nullptr), nullptr);
}

TEST(GstQvMeta, BufferReleasedToItsPoolDestroysTheBatch)
{
  GstBufferPool *pool = gst_buffer_pool_new();
  GstStructure *config = gst_buffer_pool_get_config(pool);
  // A pool of exactly one 64-byte buffer (at least and at most 1), so the next acquire returns the
  // same buffer.
  gst_buffer_pool_config_set_params(config, nullptr, 64, 1, 1);
  ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));

  int releases = 0;
  GstBuffer *buffer = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
  QvBatchMeta *batch = qv_create_batch_meta(1);
  acquire_counted_user(batch, &releases);
  gst_buffer_add_qv_meta(buffer, batch, nullptr, qv_batch_meta_copy_func, qv_batch_meta_release_func);
  // Dropping the buffer returns it to the pool, and the meta's free function destroys the batch at
  // that point.
  gst_buffer_unref(buffer);
  EXPECT_EQ(releases, 1);

  /* The pool's only buffer comes back without the meta. */
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
  EXPECT_EQ(gst_buffer_get_qv_meta(buffer), nullptr);
  gst_buffer_unref(buffer);
  // The pool is deactivated before its last reference is dropped.
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
}

} // namespace
