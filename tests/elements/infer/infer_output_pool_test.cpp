/*
 * Exercises the inference output buffer pool with host blocks and with blocks on GPU 0. Pools are
 * built through make_pool, which records the failure text in an ErrorSink when creation returns
 * null, and torn down by release, which deactivates before dropping the reference. Each pooled
 * buffer maps to a GstQvInferOutputMemory with one block per layer, holding one slice per batch
 * unit. Device blocks are counted with qvcuda_live_device_allocations and made to fail with
 * qvcuda_fail_device_allocation, so tests check that every block made is freed, even after a
 * failed activation or acquire.
 */
#include <cuda_runtime.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infer_output_pool.h"
#include "print_capture.h"

namespace {

/* The failure texts the pools gave. */
class ErrorSink {
public:
  /* Texts of the failures so far, taken. */
  std::vector<std::string> errors()
  {
    // Swapping hands the texts over and empties the sink, so each call returns only the failures
    // since the previous one.
    std::vector<std::string> texts;
    texts.swap(texts_);
    return texts;
  }
  void add(const char *text) { texts_.push_back(text); }

private:
  std::vector<std::string> texts_;
};

using Texts = std::vector<std::string>;

// 4 and 8 are passed unchanged to every pool, and sizes gives each layer's bytes per unit; failure
// is read and added to the sink only when no pool comes back.
GstBufferPool *make_pool(ErrorSink &sink, guint gpu, guint batch, std::vector<guint> sizes)
{
  const char *failure = nullptr;
  GstBufferPool *pool =
      gst_qvinfer_output_pool_new(4, 8, gpu, batch, sizes.data(), static_cast<guint>(sizes.size()), &failure);
  if (!pool)
    sink.add(failure);
  return pool;
}

void release(GstBufferPool *pool)
{
  // Deactivates the pool before dropping the test's reference; the tests compare live device
  // blocks only after this.
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
}

TEST(InferOutputPool, LayersAndSlices)
{
  const size_t live_before = qvcuda_live_device_allocations();
  for (guint gpu : {QVINFER_OUTPUT_HOST, 0u}) {
    SCOPED_TRACE(gpu);
    ErrorSink sink;
    const std::vector<guint> sizes = {16, 4, 1000};
    GstBufferPool *pool = make_pool(sink, gpu, 3, sizes);
    ASSERT_NE(pool, nullptr);
    /* The pool made its minimum at activation: device blocks are tracked. */
    EXPECT_EQ(qvcuda_live_device_allocations() - live_before, gpu == 0u ? 4u * 3u : 0u);

    GstBuffer *buf = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buf, nullptr), GST_FLOW_OK);
    ASSERT_EQ(gst_buffer_n_memory(buf), 1u);
    EXPECT_EQ(gst_buffer_get_size(buf), 32u);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_WRITE));
    auto *out = reinterpret_cast<GstQvInferOutputMemory *>(map.data);
    EXPECT_EQ(out, gst_qvinfer_output_buffer_get_memory(buf));
    EXPECT_EQ(out->gpuId, gpu);
    EXPECT_EQ(out->batcheSize, 3u);
    ASSERT_EQ(out->numLayer, 3u);
    for (guint l = 0; l < 3; ++l) {
      EXPECT_EQ(out->layerBufSizeArr[l], sizes[l]);
      ASSERT_NE(out->dataPtrArr[l], nullptr);
      /* Each unit's slice lies inside the layer's block: write them all. */
      for (guint u = 0; u < 3; ++u) {
        // Layer l's block holds sizes[l] bytes for each of the three units, so unit u's slice
        // starts at u * sizes[l]: for the 1000-byte layer, unit 2 starts at byte 2000 of a
        // 3000-byte block. Device blocks are written with cudaMemset, host blocks with memset.
        auto *slice = static_cast<guint8 *>(out->dataPtrArr[l]) + u * sizes[l];
        if (gpu == 0u)
          EXPECT_EQ(cudaMemset(slice, static_cast<int>(u), sizes[l]), cudaSuccess);
        else
          memset(slice, static_cast<int>(u), sizes[l]);
      }
    }
    gst_buffer_unmap(buf, &map);
    gst_buffer_unref(buf);
    release(pool);
    EXPECT_EQ(sink.errors(), Texts{});
  }
  // With every pool released, no device block remains beyond the count at the start.
  EXPECT_EQ(qvcuda_live_device_allocations(), live_before);
}

