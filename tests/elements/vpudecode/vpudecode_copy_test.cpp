/* The decoder's copy of pitched pictures into packed surfaces, against a
 * naive crop with black where the picture does not reach (the surface's
 * end, or the picture's within a larger block of the decoder). */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vpudecode_copy.h"

namespace {

struct Geometry {
  guint w, h, pitch, H; /* surface size; decoded pitch and rows */
  guint pw = 0, ph = 0; /* the picture in the block; 0: all of it */
  guint picture_width() const { return pw ? pw : pitch; }
  guint picture_height() const { return ph ? ph : H; }
};

std::string name(const Geometry &g)
{
  return std::to_string(g.w) + "x" + std::to_string(g.h) + " from pitch " + std::to_string(g.pitch) + " x " +
         std::to_string(g.H) + " rows, picture " + std::to_string(g.picture_width()) + "x" +
         std::to_string(g.picture_height());
}

std::vector<guint8> random_picture(const Geometry &g)
{
  std::vector<guint8> src(static_cast<size_t>(g.pitch) * g.H * 3 / 2);
  std::mt19937 rng(g.w * 31 + g.h);
  for (auto &b : src)
    b = static_cast<guint8>(rng());
  return src;
}

/* Expected plane p (0 Y, 1 U, 2 V) of the surface, row by row. */
std::vector<guint8> naive_plane(const Geometry &g, const std::vector<guint8> &src, int p)
{
  const size_t src_luma = static_cast<size_t>(g.pitch) * g.H;
  const size_t offset = p == 0 ? 0 : p == 1 ? src_luma : src_luma * 5 / 4;
  const guint step = p == 0 ? g.pitch : g.pitch / 2;
  const guint pw = p == 0 ? g.w : g.w / 2, ph = p == 0 ? g.h : g.h / 2;
  /* The picture's chroma columns: (width + 1) / 2 of them. */
  const guint picture_cols = p == 0 ? g.picture_width() : (g.picture_width() + 1) / 2;
  const guint src_rows = std::min(g.H, g.picture_height()) / (p == 0 ? 1 : 2);
  const guint src_cols = std::min(step, picture_cols);
  std::vector<guint8> out;
  for (guint r = 0; r < ph; ++r)
    for (guint c = 0; c < pw; ++c)
      out.push_back(r < src_rows && c < src_cols ? src[offset + static_cast<size_t>(r) * step + c]
                                                 : (p == 0 ? 16 : 128));
  return out;
}

std::vector<guint8> surface_plane(const Geometry &g, const guint8 *dst, int p)
{
  const size_t luma = static_cast<size_t>(g.w) * g.h;
  const size_t offset = p == 0 ? 0 : p == 1 ? luma : luma * 5 / 4;
  const size_t n = p == 0 ? luma : static_cast<size_t>(g.w / 2) * (g.h / 2);
  return std::vector<guint8>(dst + offset, dst + offset + n);
}

const Geometry kCases[] = {
    {16, 8, 32, 8},         /* aligned words only */
    {1918, 1080, 1920, 1088}, /* partial groups, unaligned rows, extra decoded rows */
    {200, 120, 256, 128},
    {320, 240, 320, 240},   /* one plain copy */
    {320, 240, 320, 256},   /* plain copies, chroma behind the full luma plane */
    {320, 256, 320, 240},   /* surface higher than the picture */
    {336, 240, 320, 240},   /* surface wider than the pitch */
    {400, 300, 320, 240},   /* both */
    {200, 121, 256, 128},   /* odd height */
    {64, 16, 64, 0},        /* no picture at all */
    /* Pictures in blocks of the decoder's working size. */
    {1920, 1080, 1920, 1090, 1920, 1080}, /* three plain copies */
    {640, 360, 640, 386, 640, 360},
    {200, 120, 256, 130, 200, 120},       /* the kernel */
    {264, 136, 256, 130, 200, 120},       /* surface larger than the picture, inside the block */
    {1920, 1088, 1920, 1090, 1920, 1080}, /* higher: rows the decoder worked on stay black */
    {202, 120, 256, 130, 201, 120},       /* odd picture width: its last chroma column */
};

/* The whole copy step in device memory: the stand-in refuses copies and
 * fills that leave their blocks, which are exactly the sizes the element
 * uses. Stale surface bytes must be overwritten. */
TEST(VpudecodeCopy, MatchesANaiveCropWithBlackFill)
{
  for (const Geometry &g : kCases) {
    SCOPED_TRACE(name(g));
    const std::vector<guint8> picture = random_picture(g);
    void *src = nullptr, *dst = nullptr;
    const size_t dst_size = static_cast<size_t>(g.w) * g.h * 3 / 2;
    if (!picture.empty()) {
      ASSERT_EQ(cudaMalloc(&src, picture.size()), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(src, picture.data(), picture.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ASSERT_EQ(cudaMalloc(&dst, dst_size), cudaSuccess);
    ASSERT_EQ(cudaMemset(dst, 0x5a, dst_size), cudaSuccess);
    ASSERT_EQ(qv_vpudecode_copy_picture(static_cast<guint8 *>(dst), g.w, g.h, static_cast<const guint8 *>(src),
                                        g.pitch, g.H, g.picture_width(), g.picture_height()),
              cudaSuccess);
    for (int p = 0; p < 3; ++p)
      EXPECT_TRUE(surface_plane(g, static_cast<guint8 *>(dst), p) == naive_plane(g, picture, p)) << "plane " << p;
    cudaFree(src);
    cudaFree(dst);
  }
}

/* The per-group kernel as a GPU runs it (blocks of 1024 threads, one per
 * four source bytes), and the row form the CPU runs, on blocks of exactly
 * the picture's and the surface's size (the sanitizer build sees any byte
 * read or written past them): the kernel gives the naive crop wherever the
 * picture reaches, and the row form gives every byte the kernel gives. */
TEST(VpudecodeCopy, KernelAndRowFormStayInsideExactBlocks)
{
  for (const Geometry &g : kCases) {
    if (g.H == 0)
      continue;
    SCOPED_TRACE(name(g));
    const std::vector<guint8> picture = random_picture(g);
    std::vector<guint8> by_group(static_cast<size_t>(g.w) * g.h * 3 / 2, 0x5a), by_row = by_group;
    const size_t words = (static_cast<size_t>(g.pitch) * g.H * 3 / 2 + 3) / 4;
    const auto *src = reinterpret_cast<const guint32 *>(picture.data());
    auto *dst = reinterpret_cast<guint32 *>(by_group.data());
    ASSERT_EQ(qvcuda::launch_1d(static_cast<guint>((words + QV_PITCH_COPY_BLOCK - 1) / QV_PITCH_COPY_BLOCK),
                                QV_PITCH_COPY_BLOCK, nullptr,
                                [=](size_t i) { KernelCopy(dst, src, g.w, g.h, g.pitch, g.H, i); }),
              cudaSuccess);
    ASSERT_EQ(copy_cuda(reinterpret_cast<guint32 *>(by_row.data()), src, g.w, g.h, g.pitch, g.H), cudaSuccess);
    EXPECT_TRUE(by_row == by_group);
    for (int p = 0; p < 3; ++p) {
      const auto want = naive_plane(g, picture, p), got = surface_plane(g, by_group.data(), p);
      const guint copied = std::min(g.w, g.pitch), luma_rows = std::min({g.h, g.H, g.picture_height()});
      const guint pw = p == 0 ? g.w : g.w / 2;
      const guint cols = p == 0 ? std::min(copied, g.picture_width())
                                : std::min(copied / 2, (g.picture_width() + 1) / 2);
      const guint rows = p == 0 ? luma_rows : luma_rows / 2;
      for (guint r = 0; r < rows; ++r)
        for (guint c = 0; c < cols; ++c)
          ASSERT_EQ(got[static_cast<size_t>(r) * pw + c], want[static_cast<size_t>(r) * pw + c])
              << "plane " << p << " row " << r << " col " << c;
    }
  }
}

} // namespace
