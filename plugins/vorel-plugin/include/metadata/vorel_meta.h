/* Batch metadata: the tree of analysis records that travels with a batched
 * buffer, and the operations of libvorel_meta_base on it.
 *
 * A QvBatchMeta holds frames; a frame holds objects, display records and user
 * records; an object holds classifier results and user records; a classifier
 * result holds labels. Every record comes from one of the batch's six bounded
 * pools and is freed only when the batch is destroyed; detaching a record
 * returns it (and everything below it) to its pool, from which it is handed
 * out again, oldest first.
 *
 * Ownership of what records point to:
 *  - QvObjectMeta.text_params.display_text, the first num_labels texts of a
 *    QvDisplayMeta and QvLabelInfo.pResult_label are heap memory
 *    (g_malloc/g_strdup) handed to the library: it frees them with g_free on
 *    reset (detach) and when the batch is destroyed. A producer that moves a
 *    text to another record sets the source pointer to NULL.
 *  - classifier_type, font_name and mask_params.data are never freed on the
 *    producer's behalf; only the classifier_type copy made by
 *    qv_copy_classification_list belongs to the library.
 *  - A user record's payload is released by the producer's release_func,
 *    called once, when the batch is destroyed; detaching does not release it.
 *    A user record handed out again still holds its kind, callbacks and
 *    payload: a producer releases that payload (release_func with the record)
 *    before storing its own, or it leaks.
 *  - Labels added to a classifier should come from the same batch's label
 *    pool; records whose base_meta.batch_meta is another batch (or NULL) are
 *    only unlinked by detaches and clears, never returned or freed.
 *  - The links of the tree's lists belong to the library. A producer may
 *    append to a list itself (under the batch lock), but only the detach,
 *    clear and reset operations unlink or free links.
 *
 * The batch lock (meta_mutex) is recursive; every acquire, attach, detach and
 * clear takes it. Hold it with qv_acquire_meta_lock across several calls that
 * form one step. qv_get_nth_frame_meta takes no lock. */
#ifndef VOREL_META_H
#define VOREL_META_H

#include <glib.h>
#include <stdbool.h>

#include "vorel_ll_osd_struct.h"

G_BEGIN_DECLS

#if defined(__GNUC__)
#define VOREL_META_EXPORT __attribute__((visibility("default")))
#else
#define VOREL_META_EXPORT
#endif

/* Bytes of result_label and obj_label, terminating NUL included. */
#define QV_META_MAX_LABEL_SIZE 128
/* Entries of each drawing array of a QvDisplayMeta. */
#define QV_META_MAX_DISPLAY_ELEMENTS 16
/* Spare words at the end of the records. */
#define QV_META_MAX_USER_FIELDS 4
#define QV_META_MAX_RESERVED_FIELDS 4
/* Slots of the user-meta type registry. */
#define QV_META_MAX_USER_META_TYPES 4096

typedef enum {
  QV_INVALID_META = -1,
  QV_BATCH_META = 1,
  QV_FRAME_META = 2,
  QV_OBJ_META = 3,
  QV_DISPLAY_META = 4,
  QV_CLASSIFIER_META = 5,
  QV_LABEL_INFO_META = 6,
  QV_USER_META = 7,
  QV_PAYLOAD_META = 8,
  QV_EVENT_MSG_META = 9,
  QV_OPTICAL_FLOW_META = 10,
  QV_LATENCY_MEASUREMENT_META = 11,
  QVINFER_TENSOR_OUTPUT_META = 12,
  QVINFER_SEGMENTATION_META = 13,
  QV_CROP_IMAGE_META = 14,
  QV_TRACKER_PAST_FRAME_META = 15,
  QV_AUDIO_BATCH_META = 16,
  QV_AUDIO_FRAME_META = 17,
  QV_PREPROCESS_FRAME_META = 18,
  QV_PREPROCESS_BATCH_META = 19,
  QV_CUSTOM_MSG_BLOB = 20,
  QV_RESERVED_META = 4095,
  QV_GST_CUSTOM_META = 4096,
  QV_START_USER_META = 8193,
  QV_PREPROCESS_BATCH_OBJ_META = 8194,
  QV_FORCE32_META = 0x7FFFFFFF
} QvMetaType;

/* Lists hold the records themselves as data; an empty list is NULL. */
typedef GList QvMetaList;
typedef GList QvFrameMetaList;
typedef GList QvObjectMetaList;
typedef GList QvClassifierMetaList;
typedef GList QvLabelInfoList;
typedef GList QvDisplayMetaList;
typedef GList QvUserMetaList;

