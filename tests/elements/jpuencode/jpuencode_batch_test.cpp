/* The encode thread's work without a pipeline: file names, file writing,
 * the slot checks and the numbering over batches, contiguous or not. */
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "jpuencode_batch.h"
#include "jpuencode_fixture.h"

namespace {

using jpuenctest::TempDir;

// The file name is the directory, "/output_", the number and ".jpg". An empty directory yields a
// path at the root. 4294967297 is 2^32 + 1, so this case fails if the number is cut to 32 bits.
TEST(FileName, DefaultEmptyAndNestedPaths)
{
  struct {
    const char *dir;
    guint64 number;
    const char *expect;
  } cases[] = {{"/home", 1, "/home/output_1.jpg"},
               {"", 3, "/output_3.jpg"},
               {"/tmp/a/b c/d", 12, "/tmp/a/b c/d/output_12.jpg"},
               {"rel", 4294967297ull, "rel/output_4294967297.jpg"}};
  for (const auto &c : cases) {
    gchar *name = qv_jpu_encode_file_name(c.dir, c.number);
    EXPECT_STREQ(name, c.expect);
    g_free(name);
  }
}

// SaveJpeg returns TRUE only when every byte reached the file. Null data fails. A missing
// directory fails, and the system's ENOENT text goes into the optional reason.
TEST(SaveJpeg, WritesEveryByteOrSaysItDidNot)
{
  TempDir dir;
  const std::string path = dir.path + "/a.jpg";
  const unsigned char bytes[] = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  ASSERT_TRUE(SaveJpeg(path.c_str(), bytes, sizeof bytes));
  EXPECT_EQ(jpuenctest::read_file(path), std::vector<unsigned char>(bytes, bytes + sizeof bytes));
  /* Truncated on rewrite. */
  ASSERT_TRUE(SaveJpeg(path.c_str(), bytes, 2));
  EXPECT_EQ(jpuenctest::read_file(path).size(), 2u);

  EXPECT_FALSE(SaveJpeg(path.c_str(), nullptr, 4)) << "no data";
  std::string reason;
  EXPECT_FALSE(SaveJpeg((dir.path + "/missing/a.jpg").c_str(), bytes, sizeof bytes, &reason)) << "no directory";
  EXPECT_NE(reason.find(g_strerror(ENOENT)), std::string::npos) << reason;
  /* The device accepts the write into its buffer and fails at close; it is
   * not a file to remove. */
  if (g_file_test("/dev/full", G_FILE_TEST_EXISTS)) {
    EXPECT_FALSE(SaveJpeg("/dev/full", bytes, sizeof bytes)) << "full disk";
    EXPECT_TRUE(g_file_test("/dev/full", G_FILE_TEST_EXISTS));
  }
}

/* A disk that fills up during the write (a file size limit here, even for
 * root): neither a cut file nor its temporary stays behind, the file of an
 * earlier write stays whole, and the reason is the system's. */
TEST(SaveJpeg, AFileCutShortIsRemoved)
{
  TempDir dir;
  const std::string path = dir.path + "/a.jpg";
  const std::vector<unsigned char> earlier(100, 0xA5);
  ASSERT_TRUE(SaveJpeg(path.c_str(), earlier.data(), earlier.size()));
  const std::vector<unsigned char> bytes(4096, 0x5A);
  // The soft file-size limit drops to 1000 bytes, below the 4096-byte write. SIGXFSZ is ignored so
  // the write fails with EFBIG instead of killing the test process.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 1000;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string reason;
  const gboolean saved = SaveJpeg(path.c_str(), bytes.data(), bytes.size(), &reason);
  // The limit and the handler are put back before any check, so a failed expectation cannot leave
  // later tests limited.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  // The earlier 100-byte file must still be whole, and a.jpg must be the only entry, so no
  // temporary file is left behind.
  EXPECT_EQ(jpuenctest::read_file(path), earlier);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"a.jpg"});
  EXPECT_NE(reason.find(g_strerror(EFBIG)), std::string::npos) << reason;
}

// Only slot 1 of a two-slot 4x2 surface changes per case. A whole I420 or NV12 4x2 frame is
// 4*2*3/2 = 12 bytes, so 11 bytes is short. With numFilled 0 even an RGB slot passes, because only
// filled slots are checked.
TEST(SurfaceProblem, OnlyWholeI420AndNv12FramesInFilledSlots)
{
  struct {
    const char *what;
    QvBufSurfaceColorFormat format;
    guint data_size; /* of a 4x2 frame: 12 bytes */
    guint num_filled;
    bool ok;
  } cases[] = {{"I420", QVBUF_COLOR_FORMAT_YUV420, 12, 2, true},
               {"NV12", QVBUF_COLOR_FORMAT_NV12, 12, 2, true},
               {"RGB", QVBUF_COLOR_FORMAT_RGB, 24, 2, false},
               {"GRAY8", QVBUF_COLOR_FORMAT_GRAY8, 12, 2, false},
               {"short slot", QVBUF_COLOR_FORMAT_YUV420, 11, 2, false},
               {"nothing filled", QVBUF_COLOR_FORMAT_RGB, 24, 0, true}};
  for (const auto &c : cases) {
    jpuenctest::HostSurface s(2, 4, 2, QVBUF_COLOR_FORMAT_YUV420, true);
    s.slots[1].colorFormat = c.format;
    s.slots[1].dataSize = c.data_size;
    s.surface.numFilled = c.num_filled;
    EXPECT_EQ(qv_jpu_encode_surface_problem(&s.surface) == nullptr, c.ok) << c.what;
  }
}

