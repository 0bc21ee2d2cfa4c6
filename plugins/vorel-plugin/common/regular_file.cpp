#include "regular_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

void say(std::string *reason, const std::string &text)
{
  if (reason)
    *reason = text;
}

const char *kind_of(mode_t mode)
{
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a regular file";
}

/* Refuses anything but a regular file, with the reason. */
bool regular(const char *path, const struct stat &st, std::string *reason)
{
  if (S_ISREG(st.st_mode))
    return true;
  say(reason, std::string(path) + " is not a regular file (" + kind_of(st.st_mode) + ")");
  return false;
}

std::string limit_text(const char *path, size_t max_bytes)
{
  return std::string(path) + " is larger than " + std::to_string(max_bytes) + " bytes";
}

/* A descriptor open for reading on the regular file at path, or -1 with
 * the reason. Never waits for a FIFO's writer. */
int open_regular(const char *path, std::string *reason)
{
  if (!path || !*path) {
    say(reason, "no file named");
    return -1;
  }
  /* stat first, so that no device is even opened; the descriptor is checked
   * again in case the path changed in between. */
  struct stat st;
  if (stat(path, &st) != 0) {
    say(reason, std::string("cannot open ") + path + ": " + std::strerror(errno));
    return -1;
  }
  if (!regular(path, st, reason))
    return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    say(reason, std::string("cannot open ") + path + ": " + std::strerror(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0 || !regular(path, st, reason)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* read() until size bytes or the end; -1 on an error (errno set). */
long read_fully(int fd, char *buf, size_t size)
{
  size_t used = 0;
  while (used < size) {
    const ssize_t n = read(fd, buf + used, size - used);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    used += static_cast<size_t>(n);
  }
  return static_cast<long>(used);
}

} // namespace

long qv_read_regular_file_head(const char *path, void *buf, size_t size, std::string *reason)
{
  const int fd = open_regular(path, reason);
  if (fd < 0)
    return -1;
  const long n = read_fully(fd, static_cast<char *>(buf), size);
  if (n < 0)
    say(reason, std::string("cannot read ") + path + ": " + std::strerror(errno));
  close(fd);
  return n;
}

QvFileRead qv_read_regular_file(const char *path, size_t max_bytes, std::string &contents, std::string *reason)
{
  contents.clear();
  const int fd = open_regular(path, reason);
  if (fd < 0)
    return QvFileRead::Refused;
  struct stat st {};
  if (fstat(fd, &st) != 0)
    st.st_size = 0;
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    close(fd);
    say(reason, limit_text(path, max_bytes));
    return QvFileRead::Refused;
  }
  /* The size is a hint: a file may grow while it is read, and files such as
   * those of /proc say 0. One byte beyond the limit proves it too large. */
  size_t used = 0;
  contents.resize(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  for (;;) {
    if (used == contents.size()) {
      if (used > max_bytes) {
        close(fd);
        contents.clear();
        say(reason, limit_text(path, max_bytes));
        return QvFileRead::Refused;
      }
      contents.resize(std::min(max_bytes + 1, std::max<size_t>(2 * used, 4096)));
    }
    const size_t want = contents.size() - used;
    const long n = read_fully(fd, &contents[used], want);
    if (n < 0) {
      say(reason, std::string("cannot read ") + path + ": " + std::strerror(errno));
      close(fd);
      contents.clear();
      return QvFileRead::ReadError;
    }
    used += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want)
      break; /* the end of the file */
  }
  close(fd);
  contents.resize(used);
  return QvFileRead::Read;
}

void *qv_dlopen_regular_file(const char *path, int flags, std::string *reason)
{
  if (path && std::strchr(path, '/')) {
    struct stat st;
    if (stat(path, &st) != 0) {
      say(reason, std::string("cannot open ") + path + ": " + std::strerror(errno));
      return nullptr;
    }
    if (!regular(path, st, reason))
      return nullptr;
  }
  void *handle = dlopen(path, flags);
  if (!handle) {
    const char *why = dlerror();
    say(reason, why ? why : std::string("cannot load ") + (path ? path : "(null)"));
  }
  return handle;
}
