#include "infer_support_files.h"

#include <gst/gst.h>

#include <iostream>
#include <sstream>

#include "infer_debug.h"
#include "regular_file.h"
#define GST_CAT_DEFAULT gst_qv_infer_debug

gboolean parseLabelsFile(const gchar *path, QvInferLabels &labels)
{
  qv_infer_debug_init();
  std::string text, why;
  switch (qv_read_regular_file(path, kQvLabelsFileMaxBytes, text, &why)) {
  case QvFileRead::Refused:
    if (path)
      GST_WARNING("%s", why.c_str());
    g_print("Could not open labels file:%s", path ? path : "(null)");
    return FALSE;
  case QvFileRead::ReadError:
    GST_WARNING("%s", why.c_str());
    g_print("Failed to parse labels file:%s, iostate:%d", path, static_cast<int>(std::ios::badbit));
    return FALSE;
  case QvFileRead::Read:
    break;
  }
  std::istringstream in(text);
  std::string line;
  while (in.good()) {
    std::getline(in, line);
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
    begin = end + separator.size();
  }
}