/* The library calls both with the record as data and NULL user_data. */
typedef gpointer (*QvMetaCopyFunc)(gpointer data, gpointer user_data);
/* Frees what the record owns, not the record (it belongs to its pool). */
typedef void (*QvMetaReleaseFunc)(gpointer data, gpointer user_data);

/* The region record of the pre-process metadata. */
typedef struct _QvRoiMeta QvRoiMeta;

typedef struct _QvBatchMeta QvBatchMeta;

typedef struct _QvBaseMeta {
  /* The batch whose pools made the record; a batch points to itself. */
  QvBatchMeta *batch_meta;
  /* The record's kind; for a user record, the kind of its payload. */
  QvMetaType meta_type;
  void *uContext;
  QvMetaCopyFunc copy_func;
  QvMetaReleaseFunc release_func;
} QvBaseMeta;

typedef struct _QvMetaPool {
  QvMetaType meta_type;
  /* Most records the pool creates over the batch's life. */
  guint max_elements_in_pool;
  guint element_size;
  guint num_empty_elements;
  guint num_full_element;
  /* Returned records, oldest first. */
  QvMetaList *empty_list;
  /* Every record created, in creation order. */
  QvMetaList *full_list;
  QvMetaCopyFunc copy_func;
  QvMetaReleaseFunc release_func;
} QvMetaPool;

struct _QvBatchMeta {
  QvBaseMeta base_meta;
  guint max_frames_in_batch;
  guint num_frames_in_batch;
  QvMetaPool *frame_meta_pool;
  QvMetaPool *obj_meta_pool;
  QvMetaPool *classifier_meta_pool;
  QvMetaPool *display_meta_pool;
  QvMetaPool *user_meta_pool;
  QvMetaPool *label_info_meta_pool;
  QvFrameMetaList *frame_meta_list;
  QvUserMetaList *batch_user_meta_list;
  GRecMutex meta_mutex;
  gint64 misc_batch_info[QV_META_MAX_USER_FIELDS];
  gint64 reserved[QV_META_MAX_RESERVED_FIELDS];
};

typedef struct _QvFrameMeta {
  QvBaseMeta base_meta;
  guint pad_index;
  guint batch_id;
  gint frame_num;
  guint64 buf_pts;
  guint64 ntp_timestamp;
  guint source_id;
  gint num_surfaces_per_frame;
  guint source_frame_width;
  guint source_frame_height;
  guint surface_type;
  guint surface_index;
  guint num_obj_meta;
  gboolean bInferDone;
  QvObjectMetaList *obj_meta_list;
  QvDisplayMetaList *display_meta_list;
  QvUserMetaList *frame_user_meta_list;
  gint64 misc_frame_info[QV_META_MAX_USER_FIELDS];
  guint pipeline_width;
  guint pipeline_height;
  gint64 reserved[QV_META_MAX_RESERVED_FIELDS];
} QvFrameMeta;

typedef struct {
  gfloat left;
  gfloat top;
  gfloat width;
  gfloat height;
} Qv_BboxInfo;

typedef struct _QvObjectMeta {
  QvBaseMeta base_meta;
  struct _QvObjectMeta *parent;
  gint unique_component_id;
  gint class_id;
  guint64 object_id;
  Qv_BboxInfo detector_bbox_info;
  Qv_BboxInfo tracker_bbox_info;
  gfloat confidence;
  gfloat tracker_confidence;
  QvOSD_RectParams rect_params;
  QvOSD_MaskParams mask_params;
  QvOSD_TextParams text_params;
  gchar obj_label[QV_META_MAX_LABEL_SIZE];
  QvClassifierMetaList *classifier_meta_list;
  QvUserMetaList *obj_user_meta_list;
  gint64 misc_obj_info[QV_META_MAX_USER_FIELDS];
  gint64 reserved[QV_META_MAX_RESERVED_FIELDS];
} QvObjectMeta;

typedef struct _QvClassifierMeta {
  QvBaseMeta base_meta;
  guint num_labels;
  gint unique_component_id;
  QvLabelInfoList *label_info_list;
  /* Not freed for the producer; a static "" when unset. */
  const gchar *classifier_type;
} QvClassifierMeta;

