/* The public headers compile as C, and C and C++ agree on every record. */
#include <gtest/gtest.h>

#include <cstddef>

#include "gst_vorel_meta.h"
#include "vorel_preprocess_meta.h"
#include "meta_layout_entries.h"

extern "C" {
// Defined in the C file with C linkage, so these values are computed by the C compiler.
extern const size_t qv_c_layout[];
extern const size_t qv_c_layout_count;
int qv_c_build_and_carry(void);
}

namespace {

// Pairs an entry's expression text with its C++ value, so a mismatch reports which size or offset
// differs.
struct Entry {
  const char *expr;
  size_t value;
};

// #expr turns each entry into its own text, such as "sizeof(QvDataType)", next to its value.
#define QV_LAYOUT_ENTRY(expr) {#expr, (expr)},
const Entry kCxxLayout[] = {QV_META_LAYOUT_ENTRIES(QV_LAYOUT_ENTRY)};

TEST(PublicHeaders, CAndCxxAgreeOnTheLayout)
{
  // Both tables are built from the same entry list in the same order, so equal counts let index i
  // be compared across the two languages.
  ASSERT_EQ(qv_c_layout_count, std::size(kCxxLayout));
  for (size_t i = 0; i < qv_c_layout_count; i++)
    EXPECT_EQ(qv_c_layout[i], kCxxLayout[i].value) << kCxxLayout[i].expr;
}

TEST(PublicHeaders, FixedSizesAndValues)
{
  EXPECT_EQ(sizeof(QvMetaType), 4u);
  EXPECT_EQ(sizeof(GstQvMetaType), 4u);
  EXPECT_EQ(sizeof(QvOSD_Arrow_Head_Direction), 4u);
  // Text fields and fixed arrays have set sizes, for example a 128-byte result_label and 512 ints
  // for a polygon's points.
  EXPECT_EQ(sizeof(QvLabelInfo::result_label), 128u);
  EXPECT_EQ(sizeof(QvObjectMeta::obj_label), 128u);
  EXPECT_EQ(sizeof(QvOSD_PolygonParams::point_2d), 512 * sizeof(int));
  EXPECT_EQ(sizeof(QvOSD_PolygonParams::isClosed), 1u);
  EXPECT_EQ(std::size(QvDisplayMeta{}.polygon_params), 16u);
  EXPECT_EQ(std::size(QvFrameMeta{}.misc_frame_info), 4u);
  EXPECT_EQ(static_cast<int>(QV_FORCE32_META), 2147483647);
  EXPECT_EQ(static_cast<int>(QV_PREPROCESS_BATCH_OBJ_META), 8194);
  EXPECT_EQ(static_cast<int>(QV_BATCH_GST_META), 4097);
  EXPECT_EQ(static_cast<int>(QV_GST_INVALID_META), -1);
}

TEST(PublicHeaders, ACProducerRoundTrips)
{
  // Runs the C producer; 1 means the buffer gave back the same batch and frame.
  EXPECT_EQ(qv_c_build_and_carry(), 1);
}

} // namespace
