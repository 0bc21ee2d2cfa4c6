/*
 * Tests surface allocators built from per-element specs. Each buffer gets one zero-filled device
 * block cut into back-to-back slots of equal size, and a QvBufSurface header that describes them
 * is what mapping returns. Live device byte and allocation counts, read before and after each
 * step, show that blocks are returned with their buffers. The pool tests cover allocation on
 * activation, freeing only after outstanding buffers return, the release notification, and the
 * resource error posted on the owner's bus when activation fails.
 */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"
#include "streammux_allocator.h"
#include "surface_allocator.h"
#include "surface_fixture.h"
#include "surface_pool.h"

namespace {

// One configuration and the header it should produce; a slot_size and block of 0 mean that spec
// makes no device memory for the format and leaves every dataPtr null.
struct AllocCase {
  const QvSurfaceAllocatorSpec *spec;
  QvBufSurfaceColorFormat format;
  guint width, height, batch;
  guint slot_size;   // expected dataSize
  size_t block;      // expected device bytes
  guint batch_size;  // expected batchSize
  guint num_filled;
};

// For example, streammux YUV420 at 1920x1080 has slots of 1920*1080*3/2 = 3110400 bytes and a
// block of four of them, and streammux 3x3 YUV420 has a slot of 13 and a block of 2*13 = 26.
// Single-surface specs give batchSize 1 for any batch; streamdemux also gives one slot, but with
// numFilled 0.
const AllocCase kCases[] = {
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 1920, 1080, 4, 3110400, 4 * 3110400ul, 4, 0},
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 3, 3, 2, 13, 26, 2, 0},
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_NV12, 4, 2, 1, 12, 12, 1, 0},
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_RGB, 4, 2, 3, 24, 72, 3, 0},
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_BGR, 8, 8, 2, 0, 0, 2, 0},
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_R32F_G32F_B32F, 2, 2, 1, 48, 48, 1, 0},
    {&qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_GRAY8, 2, 2, 1, 0, 0, 1, 0},
    {&qv_surface_spec_streammux, static_cast<QvBufSurfaceColorFormat>(12), 2, 2, 1, 0, 0, 1, 0},
    {&qv_surface_spec_infer, QVBUF_COLOR_FORMAT_NV12, 4, 4, 2, 0, 0, 2, 0},
    {&qv_surface_spec_infer, QVBUF_COLOR_FORMAT_BGR, 2, 2, 2, 12, 24, 2, 0},
    {&qv_surface_spec_infer, QVBUF_COLOR_FORMAT_GRAY32F, 2, 2, 1, 16, 16, 1, 0},
    /* Block from the factor: (2*3*3*3)/2 = 27 where 2 slots of 13 would be 26. */
    {&qv_surface_spec_tiler, QVBUF_COLOR_FORMAT_YUV420, 3, 3, 2, 13, 27, 2, 0},
    {&qv_surface_spec_tiler, QVBUF_COLOR_FORMAT_BGR, 2, 2, 1, 12, 12, 1, 0},
    {&qv_surface_spec_converter, QVBUF_COLOR_FORMAT_BGRx, 2, 2, 2, 16, 32, 2, 0},
    {&qv_surface_spec_converter, QVBUF_COLOR_FORMAT_RGBx, 5, 1, 3, 20, 60, 3, 0},
    {&qv_surface_spec_segvisual, QVBUF_COLOR_FORMAT_NV12, 4, 4, 1, 0, 0, 1, 0},
    {&qv_surface_spec_segvisual, QVBUF_COLOR_FORMAT_RGB, 4, 4, 2, 48, 96, 2, 0},
    /* Single-surface allocators make one slot whatever the batch. */
    {&qv_surface_spec_vpudecode, QVBUF_COLOR_FORMAT_YUV420, 4, 4, 5, 24, 24, 1, 1},
    {&qv_surface_spec_vpudecode, QVBUF_COLOR_FORMAT_NV12, 4, 4, 1, 0, 0, 1, 1},
    {&qv_surface_spec_jpudecode, QVBUF_COLOR_FORMAT_RGB, 2, 2, 1, 12, 12, 1, 1},
    {&qv_surface_spec_streamdemux, QVBUF_COLOR_FORMAT_YUV420, 2, 2, 3, 6, 6, 1, 0},
    {&qv_surface_spec_streamdemux, QVBUF_COLOR_FORMAT_BGR, 2, 2, 1, 0, 0, 1, 0},
};

