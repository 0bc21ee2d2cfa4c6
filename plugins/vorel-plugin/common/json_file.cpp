#include "json_file.h"

#include <fstream>

QvJsonFile qv_json_read_file(const char *path, Json::Value &root, std::string *error)
{
  if (!path)
    return QvJsonFile::Unopened;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return QvJsonFile::Unopened;
  try {
    Json::Reader reader;
    if (reader.parse(in, root, true))
      return QvJsonFile::Read;
    if (error)
      *error = reader.getFormattedErrorMessages();
    return QvJsonFile::Invalid;
  } catch (const std::exception &e) {
    /* jsoncpp's nesting limit and allocation failures. */
    if (error)
      *error = e.what();
    return QvJsonFile::Invalid;
  }
}
