/* The files start reads besides the configuration: the labels file, the
 * engine-file test that picks the back-end, and the custom parser library. */
#ifndef GST_QVINFER_SUPPORT_FILES_H
#define GST_QVINFER_SUPPORT_FILES_H

#include <glib.h>

#include <string>
#include <vector>

/* Line i of the labels file (empty lines skipped), cut at ';'. */
typedef std::vector<std::vector<std::string>> QvInferLabels;

/* Appends the lines of the labels file at path to labels. Every '\r' is
 * removed, nothing is trimmed, a trailing ';' gives an empty last field.
 * FALSE (after printing a line) when the file cannot be opened (also for a
 * NULL path, a file that is not regular or one over kQvLabelsFileMaxBytes)
 * or cannot be read to its end; then *printed (when given) is the line
 * printed and *reason (when given) says why, naming the path. */
gboolean parseLabelsFile(const gchar *path, QvInferLabels &labels, std::string *printed = nullptr,
                         std::string *reason = nullptr);

/* TRUE when the file at path begins with the ELF magic. */
bool isElFFile(const gchar *path);

/* The pieces of text between occurrences of separator, empty pieces
 * included; the end of the text ends the last piece. An empty separator
 * gives the whole text. */
std::vector<std::string> split(const std::string &text, const std::string &separator);

#endif /* GST_QVINFER_SUPPORT_FILES_H */