TEST(SurfaceAllocator, SlotsAndHeaderByConfiguration)
{
  for (const AllocCase &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.spec->mem_type << " format " << c.format << " " << c.width << "x"
                                    << c.height << " batch " << c.batch);
    // The rise in live device bytes while the buffer exists is taken as its block size.
    const size_t live_bytes = qvcuda_live_device_bytes();
    GstBuffer *buf = qvtest::make_surface_buffer(c.spec, 1, c.batch, c.width, c.height, c.format);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(qvcuda_live_device_bytes() - live_bytes, c.block);
    EXPECT_TRUE(gst_memory_is_type(gst_buffer_peek_memory(buf, 0), c.spec->mem_type));

    GstMapInfo rd, wr;
    ASSERT_TRUE(gst_buffer_map(buf, &wr, GST_MAP_WRITE));
    gst_buffer_unmap(buf, &wr);
    // Mapping for write, then again for read, gives the same pointer, so the header is neither
    // moved nor copied between maps.
    ASSERT_TRUE(gst_buffer_map(buf, &rd, GST_MAP_READ));
    EXPECT_EQ(rd.data, wr.data);
    auto *surf = reinterpret_cast<QvBufSurface *>(rd.data);
    EXPECT_EQ(surf->gpuId, 1u);
    EXPECT_EQ(surf->batchSize, c.batch_size);
    EXPECT_EQ(surf->numFilled, c.num_filled);
    EXPECT_TRUE(surf->isContiguous);
    EXPECT_EQ(surf->memType, QVBUF_MEM_CUDA_DEVICE);
    for (guint i = 0; i < surf->batchSize; ++i) {
      const QvBufSurfaceParams &p = surf->surfaceList[i];
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      EXPECT_EQ(p.colorFormat, c.format);
      EXPECT_EQ(p.dataSize, c.slot_size);
      if (c.block == 0) {
        EXPECT_EQ(p.dataPtr, nullptr);
      } else {
        // Slot i starts at i times slot_size from slot 0; for example, in the 1920x1080 batch-4
        // case slot 3 is at 3*3110400 bytes.
        EXPECT_EQ(static_cast<guint8 *>(p.dataPtr),
                  static_cast<guint8 *>(surf->surfaceList[0].dataPtr) + static_cast<size_t>(i) * c.slot_size);
      }
    }
    // At most 64 bytes are read back from the device to check the fill.
    if (c.block > 0) {
      /* New blocks are zero-filled. */
      for (guint8 b : qvtest::read_bytes(surf->surfaceList[0].dataPtr, c.block > 64 ? 64 : c.block))
        ASSERT_EQ(b, 0);
    }
    gst_buffer_unmap(buf, &rd);
    gst_buffer_unref(buf);
    // Dropping the buffer must return exactly the block's bytes.
    EXPECT_EQ(qvcuda_live_device_bytes(), live_bytes);
  }
}

// Batch 0 gives a header with batchSize 0, no surface list and no device allocation.
TEST(SurfaceAllocator, BatchZeroTouchesNoSlot)
{
  const size_t live = qvcuda_live_device_allocations();
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 0, 64, 64, QVBUF_COLOR_FORMAT_YUV420);
  ASSERT_NE(buf, nullptr);
  QvBufSurface *surf = qvtest::surface_of(buf);
  EXPECT_EQ(surf->batchSize, 0u);
  EXPECT_EQ(surf->surfaceList, nullptr);
  gst_buffer_unref(buf);
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

// Each configuration asks for more than a slot can hold; for example, 65536*65536*3 RGB bytes is
// 12884901888, above the 4294967295 limit named in the pool error below. gst_allocator_alloc then
// returns null.
TEST(SurfaceAllocator, SizesThatDoNotFitAreRefused)
{
  struct {
    guint width, height, batch;
  } huge[] = {{65536, 65536, 1}, {G_MAXUINT, G_MAXUINT, 1}, {40000, 40000, G_MAXUINT}};
  for (auto h : huge) {
    GstAllocator *alloc =
        qv_surface_allocator_new(&qv_surface_spec_streammux, 0, h.batch, h.width, h.height, QVBUF_COLOR_FORMAT_RGB);
    EXPECT_EQ(gst_allocator_alloc(alloc, 64, nullptr), nullptr);
    gst_object_unref(alloc);
  }
}

