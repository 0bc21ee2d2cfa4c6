/* Payloads the inference element attaches as user records (QvUserMeta):
 *  - QVINFER_TENSOR_OUTPUT_META (12), on each unit's frame record (primary
 *    mode) or object record (secondary mode) when "output-tensor-meta" is on:
 *    a QvInferTensorMeta with host copies of that unit's raw outputs;
 *  - QVINFER_SEGMENTATION_META (13), on the frame (or object) of a
 *    segmentation unit: a QvInferSegmentationMeta with its class map.
 * A consumer recognises them by base_meta.meta_type and reads user_meta_data.
 * The records' copy and release callbacks own the payloads and everything
 * they point to; nothing of them may be freed by a consumer. */
#ifndef GST_VOREL_INFER_H
#define GST_VOREL_INFER_H

#include <glib.h>

#include "vorel_infer.h"
#include "vorel_meta.h"

G_BEGIN_DECLS

/* Raw outputs of one unit. */
typedef struct {
  guint unique_id;
  guint num_output_layers;
  /* num_output_layers records; each buffer points at that layer's entry of
   * out_buf_ptrs_host. */
  QvInferLayerInfo *output_layers_info;
  /* num_output_layers host copies of the unit's slice of each layer. */
  void **out_buf_ptrs_host;
  /* Device copies, or NULL. */
  void **out_buf_ptrs_dev;
  gint gpu_id;
  void *priv_data;
  QvInferNetworkInfo network_info;
  gboolean maintain_aspect_ratio;
} QvInferTensorMeta;

/* Class map of one unit, at the size of its frame in the batch. The field
 * order is read by consumers built apart from this project: keep it. */
typedef struct {
  guint classes;
  guint width;
  guint height;
  /* width x height entries, row-major: 0 = not covered, k + 1 = class k. */
  gint *class_map;
  /* width x height x classes entries, or NULL. */
  gfloat *class_probabilities_map;
  /* A GstMiniObject owning the maps when set; NULL when the record does. */
  void *priv_data;
  gint unique_id;
} QvInferSegmentationMeta;

G_END_DECLS

#endif /* GST_VOREL_INFER_H */
