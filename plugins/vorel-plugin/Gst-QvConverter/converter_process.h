/* The converter's work on one buffer, done on its worker thread. */
#ifndef GST_QVCONVERTER_PROCESS_H
#define GST_QVCONVERTER_PROCESS_H

#include "gstqvconverter.h"

G_BEGIN_DECLS

/* The worker's handler (QvWorkerStage::Handler): takes the input buffer,
 * uploads, downloads or converts it by the path the first buffer chose (or
 * refuses host to host), pushes the output and returns the push result. */
GstFlowReturn gst_qvconverter_process_buffer(gpointer element, gpointer buffer);

/* Why a device surface cannot be treated whole with the first buffer's
 * set-up (frame size, slot spacing, batch size), or NULL when it can. */
const char *gst_qvconverter_surface_mismatch(const GstQvConverter *self, const QvBufSurface *surf);

/* Posts the element's one-time warning about a dropped mismatched buffer. */
void gst_qvconverter_warn_mismatch(GstQvConverter *self, const char *why);

G_END_DECLS

#endif /* GST_QVCONVERTER_PROCESS_H */
