/* Reading user-named files: special files are refused at once with a
 * reason naming the path, reads stop at the limit, regular files (also
 * those whose size says nothing) are read whole. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "regular_file.h"
#include "special_files.h"

namespace {

using qvtest::FifoWatchdog;
using qvtest::SpecialFiles;

TEST(RegularFile, SpecialFilesAndFilesOverTheLimitAreRefused)
{
  SpecialFiles files;
  FifoWatchdog dog(files.fifo());
  for (const auto &c : files.special_and_over(1000)) {
    SCOPED_TRACE(c.what);
    const bool over_limit = std::string(c.reason) == "is larger than";
    std::string contents = "stale", why;
    EXPECT_EQ(qv_read_regular_file(c.path.c_str(), 1000, contents, &why), QvFileRead::Refused);
    EXPECT_TRUE(contents.empty());
    EXPECT_EQ(why, c.path + " " + c.reason + (over_limit ? " 1000 bytes" : ""));
    // The head of a big file is read like any other.
    char head[4];
    why.clear();
    EXPECT_EQ(qv_read_regular_file_head(c.path.c_str(), head, sizeof head, &why), over_limit ? 4 : -1);
    if (!over_limit) {
      EXPECT_NE(why.find(c.path), std::string::npos) << why;
      why.clear();
      EXPECT_EQ(qv_dlopen_regular_file(c.path.c_str(), RTLD_NOW, &why), nullptr);
      EXPECT_EQ(why, c.path + " " + c.reason);
    }
  }
  EXPECT_FALSE(dog.fired()) << "a reader waited for the FIFO's writer";
}

TEST(RegularFile, ReadsWholeFilesUpToTheLimit)
{
  SpecialFiles files;
  const std::string at_limit = files.sparse_file(1000);
  std::string contents, why;
  ASSERT_EQ(qv_read_regular_file(at_limit.c_str(), 1000, contents, &why), QvFileRead::Read) << why;
  EXPECT_EQ(contents, std::string(1000, '\0'));

  // /proc files say they are empty; they are read to their end all the same.
  ASSERT_EQ(qv_read_regular_file("/proc/self/status", 1 << 20, contents, &why), QvFileRead::Read) << why;
  EXPECT_EQ(contents.compare(0, 5, "Name:"), 0) << contents;

  const std::string text = files.sparse_file(0);
  std::ofstream(text, std::ios::binary) << "ab";
  unsigned char head[4] = {9, 9, 9, 9};
  EXPECT_EQ(qv_read_regular_file_head(text.c_str(), head, sizeof head), 2);
  EXPECT_EQ(head[0], 'a');
  EXPECT_EQ(head[2], 9) << "nothing written past the end of the file";

  EXPECT_EQ(qv_read_regular_file("/nonexistent/file", 1000, contents, &why), QvFileRead::Refused);
  EXPECT_EQ(why, "cannot open /nonexistent/file: No such file or directory");
  EXPECT_EQ(qv_read_regular_file(nullptr, 1000, contents, &why), QvFileRead::Refused);
  EXPECT_EQ(qv_read_regular_file_head(nullptr, head, sizeof head), -1);
}

TEST(RegularFile, DlopenKeepsTheLoadersOwnLookups)
{
  std::string why;
  void *global = qv_dlopen_regular_file(nullptr, RTLD_NOW, &why);
  EXPECT_NE(global, nullptr) << why;
  if (global)
    dlclose(global);
  // A bare name is searched in the loader's directories.
  void *libc = qv_dlopen_regular_file("libc.so.6", RTLD_NOW, &why);
  EXPECT_NE(libc, nullptr) << why;
  if (libc)
    dlclose(libc);
  EXPECT_EQ(qv_dlopen_regular_file("/nonexistent/lib.so", RTLD_NOW, &why), nullptr);
  EXPECT_EQ(why, "cannot open /nonexistent/lib.so: No such file or directory");
}

} // namespace