// Each test gets its own encoder handle and temporary directory. The handle is destroyed in
// TearDown.
class Batch : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(cujpegCreateEncoderHandle(&enc), NVJPEG_STATUS_SUCCESS); }
  void TearDown() override { cujpegDestroyEncoderHandle(enc); }
  CUJpegEnc enc = nullptr;
  TempDir dir;
};

// This runs once with contiguous slots and once with separate ones. The four NV12 frames take
// numbers 1 to 4. The I420 surface has numFilled 1, so only its slot 0 (kFlat[2]) is written, as
// number 5. The batch object is rebuilt and the directory cleared on each pass, so numbering
// starts at 1 again.
TEST_F(Batch, ContiguousAndSeparateSlotsNumberOnInSlotOrder)
{
  for (const bool contiguous : {true, false}) {
    QvJpuEncodeBatch batch;
    jpuenctest::HostSurface nv12(4, 16, 8, QVBUF_COLOR_FORMAT_NV12, contiguous);
    for (guint i = 0; i < 4; ++i)
      nv12.fill(i, jpuenctest::kFlat[i]);
    QvJpuEncodeResult r = batch.encode(enc, &nv12.surface, dir.path.c_str());
    ASSERT_EQ(r.failure, QvJpuEncodeResult::NONE);
    EXPECT_EQ(batch.count(), 4u);

    // 33x17 checks odd sizes, whose chroma planes are rounded down.
    jpuenctest::HostSurface i420(2, 33, 17, QVBUF_COLOR_FORMAT_YUV420, contiguous);
    i420.fill(0, jpuenctest::kFlat[2]);
    i420.fill(1, jpuenctest::kFlat[0]);
    i420.surface.numFilled = 1;
    r = batch.encode(enc, &i420.surface, dir.path.c_str());
    ASSERT_EQ(r.failure, QvJpuEncodeResult::NONE);
    EXPECT_EQ(batch.count(), 5u);

    for (guint i = 0; i < 4; ++i)
      jpuenctest::expect_jpeg_file(dir.file(i + 1), 16, 8, jpuenctest::kFlat[i]);
    jpuenctest::expect_jpeg_file(dir.file(5), 33, 17, jpuenctest::kFlat[2]);
    EXPECT_FALSE(g_file_test(dir.file(6).c_str(), G_FILE_TEST_EXISTS)) << "an unfilled slot makes no file";
    dir.clear();
  }
}

// A surface with no filled slots returns NONE, takes no number and leaves the directory empty.
TEST_F(Batch, NothingFilledWritesNothing)
{
  QvJpuEncodeBatch batch;
  jpuenctest::HostSurface s(2, 8, 8, QVBUF_COLOR_FORMAT_YUV420, true);
  s.surface.numFilled = 0;
  EXPECT_EQ(batch.encode(enc, &s.surface, dir.path.c_str()).failure, QvJpuEncodeResult::NONE);
  EXPECT_EQ(batch.count(), 0u);
  EXPECT_TRUE(dir.files().empty());
}

/* A failed contiguous call writes nothing and keeps the numbers; failed
 * single frames use theirs up; unwritten files are reported. */
TEST_F(Batch, FailuresAndTheirNumbers)
{
  QvJpuEncodeBatch batch;
  jpuenctest::HostSurface together(3, 8, 8, QVBUF_COLOR_FORMAT_YUV420, true);
  // A null encoder handle forces the encode to fail. The contiguous surface goes in one call, so
  // its three frames use no numbers.
  QvJpuEncodeResult r = batch.encode(nullptr, &together.surface, dir.path.c_str());
  EXPECT_EQ(r.failure, QvJpuEncodeResult::ENCODE);
  EXPECT_NE(r.status, NVJPEG_STATUS_SUCCESS);
  EXPECT_EQ(batch.count(), 0u);
  EXPECT_TRUE(dir.files().empty());

  // Separate slots are encoded one at a time, and each failed frame still uses its number, so the
  // count reaches 2.
  jpuenctest::HostSurface apart(2, 8, 8, QVBUF_COLOR_FORMAT_YUV420, false);
  r = batch.encode(nullptr, &apart.surface, dir.path.c_str());
  EXPECT_EQ(r.failure, QvJpuEncodeResult::ENCODE) << "an encode failure is the one reported";
  EXPECT_EQ(batch.count(), 2u);
  EXPECT_TRUE(dir.files().empty());

  // Into a missing folder the encodes succeed and the writes fail. WRITE is reported with the path
  // of the first unwritten file, number 3, and numbers 3 and 4 are both used.
  const std::string missing = dir.path + "/not-there";
  r = batch.encode(enc, &apart.surface, missing.c_str());
  EXPECT_EQ(r.failure, QvJpuEncodeResult::WRITE);
  EXPECT_EQ(r.path, missing + "/output_3.jpg");
  EXPECT_EQ(batch.count(), 4u);

  // The next successful contiguous call goes on from the count, writing numbers 5 to 7.
  ASSERT_EQ(batch.encode(enc, &together.surface, dir.path.c_str()).failure, QvJpuEncodeResult::NONE);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"output_5.jpg", "output_6.jpg", "output_7.jpg"}));
}

} // namespace
