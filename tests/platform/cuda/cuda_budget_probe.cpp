/* Prints whether a 2 MiB device allocation is granted under the budget the
 * environment sets; the budget test runs it with one value at a time. */
#include <cstdio>

#include "cuda_runtime.h"

int main()
{
  void *p = nullptr;
  const bool granted = cudaMalloc(&p, 2u << 20) == cudaSuccess;
  std::printf("%s\n", granted ? "granted" : "refused");
  cudaFree(p);
  return 0;
}
