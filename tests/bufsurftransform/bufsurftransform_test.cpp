/* The surface transform library through its public entries: pixel values
 * from the formulas, where regions land, argument checks that refuse a call
 * before anything is written, the session and the sync objects. */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bufsurftransform_kernels.h"
#include "transform_fixture.h"
#include "vorel_bufsurftransform.h"

namespace {

using qvtest::Bytes;
using qvtest::TestSurface;
using Rect = QvBufSurfTransformRect;

// Drives the transform library through its exported entries using the fixture's surfaces, and
// compares each destination byte for byte with a reference computed per pixel beforehand. Each
// test builds a source and a destination, computes the expected bytes with
// qvtest::reference_transform on copies, makes the call, then checks the bytes and the guard bytes
// after each destination slot. Interface cases run twice, through the sync and the async entry, on
// fresh surfaces each time, and the two outputs must agree. Session settings are global, so the
// fixture class restores them after every test.
const QvBufSurfaceColorFormat NV12 = QVBUF_COLOR_FORMAT_NV12;
const QvBufSurfaceColorFormat I420 = QVBUF_COLOR_FORMAT_YUV420;
const QvBufSurfaceColorFormat RGB = QVBUF_COLOR_FORMAT_RGB;
const QvBufSurfaceColorFormat GRAY8 = QVBUF_COLOR_FORMAT_GRAY8;

// Short names for the codes the entries return: Invalid for refused arguments, ROI for rectangles
// that are empty or leave their slot.
const QvBufSurfTransform_Error Success = QvBufSurfTransformError_Success;
const QvBufSurfTransform_Error Unsupported = QvBufSurfTransformError_Unsupported;
const QvBufSurfTransform_Error Invalid = QvBufSurfTransformError_Invalid_Params;
const QvBufSurfTransform_Error ROI = QvBufSurfTransformError_ROI_Error;
const QvBufSurfTransform_Error Execution = QvBufSurfTransformError_Execution_Error;

/* Every test leaves the session as it was at load. */
class Transform : public ::testing::Test {
protected:
  void TearDown() override
  {
    // Compute mode default, GPU 0 and no stream; the session test sets a stream it later destroys,
    // and that would break every test after it if left in place.
    QvBufSurfTransformConfigParams zero = {QvBufSurfTransformCompute_Default, 0, nullptr};
    ASSERT_EQ(QvBufSurfTransformSetSessionParams(&zero), Success);
  }
};

enum class Entry { Sync, Async };

/* Runs one call through an entry; the async entry's object is waited on and
 * destroyed, and must exist whatever the call returned. */
QvBufSurfTransform_Error run(Entry entry, QvBufSurface *src, QvBufSurface *dst, QvBufSurfTransformParams *params)
{
  if (entry == Entry::Sync)
    return QvBufSurfTransform(src, dst, params);
  QvBufSurfTransformSyncObj_t obj = nullptr;
  const QvBufSurfTransform_Error rc = QvBufSurfTransformAsync(src, dst, params, &obj);
  // Checked even when rc is a failure, because the session test expects failed async calls to hand
  // back an object that still has to be destroyed.
  EXPECT_NE(obj, nullptr) << "the async entry always hands back an object";
  if (obj) {
    // Waiting before destroying makes the destination bytes final by the time the caller compares
    // them.
    EXPECT_EQ(QvBufSurfTransformSyncObjWait(obj, 0), Success);
    EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(&obj), Success);
  }
  return rc;
}

/* ---- pixel values ---- */

struct PixelCase {
  const char *name;
  QvBufSurfaceColorFormat src_format;
  guint src_w, src_h;
  Bytes src;
  QvBufSurfaceColorFormat dst_format;
  guint dst_w, dst_h, dst_pitch;
  Bytes expected; /* the whole destination slot */
};

