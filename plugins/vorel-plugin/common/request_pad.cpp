/*
 * Turns a requested pad name into its number when it is the prefix plus decimal digits, otherwise
 * scans upward from first for a number the caller's in_use callback reports free.
 */
#include "request_pad.h"

gboolean qv_request_pad_parse_name(const gchar *name, const gchar *prefix, guint *number)
{
  if (!name || !g_str_has_prefix(name, prefix))
    return FALSE;
  const gchar *digits = name + strlen(prefix);
  // A name such as "sink_" with nothing after the prefix fails here.
  if (!g_ascii_isdigit(digits[0]))
    return FALSE;
  guint64 n = 0;
  if (!g_ascii_string_to_unsigned(digits, 10, 0, G_MAXUINT, &n, NULL))
    return FALSE;
  *number = static_cast<guint>(n);
  return TRUE;
}

gboolean qv_request_pad_number(const gchar *name, const gchar *prefix, guint first,
                               gboolean (*in_use)(gpointer table, guint number), gpointer table, guint *number)
{
  if (qv_request_pad_parse_name(name, prefix, number))
    return !in_use(table, *number);
  for (*number = first; in_use(table, *number); ++*number) {
  }
  return TRUE;
}
