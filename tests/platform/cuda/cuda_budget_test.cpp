/* The device-memory budget, run with QV_CUDA_DEVICE_MEMORY=1M. */
#include <gtest/gtest.h>

#include "cuda_runtime.h"

namespace {

TEST(DeviceMemoryBudget, AllocationsBeyondItFailAndFreeingMakesRoom)
{
  void *a = nullptr, *b = nullptr, *c = reinterpret_cast<void *>(1);
  ASSERT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 400 << 10), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&c, (24 << 10) + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 24 << 10), cudaSuccess) << "exactly the budget";
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
  EXPECT_EQ(qvcuda_live_device_bytes(), 1u << 20);
  cudaFree(a);
  cudaFree(b);
  cudaFree(c);
  EXPECT_EQ(cudaMalloc(&a, 2u << 20), cudaErrorMemoryAllocation) << "larger than the whole budget";
  cudaGetLastError();
}

} // namespace
