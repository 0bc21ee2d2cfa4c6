/* The video decoder's work: the feeding thread hands queued chunks to the
 * decoder, the picture thread takes decoded pictures out, keeps every N-th,
 * copies it into a surface of the element's pool and pushes it. */
#ifndef GST_QVVPUDECODE_THREADS_H
#define GST_QVVPUDECODE_THREADS_H

#include "gstqvvpudecode.h"

GST_DEBUG_CATEGORY_EXTERN(gst_qv_vpu_decode_debug);

/* The feeding thread "read_file", as hooks of the element's polling worker:
 * read_file_begin selects the device, read_file hands one queued chunk to
 * the decoder (H.264 through the gate until it opens), and read_file_end,
 * once the queue is empty after a stop request, tells the picture thread to
 * finish and sends the decoder the end-of-stream record. */
void read_file_begin(gpointer element);
GstFlowReturn read_file(gpointer element, gpointer chunk);
void read_file_end(gpointer element);
/* The picture thread "get_video_frame". */
gpointer get_video_frame(gpointer data);

/* Hands size bytes to the decoder, offering them again while it is not
 * ready; any other refusal counts as handed over. */
void gst_qv_vpu_decode_feed(GstQvVpuDecode *self, const guint8 *data, size_t size);

/* Creates the decoder into vhandle. On failure posts the element error,
 * leaves vhandle NULL and returns FALSE. */
gboolean gst_qv_vpu_decode_create_decoder(GstQvVpuDecode *self);

/* The frame-drop rule: picture numFrame is kept. */
gboolean gst_qv_vpudecode_push_buffer(GstQvVpuDecode *self, guint numFrame);

/* Copies one decoded picture into a pool buffer of frame_width x
 * frame_height and pushes it; frame_index is not used. */
void update_queue(CUdeviceptr cuDevPtr, guint frame_index, guint frame_width, guint frame_height,
                  guint Dev_frame_height, guint Dev_frame_width, GstQvVpuDecode *self);

#endif /* GST_QVVPUDECODE_THREADS_H */
