/* Reading a hand-written JSON configuration file: comments are allowed and
 * text after the value is ignored (jsoncpp's Reader). */
#ifndef VOREL_JSON_FILE_H
#define VOREL_JSON_FILE_H

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

enum class QvJsonFile {
  Unopened, /* missing, not a regular file, or over kQvConfigFileMaxBytes */
  Invalid,  /* not JSON (or beyond jsoncpp's limits), or a read error */
  Read
};

/* Parses the file at path into root. Never throws. Unless the file was
 * read, *error (when given) says why: which path and what about it, or
 * which path, where and why the text is not JSON. */
QvJsonFile qv_json_read_file(const char *path, Json::Value &root, std::string *error = nullptr);

/* A member's place in a file, for messages: the names from the top, each
 * quoted, joined by '.' ("class-attrs-all"."pre-cluster-threshold"). */
std::string qv_json_key_path(const std::vector<std::string> &names);

/* The members of object (none unless it is an object) that known does not
 * accept, appended to unknown as their places; where is the place of
 * object itself (empty for the top level). */
void qv_json_unknown_members(const Json::Value &object, const std::function<bool(const std::string &)> &known,
                             const std::vector<std::string> &where, std::vector<std::string> &unknown);

/* The text of the warning an element posts about the places in unknown
 * (not empty) of the configuration file at path. */
std::string qv_json_unknown_keys_message(const char *path, const std::vector<std::string> &unknown);

#endif /* VOREL_JSON_FILE_H */
