/* The inference headers as a C application sees them. */
#include <stddef.h>

#include "gst_vorel_infer.h"
#include "vorel_infer.h"

#include "infer_layout_entries.h"

#define QV_LAYOUT_VALUE(expr) (expr),
const size_t qv_infer_c_layout[] = {QV_INFER_LAYOUT_ENTRIES(QV_LAYOUT_VALUE)};
const size_t qv_infer_c_layout_count = sizeof(qv_infer_c_layout) / sizeof(qv_infer_c_layout[0]);

/* A C consumer reads a class map through the payload record. */
int qv_infer_c_class_at(const QvInferSegmentationMeta *meta, unsigned int x, unsigned int y)
{
  if (meta->class_map == NULL || x >= meta->width || y >= meta->height)
    return -1;
  return meta->class_map[(size_t)y * meta->width + x];
}