TEST(InferOutputPool, LayerCount)
{
  ErrorSink sink;
  GstBufferPool *none = make_pool(sink, 0, 4, {});
  ASSERT_NE(none, nullptr);
  GstBuffer *buf = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(none, &buf, nullptr), GST_FLOW_OK);
  GstQvInferOutputMemory *out = gst_qvinfer_output_buffer_get_memory(buf);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->numLayer, 0u);
  gst_buffer_unref(buf);
  release(none);

  // Sixteen layers are accepted; seventeen are refused with the printed message, kept as printed,
  // and the generic creation failure text.
  GstBufferPool *sixteen = make_pool(sink, QVINFER_OUTPUT_HOST, 2, std::vector<guint>(16, 8));
  ASSERT_NE(sixteen, nullptr);
  release(sixteen);
  EXPECT_EQ(sink.errors(), Texts{});

  qvtest::PrintCapture capture;
  EXPECT_EQ(make_pool(sink, QVINFER_OUTPUT_HOST, 2, std::vector<guint>(17, 8)), nullptr);
  EXPECT_EQ(capture.out, "Error: The numbler of ouputLayer is greater than 16\n");
  EXPECT_EQ(sink.errors(), Texts{"Failed to init output-buffer-pool"});
}

TEST(InferOutputPool, BlockBeyond32Bits)
{
  ErrorSink sink;
  // Eight units of 0x20000000 bytes make a 2^32-byte block, one past what 32 bits hold, so
  // creation fails.
  EXPECT_EQ(make_pool(sink, 0, 8, {16, 0x20000000u}), nullptr);
  EXPECT_EQ(sink.errors(), Texts{"Failed to init output-buffer-pool"});
  /* Up to 32 bits is allowed (not allocated here). */
  const guint over[] = {0x80000000u};
  // Two units of 0x80000000 bytes also reach 2^32 and are refused, while one unit of 0xffffffff
  // bytes fits.
  EXPECT_EQ(gst_qvinfer_output_allocator_new(0, 2, over, 1), nullptr);
  const guint fits[] = {0xffffffffu};
  GstAllocator *allocator = gst_qvinfer_output_allocator_new(0, 1, fits, 1);
  ASSERT_NE(allocator, nullptr);
  gst_object_unref(allocator);
}

TEST(InferOutputPool, AllocationFailure)
{
  const size_t live_before = qvcuda_live_device_allocations();
  ErrorSink sink;
  /* The third block of the first buffer fails: activation fails, the two
   * blocks made are freed. */
  qvcuda_fail_device_allocation(3);
  EXPECT_EQ(make_pool(sink, 0, 2, {8, 8, 8}), nullptr);
  EXPECT_EQ(sink.errors(), Texts{"Failed to set infer output buffer pool to active"});
  EXPECT_EQ(qvcuda_live_device_allocations(), live_before);

  /* A buffer beyond the pool's minimum fails at acquire. */
  GstBufferPool *pool = make_pool(sink, 0, 2, {8, 8});
  ASSERT_NE(pool, nullptr);
  // The four held buffers are the ones made at activation, so the next acquire needs new blocks.
  GstBuffer *held[4] = {};
  for (GstBuffer *&b : held)
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
  // Fails the second allocation from here: the extra buffer's first block is made and its second
  // fails, so acquire gives GST_FLOW_ERROR and no buffer; injection is reset with 0 before
  // cleanup.
  qvcuda_fail_device_allocation(2);
  GstBuffer *extra = nullptr;
  EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &extra, nullptr), GST_FLOW_ERROR);
  EXPECT_EQ(extra, nullptr);
  qvcuda_fail_device_allocation(0);
  for (GstBuffer *b : held)
    gst_buffer_unref(b);
  release(pool);
  // By now the failed extra buffer's first block and all pooled blocks are freed.
  EXPECT_EQ(qvcuda_live_device_allocations(), live_before);
  EXPECT_EQ(sink.errors(), Texts{});
}

TEST(InferOutputPool, MemoryOfOtherBuffers)
{
  // A buffer from the default allocator and one with no memory both give null rather than a
  // descriptor.
  GstBuffer *plain = gst_buffer_new_allocate(nullptr, 16, nullptr);
  EXPECT_EQ(gst_qvinfer_output_buffer_get_memory(plain), nullptr);
  gst_buffer_unref(plain);
  GstBuffer *empty = gst_buffer_new();
  EXPECT_EQ(gst_qvinfer_output_buffer_get_memory(empty), nullptr);
  gst_buffer_unref(empty);
}

} // namespace