TEST(SurfaceAllocator, MemoriesAreNeitherSharedNorCopied)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, 8, 8, QVBUF_COLOR_FORMAT_YUV420);
  GstMemory *mem = gst_buffer_peek_memory(buf, 0);
  // Both copy and share return null, so no second memory can view or duplicate the surface.
  EXPECT_EQ(gst_memory_copy(mem, 0, -1), nullptr);
  EXPECT_EQ(gst_memory_share(mem, 0, -1), nullptr);
  /* A plain buffer copy refers to the same memory. */
  GstBuffer *copy = gst_buffer_copy(buf);
  EXPECT_EQ(gst_buffer_peek_memory(copy, 0), mem);
  gst_buffer_unref(copy);
  gst_buffer_unref(buf);
}

// Covers the type name, the mem_type string, the stored batch and format fields, lookup of surface
// memory on its own buffers, null on system memory, and the debug category registration.
TEST(SurfaceAllocator, StreamMuxAllocatorEntryPoints)
{
  GstAllocator *alloc = gst_qvstreammux_allocator_new(0, 2, 4, 4, QVBUF_COLOR_FORMAT_YUV420);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(alloc), "GstQvStreamMuxAllocator");
  EXPECT_EQ(G_OBJECT_TYPE(alloc), gst_qvstreammux_allocator_get_type());
  EXPECT_STREQ(alloc->mem_type, "qvstreammux");
  auto *self = reinterpret_cast<GstQvStreamMuxAllocator *>(alloc);
  EXPECT_EQ(self->batch_size, 2u);
  EXPECT_EQ(self->colorFormat, QVBUF_COLOR_FORMAT_YUV420);
  GstBuffer *buf = gst_buffer_new();
  gst_buffer_append_memory(buf, gst_allocator_alloc(alloc, 64, nullptr));
  EXPECT_NE(gst_qvstreammux_buffer_get_memory(buf), nullptr);
  // The allocator can be unreffed before the buffer because a GstMemory holds its own reference to
  // its allocator.
  gst_object_unref(alloc);
  gst_buffer_unref(buf);

  GstBuffer *sys = gst_buffer_new_allocate(nullptr, 16, nullptr);
  EXPECT_EQ(gst_qvstreammux_buffer_get_memory(sys), nullptr);
  gst_buffer_unref(sys);
  GstDebugCategory *cat = nullptr;
  GST_DEBUG_CATEGORY_GET(cat, "qvstreammuxallocator");
  ASSERT_NE(cat, nullptr);
  EXPECT_STREQ(gst_debug_category_get_description(cat), "qvstreammux allocator");
}

TEST(SurfacePool, BuffersReturnTheirBlocksWhenThePoolGoes)
{
  const size_t live = qvcuda_live_device_allocations();
  GstElement *owner = gst_element_factory_make("fakesink", nullptr);
  GstAllocator *alloc = gst_qvstreammux_allocator_new(0, 4, 64, 48, QVBUF_COLOR_FORMAT_YUV420);
  GstBufferPool *pool = qv_surface_pool_new(owner, alloc, 4, 8);
  gst_object_unref(alloc);
  ASSERT_NE(pool, nullptr);
  // Creating the pool with 4 as its first count allocates four blocks up front.
  EXPECT_EQ(qvcuda_live_device_allocations(), live + 4);
  GstBuffer *held = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &held, nullptr), GST_FLOW_OK);
  EXPECT_EQ(qvtest::surface_of(held)->batchSize, 4u);
  // Release clears the caller's pointer, but the four blocks stay alive while held is out.
  qv_surface_pool_release(&pool);
  EXPECT_EQ(pool, nullptr);
  /* The pool frees its buffers once the last outstanding one comes back. */
  EXPECT_EQ(qvcuda_live_device_allocations(), live + 4);
  gst_buffer_unref(held);
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
  gst_object_unref(owner);
}

/* The release notification runs once per buffer back in the pool, when
 * the buffer can be acquired again, and not at all once cleared. */
