#include "json_file.h"

#include <fstream>

QvJsonFile qv_json_read_file(const char *path, Json::Value &root)
{
  if (!path)
    return QvJsonFile::Unopened;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return QvJsonFile::Unopened;
  try {
    Json::Reader reader;
    return reader.parse(in, root, true) ? QvJsonFile::Read : QvJsonFile::Invalid;
  } catch (...) {
    /* jsoncpp's nesting limit and allocation failures. */
    return QvJsonFile::Invalid;
  }
}