TEST_F(Transform, PixelValuesFollowTheFormulas)
{
  const uint8_t pad = 0x11; /* what the fixture fills destinations with */
  // The doubled pair, traced through tap with ratio 0.5: x 0..3 map to source positions -0.25,
  // 0.25, 0.75 and 1.25, giving -63.75 (clamped to 0), 63.75, 191.25, and 255 once the far tap
  // stops at column 1. For Y 235 with U and V 128, 1.164*235 + 1.596*128 - 222.912 = 254.916 for
  // each of R, G and B, truncated to 254.
  const std::vector<PixelCase> cases = {
      {"ratio 1 copies each pixel (planar in, packed out)", RGB, 3, 2,
       {1, 2, 3, 4, 5, 6, /* R */ 11, 12, 13, 14, 15, 16, /* G */ 21, 22, 23, 24, 25, 26 /* B */}, RGB, 3, 2, 0,
       {1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24, 5, 15, 25, 6, 16, 26}},
      {"a 0/255 pair doubled: half-pixel centres, edge clamp", GRAY8, 2, 1, {0, 255}, GRAY8, 4, 1, 0,
       {0, 63, 191, 255}},
      {"NV12 black", NV12, 2, 2, {16, 16, 16, 16, 128, 128}, RGB, 2, 2, 0, Bytes(12, 0)},
      {"NV12 Y 235 truncates 254.916", NV12, 2, 2, {235, 235, 235, 235, 128, 128}, RGB, 2, 2, 0, Bytes(12, 254)},
      {"NV12 Y 255 clamps 278.196", NV12, 2, 2, {255, 255, 255, 255, 128, 128}, RGB, 2, 2, 0, Bytes(12, 255)},
      {"rows longer than the pixels keep their padding", RGB, 2, 2, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}, RGB, 2, 2, 8,
       {1, 1, 1, 2, 2, 2, pad, pad, 3, 3, 3, 4, 4, 4, pad, pad}},
  };
  for (const PixelCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The data size passed is the listed length, so the planar RGB case supplies its three planes
    // and nothing more.
    TestSurface src(1, c.src_w, c.src_h, c.src_format, false, 0, c.src.size());
    std::copy(c.src.begin(), c.src.end(), static_cast<uint8_t *>(src.slot(0).dataPtr));
    // With pitch 8 and two RGB pixels per row, bytes 6 and 7 of each row are never written and
    // keep the fixture's 0x11.
    TestSurface dst(1, c.dst_w, c.dst_h, c.dst_format, true, c.dst_pitch);
    Rect s = {0, 0, c.src_w, c.src_h}, d = {0, 0, c.dst_w, c.dst_h};
    QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear, &s, &d};
    ASSERT_EQ(QvBufSurfTransform(src.get(), dst.get(), &params), Success);
    // bytes(0) covers the whole slot, so untouched padding is compared as well as written pixels.
    EXPECT_EQ(dst.bytes(0), c.expected);
    EXPECT_TRUE(dst.guards_intact());
  }
}

/* Random sources of odd and even sizes, regions anywhere in their slots,
 * scaled up and down, with and without a row pitch: the result equals the
 * formulas written out per pixel (so converting only what the resize reads,
 * and any faster kernel shape, gives the same bytes). */
