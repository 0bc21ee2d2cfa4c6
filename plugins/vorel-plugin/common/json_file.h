/* Reading a hand-written JSON configuration file: comments are allowed and
 * text after the value is ignored (jsoncpp's Reader). */
#ifndef VOREL_JSON_FILE_H
#define VOREL_JSON_FILE_H

#include <json/json.h>

#include <string>

enum class QvJsonFile {
  Unopened, /* the file cannot be opened */
  Invalid,  /* not JSON (or beyond jsoncpp's limits) */
  Read
};

/* Parses the file at path into root. Never throws. When the text is not
 * JSON and error is given, it says where and why. */
QvJsonFile qv_json_read_file(const char *path, Json::Value &root, std::string *error = nullptr);

#endif /* VOREL_JSON_FILE_H */
