/* Copies between packed device frames (the surfaces' layout: rows of width
 * bytes, planes back to back) and system-memory frames in GStreamer's video
 * layouts, whose rows may be padded (I420 at widths not a multiple of 8). */
#ifndef GST_QVCONVERTER_TRANSFER_H
#define GST_QVCONVERTER_TRANSFER_H

#include <gst/video/video.h>

#include "vorel_bufsurface.h"

/* The GStreamer format whose bytes a packed frame of format matches, or
 * GST_VIDEO_FORMAT_UNKNOWN (planar RGB has none). */
GstVideoFormat converter_video_format(QvBufSurfaceColorFormat format);

/* TRUE when info describes exactly the packed frame of frame_size bytes:
 * a device can write such frames straight into a buffer of that layout. */
gboolean converter_layout_is_packed(const GstVideoInfo *info, gsize frame_size);

/* Copies a mapped system-memory I420 frame (any strides) into the packed
 * device slot, never writing past slot_size bytes. */
gboolean converter_upload(const GstVideoFrame *frame, void *slot, gsize slot_size);

/* Copies n packed device frames of frame_size bytes each (frame f at
 * f * frame_size) into host. With layout (the negotiated video info of the
 * same format, width and height) frame f is written in that layout at
 * f * layout->size, padding zeroed; without, the bytes are copied as they
 * are. host_size must hold every frame. */
gboolean converter_download(const void *device, guint n, gsize frame_size, const GstVideoInfo *layout, guint8 *host,
                            gsize host_size);

#endif /* GST_QVCONVERTER_TRANSFER_H */