TEST(SurfacePool, ReleaseNotifyFollowsEachReturnUntilCleared)
{
  GstElement *owner = gst_element_factory_make("fakesink", nullptr);
  GstAllocator *alloc = gst_qvstreammux_allocator_new(0, 1, 16, 16, QVBUF_COLOR_FORMAT_YUV420);
  GstBufferPool *pool = qv_surface_pool_new(owner, alloc, 1, 1);
  gst_object_unref(alloc);
  ASSERT_NE(pool, nullptr);
  // The notification acquires with DONTWAIT, which only succeeds if the single buffer is already
  // back and free. again is taken only once, so later notifications acquire nothing.
  struct Seen {
    GstBufferPool *pool;
    int calls = 0;
    GstBuffer *again = nullptr; /* acquired inside the notification */
  } seen{pool};
  qv_surface_pool_set_release_notify(
      pool,
      [](gpointer data) {
        auto *s = static_cast<Seen *>(data);
        ++s->calls;
        GstBufferPoolAcquireParams params = {};
        params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
        if (!s->again)
          gst_buffer_pool_acquire_buffer(s->pool, &s->again, &params);
      },
      &seen);
  GstBuffer *buf = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buf, nullptr), GST_FLOW_OK);
  gst_buffer_unref(buf);
  EXPECT_EQ(seen.calls, 1);
  ASSERT_NE(seen.again, nullptr) << "the only buffer was free when the notification ran";
  // Once the notification is cleared, returning again must not call it; calls stays 1.
  qv_surface_pool_set_release_notify(pool, nullptr, nullptr);
  gst_buffer_unref(seen.again);
  EXPECT_EQ(seen.calls, 1);
  qv_surface_pool_release(&pool);
  gst_object_unref(owner);
}

/* Surfaces that cannot be made fail the activation with the element error;
 * its debug text says why: a slot no descriptor can hold, or device memory
 * that ran out, with the bytes asked for, what was free and the device's
 * amount (the CUDA stand-in's budget). */
TEST(SurfacePool, HugeFramesFailActivationWithTheElementError)
{
  size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  /* One block of 4096 x 4096 I420 slots just larger than what is free. */
  const guint64 slot = 4096ull * 4096 * 3 / 2;
  // The slot is 4096*4096*3/2 = 25165824 bytes, so batch = free/slot + 1 slots make a single block
  // larger than all free device memory.
  const guint batch = static_cast<guint>(free_bytes / slot + 1);
  const std::string block = std::to_string(slot * batch);
  struct {
    guint batch, side;
    // The first reason follows from 100000*100000*3/2 = 15000000000 bytes, above 4294967295. The
    // second asks for four buffers because the pool's first count is 4.
    std::string why;
  } cases[] = {
      {4, 100000, "a slot of 100000x100000 in colour format 1 takes 15000000000 bytes, more than a surface slot can "
                  "hold (4294967295 bytes)"},
      {batch, 4096,
       "device memory ran out: 4 buffers of " + block + " bytes asked for (" + std::to_string(slot * batch * 4) +
           " bytes), " + std::to_string(free_bytes) + " of " + std::to_string(total_bytes) +
           " bytes of device memory free"},
  };
  const size_t live = qvcuda_live_device_allocations();
  for (const auto &c : cases) {
    GstElement *owner = gst_element_factory_make("fakesink", nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(owner, bus);
    GstAllocator *alloc = gst_qvstreammux_allocator_new(0, c.batch, c.side, c.side, QVBUF_COLOR_FORMAT_YUV420);
    GstBufferPool *pool = qv_surface_pool_new(owner, alloc, 4, 8);
    gst_object_unref(alloc);
    // A pool that cannot be activated is not returned; the failure goes to the owner's bus as an
    // element error, and only the end of its debug text is compared.
    EXPECT_EQ(pool, nullptr);
    const auto error = qvtest::pop_message(bus);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "Failed to set buffer pool to active");
    EXPECT_TRUE(error->matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)) << *error;
    EXPECT_TRUE(g_str_has_suffix(error->debug.c_str(), c.why.c_str())) << error->debug;
    gst_element_set_bus(owner, nullptr);
    gst_object_unref(bus);
    gst_object_unref(owner);
  }
  // Neither failed activation leaves any device allocation behind.
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

} // namespace
