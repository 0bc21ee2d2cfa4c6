/* Replays a fuzz target's committed corpus (seeds and every crash input
 * found since) once through the target, so a fault found by fuzzing stays
 * found. The corpus folder comes from the build. */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzCorpus, EveryInputRunsThroughTheTarget)
{
  std::vector<std::filesystem::path> inputs;
  for (const auto &entry : std::filesystem::directory_iterator(VOREL_FUZZ_CORPUS))
    if (entry.is_regular_file())
      inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no corpus in " << VOREL_FUZZ_CORPUS;
  for (const auto &path : inputs) {
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> bytes = read_file(path);
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}

} // namespace
