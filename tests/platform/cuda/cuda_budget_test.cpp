/* The device-memory budget, run with QV_CUDA_DEVICE_MEMORY=1M. */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "cuda_runtime.h"

namespace {

TEST(DeviceMemoryBudget, AllocationsBeyondItFailAndFreeingMakesRoom)
{
  void *a = nullptr, *b = nullptr, *c = reinterpret_cast<void *>(1);
  // 600 KiB plus 400 KiB takes 1000 KiB of the 1024 KiB budget, which leaves the 24 KiB that
  // free_bytes must report.
  ASSERT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 400 << 10), cudaSuccess);
  size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  EXPECT_EQ(total_bytes, 1u << 20) << "the budget is the device's amount";
  EXPECT_EQ(free_bytes, 24u << 10);
  EXPECT_EQ(cudaMemGetInfo(nullptr, &total_bytes), cudaErrorInvalidValue);
  // One byte more than the 24 KiB left is refused, and the output pointer is set to null even
  // though c started at 1.
  EXPECT_EQ(cudaMalloc(&c, (24 << 10) + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  // The refusal does not shrink what is left: the exact remainder still fits, so free memory drops
  // to zero.
  EXPECT_EQ(cudaMalloc(&c, 24 << 10), cudaSuccess) << "exactly the budget";
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  // Freeing a gives back its 600 KiB, so the same request fits again and live bytes total 600 +
  // 400 + 24 = 1024 KiB.
  EXPECT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
  EXPECT_EQ(qvcuda_live_device_bytes(), 1u << 20);
  cudaFree(a);
  cudaFree(b);
  cudaFree(c);
  EXPECT_EQ(cudaMalloc(&a, 2u << 20), cudaErrorMemoryAllocation) << "larger than the whole budget";
  // Clears the error left by the refused 2 MiB request.
  cudaGetLastError();
}

} // namespace

namespace {

// One value for the probe's environment and the output it must lead to.
struct BudgetCase {
  const char *value;
  bool refused_2m; /* the 2 MiB allocation is beyond the budget */
  bool warned;     /* standard error names the value */
};

/* A value that is no size falls back to the default budget, but says so:
 * a user who mistyped it would otherwise run with another budget unawares. */
TEST(DeviceMemoryBudget, ValueThatIsNoSizeIsNamedOnStandardError)
{
  // Only "1M" and "1048576" read as 1 MiB, so the probe's 2 MiB is refused; each other value,
  // whether signed, padded, zero or with an unknown suffix, warns and falls back to a budget that
  // grants 2 MiB.
  const BudgetCase cases[] = {
      {"1M", true, false},   {"1048576", true, false}, {"abc", false, true}, {"-1", false, true},
      {"0", false, true},    {"12Q", false, true},     {" 1M", false, true}, {"1M ", false, true},
      {"+1M", false, true},
  };
  for (const BudgetCase &c : cases) {
    SCOPED_TRACE(c.value);
    // Each value runs in a fresh probe process, whose environment is a copy of this one with only
    // the budget variable replaced.
    gchar **env = g_environ_setenv(g_get_environ(), "QV_CUDA_DEVICE_MEMORY", c.value, TRUE);
    gchar *argv[] = {const_cast<gchar *>(VOREL_BUDGET_PROBE), nullptr};
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
    g_strfreev(env);
    // The probe must exit normally with status 0 whatever the budget.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
    EXPECT_STREQ(out, c.refused_2m ? "refused\n" : "granted\n");
    // The warning must quote the value exactly as given, spaces and signs included.
    const std::string expected = std::string("QV_CUDA_DEVICE_MEMORY=\"") + c.value + "\" is not a size";
    if (c.warned)
      EXPECT_NE(std::string(err).find(expected), std::string::npos) << err;
    else
      EXPECT_STREQ(err, "");
    g_free(out);
    g_free(err);
  }
}

} // namespace