typedef struct _QvLabelInfo {
  QvBaseMeta base_meta;
  guint num_classes;
  gchar result_label[QV_META_MAX_LABEL_SIZE];
  /* Heap text owned by the record, or NULL. */
  gchar *pResult_label;
  guint result_class_id;
  guint label_id;
  gfloat result_prob;
} QvLabelInfo;

typedef struct QvDisplayMeta {
  QvBaseMeta base_meta;
  guint num_rects;
  guint num_labels;
  guint num_lines;
  guint num_arrows;
  guint num_circles;
  guint num_polygons;
  QvOSD_RectParams rect_params[QV_META_MAX_DISPLAY_ELEMENTS];
  /* The first num_labels display_text pointers are owned by the record. */
  QvOSD_TextParams text_params[QV_META_MAX_DISPLAY_ELEMENTS];
  QvOSD_LineParams line_params[QV_META_MAX_DISPLAY_ELEMENTS];
  QvOSD_ArrowParams arrow_params[QV_META_MAX_DISPLAY_ELEMENTS];
  QvOSD_CircleParams circle_params[QV_META_MAX_DISPLAY_ELEMENTS];
  QvOSD_PolygonParams polygon_params[QV_META_MAX_DISPLAY_ELEMENTS];
  gint64 misc_osd_data[QV_META_MAX_USER_FIELDS];
  gint64 reserved[QV_META_MAX_RESERVED_FIELDS];
} QvDisplayMeta;

typedef struct _QvUserMeta {
  /* meta_type: the payload kind; copy_func/release_func: the producer's
   * functions for the payload, called with this QvUserMeta as data. */
  QvBaseMeta base_meta;
  gpointer user_meta_data;
} QvUserMeta;

/* Batch lifecycle and lock. */
VOREL_META_EXPORT QvBatchMeta *qv_create_batch_meta(guint max_batch_size);
VOREL_META_EXPORT gboolean qv_destroy_batch_meta(QvBatchMeta *batch_meta);
VOREL_META_EXPORT void qv_acquire_meta_lock(QvBatchMeta *batch_meta);
VOREL_META_EXPORT void qv_release_meta_lock(QvBatchMeta *batch_meta);

/* Resets to the initial values, with batch_meta as owner. Texts the record
 * owns are freed; the label reset keeps result_label, the display reset
 * keeps the drawing arrays apart from the texts. */
VOREL_META_EXPORT void qv_init_frame_meta(QvFrameMeta *frame_meta, QvBatchMeta *batch_meta);
VOREL_META_EXPORT void qv_init_obj_meta(QvObjectMeta *obj_meta, QvBatchMeta *batch_meta);
VOREL_META_EXPORT void qv_init_classifier_meta(QvClassifierMeta *classifier_meta, QvBatchMeta *batch_meta);
VOREL_META_EXPORT void qv_init_labelinfo_meta(QvLabelInfo *label_info_meta, QvBatchMeta *batch_meta);
VOREL_META_EXPORT void qv_init_display_meta(QvDisplayMeta *display_meta, QvBatchMeta *batch_meta);

/* The kinds' own callbacks. The copy callbacks copy nothing: they log a
 * warning and return NULL. */
VOREL_META_EXPORT gpointer qv_batch_meta_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_batch_meta_release_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT gpointer qv_meta_frame_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_meta_frame_release_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT gpointer qv_meta_obj_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_meta_obj_release_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT gpointer qv_meta_classifier_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_meta_classifier_release_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT gpointer qv_meta_labelinfo_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_meta_labelinfo_release_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT gpointer qv_meta_display_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_meta_display_release_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT gpointer qv_meta_pool_copy_func(gpointer data, gpointer user_data);
VOREL_META_EXPORT void qv_meta_pool_release_func(gpointer data, gpointer user_data);

/* Acquire: a record from the batch's pool (not attached), or NULL when the
 * batch is NULL or the pool is exhausted. */
VOREL_META_EXPORT QvFrameMeta *qv_acquire_frame_meta_from_pool(QvBatchMeta *batch_meta);
VOREL_META_EXPORT QvObjectMeta *qv_acquire_obj_meta_from_pool(QvBatchMeta *batch_meta);
VOREL_META_EXPORT QvClassifierMeta *qv_acquire_classifier_meta_from_pool(QvBatchMeta *batch_meta);
VOREL_META_EXPORT QvDisplayMeta *qv_acquire_display_meta_from_pool(QvBatchMeta *batch_meta);
VOREL_META_EXPORT QvLabelInfo *qv_acquire_label_info_meta_from_pool(QvBatchMeta *batch_meta);
VOREL_META_EXPORT QvUserMeta *qv_acquire_user_meta_from_pool(QvBatchMeta *batch_meta);

