/* Sizes and offsets of the public records, listed once and compiled both as
 * C and as C++ so that the two languages are seen to agree on the layout. */
#ifndef VOREL_TESTS_META_LAYOUT_ENTRIES_H
#define VOREL_TESTS_META_LAYOUT_ENTRIES_H

/* X-macro listing each checked size and offset exactly once. A file defines X to turn every entry
   into whatever it needs: a bare value for the C table, or a name and value pair for the C++
   table. Because both tables expand this one list, they have the same length and order. An entry
   added here is therefore checked in both languages at once. An entry must be a constant
   expression that compiles as both C and C++. */
#define QV_META_LAYOUT_ENTRIES(X)                                                                                    \
  X(sizeof(QvDataType))                                                                                              \
  X(sizeof(QvRoiMeta))                                                                                               \
  X(offsetof(QvRoiMeta, converted_buffer))                                                                           \
  X(offsetof(QvRoiMeta, scale_ratio_x))                                                                              \
  X(offsetof(QvRoiMeta, object_meta))                                                                                \
  X(sizeof(QvMetaType))                                                                                              \
  X(sizeof(QvBaseMeta))                                                                                              \
  X(offsetof(QvBaseMeta, release_func))                                                                              \
  X(sizeof(QvMetaPool))                                                                                              \
  X(offsetof(QvMetaPool, full_list))                                                                                 \
  X(sizeof(QvBatchMeta))                                                                                             \
  X(offsetof(QvBatchMeta, label_info_meta_pool))                                                                     \
  X(offsetof(QvBatchMeta, meta_mutex))                                                                               \
  X(offsetof(QvBatchMeta, reserved))                                                                                 \
  X(sizeof(QvFrameMeta))                                                                                             \
  X(offsetof(QvFrameMeta, buf_pts))                                                                                  \
  X(offsetof(QvFrameMeta, bInferDone))                                                                               \
  X(offsetof(QvFrameMeta, misc_frame_info))                                                                          \
  X(offsetof(QvFrameMeta, pipeline_width))                                                                           \
  X(offsetof(QvFrameMeta, reserved))                                                                                 \
  X(sizeof(Qv_BboxInfo))                                                                                             \
  X(sizeof(QvObjectMeta))                                                                                            \
  X(offsetof(QvObjectMeta, object_id))                                                                               \
  X(offsetof(QvObjectMeta, rect_params))                                                                             \
  X(offsetof(QvObjectMeta, mask_params))                                                                             \
  X(offsetof(QvObjectMeta, text_params))                                                                             \
  X(offsetof(QvObjectMeta, obj_label))                                                                               \
  X(offsetof(QvObjectMeta, classifier_meta_list))                                                                    \
  X(offsetof(QvObjectMeta, reserved))                                                                                \
  X(sizeof(QvClassifierMeta))                                                                                        \
  X(offsetof(QvClassifierMeta, classifier_type))                                                                     \
  X(sizeof(QvLabelInfo))                                                                                             \
  X(offsetof(QvLabelInfo, pResult_label))                                                                            \
  X(offsetof(QvLabelInfo, result_prob))                                                                              \
  X(sizeof(QvDisplayMeta))                                                                                           \
  X(offsetof(QvDisplayMeta, rect_params))                                                                            \
  X(offsetof(QvDisplayMeta, text_params))                                                                            \
  X(offsetof(QvDisplayMeta, line_params))                                                                            \
  X(offsetof(QvDisplayMeta, arrow_params))                                                                           \
  X(offsetof(QvDisplayMeta, circle_params))                                                                          \
  X(offsetof(QvDisplayMeta, polygon_params))                                                                         \
  X(offsetof(QvDisplayMeta, reserved))                                                                               \
  X(sizeof(QvUserMeta))                                                                                              \
  X(sizeof(QvOSD_ColorParams))                                                                                       \
  X(sizeof(QvOSD_FontParams))                                                                                        \
  X(sizeof(QvOSD_TextParams))                                                                                        \
  X(offsetof(QvOSD_TextParams, text_bg_clr))                                                                         \
  X(sizeof(QvOSD_RectParams))                                                                                        \
  X(offsetof(QvOSD_RectParams, color_id))                                                                            \
  X(sizeof(QvOSD_MaskParams))                                                                                        \
  X(sizeof(QvOSD_LineParams))                                                                                        \
  X(sizeof(QvOSD_Arrow_Head_Direction))                                                                              \
  X(sizeof(QvOSD_ArrowParams))                                                                                       \
  X(sizeof(QvOSD_CircleParams))                                                                                      \
  X(sizeof(QvOSD_PolygonParams))                                                                                     \
  X(offsetof(QvOSD_PolygonParams, isClosed))                                                                         \
  X(offsetof(QvOSD_PolygonParams, border_color))                                                                     \
  X(sizeof(GstQvMetaType))                                                                                           \
  X(sizeof(QvMeta))                                                                                                  \
  X(offsetof(QvMeta, meta_data))                                                                                     \
  X(offsetof(QvMeta, meta_type))                                                                                     \
  X(offsetof(QvMeta, freefunc))

#endif /* VOREL_TESTS_META_LAYOUT_ENTRIES_H */
