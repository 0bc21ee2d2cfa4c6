/* Contract of the decode library stand-in: what the video decoder element
 * relies on, checked against a stock decoder's pictures. */
#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <nvviddec.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "sequence_fixture.h"
#include "video_fixture.h"

namespace {

static_assert(sizeof(CUVIDDECODECREATEINFO) == 308, "create record layout");
static_assert(sizeof(CUVIDPICPARAMS) == 32, "bit-stream record layout");
static_assert(sizeof(CUVIDPROCPARAMS) == 72, "processing record layout");
static_assert(sizeof(CUVIDGETDECODESTATUS) == 192, "status record layout");

CUvideodec create(int format)
{
  CUVIDDECODECREATEINFO info;
  std::memset(&info, 0, sizeof info);
  info.bitFormat = format;
  CUcontext ctx = nullptr;
  cuCtxGetCurrent(&ctx);
  CUvideodec dec = nullptr;
  EXPECT_EQ(cuvidCreateDecoder(ctx, &dec, &info), CUDA_SUCCESS);
  return dec;
}

CUresult feed(CUvideodec dec, const uint8_t *bytes, size_t n, unsigned eos = 0)
{
  CUVIDPICPARAMS pic;
  std::memset(&pic, 0, sizeof pic);
  pic.pBitstreamData = bytes;
  pic.nBitstreamDataLen = static_cast<unsigned>(n);
  pic.eos = eos;
  return cuvidDecodePicture(dec, &pic);
}

cuvidDecodeStatus status_of(CUvideodec dec)
{
  CUVIDGETDECODESTATUS s;
  std::memset(&s, 0, sizeof s);
  EXPECT_EQ(cuvidGetDecodeStatus(dec, &s), CUDA_SUCCESS);
  return s.decodeStatus;
}

/* Why the decoder last dropped or could not decode input; "" when never. */
std::string error_of(CUvideodec dec)
{
  CUVIDGETDECODESTATUS s;
  std::memset(&s, 0, sizeof s);
  EXPECT_EQ(cuvidGetDecodeStatus(dec, &s), CUDA_SUCCESS);
  const auto *text = static_cast<const char *>(s.pReserved[QVCUVID_STATUS_ERROR]);
  return text ? text : "";
}

struct Mapped {
  CUresult result;
  CUdeviceptr ptr;
  unsigned pitch;
  CUVIDPROCPARAMS proc;
};

Mapped map_one(CUvideodec dec)
{
  Mapped m;
  m.ptr = 0;
  m.pitch = 12345;
  std::memset(&m.proc, 0, sizeof m.proc);
  m.result = cuvidMapVideoFrame(dec, &m.ptr, &m.pitch, &m.proc);
  return m;
}

unsigned picture_height(const Mapped &m)
{
  return m.proc.reserved[QVCUVID_PROC_PICTURE_HEIGHT];
}

/* The picture of a mapped block, packed. */
qvtest::Picture picture_of(const Mapped &m)
{
  return qvtest::pack_pitched(reinterpret_cast<const uint8_t *>(m.ptr), m.pitch, m.proc.height, m.proc.width,
                              picture_height(m));
}

/* What a copy out of the block relies on: the picture lies within the
 * block's rows and pitch, and the whole block (its rows of Y, U and V) is
 * one device allocation. */
bool holds_picture(const Mapped &m)
{
  CUdeviceptr base = 0;
  size_t size = 0;
  if (cuMemGetAddressRange_v2(&base, &size, m.ptr) != CUDA_SUCCESS)
    return false;
  const size_t block = static_cast<size_t>(m.pitch) * m.proc.height * 3 / 2;
  return picture_height(m) != 0 && picture_height(m) <= m.proc.height && m.proc.width <= m.pitch &&
         m.ptr - base + block <= size;
}

/* The picture side of the element: maps, checks and copies out every picture
 * until the decoder reports it has drained. */
class PictureThread {
public:
  explicit PictureThread(CUvideodec dec) : dec_(dec), thread_([this] { run(); }) {}
  ~PictureThread() { join(); }
  void join()
  {
    if (thread_.joinable())
      thread_.join();
  }
  std::vector<qvtest::Picture> pictures;
  std::vector<unsigned> pitches;
  bool blocks_hold_pictures = true;

private:
  void run()
  {
    for (;;) {
      Mapped m = map_one(dec_);
      if (m.result == CUDA_SUCCESS && m.pitch != 0) {
        pictures.push_back(picture_of(m));
        pitches.push_back(m.pitch);
        blocks_hold_pictures = blocks_hold_pictures && holds_picture(m);
        EXPECT_EQ(cuvidUnmapVideoFrame(dec_, m.ptr, 0), CUDA_SUCCESS);
        continue;
      }
      EXPECT_EQ(m.pitch, 0u) << "no picture, yet a pitch";
      if (status_of(dec_) == cuvidDecodeStatus_Success)
        return;
    }
  }
  CUvideodec dec_;
  std::thread thread_;
};

/* Feeds chunks until the decoder refuses one; returns its index. */
size_t feed_until_refused(CUvideodec dec, const std::vector<std::vector<uint8_t>> &chunks)
{
  size_t next = 0;
  while (next < chunks.size() && feed(dec, chunks[next].data(), chunks[next].size()) == CUDA_SUCCESS)
    ++next;
  return next;
}

/* Feeds one chunk like the element's feeding thread: retries while not
 * ready. */
void feed_ready(CUvideodec dec, const std::vector<uint8_t> &chunk)
{
  CUresult r;
  while ((r = feed(dec, chunk.data(), chunk.size())) == CUDA_ERROR_NOT_READY)
    std::this_thread::sleep_for(std::chrono::microseconds(1));
  ASSERT_EQ(r, CUDA_SUCCESS);
}

/* Feeds chunks, then the end of the stream. */
void feed_all(CUvideodec dec, const std::vector<std::vector<uint8_t>> &chunks)
{
  for (const auto &c : chunks)
    feed_ready(dec, c);
  CUresult r;
  while ((r = feed(dec, nullptr, 0, 1)) == CUDA_ERROR_NOT_READY)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  ASSERT_EQ(r, CUDA_SUCCESS);
}

TEST(VideodecCreate, OnlyH264AndH265)
{
  const struct {
    int format;
    bool ok;
  } cases[] = {{0, true}, {12, true}, {14, false}, {1, false}, {-1, false}};
  for (const auto &c : cases) {
    CUVIDDECODECREATEINFO info;
    std::memset(&info, 0, sizeof info);
    info.bitFormat = c.format;
    CUvideodec dec = reinterpret_cast<CUvideodec>(&info);
    const CUresult r = cuvidCreateDecoder(nullptr, &dec, &info);
    EXPECT_EQ(r == CUDA_SUCCESS, c.ok) << "format " << c.format;
    EXPECT_EQ(dec != nullptr, c.ok) << "format " << c.format;
    if (dec) {
      EXPECT_EQ(cuvidDestroyDecoder(dec), CUDA_SUCCESS);
    }
  }
  CUvideodec dec = nullptr;
  EXPECT_NE(cuvidCreateDecoder(nullptr, &dec, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(dec, nullptr);
}

/* Any chunking, 1-byte chunks included, gives the stock decoder's pictures
 * in order; pitches are the width rounded up to 64. */
TEST(VideodecDecode, AnyChunkingGivesTheStockDecodersPictures)
{
  const struct {
    const char *name;
    int format;
    std::vector<size_t> chunks;
    unsigned pitch;
  } cases[] = {
      {"idr4_320x240.h264", 0, {1000000}, 320},
      {"idr4_320x240.h264", 0, {1}, 320},
      {"idr4_320x240.h264", 0, {7, 1500, 3, 4096, 333}, 320},
      {"idr4_320x240.h265", 12, {1000000}, 320},
      {"idr4_320x240.h265", 12, {2, 999, 5, 64}, 320},
      {"idr3_200x120.h264", 0, {577, 13}, 256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(c.chunks[0]));
    const auto want = qvtest::reference_pictures(c.name);
    CUvideodec dec = create(c.format);
    ASSERT_NE(dec, nullptr);
    PictureThread pictures(dec);
    feed_all(dec, qvtest::chunk_bytes(qvtest::read_video_fixture(c.name), c.chunks));
    pictures.join();
    qvtest::expect_same_pictures(pictures.pictures, want);
    for (unsigned p : pictures.pitches) {
      EXPECT_EQ(p, c.pitch);
    }
    EXPECT_TRUE(pictures.blocks_hold_pictures);
    EXPECT_EQ(error_of(dec), "");
    EXPECT_EQ(cuvidDestroyDecoder(dec), CUDA_SUCCESS);
  }
}

TEST(VideodecDecode, RandomChunkings)
{
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  const auto want = qvtest::reference_pictures("idr4_320x240.h264");
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    std::vector<size_t> sizes;
    for (int i = 0; i < 64; ++i)
      sizes.push_back(1 + rng() % 3000);
    CUvideodec dec = create(0);
    PictureThread pictures(dec);
    feed_all(dec, qvtest::chunk_bytes(bytes, sizes));
    pictures.join();
    qvtest::expect_same_pictures(pictures.pictures, want);
    cuvidDestroyDecoder(dec);
  }
}

/* Success only once drained after eos and every picture is given back; a
 * decoder whose input ran dry is still in progress. Length 0 without eos is
 * no end of stream. */
TEST(VideodecStatus, SuccessOnlyAfterTheDrain)
{
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  CUvideodec dec = create(0);
  ASSERT_EQ(feed(dec, bytes.data(), bytes.size()), CUDA_SUCCESS);
  ASSERT_EQ(feed(dec, nullptr, 0), CUDA_SUCCESS);
  unsigned n = 0;
  for (Mapped m = map_one(dec); m.pitch != 0; m = map_one(dec), ++n)
    cuvidUnmapVideoFrame(dec, m.ptr, 0);
  EXPECT_LT(n, 10u) << "the last access unit is complete only at the end";
  EXPECT_EQ(status_of(dec), cuvidDecodeStatus_InProgress) << "input ran dry: not the end";

  ASSERT_EQ(feed(dec, nullptr, 0, 1), CUDA_SUCCESS);
  EXPECT_EQ(status_of(dec), cuvidDecodeStatus_InProgress) << "pictures still queued";
  Mapped held = map_one(dec);
  ASSERT_NE(held.pitch, 0u);
  ++n;
  for (Mapped m = map_one(dec); m.pitch != 0; m = map_one(dec), ++n)
    cuvidUnmapVideoFrame(dec, m.ptr, 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(status_of(dec), cuvidDecodeStatus_InProgress) << "a picture is still mapped";
  EXPECT_EQ(cuvidUnmapVideoFrame(dec, held.ptr, 0), CUDA_SUCCESS);
  EXPECT_EQ(status_of(dec), cuvidDecodeStatus_Success);
  EXPECT_EQ(feed(dec, bytes.data(), 100), CUDA_ERROR_NOT_PERMITTED) << "no data after the end";
  cuvidDestroyDecoder(dec);
}

/* While 4 pictures wait, a hand-over is refused and consumes nothing: the
 * pictures still all come out once it is offered again. */
TEST(VideodecBackPressure, NotReadyWhileFourPicturesWait)
{
  /* Three copies of a stream make one longer stream: each starts with its
   * parameter sets and an IDR picture. */
  std::vector<qvtest::Picture> want;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i) {
    const auto once = qvtest::reference_pictures("idr4_320x240.h265");
    want.insert(want.end(), once.begin(), once.end());
    const auto stream = qvtest::read_video_fixture("idr4_320x240.h265");
    bytes.insert(bytes.end(), stream.begin(), stream.end());
  }
  const auto chunks = qvtest::chunk_bytes(bytes, {200});
  CUvideodec dec = create(12);
  const size_t next = feed_until_refused(dec, chunks);
  ASSERT_LT(next, chunks.size()) << "never refused";
  EXPECT_EQ(feed(dec, chunks[next].data(), chunks[next].size()), CUDA_ERROR_NOT_READY);
  std::vector<qvtest::Picture> got;
  for (int i = 0; i < 4; ++i) {
    Mapped m = map_one(dec);
    ASSERT_NE(m.pitch, 0u) << "4 pictures were waiting";
    got.push_back(picture_of(m));
    cuvidUnmapVideoFrame(dec, m.ptr, 0);
  }
  PictureThread rest(dec);
  feed_all(dec, std::vector<std::vector<uint8_t>>(chunks.begin() + static_cast<long>(next), chunks.end()));
  rest.join();
  got.insert(got.end(), rest.pictures.begin(), rest.pictures.end());
  qvtest::expect_same_pictures(got, want);
  cuvidDestroyDecoder(dec);
}

/* Without a picture, map waits briefly and writes a pitch of 0, on error
 * returns too; bad handles are refused. */
TEST(VideodecMap, NoPictureMeansPitchZero)
{
  CUvideodec dec = create(0);
  const auto t0 = std::chrono::steady_clock::now();
  Mapped m = map_one(dec);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(900)) << "waits about 1 ms";
  EXPECT_EQ(m.result, CUDA_ERROR_NOT_READY);
  EXPECT_EQ(m.pitch, 0u);

  unsigned pitch = 99;
  CUdeviceptr ptr = 0;
  EXPECT_NE(cuvidMapVideoFrame(nullptr, &ptr, &pitch, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(pitch, 0u);
  pitch = 99;
  EXPECT_NE(cuvidMapVideoFrame(dec, nullptr, &pitch, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(pitch, 0u);
  EXPECT_NE(cuvidUnmapVideoFrame(dec, 4096, 0), CUDA_SUCCESS) << "never mapped";

  CUVIDGETDECODESTATUS s;
  std::memset(&s, 0xab, sizeof s);
  EXPECT_NE(cuvidGetDecodeStatus(nullptr, &s), CUDA_SUCCESS);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(&s)[0], 0xab) << "record untouched";
  EXPECT_NE(cuvidDecodePicture(nullptr, nullptr), CUDA_SUCCESS);
  EXPECT_NE(cuvidDestroyDecoder(nullptr), CUDA_SUCCESS);
  cuvidDestroyDecoder(dec);
}

/* The close hook: the next decoder closes after n pictures, discards what
 * follows and reports Success once its pictures are taken; the one after it
 * is normal again. Destroying with pictures queued and mapped frees them. */
TEST(VideodecClose, ClosesAfterNPicturesOnce)
{
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  const size_t live = qvcuda_live_device_allocations();
  qvcuvid_close_next_decoder_after(3);
  CUvideodec closing = create(0);
  CUvideodec normal = create(0);
  /* Frame-threaded decoding hands pictures out some access units late. */
  CUresult r = CUDA_SUCCESS;
  for (int i = 0; i < 5 && r == CUDA_SUCCESS; ++i)
    r = feed(closing, bytes.data(), bytes.size());
  EXPECT_EQ(r, CUDA_ERROR_NOT_PERMITTED) << "never closed";
  unsigned n = 0;
  for (Mapped m = map_one(closing); m.pitch != 0; m = map_one(closing), ++n)
    cuvidUnmapVideoFrame(closing, m.ptr, 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(status_of(closing), cuvidDecodeStatus_Success) << "closed, nothing left";
  EXPECT_EQ(feed(closing, nullptr, 0, 1), CUDA_ERROR_NOT_PERMITTED);
  cuvidDestroyDecoder(closing);

  ASSERT_EQ(feed(normal, bytes.data(), bytes.size()), CUDA_SUCCESS);
  ASSERT_EQ(feed(normal, nullptr, 0, 1), CUDA_SUCCESS);
  Mapped held = map_one(normal);
  EXPECT_NE(held.pitch, 0u);
  EXPECT_EQ(status_of(normal), cuvidDecodeStatus_InProgress);
  cuvidDestroyDecoder(normal);
  EXPECT_EQ(qvcuda_live_device_allocations(), live) << "every block freed";
}

/* Streams whose pictures are decoded straight into the blocks handed out
 * (the pitch gives libavcodec the row alignment it needs), and one whose
 * pictures are copied into blocks (pitch 320: rows of 160 bytes of chroma
 * are too narrow an alignment). */
struct PlacementCase {
  const char *name;
  int format;
  unsigned pitch; /* 0: the default */
};

const PlacementCase kPlacements[] = {
    {"idr3_200x120.h264", 0, 0},
    {"idr4_320x240.h264", 0, 384},
    {"idr4_320x240.h265", 12, 384},
    {"idr4_320x240.h264", 0, 0},
};

CUvideodec create_with_pitch(int format, unsigned pitch)
{
  qvcuvid_set_pitch(pitch);
  CUvideodec dec = create(format);
  qvcuvid_set_pitch(0);
  return dec;
}

std::string trace(const PlacementCase &c)
{
  return std::string(c.name) + ", pitch " + std::to_string(c.pitch);
}

/* A mapped picture stays as it was while the decoder goes on: its block is
 * not reused before it is unmapped, though every other block is recycled
 * meanwhile: three copies of a stream in small chunks, decoded on one
 * thread, so that the decoder keeps only a few pictures ahead of the
 * picture side and a released block is soon decoded into again (with many
 * threads ahead it may come back with the same picture of the next copy).
 * The third picture is held: an unreferenced one, whose block only the
 * mapping keeps. */
TEST(VideodecLifetime, AMappedPictureOutlastsTheDecodingBehindIt)
{
  const size_t kHeld = 2;
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  for (const PlacementCase &c : kPlacements) {
    SCOPED_TRACE(trace(c));
    std::vector<qvtest::Picture> want;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 3; ++i) {
      const auto once = qvtest::reference_pictures(c.name);
      want.insert(want.end(), once.begin(), once.end());
      const auto stream = qvtest::read_video_fixture(c.name);
      bytes.insert(bytes.end(), stream.begin(), stream.end());
    }
    CUvideodec dec = create_with_pitch(c.format, c.pitch);
    std::thread feeder([&] { feed_all(dec, qvtest::chunk_bytes(bytes, {200})); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<qvtest::Picture> got;
    Mapped held = {};
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
      const Mapped m = map_one(dec);
      if (m.pitch == 0)
        continue;
      got.push_back(picture_of(m));
      if (got.size() == kHeld + 1)
        held = m;
      else
        EXPECT_EQ(cuvidUnmapVideoFrame(dec, m.ptr, 0), CUDA_SUCCESS);
    }
    feeder.join();
    ASSERT_NE(held.pitch, 0u);
    got[kHeld] = picture_of(held);
    qvtest::expect_same_pictures(got, want);
    EXPECT_EQ(cuvidUnmapVideoFrame(dec, held.ptr, 0), CUDA_SUCCESS);
    EXPECT_EQ(status_of(dec), cuvidDecodeStatus_Success);
    cuvidDestroyDecoder(dec);
  }
  g_unsetenv("QV_CUVID_THREADS");
}

/* Destroying a decoder frees every block: those of pictures queued, of a
 * picture mapped and of pictures the decoder still refers to. */
TEST(VideodecLifetime, DestroyingFreesEveryBlock)
{
  for (const PlacementCase &c : kPlacements) {
    SCOPED_TRACE(trace(c));
    const size_t live = qvcuda_live_device_allocations();
    CUvideodec dec = create_with_pitch(c.format, c.pitch);
    const auto bytes = qvtest::read_video_fixture(c.name);
    ASSERT_EQ(feed(dec, bytes.data(), bytes.size()), CUDA_SUCCESS);
    /* The end (frame threads hand pictures out late), unless 4 pictures
     * already wait. */
    const CUresult end = feed(dec, nullptr, 0, 1);
    EXPECT_TRUE(end == CUDA_SUCCESS || end == CUDA_ERROR_NOT_READY);
    const Mapped held = map_one(dec);
    EXPECT_NE(held.pitch, 0u);
    EXPECT_GT(qvcuda_live_device_allocations(), live);
    cuvidDestroyDecoder(dec);
    EXPECT_EQ(qvcuda_live_device_allocations(), live);
  }
}

/* A stream whose picture size changes: the blocks of the first size go as
 * their pictures are released, and the pictures of both sizes are the
 * stock decoder's (both sizes decoded in place at pitch 384, and copied at
 * the default pitches). */
TEST(VideodecLifetime, APictureSizeChangeMidStream)
{
  for (unsigned pitch : {384u, 0u}) {
    SCOPED_TRACE("pitch " + std::to_string(pitch));
    std::vector<qvtest::Picture> want = qvtest::reference_pictures("idr3_200x120.h264");
    const auto larger = qvtest::reference_pictures("idr4_320x240.h264");
    want.insert(want.end(), larger.begin(), larger.end());
    std::vector<uint8_t> bytes = qvtest::read_video_fixture("idr3_200x120.h264");
    const auto second = qvtest::read_video_fixture("idr4_320x240.h264");
    bytes.insert(bytes.end(), second.begin(), second.end());
    const size_t live = qvcuda_live_device_allocations();
    CUvideodec dec = create_with_pitch(0, pitch);
    PictureThread pictures(dec);
    feed_all(dec, qvtest::chunk_bytes(bytes, {500}));
    pictures.join();
    qvtest::expect_same_pictures(pictures.pictures, want);
    EXPECT_TRUE(pictures.blocks_hold_pictures);
    cuvidDestroyDecoder(dec);
    EXPECT_EQ(qvcuda_live_device_allocations(), live);
  }
}

/* A picture that finds no device memory is lost alone and counted: the
 * pictures behind it, which may refer to it, are the stock decoder's. */
TEST(VideodecMemory, APictureWithoutDeviceMemoryIsLostAlone)
{
  for (const PlacementCase &c : {kPlacements[0], kPlacements[3]}) {
    SCOPED_TRACE(trace(c));
    const auto want = qvtest::reference_pictures(c.name);
    CUvideodec dec = create_with_pitch(c.format, c.pitch);
    PictureThread pictures(dec);
    qvcuda_fail_device_allocation(1);
    feed_all(dec, {qvtest::read_video_fixture(c.name)});
    pictures.join();
    qvcuda_fail_device_allocation(0);
    qvtest::expect_same_pictures(pictures.pictures, std::vector<qvtest::Picture>(want.begin() + 1, want.end()));
    CUVIDGETDECODESTATUS status;
    std::memset(&status, 0, sizeof status);
    ASSERT_EQ(cuvidGetDecodeStatus(dec, &status), CUDA_SUCCESS);
    EXPECT_EQ(status.reserved[QVCUVID_STATUS_NO_MEMORY], 1u);
    cuvidDestroyDecoder(dec);
  }
}

TEST(VideodecPitch, SetPitchAppliesWhenItFits)
{
  const struct {
    unsigned setting, want;
  } cases[] = {{336, 336}, {320, 320}, {312, 320}, {330, 320}, {0, 320}};
  const auto want = qvtest::reference_pictures("idr4_320x240.h264");
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  for (const auto &c : cases) {
    qvcuvid_set_pitch(c.setting);
    CUvideodec dec = create(0);
    qvcuvid_set_pitch(0);
    PictureThread pictures(dec);
    feed_all(dec, {bytes});
    pictures.join();
    qvtest::expect_same_pictures(pictures.pictures, want);
    for (unsigned p : pictures.pitches) {
      EXPECT_EQ(p, c.want) << "setting " << c.setting;
    }
    EXPECT_TRUE(pictures.blocks_hold_pictures);
    cuvidDestroyDecoder(dec);
  }
}

/* A stream that starts in the middle of a group of pictures: the pictures
 * that cannot be decoded fail, and every one behind them still comes out,
 * whatever the number of frame threads. */
TEST(VideodecDecode, PicturesBehindFailedOnesComeOut)
{
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  const auto all = qvtest::reference_pictures("idr4_320x240.h264");
  /* The second access unit delimiter: a P picture's. */
  size_t from = 4;
  for (int seen = 0; seen < 2; ++from)
    if (bytes[from] == 0 && bytes[from + 1] == 0 && bytes[from + 2] == 1 && (bytes[from + 3] & 0x1f) == 9)
      ++seen;
  CUvideodec dec = create(0);
  PictureThread pictures(dec);
  feed_all(dec, {std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.end())});
  pictures.join();
  qvtest::expect_same_pictures(pictures.pictures, std::vector<qvtest::Picture>(all.begin() + 4, all.end()));
  cuvidDestroyDecoder(dec);
}

/* Broken input: garbage, a truncated stream, a stream of the other codec,
 * pictures in 4:4:4. Errors or no pictures, never a crash, and the drain
 * still ends. */
TEST(VideodecHostile, BrokenStreamsDrain)
{
  std::mt19937 rng(11);
  std::vector<uint8_t> garbage(20000);
  for (auto &b : garbage)
    b = static_cast<uint8_t>(rng());
  auto h264 = qvtest::read_video_fixture("idr4_320x240.h264");
  std::vector<uint8_t> truncated(h264.begin(), h264.begin() + static_cast<long>(h264.size() / 3));
  std::vector<uint8_t> flipped = h264;
  for (size_t i = 900; i < flipped.size(); i += 97)
    flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
  const struct {
    const char *what;
    int format;
    std::vector<uint8_t> bytes;
    size_t max_pictures;
  } cases[] = {
      {"garbage", 0, garbage, 0},
      {"garbage", 12, garbage, 0},
      {"truncated", 0, truncated, 10},
      {"flipped bits", 0, flipped, 10},
      {"H.264 as H.265", 12, h264, 0},
      {"4:4:4", 0, qvtest::read_video_fixture("y444_64x64.h264"), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CUvideodec dec = create(c.format);
    PictureThread pictures(dec);
    feed_all(dec, qvtest::chunk_bytes(c.bytes, {1000, 1}));
    pictures.join();
    EXPECT_LE(pictures.pictures.size(), c.max_pictures);
    cuvidDestroyDecoder(dec);
  }
}

} // namespace

namespace {

/* Runs fn on a thread of its own; done() tells whether it has returned. */
class Waiter {
public:
  explicit Waiter(std::function<void()> fn) : thread_([this, fn] {
      fn();
      done_ = true;
    })
  {
  }
  ~Waiter() { thread_.join(); }
  bool done() const { return done_.load(); }
  /* TRUE once fn has returned, FALSE when it is still waiting after 10 s. */
  bool returns()
  {
    for (int i = 0; i < 10000 && !done_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done_.load();
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr auto kStillWaiting = std::chrono::milliseconds(50);

/* The waits block until the event they wait for and return on it: a
 * picture, the end of the drain, the close; room for a hand-over. */
TEST(VideodecWait, WaitsReturnOnTheirEvent)
{
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  /* One decoding thread: pictures come out as their bytes go in. */
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  {
    CUvideodec dec = create(0);
    Waiter picture([dec] { EXPECT_EQ(cuvidWaitVideoFrame(dec), CUDA_SUCCESS); });
    std::this_thread::sleep_for(kStillWaiting);
    EXPECT_FALSE(picture.done()) << "nothing was decoded yet";
    /* Half the stream: some pictures, far fewer than the refusal needs. */
    ASSERT_EQ(feed(dec, bytes.data(), bytes.size() / 2), CUDA_SUCCESS);
    EXPECT_TRUE(picture.returns());
    const auto t0 = std::chrono::steady_clock::now();
    Mapped m = map_one(dec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    ASSERT_NE(m.pitch, 0u) << "a picture maps at once";
    cuvidUnmapVideoFrame(dec, m.ptr, 0);
    cuvidDestroyDecoder(dec);
  }
  {
    /* Drained: every picture taken, the wait returns at once. */
    CUvideodec dec = create(0);
    PictureThread pictures(dec);
    feed_all(dec, {bytes});
    pictures.join();
    Waiter end([dec] { cuvidWaitVideoFrame(dec); });
    EXPECT_TRUE(end.returns());
    cuvidDestroyDecoder(dec);
  }
  {
    /* Closed after two pictures: the wait returns once they are taken. */
    qvcuvid_close_next_decoder_after(2);
    CUvideodec dec = create(0);
    EXPECT_EQ(feed(dec, bytes.data(), bytes.size()), CUDA_SUCCESS);
    for (int i = 0; i < 2; ++i) {
      Mapped m = map_one(dec);
      ASSERT_NE(m.pitch, 0u);
      cuvidUnmapVideoFrame(dec, m.ptr, 0);
    }
    Waiter end([dec] { cuvidWaitVideoFrame(dec); });
    EXPECT_TRUE(end.returns());
    EXPECT_EQ(status_of(dec), cuvidDecodeStatus_Success);
    cuvidDestroyDecoder(dec);
  }
  {
    /* Refused as not ready: the wait for room returns once a picture is
     * taken, and the same bytes are then taken. */
    const auto chunks = qvtest::chunk_bytes(bytes, {300});
    CUvideodec dec = create(0);
    const size_t next = feed_until_refused(dec, chunks);
    ASSERT_LT(next, chunks.size()) << "never refused";
    Waiter room([dec] { EXPECT_EQ(cuvidWaitDecodeReady(dec), CUDA_SUCCESS); });
    std::this_thread::sleep_for(kStillWaiting);
    EXPECT_FALSE(room.done()) << "four pictures still wait";
    Mapped m = map_one(dec);
    ASSERT_NE(m.pitch, 0u);
    cuvidUnmapVideoFrame(dec, m.ptr, 0);
    EXPECT_TRUE(room.returns());
    EXPECT_EQ(feed(dec, chunks[next].data(), chunks[next].size()), CUDA_SUCCESS);
    cuvidDestroyDecoder(dec);
  }
  g_unsetenv("QV_CUVID_THREADS");
  EXPECT_NE(cuvidWaitVideoFrame(nullptr), CUDA_SUCCESS);
  EXPECT_NE(cuvidWaitDecodeReady(nullptr), CUDA_SUCCESS);
}

/* Threads of this process named like the decoders' engines (the libavcodec
 * threads an engine starts carry its name). */
size_t decode_threads()
{
  size_t n = 0;
  GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
  while (const char *tid = dir ? g_dir_read_name(dir) : nullptr) {
    gchar *comm = nullptr;
    gchar *path = g_strdup_printf("/proc/self/task/%s/comm", tid);
    if (g_file_get_contents(path, &comm, nullptr, nullptr) && g_str_has_prefix(comm, "qvcuvid-decode"))
      ++n;
    g_free(comm);
    g_free(path);
  }
  if (dir)
    g_dir_close(dir);
  return n;
}

/* Each decoder decodes on its own engine thread with the machine's cores
 * shared among the decoders open when its bytes arrive: with twice as many
 * decoders as cores each has its engine only. QV_CUVID_THREADS overrides. */
TEST(VideodecThreads, CoresAreSharedAmongTheOpenDecoders)
{
  const auto bytes = qvtest::read_video_fixture("idr4_320x240.h264");
  const size_t before = decode_threads();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  g_unsetenv("QV_CUVID_THREADS");
  std::vector<CUvideodec> decs;
  for (size_t i = 0; i < 2 * cores; ++i)
    decs.push_back(create(0));
  for (CUvideodec dec : decs)
    ASSERT_EQ(feed(dec, bytes.data(), 1500), CUDA_SUCCESS);
  EXPECT_EQ(decode_threads() - before, decs.size()) << "one thread a decoder";
  for (CUvideodec dec : decs)
    cuvidDestroyDecoder(dec);
  EXPECT_EQ(decode_threads(), before);

  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  CUvideodec alone = create(0);
  g_unsetenv("QV_CUVID_THREADS");
  ASSERT_EQ(feed(alone, bytes.data(), 1500), CUDA_SUCCESS);
  EXPECT_EQ(decode_threads() - before, 1u);
  cuvidDestroyDecoder(alone);
}

/* Pictures the library does not hand out are counted and named in the
 * status record, and wake a picture thread waiting for a picture. */
TEST(VideodecStatus, DroppedFormatsAreReported)
{
  /* Three copies: each IDR picture pushes the pictures before it out. */
  const auto once = qvtest::read_video_fixture("y444_64x64.h264");
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i)
    bytes.insert(bytes.end(), once.begin(), once.end());
  /* One decoding thread: pictures come out before the end. */
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  CUvideodec dec = create(0);
  g_unsetenv("QV_CUVID_THREADS");
  CUVIDGETDECODESTATUS s;
  std::memset(&s, 0, sizeof s);
  ASSERT_EQ(cuvidGetDecodeStatus(dec, &s), CUDA_SUCCESS);
  EXPECT_EQ(s.reserved[QVCUVID_STATUS_DROPPED], 0u);
  EXPECT_EQ(s.pReserved[QVCUVID_STATUS_DROPPED_FORMAT], nullptr);
  {
    Waiter picture([dec] { cuvidWaitVideoFrame(dec); });
    /* The waiter must be waiting before the first drop, which a loaded
     * machine can otherwise see first. */
    std::this_thread::sleep_for(kStillWaiting);
    EXPECT_FALSE(picture.done()) << "nothing was decoded yet";
    ASSERT_EQ(feed(dec, bytes.data(), bytes.size()), CUDA_SUCCESS);
    EXPECT_TRUE(picture.returns()) << "a drop wakes the waiter before the end";
    ASSERT_EQ(feed(dec, nullptr, 0, 1), CUDA_SUCCESS);
  }
  ASSERT_EQ(cuvidGetDecodeStatus(dec, &s), CUDA_SUCCESS);
  EXPECT_EQ(s.reserved[QVCUVID_STATUS_DROPPED], 6u);
  ASSERT_NE(s.pReserved[QVCUVID_STATUS_DROPPED_FORMAT], nullptr);
  EXPECT_STREQ(static_cast<const char *>(s.pReserved[QVCUVID_STATUS_DROPPED_FORMAT]), "yuv444p");
  cuvidDestroyDecoder(dec);
}

/* A sequence of pictures beyond the size limit decodes to nothing, and the
 * status says why, naming the size its parameter set announces (after the
 * cropping window). */
TEST(VideodecStatus, ASequenceBeyondTheSizeLimitIsNamed)
{
  const struct {
    qvtest::SequenceShape shape;
    const char *size;
  } cases[] = {
      {{false, 16384, 16384, 0, 0, false}, "16384x16384"},
      {{false, 8208, 4352, 0, 8, true}, "8208x4320"},
      {{true, 16384, 16384, 0, 0, false}, "16384x16384"},
      {{true, 16400, 16384, 8, 0, true}, "16384x16384"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.shape.hevc ? "H.265 " : "H.264 ") + c.size);
    CUvideodec dec = create(c.shape.hevc ? 12 : 0);
    PictureThread pictures(dec);
    feed_all(dec, {qvtest::sequence_stream(c.shape)});
    pictures.join();
    EXPECT_TRUE(pictures.pictures.empty());
    EXPECT_EQ(error_of(dec), std::string("the sequence's pictures are ") + c.size +
                                 ", more than the 35389440 pixels (8192x4320) the decoder takes");
    cuvidDestroyDecoder(dec);
  }
}

/* Bytes without a start code behind an access unit delimiter make a unit
 * that never ends: past the bound it is dropped, counted and named, and
 * decoding goes on at the next start code. Zero bytes between units are
 * no part of one, however many. */
TEST(VideodecInput, AnAccessUnitBeyondTheBoundIsDropped)
{
  const struct {
    const char *what, *fixture;
    int format;
    std::vector<uint8_t> delimiter;
    uint8_t fill;
    unsigned dropped;
  } cases[] = {
      {"H.264, 0xff", "idr4_320x240.h264", 0, {0, 0, 0, 1, 0x09, 0xf0}, 0xff, 1},
      {"H.265, 0xff", "idr4_320x240.h265", 12, {0, 0, 0, 1, 0x46, 0x01, 0x50}, 0xff, 1},
      {"H.264, zeros", "idr4_320x240.h264", 0, {}, 0, 0},
  };
  const size_t mib = 1u << 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto clip = qvtest::read_video_fixture(c.fixture);
    const std::vector<uint8_t> fill(mib, c.fill);
    CUvideodec dec = create(c.format);
    PictureThread pictures(dec);
    feed_ready(dec, clip);
    feed_ready(dec, c.delimiter);
    for (size_t i = 0; i < QVCUVID_MAX_UNIT_BYTES / mib + 2; ++i)
      feed_ready(dec, fill);
    feed_all(dec, {clip});
    pictures.join();
    const auto once = qvtest::reference_pictures(c.fixture);
    auto want = once;
    want.insert(want.end(), once.begin(), once.end());
    qvtest::expect_same_pictures(pictures.pictures, want);
    CUVIDGETDECODESTATUS s;
    std::memset(&s, 0, sizeof s);
    ASSERT_EQ(cuvidGetDecodeStatus(dec, &s), CUDA_SUCCESS);
    EXPECT_EQ(s.reserved[QVCUVID_STATUS_TOO_LONG], c.dropped);
    EXPECT_EQ(error_of(dec), c.dropped ? "an access unit longer than 134217728 bytes: its bytes were dropped up to "
                                         "the next start code"
                                       : "");
    cuvidDestroyDecoder(dec);
  }
}

} // namespace
