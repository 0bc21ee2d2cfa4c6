/* The inference headers compile as C and C++ and agree on every record; the
 * detector parameters stay sound when copied. */
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "gst_vorel_infer.h"
#include "infer_layout_entries.h"
#include "vorel_infer.h"

extern "C" {
// Filled by the C translation unit from the same entry list, in the same order.
extern const size_t qv_infer_c_layout[];
extern const size_t qv_infer_c_layout_count;
int qv_infer_c_class_at(const QvInferSegmentationMeta *meta, unsigned int x, unsigned int y);
}

namespace {

// Pairs each entry's source text with its value as C++ computes it, so a mismatch names the
// expression.
struct Entry {
  const char *expr;
  size_t value;
};

// #expr turns the expression into its text, and the trailing comma makes the expanded list a run
// of initializers.
#define QV_LAYOUT_ENTRY(expr) {#expr, (expr)},
const Entry kCxxLayout[] = {QV_INFER_LAYOUT_ENTRIES(QV_LAYOUT_ENTRY)};

TEST(InferHeaders, CAndCxxAgreeOnTheLayout)
{
  // The counts are checked first so the loop's index stays within both arrays.
  ASSERT_EQ(qv_infer_c_layout_count, std::size(kCxxLayout));
  for (size_t i = 0; i < qv_infer_c_layout_count; i++)
    EXPECT_EQ(qv_infer_c_layout[i], kCxxLayout[i].value) << kCxxLayout[i].expr;
}

TEST(InferHeaders, FixedSizesAndValues)
{
  // The enum must be 4 bytes wide for C and C++ to lay records out alike.
  EXPECT_EQ(sizeof(QvInferDataType), 4u);
  EXPECT_EQ(static_cast<int>(QV_INFER_DATA_TYPE_UNKNOWN), -1);
  EXPECT_EQ(static_cast<int>(FLOAT), 0);
  EXPECT_EQ(static_cast<int>(HALF), 1);
  EXPECT_EQ(static_cast<int>(INT8), 2);
  EXPECT_EQ(static_cast<int>(INT32), 3);
  EXPECT_EQ(std::size(QvInferDims{}.d), 8u);
  EXPECT_EQ(sizeof(QvInferDims{}.numElements), 4u);
  EXPECT_EQ(static_cast<int>(QVINFER_TENSOR_OUTPUT_META), 12);
  EXPECT_EQ(static_cast<int>(QVINFER_SEGMENTATION_META), 13);
  // Consumers outside the project read the class map record by this order.
  EXPECT_EQ(offsetof(QvInferSegmentationMeta, classes), 0u);
  EXPECT_EQ(offsetof(QvInferSegmentationMeta, width), 4u);
  EXPECT_EQ(offsetof(QvInferSegmentationMeta, height), 8u);
  // class_map is fixed at offset 16, so no field may be inserted before it.
  EXPECT_EQ(offsetof(QvInferSegmentationMeta, class_map), 16u);
}

TEST(InferHeaders, ACConsumerReadsAClassMap)
{
  // Row-major 3 x 2: (2, 1) is at 1 * 3 + 2 = 5 and holds 5.
  gint map[6] = {0, 1, 2, 3, 4, 5};
  QvInferSegmentationMeta meta{};
  meta.width = 3;
  meta.height = 2;
  meta.class_map = map;
  EXPECT_EQ(qv_infer_c_class_at(&meta, 2, 1), 5);
  // x = 3 equals the width, so it is out of range and yields -1.
  EXPECT_EQ(qv_infer_c_class_at(&meta, 3, 0), -1);
}

TEST(InferHeaders, ACopiedDetectionParamsRecordNamesItsOwnThresholds)
{
  // perClassThreshold refers to perClassPreclusterThreshold, so a copy must refer to its own
  // vector, not the source's.
  QvInferParseDetectionParams params;
  params.numClassesConfigured = 4;
  params.perClassPreclusterThreshold = {0.25f};
  params.perClassPostclusterThreshold = {0.5f};
  EXPECT_EQ(&params.perClassThreshold, &params.perClassPreclusterThreshold);

  QvInferParseDetectionParams copy(params);
  // Clearing the source after the copy shows that the copy holds its own thresholds.
  params.perClassPreclusterThreshold.clear();
  EXPECT_EQ(&copy.perClassThreshold, &copy.perClassPreclusterThreshold);
  ASSERT_EQ(copy.perClassThreshold.size(), 1u);
  EXPECT_FLOAT_EQ(copy.perClassThreshold[0], 0.25f);
  EXPECT_EQ(copy.numClassesConfigured, 4u);
  // The record cannot be copy-assigned, as a reference member prevents.
  static_assert(!std::is_copy_assignable_v<QvInferParseDetectionParams>);
}

} // namespace
