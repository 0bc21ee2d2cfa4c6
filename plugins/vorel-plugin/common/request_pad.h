/* Numbering of request pads named "<prefix><N>" (the muxer's "sink_%u", the
 * demuxer's "video_%u"): a requested name's number, or the first free one. */
#ifndef VOREL_REQUEST_PAD_H
#define VOREL_REQUEST_PAD_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* At most this many request pads: pad counts are 8-bit. */
#define QV_MAX_REQUEST_PADS 255

/* TRUE with *number when name is prefix followed by decimal digits that fit
 * a guint. */
gboolean qv_request_pad_parse_name(const gchar *name, const gchar *prefix, guint *number);

/* The number of a new pad requested as name: the number in name when it
 * parses (FALSE, with *number set, when in_use reports it taken), else the
 * first number from first up that in_use does not report. The caller holds
 * fewer than QV_MAX_REQUEST_PADS pads, so the search ends. */
gboolean qv_request_pad_number(const gchar *name, const gchar *prefix, guint first,
                               gboolean (*in_use)(gpointer table, guint number), gpointer table, guint *number);

G_END_DECLS

#endif /* VOREL_REQUEST_PAD_H */
