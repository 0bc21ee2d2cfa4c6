/*
 * Provides the helpers the encoder tests share: a temporary folder that is created on construction
 * and deleted recursively on destruction, a reader that loads a whole file, a check that passes
 * those bytes to qvtest::flat_jpeg, a painter of flat 4:2:0 frames, and HostSurface. HostSurface
 * builds a QvBufSurface descriptor whose slot pointers point into byte vectors it owns.
 * HostSurface::fill goes through write_flat_frame, so each slot's colorFormat decides whether
 * chroma is written as I420 planes or NV12 pairs. The descriptor's pointers refer to the object's
 * own vectors, so they are usable only while that HostSurface lives.
 */
#include "jpuencode_fixture.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "jpeg_fixture.h"

namespace jpuenctest {

const Flat kFlat[4] = {{40, 90, 200}, {120, 200, 60}, {230, 30, 140}, {90, 128, 100}};

namespace {

// Deletes everything under path, depth first, and with keep_top set leaves the folder itself in
// place, which clear relies on. A symlink to a folder is removed as a link and not descended into,
// so nothing outside the tree is touched. A path that cannot be opened skips the listing.
void remove_tree(const std::string &path, bool keep_top)
{
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      const std::string child = path + "/" + name;
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
        remove_tree(child, false);
      else
        g_remove(child.c_str());
    }
    g_dir_close(dir);
  }
  if (!keep_top)
    g_rmdir(path.c_str());
}

} // namespace

TempDir::TempDir()
{
  // g_dir_make_tmp replaces the six X characters to make a unique name. On failure it returns
  // null: the test is marked failed and path stays empty, so the destructor removes nothing.
  gchar *p = g_dir_make_tmp("qvjpuenc-XXXXXX", nullptr);
  EXPECT_NE(p, nullptr);
  path = p ? p : "";
  g_free(p);
}

TempDir::~TempDir()
{
  if (!path.empty())
    remove_tree(path, false);
}

// For example, n = 3 gives path/output_3.jpg.
std::string TempDir::file(guint64 n) const
{
  return path + "/output_" + std::to_string(n) + ".jpg";
}

std::vector<std::string> TempDir::files() const
{
  std::vector<std::string> names;
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir))
      names.push_back(name);
    g_dir_close(dir);
  }
  // g_dir_read_name returns entries in no set order and never lists "." or "..", so the names are
  // sorted to make the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void TempDir::clear() const
{
  remove_tree(path, true);
}

std::vector<unsigned char> read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void expect_jpeg_file(const std::string &path, guint w, guint h, const Flat &c)
{
  const std::vector<unsigned char> bytes = read_file(path);
  EXPECT_TRUE(qvtest::flat_jpeg(bytes.data(), bytes.size(), static_cast<int>(w), static_cast<int>(h), c.y, c.u,
                                c.v))
      << path;
}

void write_flat_frame(guint8 *dst, guint w, guint h, bool nv12, const Flat &c)
{
  // Chroma is half size in each direction, rounded down. For 128 x 128 the luma plane is 16384
  // bytes and each chroma plane is 64 x 64.
  const size_t luma = static_cast<size_t>(w) * h, cw = w / 2, ch = h / 2;
  std::memset(dst, c.y, luma);
  guint8 *chroma = dst + luma;
  for (size_t y = 0; y < ch; ++y)
    for (size_t x = 0; x < cw; ++x) {
      // NV12 puts U and V pairs in one plane whose rows are w bytes. I420 writes a whole U plane
      // of cw*ch bytes and then the V plane after it.
      if (nv12) {
        chroma[y * w + 2 * x] = c.u;
        chroma[y * w + 2 * x + 1] = c.v;
      } else {
        chroma[y * cw + x] = c.u;
        chroma[cw * ch + y * cw + x] = c.v;
      }
    }
}

HostSurface::HostSurface(guint batch, guint w, guint h, QvBufSurfaceColorFormat format, bool contiguous)
    : slots(batch)
{
  // A 4:2:0 frame takes w*h*3/2 bytes, so 128 x 128 gives 24576. The product is formed in 64 bits
  // before it is narrowed.
  const guint size = static_cast<guint>(static_cast<guint64>(w) * h * 3 / 2);
  if (contiguous)
    blocks.emplace_back(static_cast<size_t>(size) * batch, 0);
  for (guint i = 0; i < batch; ++i) {
    // Growing blocks moves the inner vectors, which keeps their buffers, so pointers already
    // stored in earlier slots stay valid.
    if (!contiguous)
      blocks.emplace_back(size, 0);
    QvBufSurfaceParams &p = slots[i];
    p.width = w;
    p.height = h;
    p.colorFormat = format;
    p.dataSize = size;
    // In the contiguous case slot i starts i*size bytes into the single block.
    p.dataPtr = contiguous ? blocks[0].data() + static_cast<size_t>(i) * size : blocks[i].data();
  }
  surface.batchSize = batch;
  // numFilled equals batch, so every slot counts as filled.
  surface.numFilled = batch;
  surface.isContiguous = contiguous;
  surface.memType = QVBUF_MEM_CUDA_DEVICE;
  surface.surfaceList = slots.data();
}

void HostSurface::fill(guint slot, const Flat &c)
{
  const QvBufSurfaceParams &p = slots[slot];
  write_flat_frame(static_cast<guint8 *>(p.dataPtr), p.width, p.height, p.colorFormat == QVBUF_COLOR_FORMAT_NV12, c);
}

} // namespace jpuenctest
