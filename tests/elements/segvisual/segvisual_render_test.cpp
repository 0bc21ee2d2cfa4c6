/* The colouring of the segmentation visualiser without GStreamer pipelines:
 * draw() on batch records made here, into slots of the element's allocator
 * (host memory behind the CUDA stand-in). */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "segvisual_allocator.h"
#include "segvisual_render.h"
#include "segvisual_test_support.h"
#include "surface_fixture.h"

namespace {

using qvtest::Rgb;
using qvtest::RgbSlot;

const Rgb kBlack = {0, 0, 0};

/* An output batch of the element's allocator, and the colour table that
 * draw makes and the element frees. */
class Output {
public:
  // The buffer is made with the visualiser's own spec and RGB format, so draw writes into the
  // element's kind of slots.
  Output(guint batch, guint w, guint h)
      : buf_(qvtest::make_surface_buffer(&qv_surface_spec_segvisual, 0, batch, w, h, QVBUF_COLOR_FORMAT_RGB))
  {
    EXPECT_NE(buf_, nullptr);
  }
  ~Output()
  {
    gst_buffer_unref(buf_);
    // table_ is the colour table that draw allocates on its first call; it is freed here in the
    // element's place.
    cudaFree(table_);
  }
  QvBufSurface *surface() { return qvtest::surface_of(buf_); }
  RgbSlot slot(guint i) { return RgbSlot(surface()->surfaceList[i]); }
  void fill(guint8 value)
  {
    for (guint i = 0; i < surface()->batchSize; ++i)
      qvtest::fill_slot(buf_, i, value);
  }
  /* Paints batch (and destroys it). */
  void draw_batch(QvBatchMeta *batch, int meta_id = -1)
  {
    // draw receives &table_, so later draws on the same Output reuse the table made by the first.
    EXPECT_TRUE(draw(batch, surface(), nullptr, meta_id, &table_));
    EXPECT_NE(table_, nullptr);
    qv_destroy_batch_meta(batch);
  }
  void *table() const { return table_; }

private:
  GstBuffer *buf_;
  void *table_ = nullptr;
};

std::function<gint(guint, guint)> flat_class(gint cls)
{
  return [cls](guint, guint) { return cls; };
}

TEST(SegVisualColours, EachClassPaintsItsTableColourAndOthersPaintBlack)
{
  const struct {
    gint cls;
    Rgb rgb;
  } cases[] = {
      {0, {0, 0, 0}},          {1, {255, 0, 0}},         {9, {218, 112, 214}}, {11, {0, 0, 0}},
      {19, {118, 128, 105}},   {20, {41, 42, 43}},       {100, {201, 202, 203}}, {101, {25, 26, 27}},
      {999, {249, 252, 253}},  {1000, {0, 0, 0}},        {-1, {0, 0, 0}},      {1001, {0, 0, 0}},
      {INT_MAX, {0, 0, 0}},    {INT_MIN, {0, 0, 0}},
  };
  const guint n = G_N_ELEMENTS(cases);
  Output out(1, n, 1);
  // Prefilling with 0x77 shows that every pixel was written, including the black ones.
  out.fill(0x77);
  QvBatchMeta *batch = qvtest::seg_batch(1);
  // The slot is one row of n pixels, and pixel x carries cases[x].cls. That row includes negative
  // classes, INT_MIN, INT_MAX and classes of 1000 and above, all of which must come out black.
  qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 0), n, 1, [&](guint x, guint) { return cases[x].cls; });
  out.draw_batch(batch);
  const RgbSlot slot = out.slot(0);
  for (guint x = 0; x < n; ++x)
    EXPECT_EQ(slot.at(x, 0), cases[x].rgb) << "class " << cases[x].cls;
}