TEST_F(Transform, RandomRegionsMatchTheReference)
{
  std::mt19937 gen(7);
  auto pick = [&](guint lo, guint hi) { return std::uniform_int_distribution<guint>(lo, hi)(gen); };
  const QvBufSurfaceColorFormat pairs[][2] = {{NV12, RGB}, {RGB, RGB}, {NV12, GRAY8}, {RGB, GRAY8}, {I420, GRAY8}};
  for (int round = 0; round < 40; ++round) {
    const auto &pair = pairs[round % 5];
    const guint sw = pick(1, 70), sh = pick(1, 50), dw = pick(1, 60), dh = pick(1, 40);
    const guint bpp = pair[1] == RGB ? 3 : 1;
    // Every third round uses pitch 0, meaning packed rows of dw*bpp bytes; the others add 0 to 9
    // bytes per row, e.g. dw 10 for RGB gives a pitch of 30 to 39.
    const guint pitch = round % 3 == 0 ? 0 : dw * bpp + pick(0, 9);
    Rect s, d;
    // Width is picked first and left ranges over 0..sw-width, so every region here fits its slot.
    s.width = pick(1, sw), s.height = pick(1, sh), s.left = pick(0, sw - s.width), s.top = pick(0, sh - s.height);
    d.width = pick(1, dw), d.height = pick(1, dh), d.left = pick(0, dw - d.width), d.top = pick(0, dh - d.height);
    SCOPED_TRACE("round " + std::to_string(round));
    TestSurface src(1, sw, sh, pair[0], false);
    src.fill_random(round);
    TestSurface dst(1, dw, dh, pair[1], true, pitch);
    // Expected starts as the destination's own fill, so everything outside region d must come back
    // unchanged.
    Bytes expected = dst.bytes(0);
    qvtest::reference_transform(src.bytes(0), src.slot(0), s, expected, dst.slot(0), d);
    QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear, &s, &d};
    ASSERT_EQ(QvBufSurfTransform(src.get(), dst.get(), &params), Success);
    ASSERT_EQ(dst.bytes(0), expected);
    ASSERT_TRUE(dst.guards_intact());
  }
}

/* ---- the interface ---- */

struct Geometry {
  QvBufSurfaceColorFormat format;
  guint width, height, slots;
  guint pitch = 0;
  size_t data_size = 0; /* 0: what the format needs */
};

// Each Break value nulls one pointer just before the call; every case using one expects Invalid.
enum class Break { None, NullSrc, NullDst, NullParams, NullSrcRects, NullDstRects, NullSrcData, NullDstData };

struct InterfaceCase {
  const char *name;
  Geometry src, dst;
  std::vector<Rect> src_rects, dst_rects; /* one per filled slot */
  guint num_filled;
  QvBufSurfTransform_Error expected;
  QvBufSurfTransform_Inter filter = QvBufSurfTransformInter_Bilinear;
  Break breakage = Break::None;
};

/* Runs a case through one entry on fresh surfaces. On Success every filled
 * slot whose destination is RGB or GRAY8 holds the reference and everything
 * else is as before; on failure nothing has changed. Returns the
 * destination's bytes for comparing the entries. */
std::vector<Bytes> run_case(const InterfaceCase &c, Entry entry)
{
  // Both surfaces are rebuilt per call with the same seed, so the sync and async runs start from
  // identical bytes.
  TestSurface src(c.src.slots, c.src.width, c.src.height, c.src.format, false, c.src.pitch, c.src.data_size);
  src.fill_random(3);
  TestSurface dst(c.dst.slots, c.dst.width, c.dst.height, c.dst.format, true, c.dst.pitch, c.dst.data_size);
  src.get()->numFilled = c.num_filled;
  // Set to 0 and checked afterwards: the filled count comes from the source, and the destination's
  // own count must stay as the caller left it.
  dst.get()->numFilled = 0;
  std::vector<Bytes> expected;
  for (guint i = 0; i < c.dst.slots; ++i)
    expected.push_back(dst.bytes(i));
  // An NV12 destination must stay as filled even on Success, so the reference is applied only to
  // RGB and GRAY8 slots, and only to the first num_filled of them.
  const bool writes = c.dst.format == RGB || c.dst.format == GRAY8;
  if (c.expected == Success && writes)
    for (guint i = 0; i < c.num_filled; ++i)
      qvtest::reference_transform(src.bytes(i), src.slot(i), c.src_rects[i], expected[i], dst.slot(i),
                                  c.dst_rects[i]);

  std::vector<Rect> s = c.src_rects, d = c.dst_rects;
  QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, c.filter, s.data(), d.data()};
  QvBufSurface *src_arg = src.get(), *dst_arg = dst.get();
  QvBufSurfTransformParams *params_arg = &params;
  switch (c.breakage) {
  case Break::NullSrc: src_arg = nullptr; break;
  case Break::NullDst: dst_arg = nullptr; break;
  case Break::NullParams: params_arg = nullptr; break;
  case Break::NullSrcRects: params.src_rect = nullptr; break;
  case Break::NullDstRects: params.dst_rect = nullptr; break;
  // The last filled slot loses its pointer, so a refusal shows every slot is checked before slot 0
  // is written; these breaks need num_filled of at least 1.
  case Break::NullSrcData: src.slot(c.num_filled - 1).dataPtr = nullptr; break;
  case Break::NullDstData: dst.slot(c.num_filled - 1).dataPtr = nullptr; break;
  case Break::None: break;
  }
  // On failure the expected bytes are the untouched fill, so this also checks that nothing was
  // written before the error was found.
  EXPECT_EQ(run(entry, src_arg, dst_arg, params_arg), c.expected);
  EXPECT_EQ(dst.get()->numFilled, 0u) << "the destination's numFilled is the caller's";
  std::vector<Bytes> got;
  for (guint i = 0; i < c.dst.slots; ++i) {
    got.push_back(dst.bytes(i));
    EXPECT_EQ(got[i], expected[i]) << "destination slot " << i;
  }
  EXPECT_TRUE(dst.guards_intact());
  return got;
}