/* Attach: appends to the parent's list and counts it. obj_parent is not
 * used: the object's parent field is the producer's. */
VOREL_META_EXPORT void qv_add_frame_meta_to_batch(QvBatchMeta *batch_meta, QvFrameMeta *frame_meta);
VOREL_META_EXPORT void qv_add_obj_meta_to_frame(QvFrameMeta *frame_meta, QvObjectMeta *obj_meta,
                                                QvObjectMeta *obj_parent);
VOREL_META_EXPORT void qv_add_classifier_meta_to_obj(QvObjectMeta *obj_meta, QvClassifierMeta *classifier_meta);
VOREL_META_EXPORT void qv_add_label_info_meta_to_classifier(QvClassifierMeta *classifier_meta,
                                                            QvLabelInfo *label_info_meta);
VOREL_META_EXPORT void qv_add_display_meta_to_frame(QvFrameMeta *frame_meta, QvDisplayMeta *display_meta);
VOREL_META_EXPORT void qv_add_user_meta_to_batch(QvBatchMeta *batch_meta, QvUserMeta *user_meta);
VOREL_META_EXPORT void qv_add_user_meta_to_frame(QvFrameMeta *frame_meta, QvUserMeta *user_meta);
VOREL_META_EXPORT void qv_add_user_meta_to_obj(QvObjectMeta *obj_meta, QvUserMeta *user_meta);

/* Detach: takes the record out of the parent's list, returns it and what
 * hangs below it to the pools and resets it. Does nothing when the record is
 * not in the parent's list or belongs to another batch. */
VOREL_META_EXPORT void qv_remove_frame_meta_from_batch(QvBatchMeta *batch_meta, QvFrameMeta *frame_meta);
VOREL_META_EXPORT void qv_remove_obj_meta_from_frame(QvFrameMeta *frame_meta, QvObjectMeta *obj_meta);
VOREL_META_EXPORT void qv_remove_classifier_meta_from_obj(QvObjectMeta *obj_meta,
                                                          QvClassifierMeta *classifier_meta);
VOREL_META_EXPORT void qv_remove_label_info_meta_from_classifier(QvClassifierMeta *classifier_meta,
                                                                 QvLabelInfo *label_info_meta);
VOREL_META_EXPORT void qv_remove_display_meta_from_frame(QvFrameMeta *frame_meta, QvDisplayMeta *display_meta);
VOREL_META_EXPORT void qv_remove_user_meta_from_frame(QvFrameMeta *frame_meta, QvUserMeta *user_meta);
VOREL_META_EXPORT void qv_remove_user_meta_from_obj(QvObjectMeta *obj_meta, QvUserMeta *user_meta);
VOREL_META_EXPORT void qv_remove_user_meta_from_batch(QvBatchMeta *batch_meta, QvUserMeta *user_meta);

/* Clear: detaches every record of the owner's list. list must be the owner's
 * current list head, or nothing happens. */
VOREL_META_EXPORT void qv_clear_frame_meta_list(QvBatchMeta *batch_meta, QvFrameMetaList *meta_list);
VOREL_META_EXPORT void qv_clear_batch_user_meta_list(QvBatchMeta *batch_meta, QvUserMetaList *meta_list);
VOREL_META_EXPORT void qv_clear_obj_meta_list(QvFrameMeta *frame_meta, QvObjectMetaList *meta_list);
VOREL_META_EXPORT void qv_clear_classifier_meta_list(QvObjectMeta *obj_meta, QvClassifierMetaList *meta_list);
VOREL_META_EXPORT void qv_clear_label_info_meta_list(QvClassifierMeta *classifier_meta,
                                                     QvLabelInfoList *meta_list);
VOREL_META_EXPORT void qv_clear_display_meta_list(QvFrameMeta *frame_meta, QvDisplayMetaList *meta_list);
VOREL_META_EXPORT void qv_clear_frame_user_meta_list(QvFrameMeta *frame_meta, QvUserMetaList *meta_list);
VOREL_META_EXPORT void qv_clear_obj_user_meta_list(QvObjectMeta *obj_meta, QvUserMetaList *meta_list);

/* The frame at position index of frame_meta_list, or NULL. Takes no lock. */
VOREL_META_EXPORT QvFrameMeta *qv_get_nth_frame_meta(QvFrameMetaList *frame_meta_list, guint index);