TEST(SegVisualGeometry, EachPixelTakesItsNearestMapEntryWithTheLastRowAndColumnRepeated)
{
  const struct {
    const char *what;
    guint map_w, map_h, slot_w, slot_h;
    std::vector<guint> columns, rows; /* the map column of each slot column, row of each row */
  } cases[] = {
      {"equal size", 3, 2, 3, 2, {0, 1, 2}, {0, 1}},
      {"2x2 on 4x4", 2, 2, 4, 4, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {"2x2 on 5x5", 2, 2, 5, 5, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}},
      {"3x2 on 2x1", 3, 2, 2, 1, {0, 1}, {0}},
      {"1x1 on 3x2", 1, 1, 3, 2, {0, 0, 0}, {0, 0}},
  };
  for (const auto &c : cases) {
    /* Classes 101 and up have colours of their own. */
    const auto cls = [&](guint x, guint y) { return gint(101 + y * c.map_w + x); };
    Output out(1, c.slot_w, c.slot_h);
    QvBatchMeta *batch = qvtest::seg_batch(1);
    qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 0), c.map_w, c.map_h, cls);
    out.draw_batch(batch);
    const RgbSlot slot = out.slot(0);
    for (guint y = 0; y < c.slot_h; ++y)
      for (guint x = 0; x < c.slot_w; ++x)
        EXPECT_EQ(slot.at(x, y), qvtest::class_colour(cls(c.columns[x], c.rows[y])))
            << c.what << " at " << x << "," << y;
  }
}

TEST(SegVisualGeometry, TheMapPositionIsAFloatQuotientTruncated)
{
  /* 1280 / 300 as a float, and 64 divided by it, is 14.999999: column 14. */
  Output out(1, 1280, 2);
  QvBatchMeta *batch = qvtest::seg_batch(1);
  const auto cls = [](guint x, guint) { return gint(101 + x); };
  qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 0), 300, 1, cls);
  out.draw_batch(batch);
  const RgbSlot slot = out.slot(0);
  // Each pair gives a pixel column and the map column it must show: 65 / 4.2667 is 15.2, giving
  // 15, and 1279 gives 299.8, which becomes 299.
  const std::pair<guint, guint> columns[] = {{0, 0}, {63, 14}, {64, 14}, {65, 15}, {1279, 299}};
  for (const auto &[x, column] : columns)
    for (guint y = 0; y < 2; ++y)
      EXPECT_EQ(slot.at(x, y), qvtest::class_colour(cls(column, 0))) << "x " << x << ", y " << y;
}

/* Device memory of n bytes, freed with the object. */
struct Device {
  void *ptr = nullptr;
  explicit Device(size_t n) { EXPECT_EQ(cudaMalloc(&ptr, n), cudaSuccess); }
  ~Device() { cudaFree(ptr); }
  template <class T> T *as() { return static_cast<T *>(ptr); }
};