TEST_F(Transform, EveryEntryChecksBeforeWritingAndBothAgree)
{
  // Rectangles are top, left, width, height, as the case naming top 10, left 7 shows.
  const Rect whole64 = {0, 0, 64, 48};
  // Worked numbers for the edge cases. An NV12 16x16 frame needs 16*16*3/2 = 384 bytes, so 383 is
  // too small. Eight RGB pixels need 24 bytes per row, so pitch 23 is refused. Left 0xFFFFFFF0
  // plus width 32 wraps to 16 in 32 bits. With pitch 32, the eighth row ends at 32*7 + 24 = 248,
  // one byte past a data size of 247. Left 5 plus width 4 ends at 9, past 8.
  const std::vector<InterfaceCase> cases = {
      {"nothing filled", {NV12, 64, 48, 1}, {RGB, 32, 24, 1}, {}, {}, 0, Success},
      {"nearest is not done", {NV12, 64, 48, 1}, {RGB, 32, 24, 1}, {whole64}, {{0, 0, 32, 24}}, 1, Unsupported,
       QvBufSurfTransformInter_Nearest},
      {"full HD halved", {NV12, 1920, 1080, 1}, {RGB, 960, 540, 1}, {{0, 0, 1920, 1080}}, {{0, 0, 960, 540}}, 1,
       Success},
      {"a region lands at top 10, left 7", {RGB, 64, 48, 1}, {RGB, 100, 80, 1, 320}, {whole64}, {{10, 7, 50, 30}}, 1,
       Success},
      {"NV12 region off the origin, odd sizes", {NV12, 37, 29, 1}, {RGB, 30, 20, 1}, {{5, 3, 21, 17}},
       {{2, 1, 25, 15}}, 1, Success},
      {"pitch 0 is packed rows", {RGB, 16, 16, 1}, {RGB, 20, 10, 1}, {{0, 0, 16, 16}}, {{3, 4, 9, 5}}, 1, Success},
      {"GRAY8 takes the Y plane of NV12", {NV12, 40, 30, 1}, {GRAY8, 25, 20, 1, 32}, {{3, 2, 30, 20}},
       {{1, 1, 20, 15}}, 1, Success},
      {"GRAY8 takes the first plane of I420", {I420, 40, 30, 1}, {GRAY8, 20, 15, 1}, {{0, 0, 40, 30}},
       {{0, 0, 20, 15}}, 1, Success},
      {"each slot its own regions", {NV12, 32, 24, 3}, {RGB, 16, 16, 3}, {{0, 0, 32, 24}, {4, 6, 10, 8}},
       {{0, 0, 16, 16}, {8, 2, 5, 7}}, 2, Success},
      {"an NV12 destination is untouched", {NV12, 32, 24, 1}, {NV12, 16, 12, 1}, {{0, 0, 32, 24}},
       {{0, 0, 16, 12}}, 1, Success},
      {"RGB from I420", {I420, 32, 24, 1}, {RGB, 16, 12, 1}, {{0, 0, 32, 24}}, {{0, 0, 16, 12}}, 1, Unsupported},
      {"RGB from GRAY8", {GRAY8, 32, 24, 1}, {RGB, 16, 12, 1}, {{0, 0, 32, 24}}, {{0, 0, 16, 12}}, 1, Unsupported},
      {"too few destination slots", {RGB, 16, 16, 2}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}, {0, 0, 16, 16}},
       {{0, 0, 8, 8}, {0, 0, 8, 8}}, 2, Invalid},
      {"more filled than the source has", {RGB, 16, 16, 1}, {RGB, 8, 8, 2}, {{0, 0, 16, 16}, {0, 0, 16, 16}},
       {{0, 0, 8, 8}, {0, 0, 8, 8}}, 2, Invalid},
      {"NULL source", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid,
       QvBufSurfTransformInter_Bilinear, Break::NullSrc},
      {"NULL destination", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid,
       QvBufSurfTransformInter_Bilinear, Break::NullDst},
      {"NULL params", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid,
       QvBufSurfTransformInter_Bilinear, Break::NullParams},
      {"NULL source rectangles", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid,
       QvBufSurfTransformInter_Bilinear, Break::NullSrcRects},
      {"NULL destination rectangles", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid,
       QvBufSurfTransformInter_Bilinear, Break::NullDstRects},
      {"NULL source pixels in the last slot", {RGB, 16, 16, 2}, {RGB, 8, 8, 2}, {{0, 0, 16, 16}, {0, 0, 16, 16}},
       {{0, 0, 8, 8}, {0, 0, 8, 8}}, 2, Invalid, QvBufSurfTransformInter_Bilinear, Break::NullSrcData},
      {"NULL destination pixels in the last slot", {RGB, 16, 16, 2}, {RGB, 8, 8, 2}, {{0, 0, 16, 16}, {0, 0, 16, 16}},
       {{0, 0, 8, 8}, {0, 0, 8, 8}}, 2, Invalid, QvBufSurfTransformInter_Bilinear, Break::NullDstData},
      {"a source slot smaller than its frame", {NV12, 16, 16, 1, 0, 16 * 16 * 3 / 2 - 1}, {RGB, 8, 8, 1},
       {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid},
      {"a GRAY8 destination reads only the first plane", {RGB, 16, 16, 1, 0, 16 * 16}, {GRAY8, 8, 8, 1},
       {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Success},
      {"a pitch below the row", {RGB, 16, 16, 1}, {RGB, 8, 8, 1, 23}, {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, Invalid},
      {"an empty source rectangle", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 0, 16}}, {{0, 0, 8, 8}}, 1, ROI},
      {"an empty destination rectangle", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 0, 8, 0}}, 1, ROI},
      {"a source rectangle past the slot", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{1, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, ROI},
      {"a destination rectangle past the slot", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0, 16, 16}}, {{0, 5, 4, 8}}, 1,
       ROI},
      {"a rectangle whose end wraps 32 bits", {RGB, 16, 16, 1}, {RGB, 8, 8, 1}, {{0, 0xFFFFFFF0u, 32, 16}},
       {{0, 0, 8, 8}}, 1, ROI},
      {"a destination region ending past dataSize", {RGB, 16, 16, 1}, {RGB, 8, 8, 1, 32, 32 * 7 + 23},
       {{0, 0, 16, 16}}, {{0, 0, 8, 8}}, 1, ROI},
      {"one bad slot refuses the whole call", {RGB, 16, 16, 2}, {RGB, 8, 8, 2}, {{0, 0, 16, 16}, {0, 0, 16, 16}},
       {{0, 0, 8, 8}, {0, 1, 8, 8}}, 2, ROI},
      {"invalid arguments outrank a bad rectangle", {RGB, 16, 16, 2}, {RGB, 8, 8, 2},
       {{0, 0, 16, 16}, {0, 0, 16, 16}}, {{0, 1, 8, 8}, {0, 0, 8, 8}}, 2, Invalid, QvBufSurfTransformInter_Bilinear,
       Break::NullDstData},
  };
  // The last case has a bad rectangle in slot 0 and a null pointer in slot 1, and expects Invalid,
  // so argument checks over all slots come before any rectangle check.
  for (const InterfaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> sync = run_case(c, Entry::Sync);
    const std::vector<Bytes> async = run_case(c, Entry::Async);
    EXPECT_EQ(sync, async);
  }
}

