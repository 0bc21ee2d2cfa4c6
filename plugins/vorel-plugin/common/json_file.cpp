/*
 * Reads a configuration file through the size-capped regular-file reader, parses it with jsoncpp's
 * Reader, and builds message text about members a caller does not accept, each named by its quoted
 * key path.
 */
#include "json_file.h"

#include <sstream>

#include "regular_file.h"

QvJsonFile qv_json_read_file(const char *path, Json::Value &root, std::string *error)
{
  std::string text, why;
  // A refused file (missing, not regular, or too large) is Unopened, while a failure while reading
  // it counts as Invalid.
  switch (qv_read_regular_file(path, kQvConfigFileMaxBytes, text, &why)) {
  case QvFileRead::Refused:
    if (error)
      *error = why;
    return QvJsonFile::Unopened;
  case QvFileRead::ReadError:
    if (error)
      *error = why;
    return QvJsonFile::Invalid;
  case QvFileRead::Read:
    break;
  }
  try {
    std::istringstream in(text);
    Json::Reader reader;
    // The third argument tells the Reader to collect comments into root.
    if (reader.parse(in, root, true))
      return QvJsonFile::Read;
    if (error)
      *error = std::string(path) + " is not valid JSON: " + reader.getFormattedErrorMessages();
    return QvJsonFile::Invalid;
  } catch (const std::exception &e) {
    /* jsoncpp's nesting limit and allocation failures. */
    if (error)
      *error = std::string(path) + " is not valid JSON: " + e.what();
    return QvJsonFile::Invalid;
  }
}

std::string qv_json_key_path(const std::vector<std::string> &names)
{
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "\"" : ".\"") + name + "\"";
  return text;
}

void qv_json_unknown_members(const Json::Value &object, const std::function<bool(const std::string &)> &known,
                             const std::vector<std::string> &where, std::vector<std::string> &unknown)
{
  if (!object.isObject())
    return;
  std::vector<std::string> place = where;
  // Only the last slot is overwritten for each unknown name, so every path is where followed by
  // that name.
  place.emplace_back();
  for (const std::string &name : object.getMemberNames()) {
    if (known(name))
      continue;
    place.back() = name;
    unknown.push_back(qv_json_key_path(place));
  }
}

std::string qv_json_unknown_keys_message(const char *path, const std::vector<std::string> &unknown)
{
  std::string text = std::string("Unknown keys in config file ") + path + " are ignored: ";
  // Example: two places X and Y end the text with "ignored: X, Y".
  for (size_t i = 0; i < unknown.size(); ++i)
    text += (i ? ", " : "") + unknown[i];
  return text;
}