TEST(SegVisualGeometry, TheRowBandsGiveThePerPixelKernelsBytes)
{
  const struct {
    int map_w, map_h, w, h;
  } cases[] = {{300, 1, 1280, 3}, {320, 180, 1280, 720}, {7, 5, 13, 11}, {13, 11, 7, 5},  {1, 1, 3, 40},
               {5, 3, 5, 3},      {3, 1000, 2, 37},     {1000, 3, 37, 2}, {2, 2, 1, 1},   {9, 17, 1000, 1},
               /* Widths around the 64-pixel chunks and 16-class steps of the permuting painter. */
               {200, 3, 200, 3},  {65, 2, 64, 2},       {127, 2, 128, 3}, {333, 4, 1000, 9}, {64, 1, 4096, 2},
               {130, 2, 63, 2}};
  // get_color fills the host colour table, which is copied to the device for render_color to read.
  std::vector<guint8> host_table(QV_SEGVISUAL_COLOR_TABLE_BYTES, 0);
  get_color(host_table.data());
  Device table(host_table.size());
  ASSERT_EQ(cudaMemcpy(table.ptr, host_table.data(), host_table.size(), cudaMemcpyHostToDevice), cudaSuccess);
  GRand *rand = g_rand_new_with_seed(7);
  for (const auto &c : cases) {
    // Each pixel takes 3 bytes of RGB.
    const size_t cells = size_t(c.map_w) * c.map_h, bytes = size_t(3) * c.w * c.h;
    std::vector<gint> map(cells);
    for (gint &v : map)
      v = g_rand_int_range(rand, -5, 1006);
    Device dev_map(cells * sizeof(gint)), fast(bytes), portable(bytes), per_pixel(bytes);
    ASSERT_EQ(cudaMemcpy(dev_map.ptr, map.data(), cells * sizeof(gint), cudaMemcpyHostToDevice), cudaSuccess);
    // All three painters get the same ratios, so any difference in output comes from their
    // handling of row bands.
    const float w_ratio = GetRatio(c.w, c.map_w), h_ratio = GetRatio(c.h, c.map_h);
    render_color(dev_map.as<int>(), fast.as<unsigned char>(), table.as<unsigned char>(), c.w, c.h, c.map_w,
                 c.map_h, w_ratio, h_ratio);
    render_color(dev_map.as<int>(), portable.as<unsigned char>(), table.as<unsigned char>(), c.w, c.h, c.map_w,
                 c.map_h, w_ratio, h_ratio, true);
    // set_color_kernel, run for every (x, y), is the reference that both band painters must match
    // byte for byte.
    qvcuda::launch_2d(c.w, c.h, 1, nullptr, [&](unsigned x, unsigned y, unsigned z) {
      set_color_kernel(dev_map.as<int>(), per_pixel.as<unsigned char>(), table.as<unsigned char>(), c.w, c.h,
                       c.map_w, c.map_h, w_ratio, h_ratio, x, y, z);
    });
    const auto expected = qvtest::read_bytes(per_pixel.ptr, bytes);
    EXPECT_TRUE(qvtest::read_bytes(fast.ptr, bytes) == expected) << c.map_w << "x" << c.map_h << " on " << c.w << "x" << c.h;
    EXPECT_TRUE(qvtest::read_bytes(portable.ptr, bytes) == expected)
        << "portable rows: " << c.map_w << "x" << c.map_h << " on " << c.w << "x" << c.h;
  }
  g_rand_free(rand);
}

TEST(SegVisualDraw, OnlyMatchingSegmentationRecordsPaintAndTheLastOneWins)
{
  const Rgb c20 = qvtest::class_colour(20), c40 = qvtest::class_colour(40);
  const struct {
    const char *what;
    int meta_id;
    std::vector<std::pair<gint, gint>> records; /* (unique_id, class) in list order */
    QvMetaType type;
    Rgb expected;
  } cases[] = {
      {"-1 draws unique_id 0", -1, {{0, 20}}, QVINFER_SEGMENTATION_META, c20},
      {"-1 draws unique_id 5", -1, {{5, 20}}, QVINFER_SEGMENTATION_META, c20},
      {"5 skips unique_id 0", 5, {{0, 20}}, QVINFER_SEGMENTATION_META, kBlack},
      {"5 draws unique_id 5", 5, {{5, 20}}, QVINFER_SEGMENTATION_META, c20},
      {"other kinds are not read", -1, {{0, 20}}, QVINFER_TENSOR_OUTPUT_META, kBlack},
      {"the later record wins", -1, {{0, 20}, {0, 40}}, QVINFER_SEGMENTATION_META, c40},
      {"a later record of another id does not", 0, {{0, 20}, {3, 40}}, QVINFER_SEGMENTATION_META, c20},
  };
  for (const auto &c : cases) {
    Output out(1, 4, 2);
    // The 0x77 prefill makes a slot that draw left untouched fail the black check.
    out.fill(0x77);
    QvBatchMeta *batch = qvtest::seg_batch(1);
    for (const auto &[unique_id, cls] : c.records)
      qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 0), 2, 2, flat_class(cls), unique_id, c.type);
    out.draw_batch(batch, c.meta_id);
    EXPECT_TRUE(out.slot(0).all(c.expected)) << c.what;
  }
}

