/* Files a user names in a configuration (configuration files, labels,
 * model engines, parser libraries). Only regular files are opened: a FIFO
 * would block the start until some writer comes, a device such as /dev/zero
 * never ends. And no more than a limit is read, per kind of file, far above
 * any real one. */
#ifndef VOREL_REGULAR_FILE_H
#define VOREL_REGULAR_FILE_H

#include <cstddef>
#include <string>

/* JSON configuration files of the inference and analytics elements. */
constexpr size_t kQvConfigFileMaxBytes = size_t(16) << 20;
/* Labels files of the inference element. */
constexpr size_t kQvLabelsFileMaxBytes = size_t(16) << 20;
/* Model engine files read into memory (an ONNX model cannot exceed 2 GiB). */
constexpr size_t kQvEngineFileMaxBytes = size_t(2) << 30;

enum class QvFileRead {
  Read,
  Refused,  /* missing, not permitted, not a regular file, or over the limit */
  ReadError /* opened, then a read failed */
};

/* The whole file at path into contents (cleared first). Any other result
 * than Read sets *reason (when given) to a sentence naming the path. */
QvFileRead qv_read_regular_file(const char *path, size_t max_bytes, std::string &contents,
                                std::string *reason = nullptr);

/* Up to size bytes from the start of the regular file at path into buf:
 * the count read (less at the end of a short file), or -1 with *reason. */
long qv_read_regular_file_head(const char *path, void *buf, size_t size, std::string *reason = nullptr);

/* dlopen(path, flags) for a path that names a regular file; NULL with
 * *reason otherwise, or with dlerror()'s text when the loader refuses. A
 * NULL path is the program's own global scope, and a name without '/' is
 * searched in the loader's directories, as dlopen does. */
void *qv_dlopen_regular_file(const char *path, int flags, std::string *reason = nullptr);

#endif /* VOREL_REGULAR_FILE_H */