/* Deep-copies the classifier results of src_classifier_list (labels and
 * their texts included) onto dst_object_meta, from dst's pools. An exhausted
 * pool ends the copy: a classifier cut short is attached with num_labels
 * equal to the labels it got. */
VOREL_META_EXPORT void qv_copy_classification_list(QvClassifierMetaList *src_classifier_list,
                                                   QvObjectMeta *dst_object_meta);

/* Declared operations that are not implemented: they log a warning, change
 * nothing and return FALSE or NULL where they return anything. */
VOREL_META_EXPORT void qv_add_classifier_meta_to_roi(QvRoiMeta *roi_meta, QvClassifierMeta *classifier_meta);
VOREL_META_EXPORT void qv_remove_classifier_meta_from_roi(QvRoiMeta *roi_meta, QvClassifierMeta *classifier_meta);
VOREL_META_EXPORT void qv_add_user_meta_to_roi(QvRoiMeta *roi_meta, QvUserMeta *user_meta);
VOREL_META_EXPORT void qv_remove_user_meta_from_roi(QvRoiMeta *roi_meta, QvUserMeta *user_meta);
VOREL_META_EXPORT gboolean qv_get_current_metadata_info(QvBatchMeta *batch_meta);
VOREL_META_EXPORT QvMetaList *qv_clear_meta_list(QvBatchMeta *batch_meta, QvMetaList *meta_list,
                                                 QvMetaPool *meta_pool);
VOREL_META_EXPORT void qv_copy_frame_meta(QvFrameMeta *src_frame_meta, QvFrameMeta *dst_frame_meta);
VOREL_META_EXPORT void qv_copy_obj_meta(QvObjectMeta *src_object_meta, QvObjectMeta *dst_object_meta);
VOREL_META_EXPORT void qv_copy_classifier_meta(QvClassifierMeta *src_classifier_meta,
                                               QvClassifierMeta *dst_classifier_meta);
VOREL_META_EXPORT void qv_copy_label_info_meta(QvLabelInfo *src_label_info, QvLabelInfo *dst_label_info);
VOREL_META_EXPORT void qv_copy_display_meta(QvDisplayMeta *src_display_meta, QvDisplayMeta *dst_display_meta);
VOREL_META_EXPORT void qv_copy_batch_user_meta_list(QvUserMetaList *src_user_meta_list,
                                                    QvBatchMeta *dst_batch_meta);
VOREL_META_EXPORT void qv_copy_frame_user_meta_list(QvUserMetaList *src_user_meta_list,
                                                    QvFrameMeta *dst_frame_meta);
VOREL_META_EXPORT void qv_copy_obj_user_meta_list(QvUserMetaList *src_user_meta_list,
                                                  QvObjectMeta *dst_object_meta);
VOREL_META_EXPORT void qv_copy_display_meta_list(QvDisplayMetaList *src_display_meta_list,
                                                 QvFrameMeta *dst_frame_meta);
VOREL_META_EXPORT void qv_copy_frame_meta_list(QvFrameMetaList *src_frame_meta_list, QvBatchMeta *dst_batch_meta);
VOREL_META_EXPORT void qv_copy_obj_meta_list(QvObjectMetaList *src_obj_meta_list, QvFrameMeta *dst_frame_meta);
VOREL_META_EXPORT void qv_copy_label_info_list(QvLabelInfoList *src_label_info_list,
                                               QvClassifierMeta *dst_classifier_meta);

/* User-meta type registry, process-wide. Slot i holds the descriptor
 * registered i-th (the caller's pointer: it must live as long as the
 * process); its number is 8195 + i. meta_type and find_index are exported
 * under these names, which a program must not define itself. The library
 * reaches the table only through its exported symbol, so a program that
 * holds a copy of it (a copy relocation) sees every registration. */
VOREL_META_EXPORT extern gchar *meta_type[QV_META_MAX_USER_META_TYPES];

/* The number of meta_descriptor (compared by text), registering it on first
 * use; QV_INVALID_META when the table is full or meta_descriptor is NULL.
 * Thread-safe; may be called under a batch lock. */
VOREL_META_EXPORT QvMetaType qv_get_user_meta_type(const gchar *meta_descriptor);

/* Position of the first of the 4096 slots of meta_type holding meta_desc, or
 * -1 (also for NULL arguments). */
VOREL_META_EXPORT gint find_index(gchar **meta_type, const gchar *meta_desc);

G_END_DECLS

#endif /* VOREL_META_H */