TEST_F(Transform, AsyncWithoutAPlaceForTheObjectIsRefused)
{
  TestSurface src(1, 8, 8, RGB, false), dst(1, 4, 4, RGB, true);
  const Bytes before = dst.bytes(0);
  Rect s = {0, 0, 8, 8}, d = {0, 0, 4, 4};
  QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear, &s, &d};
  // A null place for the object is refused with Invalid before the destination is touched.
  EXPECT_EQ(QvBufSurfTransformAsync(src.get(), dst.get(), &params, nullptr), Invalid);
  EXPECT_EQ(dst.bytes(0), before);
}

/* The session's device and stream carry the work: a device that does not
 * exist, or a stream that no longer does, fails the call instead of
 * reporting success. */
TEST_F(Transform, SessionDeviceAndStreamCarryTheWork)
{
  TestSurface src(1, 8, 8, NV12, false), dst(1, 4, 4, RGB, true);
  src.fill_random(1);
  Rect s = {0, 0, 8, 8}, d = {0, 0, 4, 4};
  QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear, &s, &d};
  Bytes expected = dst.bytes(0);
  qvtest::reference_transform(src.bytes(0), src.slot(0), s, expected, dst.slot(0), d);

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // GPU compute on device 0 with the new stream; the next check reads the library's global
  // surfTransConfigParams to see that the stream was stored.
  QvBufSurfTransformConfigParams config = {QvBufSurfTransformCompute_GPU, 0, stream};
  ASSERT_EQ(QvBufSurfTransformSetSessionParams(&config), Success);
  EXPECT_EQ(surfTransConfigParams.cuda_stream, stream);
  for (Entry entry : {Entry::Sync, Entry::Async}) {
    // Refilled before each entry so the async run cannot pass on bytes the sync run left behind.
    std::fill_n(static_cast<uint8_t *>(dst.slot(0).dataPtr), dst.slot(0).dataSize, 0x11);
    EXPECT_EQ(run(entry, src.get(), dst.get(), &params), Success);
    EXPECT_EQ(dst.bytes(0), expected);
  }

  /* An object made on a stream waits on that stream. */
  QvBufSurfTransformSyncObj_t obj = nullptr;
  ASSERT_EQ(QvBufSurfTransformAsync(src.get(), dst.get(), &params, &obj), Success);
  // The stream is destroyed while an object made on it is live, so the wait reports Execution
  // instead of Success, and the object must still be destroyed.
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(QvBufSurfTransformSyncObjWait(obj, 1000), Execution);
  EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(&obj), Success);

  // Holds the correct result from the runs above; every failing call below must leave it as it is.
  const Bytes before = dst.bytes(0);
  for (Entry entry : {Entry::Sync, Entry::Async}) {
    SCOPED_TRACE(entry == Entry::Sync ? "sync" : "async");
    /* The launch refuses the destroyed stream. */
    if (entry == Entry::Sync)
      EXPECT_EQ(QvBufSurfTransform(src.get(), dst.get(), &params), Execution);
    else {
      QvBufSurfTransformSyncObj_t o = nullptr;
      // Even a refused launch hands back an object, which has to be destroyed.
      EXPECT_EQ(QvBufSurfTransformAsync(src.get(), dst.get(), &params, &o), Execution);
      EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(&o), Success);
    }
    EXPECT_EQ(dst.bytes(0), before);
  }

  // Setting the session accepts gpu_id 7; the failure shows up only when the calls that follow
  // run.
  QvBufSurfTransformConfigParams absent = {QvBufSurfTransformCompute_Default, 7, nullptr};
  ASSERT_EQ(QvBufSurfTransformSetSessionParams(&absent), Success);
  EXPECT_EQ(QvBufSurfTransform(src.get(), dst.get(), &params), Execution);
  // obj was destroyed above but still holds its old value; this call overwrites it with a new
  // object, whose wait also reports Execution.
  EXPECT_EQ(QvBufSurfTransformAsync(src.get(), dst.get(), &params, &obj), Execution);
  EXPECT_EQ(QvBufSurfTransformSyncObjWait(obj, 0), Execution);
  EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(&obj), Success);
  EXPECT_EQ(dst.bytes(0), before);
}