TEST(SegVisualDraw, EveryFrameRecordFillsOneSlotAndNoneLandsPastTheLast)
{
  /* Three records, three slots: the one with a map is painted, all count. */
  {
    Output out(3, 4, 2);
    QvBatchMeta *batch = qvtest::seg_batch(3);
    qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, 1), 2, 2, flat_class(20));
    out.draw_batch(batch);
    // numFilled equals the number of frame records, 3, and slots 0 and 2 are painted black because
    // their frames have no map.
    EXPECT_EQ(out.surface()->numFilled, 3u);
    EXPECT_TRUE(out.slot(0).all(kBlack));
    EXPECT_TRUE(out.slot(1).all(qvtest::class_colour(20)));
    EXPECT_TRUE(out.slot(2).all(kBlack));
  }
  /* Three records on a 2-slot output whose descriptor lists a third slot
   * past its batch size: that one is never touched. */
  Output out(3, 4, 2);
  out.fill(0x5a);
  // The copy has batchSize shrunk to 2 while surfaceList still lists three slots. If draw stops at
  // batchSize, slot 2 keeps its 0x5a bytes.
  QvBufSurface two = *out.surface();
  two.batchSize = 2;
  QvBatchMeta *batch = qvtest::seg_batch(3);
  for (guint i = 0; i < 3; ++i)
    qvtest::add_seg_meta(batch, qvtest::nth_frame(batch, i), 2, 2, flat_class(20));
  void *table = nullptr;
  EXPECT_TRUE(draw(batch, &two, nullptr, -1, &table));
  qv_destroy_batch_meta(batch);
  cudaFree(table);
  // numFilled is capped at the batch size of 2 even though there are three records.
  EXPECT_EQ(two.numFilled, 2u);
  EXPECT_TRUE(out.slot(1).all(qvtest::class_colour(20)));
  EXPECT_EQ(out.slot(2).bytes, std::vector<guint8>(3 * 4 * 2, 0x5a));
}

TEST(SegVisualDraw, SlotsWithoutAUsableMapAreBlackAfterABatchThatPaintedThem)
{
  Output out(5, 4, 3);
  QvBatchMeta *first = qvtest::seg_batch(5);
  for (guint i = 0; i < 5; ++i)
    qvtest::add_seg_meta(first, qvtest::nth_frame(first, i), 2, 2, flat_class(20));
  out.draw_batch(first);
  void *table = out.table();
  for (guint i = 0; i < 5; ++i)
    ASSERT_TRUE(out.slot(i).all(qvtest::class_colour(20))) << i;

  // The count is taken after the first draw, when the table already exists, so only allocations
  // made by the second draw would change it.
  const size_t live = qvcuda_live_device_allocations();
  QvBatchMeta *second = qvtest::seg_batch(5);
  // The second batch holds maps with zero width, no class data, zero width again and zero height,
  // and frame 4 has no record. Every such slot must be repainted black.
  qvtest::add_seg_meta(second, qvtest::nth_frame(second, 0), 0, 0, flat_class(20));
  qvtest::add_seg_meta(second, qvtest::nth_frame(second, 1), 2, 2, nullptr);
  qvtest::add_seg_meta(second, qvtest::nth_frame(second, 2), 0, 3, flat_class(20));
  qvtest::add_seg_meta(second, qvtest::nth_frame(second, 3), 3, 0, flat_class(20));
  /* frame 4 has no record at all */
  out.draw_batch(second);
  EXPECT_EQ(out.surface()->numFilled, 5u);
  for (guint i = 0; i < 5; ++i)
    EXPECT_TRUE(out.slot(i).all(kBlack)) << "slot " << i;
  // The second draw reuses the existing pointer rather than allocating a new table.
  EXPECT_EQ(out.table(), table) << "the colour table is made once";
  EXPECT_EQ(qvcuda_live_device_allocations(), live) << "device maps are freed after each render";
}

} // namespace
