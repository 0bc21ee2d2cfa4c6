#include "infer_support_files.h"

#include <gst/gst.h>

#include <fstream>
#include <iostream>

#include "infer_debug.h"
#define GST_CAT_DEFAULT gst_qv_infer_debug

gboolean parseLabelsFile(const gchar *path, QvInferLabels &labels)
{
  std::ifstream in;
  if (path)
    in.open(path);
  if (!in.is_open()) {
    g_print("Could not open labels file:%s", path ? path : "(null)");
    return FALSE;
  }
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
  if (in.bad()) {
    g_print("Failed to parse labels file:%s, iostate:%d", path, static_cast<int>(in.rdstate()));
    return FALSE;
  }
  return TRUE;
}

bool isElFFile(const gchar *path)
{
  qv_infer_debug_init();
  std::ifstream in;
  if (path)
    in.open(path, std::ios::binary);
  if (!in.is_open()) {
    std::cerr << "Failed to open the file." << std::endl;
    GST_WARNING("Please Input KESA engine file!");
    return false;
  }
  unsigned char magic[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char *>(magic), sizeof magic);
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