TEST_F(Transform, SessionAndSyncObjectEntries)
{
  // Set stores the mode in the library's global; get and set-default both return Unsupported and
  // leave got and the global as they were.
  QvBufSurfTransformConfigParams set = {QvBufSurfTransformCompute_GPU, 0, nullptr};
  EXPECT_EQ(QvBufSurfTransformSetSessionParams(&set), Success);
  EXPECT_EQ(surfTransConfigParams.compute_mode, QvBufSurfTransformCompute_GPU);
  QvBufSurfTransformConfigParams got = {QvBufSurfTransformCompute_Default, 42, nullptr};
  EXPECT_EQ(QvBufSurfTransformGetSessionParams(&got), Unsupported);
  EXPECT_EQ(got.gpu_id, 42) << "get writes nothing";
  EXPECT_EQ(got.compute_mode, QvBufSurfTransformCompute_Default);
  EXPECT_EQ(QvBufSurfTransformSetDefaultSession(), Unsupported);
  EXPECT_EQ(surfTransConfigParams.compute_mode, QvBufSurfTransformCompute_GPU) << "the default session changes nothing";
  EXPECT_EQ(QvBufSurfTransformSetSessionParams(nullptr), Invalid);

  // Destroying a null handle succeeds, but a null pointer to the handle, or a wait on a null
  // handle, is Invalid.
  QvBufSurfTransformSyncObj_t none = nullptr;
  EXPECT_EQ(QvBufSurfTransformSyncObjWait(nullptr, 5), Invalid);
  EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(&none), Success);
  EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(nullptr), Invalid);

  /* Destroy leaves the caller's handle as it was. */
  TestSurface src(1, 4, 4, RGB, false), dst(1, 4, 4, RGB, true);
  Rect r = {0, 0, 4, 4};
  QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear, &r, &r};
  QvBufSurfTransformSyncObj_t obj = nullptr;
  ASSERT_EQ(QvBufSurfTransformAsync(src.get(), dst.get(), &params, &obj), Success);
  // Destroy leaves obj holding its old value, so the caller must not wait on it or destroy it
  // again.
  QvBufSurfTransformSyncObj_t kept = obj;
  EXPECT_EQ(QvBufSurfTransformSyncObjWait(obj, 0), Success);
  EXPECT_EQ(QvBufSurfTransformSyncObjDestroy(&obj), Success);
  EXPECT_EQ(obj, kept);
}

