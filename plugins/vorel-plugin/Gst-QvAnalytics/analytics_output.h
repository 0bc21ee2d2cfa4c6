/* Publishing the engine's results of one frame in the batch metadata: user
 * records with the analytics payloads, label records on the objects'
 * classifier results and one display record with the rules' drawings. */
#ifndef VOREL_ANALYTICS_OUTPUT_H
#define VOREL_ANALYTICS_OUTPUT_H

#include "analytics_config.h"
#include "analytics_engine.h"
#include "vorel_meta.h"

/* Every object with a result gets an object payload and, on each of its
 * classifier results, a label holding its status text. process_params'
 * objList follows the frame's object list. */
void attach_object_meta(QvBatchMeta *pBatchMeta, QvFrameMeta *pFrameMeta, QvAnalyticsProcessParams *process_params,
                        int unique_id);

/* The frame payload and the display record of the stream's enabled rules.
 * FALSE when some drawing did not fit the display record (it is left out;
 * the payload has every rule). */
bool attach_display_meta(QvBatchMeta *pBatchMeta, QvFrameMeta *pFrameMeta, QvAnalyticsProcessParams *process_params,
                         const QvAnalyticsStreamInfo &stream_info, unsigned int osd_mode, unsigned int font_size,
                         int display_obj_cnt, int unique_id);

/* Callbacks of the two user records: data is the QvUserMeta. */
gpointer copy_obj_qvanalytics_meta(gpointer data, gpointer user_data);
void release_obj_qvanalytics_meta(gpointer data, gpointer user_data);
gpointer copy_frame_qvanalytics_meta(gpointer data, gpointer user_data);
void release_frame_qvanalytics_meta(gpointer data, gpointer user_data);

#endif /* VOREL_ANALYTICS_OUTPUT_H */
