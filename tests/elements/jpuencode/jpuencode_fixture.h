/* Fixtures of the JPEG encoder tests: a temporary output folder, surfaces
 * of flat frames in host memory (which is device memory in the stand-in),
 * and the check that a written file decodes to its frame. */
#ifndef VOREL_TEST_JPUENCODE_FIXTURE_H
#define VOREL_TEST_JPUENCODE_FIXTURE_H

#include <glib.h>

#include <string>
#include <vector>

#include "vorel_bufsurface.h"

namespace jpuenctest {

struct Flat {
  guint8 y, u, v;
};
extern const Flat kFlat[4];

/* A fresh folder under the system's temporary folder, removed with all it
 * holds. */
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  /* path/output_<n>.jpg */
  std::string file(guint64 n) const;
  /* Names of the files directly in the folder, sorted. */
  std::vector<std::string> files() const;
  /* Removes everything inside. */
  void clear() const;
};

std::vector<unsigned char> read_file(const std::string &path);

/* Fails the test unless path is a 4:2:0 JPEG of w x h showing c. */
void expect_jpeg_file(const std::string &path, guint w, guint h, const Flat &c);

/* Writes a flat 4:2:0 frame (I420 or NV12 layout) of w x h at dst. */
void write_flat_frame(guint8 *dst, guint w, guint h, bool nv12, const Flat &c);

/* A descriptor of batch filled slots in host memory: one block with the
 * slots one after another, or one block per slot. */
struct HostSurface {
  QvBufSurface surface = {};
  std::vector<QvBufSurfaceParams> slots;
  std::vector<std::vector<guint8>> blocks;

  HostSurface(guint batch, guint w, guint h, QvBufSurfaceColorFormat format, bool contiguous);
  HostSurface(const HostSurface &) = delete;
  HostSurface &operator=(const HostSurface &) = delete;
  void fill(guint slot, const Flat &c);
};

} // namespace jpuenctest

#endif