TEST_F(Transform, CompositeAndBlendAreNotSupported)
{
  /* Arguments they must not read: a bogus address would crash a reader. */
  QvBufSurface *bogus = reinterpret_cast<QvBufSurface *>(uintptr_t{8});
  // Preset to 16 so that a call which made an object would change it, which the last check
  // catches.
  QvBufSurfTransformSyncObj_t obj = reinterpret_cast<QvBufSurfTransformSyncObj_t>(uintptr_t{16});
  EXPECT_EQ(QvBufSurfTransformComposite(bogus, bogus, nullptr), Unsupported);
  EXPECT_EQ(QvBufSurfTransformCompositeAsync(bogus, bogus, nullptr, &obj), Unsupported);
  EXPECT_EQ(QvBufSurfTransformCompositeBlend(bogus, bogus, bogus, bogus, nullptr), Unsupported);
  EXPECT_EQ(QvBufSurfTransformMultiInputBufCompositeBlend(&bogus, bogus, nullptr), Unsupported);
  EXPECT_EQ(QvBufSurfTransformMultiInputBufCompositeBlendAsync(&bogus, bogus, nullptr, &obj), Unsupported);
  EXPECT_EQ(obj, reinterpret_cast<QvBufSurfTransformSyncObj_t>(uintptr_t{16})) << "no sync object is made";
}

