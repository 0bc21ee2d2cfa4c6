/* Shared by the fuzz targets: every target defines LLVMFuzzerTestOneInput,
 * which libFuzzer drives in the fuzzing build and the corpus replay test
 * calls in the normal one. */
#ifndef VOREL_FUZZ_SUPPORT_H
#define VOREL_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace qvfuzz {

/* The readers under test take file paths: one in-memory file per process,
 * rewritten for every input. */
class InputFile {
public:
  InputFile();
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  /* Replaces the file's contents; returns its path. */
  const char *write(const uint8_t *data, size_t size);

private:
  int fd_ = -1;
  char path_[64] = {0};
};

/* The readers tell the user what is wrong through g_print and g_printerr:
 * millions of inputs would bury the fuzzer's own report. */
void silence_glib_printing();

} // namespace qvfuzz

#endif
