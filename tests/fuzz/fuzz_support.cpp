/*
 * Gives each fuzz target one anonymous in-memory file, opened close-on-exec and named through
 * /proc/self/fd so readers that take paths can open it, and mutes GLib printing; failing to
 * create, truncate or write the file aborts the run.
 */
#include "fuzz_support.h"

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qvfuzz {

InputFile::InputFile()
{
  fd_ = memfd_create("qvfuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

InputFile::~InputFile()
{
  close(fd_);
}

const char *InputFile::write(const uint8_t *data, size_t size)
{
  if (ftruncate(fd_, 0) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  size_t done = 0;
  while (done < size) {
    // A short write resumes at offset done.
    const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  return path_;
}

namespace {

void discard(const gchar *) {}

} // namespace

void silence_glib_printing()
{
  g_set_print_handler(discard);
  g_set_printerr_handler(discard);
}

} // namespace qvfuzz