/* The exported conversion: whole NV12 frames, back to back, into planar
 * R, G, B frames, odd sizes with their chroma reads kept inside the frame. */
TEST(PreprocessConvert, FramesBecomePlanarRgbByTheFormulas)
{
  struct Size {
    guint w, h;
    int frames;
  };
  // 6x4 over three back-to-back frames, 5x3 with odd width and height, and 1x1.
  for (const Size sz : {Size{6, 4, 3}, Size{5, 3, 1}, Size{1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    // in_frame rounds down: 5x3 gives luma 15 and 22 bytes, and 1x1 gives 1 byte, so there the
    // chroma reads clamp to the Y byte itself.
    const size_t luma = size_t(sz.w) * sz.h, in_frame = 3 * luma / 2;
    std::mt19937 gen(sz.w);
    Bytes in(in_frame * sz.frames);
    for (auto &b : in)
      b = static_cast<uint8_t>(gen());
    // Sized exactly for the planar output, followed by kGuardBytes of kGuard that the last loop
    // checks.
    Bytes out(3 * luma * sz.frames + qvtest::kGuardBytes, qvtest::kGuard);
    ASSERT_EQ(qv_preprocess_convert(in.data(), out.data(), sz.frames, sz.w, sz.h, nullptr), cudaSuccess);
    for (int f = 0; f < sz.frames; ++f) {
      const Bytes frame(in.begin() + f * in_frame, in.begin() + (f + 1) * in_frame);
      for (guint y = 0; y < sz.h; ++y)
        for (guint x = 0; x < sz.w; ++x) {
          uint8_t rgb[3];
          qvtest::reference_nv12_rgb(frame, sz.w, sz.h, x, y, rgb);
          // Frame f starts at 3*luma*f, with its R, G and B planes at offsets 0, luma and 2*luma.
          for (size_t k = 0; k < 3; ++k)
            ASSERT_EQ(out[3 * luma * f + k * luma + y * sz.w + x], rgb[k]) << "frame " << f << " plane " << k;
        }
    }
    for (size_t i = 3 * luma * sz.frames; i < out.size(); ++i)
      ASSERT_EQ(out[i], qvtest::kGuard);
  }
}

/* The exported per-slot routine does one slot of the entries' work. */
TEST(TransformCuda, IsOneSlotOfTheEntries)
{
  TestSurface src(1, 36, 24, NV12, false), by_entry(1, 20, 20, RGB, true), by_routine(1, 20, 20, RGB, true);
  src.fill_random(9);
  Rect s = {3, 5, 25, 17}, d = {2, 1, 15, 12};
  QvBufSurfTransformParams params = {0, QvBufSurfTransform_None, QvBufSurfTransformInter_Bilinear, &s, &d};
  ASSERT_EQ(QvBufSurfTransform(src.get(), by_entry.get(), &params), Success);
  const QvBufSurfaceParams &S = src.slot(0), &D = by_routine.slot(0);
  // The routine takes pointers already moved to each region's first pixel. The NV12 Y plane has
  // one byte per pixel and width bytes per row; the RGB destination, with pitch 0, has three bytes
  // per pixel and 3*width per row.
  const uint8_t *in = static_cast<const uint8_t *>(S.dataPtr) + s.top * S.width + s.left;
  uint8_t *out = static_cast<uint8_t *>(D.dataPtr) + d.top * 3 * D.width + 3 * d.left;
  // Scale factors are source size over destination size, 25/15 across and 17/12 down, the ratios
  // reference_transform uses.
  ASSERT_EQ(qv_transform_cuda(in, out, s, d, S, D, 25.0f / 15.0f, 17.0f / 12.0f, nullptr), cudaSuccess);
  EXPECT_EQ(by_routine.bytes(0), by_entry.bytes(0));
  EXPECT_TRUE(by_routine.guards_intact());
}

} // namespace
