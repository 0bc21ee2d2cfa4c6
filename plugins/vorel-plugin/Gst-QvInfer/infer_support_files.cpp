/*
 * Reads the files the inference element needs besides its configuration: a labels file becomes
 * rows of fields, and an engine file is tested for the ELF magic from its first four bytes. Both
 * go through the regular-file helpers, which refuse a missing, non-regular or oversized file and
 * give the reason; split cuts each labels line.
 */
#include "infer_support_files.h"

#include <gst/gst.h>

#include <iostream>
#include <sstream>

#include "infer_debug.h"
#include "regular_file.h"
#define GST_CAT_DEFAULT gst_qv_infer_debug

gboolean parseLabelsFile(const gchar *path, QvInferLabels &labels, std::string *printed, std::string *reason)
{
  qv_infer_debug_init();
  std::string text, why;
  // The whole file is read into memory at once, capped at kQvLabelsFileMaxBytes, before any line
  // is parsed, so a failed read appends nothing to labels.
  const QvFileRead result = qv_read_regular_file(path, kQvLabelsFileMaxBytes, text, &why);
  if (result != QvFileRead::Read) {
    gchar *said = result == QvFileRead::Refused
                      ? g_strdup_printf("Could not open labels file:%s", path ? path : "(null)")
                      : g_strdup_printf("Failed to parse labels file:%s, iostate:%d", path,
                                        static_cast<int>(std::ios::badbit));
    g_print("%s", said);
    if (printed)
      *printed = said;
    if (reason)
      *reason = why;
    g_free(said);
    return FALSE;
  }
  std::istringstream in(text);
  std::string line;
  while (in.good()) {
    std::getline(in, line);
    // Only truly empty lines are skipped: a line holding just "\r" is stripped to an empty string
    // and still adds a row with one empty field.
    if (line.empty())
      continue;
    std::string text;
    text.reserve(line.size());
    for (char c : line)
      if (c != '\r')
        text.push_back(c);
    labels.push_back(split(text, ";"));
  }
  return TRUE;
}

bool isElFFile(const gchar *path)
{
  qv_infer_debug_init();
  // Zeroed so that a file shorter than four bytes fails the magic test instead of comparing bytes
  // that were never read.
  unsigned char magic[4] = {0, 0, 0, 0};
  std::string why;
  if (qv_read_regular_file_head(path, magic, sizeof magic, &why) < 0) {
    std::cerr << "Failed to open the file." << std::endl;
    GST_DEBUG("%s", why.c_str());
    GST_WARNING("Please Input KESA engine file!");
    return false;
  }
  return magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

std::vector<std::string> split(const std::string &text, const std::string &separator)
{
  if (separator.empty())
    return {text};
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(separator, begin);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(begin));
      return pieces;
    }
    pieces.push_back(text.substr(begin, end - begin));
    // Advancing by the separator's length makes multi-character separators work; for example
    // "a;;b;" cut at ";" gives "a", "", "b" and "".
    begin = end + separator.size();
  }
}
