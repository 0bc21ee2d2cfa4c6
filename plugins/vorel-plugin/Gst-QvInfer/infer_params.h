/* The inference element's parameters: the record its JSON configuration
 * file fills, with its defaults, and the reader of that file. */
#ifndef GST_QVINFER_PARAMS_H
#define GST_QVINFER_PARAMS_H

#include <glib.h>

#include <string>
#include <vector>

typedef struct {
  gfloat x;
  gfloat y;
  gfloat z;
} QVGVector3_f;

typedef struct {
  gint x;
  gint y;
  gint z;
} QVGVector3_i;

/* Frames after which an object with a history is inferred again, unless
 * the configuration says otherwise. */
#define DEFAULT_REINFER_INTERVAL 2147483647u

/* The group "property". */
struct Property {
  guint8 num_detected_classes = 0;
  gfloat net_scale_factor = 1.0f;
  guint batch_size = 0;
  gboolean input_tensor_from_meta = FALSE;
  guint tensor_meta_pool_size = 0;
  gchar *model_engine_file = nullptr;
  gboolean enable_dbscan = FALSE;
  gchar *labelfile_path = nullptr;
  gchar *mean_file = nullptr;
  guint gie_unique_id = 0;
  guint operate_on_gie_id = 0;
  /* Object mode: per-class flags indexed by class id; empty lets every
   * class through. */
  std::vector<int> operate_on_class_ids;
  guint interval = 0;
  guint input_object_min_width = 0;
  guint input_object_min_height = 0;
  /* 0: no limit. */
  guint input_object_max_width = G_MAXUINT32;
  guint input_object_max_height = G_MAXUINT32;
  QVGVector3_f offsets = {0.0f, 0.0f, 0.0f};
  gchar *output_blob_names = nullptr;
  gchar *parse_bbox_func_name = nullptr;
  gchar *parse_bbox_instance_mask_func_name = nullptr;
  gchar *custom_lib_path = nullptr;
  /* 0 RGB, 1 BGR, 2 GRAY. */
  guint8 model_color_format = 0;
  gboolean classifier_async_mode = FALSE;
  guint8 process_mode = 1;
  gfloat classifier_threshold = 0.0f;
  gchar *input_blob_name = nullptr;
  guint secondary_reinfer_interval = DEFAULT_REINFER_INTERVAL;
  gboolean output_tensor_meta = FALSE;
  gboolean output_instance_mask = FALSE;
  /* 0 detector, 1 classifier, 2 segmentation. */
  guint8 network_type = 0;
  gboolean maintain_aspect_ratio = TRUE;
  gboolean symmetric_padding = FALSE;
  gchar *parse_classifier_func_name = nullptr;
  gfloat segmentation_threshold = 0.0f;
  guint8 segmentation_output_order = 0;
  guint workspace_size = G_MAXUINT32;
  gboolean force_implicit_batch_dim = FALSE;
  /* Channels, height, width (planar) or height, width, channels
   * (interleaved). */
  QVGVector3_i infer_dims = {0, 0, 0};
  /* 2 per-class non-maximum suppression, 4 keep all. */
  guint8 cluster_mode = 2;
  std::vector<int> filter_out_class_ids;
  /* 0 planar, 1 interleaved. */
  guint8 network_input_order = 0;
  gchar *classifier_type = nullptr;
  QVGVector3_f pixel_normalization_std = {1.0f, 1.0f, 1.0f};
};

/* The group "class-attrs-all". */
struct ClassAttrsAll {
  gfloat threshold = 0.0f;
  gfloat pre_cluster_threshold = 0.0f;
  gfloat post_cluster_threshold = 0.0f;
  gfloat eps = 0.0f;
  guint group_threshold = 0;
  guint minBoxes = 0;
  gfloat dbscan_min_score = 0.0f;
  gfloat nms_iou_threshold = 0.5f;
  guint roi_top_offset = 0;
  guint roi_bottom_offset = 0;
  guint detected_min_w = 0;
  guint detected_min_h = 0;
  guint detected_max_w = G_MAXUINT32;
  guint detected_max_h = G_MAXUINT32;
  gint topk = 5;
};

/* Owns its strings (g_malloc'ed) and vectors. */
struct QvInferParams {
  Property property;
  ClassAttrsAll classAttrsAll;
};

/* A new record with the defaults. */
QvInferParams *gst_qvinfer_params_alloc(void);
/* Frees the record and what it owns; nothing for NULL. */
void gst_qvinfer_params_free(QvInferParams *params);

/* Fills params from the JSON file at path; TRUE on success. On FALSE the
 * record may hold some values already read. A file that cannot be opened, or
 * lacks a required key, prints its line with g_printerr; any other fault
 * (not JSON, a value of the wrong type) fails silently. On FALSE, *reason
 * (when given) says why: the path, and the key and what it must be. The
 * places of the members the reader does not know (unknown groups, unknown
 * keys of the two groups) are appended to *unknown (when given) whenever
 * the file is JSON. Never throws. */
gboolean gst_qv_infer_parse_config_file(QvInferParams *params, const gchar *path, std::string *reason = nullptr,
                                        std::vector<std::string> *unknown = nullptr);

/* What start requires of a configuration before anything is sized from it:
 * a batch of at least one unit, positive input dimensions, a known colour
 * format and input order, a channel count that matches the colour format,
 * and slot and batch sizes within 32 bits. FALSE with *why saying what is
 * wrong. */
gboolean gst_qvinfer_params_check(const QvInferParams *params, std::string *why);

/* The network input size from "infer-dims" and "network-input-order". */
void gst_qvinfer_params_input_size(const QvInferParams *params, guint *width, guint *height);

#endif /* GST_QVINFER_PARAMS_H */
