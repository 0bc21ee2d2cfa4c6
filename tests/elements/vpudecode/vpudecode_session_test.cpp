/* The decoding session on the decode library stand-in, without a pipeline:
 * the test thread feeds chunks as the element's feeding thread does, and the
 * picture sink collects what the picture thread hands out. */
#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <nvviddec.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "video_fixture.h"
#include "vpudecode_session.h"

namespace {

using qvtest::Picture;
using Bytes = std::vector<uint8_t>;
using Event = QvVpuDecodeSession::Event;

const std::vector<size_t> kOddChunks = {1000, 7, 333, 4096, 1};

/* A session with sinks that record, and waits on what they recorded. */
class Recorder {
public:
  explicit Recorder(unsigned width)
      : width_(width), session([this](const QvVpuDecodeSession::Picture &p) { picture(p); },
                               [this](Event e, const std::string &detail) { event(e, detail); })
  {
  }

  void start(guint format)
  {
    CUcontext ctx = nullptr;
    cuCtxGetCurrent(&ctx);
    std::string why;
    ASSERT_EQ(session.start(format, 0, ctx, &why), QvVpuDecodeSession::StartError::kNone) << why;
  }
  void feed(const Bytes &bytes, const std::vector<size_t> &sizes = kOddChunks)
  {
    for (const Bytes &c : qvtest::chunk_bytes(bytes, sizes))
      session.feed_chunk(c.data(), c.size());
  }
  /* End of the input; returns once every picture is out. */
  void end()
  {
    session.finish();
    session.wait_finished();
  }
  /* TRUE once `count` events of this kind have come (30 s at the most). */
  bool wait_for(Event kind, size_t count)
  {
    std::unique_lock<std::mutex> lk(lock_);
    return changed_.wait_for(lk, std::chrono::seconds(30), [&] { return events_of(kind) >= count; });
  }
  size_t events_of(Event kind) const
  {
    size_t n = 0;
    for (Event e : events)
      n += e == kind;
    return n;
  }

  std::vector<Picture> pictures;
  std::vector<guint> numbers;
  std::vector<Event> events;
  std::vector<std::string> details;

private:
  void picture(const QvVpuDecodeSession::Picture &p)
  {
    std::lock_guard<std::mutex> lk(lock_);
    pictures.push_back(
        qvtest::pack_pitched(reinterpret_cast<const uint8_t *>(p.data), p.pitch, p.height, width_, p.height));
    numbers.push_back(p.number);
  }
  void event(Event e, const std::string &detail)
  {
    std::lock_guard<std::mutex> lk(lock_);
    events.push_back(e);
    details.push_back(detail);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  unsigned width_;

public:
  QvVpuDecodeSession session;
};

std::vector<Picture> pick(const std::vector<Picture> &all, std::initializer_list<size_t> which)
{
  std::vector<Picture> out;
  for (size_t i : which)
    out.push_back(all[i]);
  return out;
}

/* Whole streams in odd chunks give the stock decoder's pictures, each kept
 * one with its number among all decoded; then the thread ends. */
TEST(VpudecodeSession, PicturesOfAStockDecoder)
{
  const struct {
    const char *fixture;
    guint format, interval;
    std::vector<size_t> kept;
  } cases[] = {
      {"idr4_320x240.h264", STD_AVC, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"idr4_320x240.h264", STD_AVC, 3, {0, 3, 6, 9}},
      {"idr4_320x240.h265", STD_HEVC, 4, {0, 4, 8}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " interval " + std::to_string(c.interval));
    Recorder r(320);
    r.session.set_drop_frame_interval(c.interval);
    r.start(c.format);
    r.feed(qvtest::read_video_fixture(c.fixture));
    r.end();
    const auto all = qvtest::reference_pictures(c.fixture);
    std::vector<Picture> want;
    for (size_t i : c.kept)
      want.push_back(all[i]);
    qvtest::expect_same_pictures(r.pictures, want);
    EXPECT_EQ(r.numbers, std::vector<guint>(c.kept.begin(), c.kept.end()));
    EXPECT_EQ(r.session.decoded(), all.size());
    EXPECT_TRUE(r.events.empty());
    r.session.stop();
  }
}

/* The end of the input before any byte: the picture thread, asleep until
 * bytes arrive, ends at once; so does a stop without a finish. */
TEST(VpudecodeSession, EndBeforeAnyByte)
{
  Recorder r(320);
  r.start(STD_AVC);
  r.end();
  EXPECT_TRUE(r.pictures.empty());
  r.start(STD_HEVC);
  r.session.stop();
  EXPECT_TRUE(r.pictures.empty());
}

TEST(VpudecodeSession, ADecoderTheLibraryLacksFailsTheStart)
{
  Recorder r(320);
  CUcontext ctx = nullptr;
  std::string why;
  EXPECT_EQ(r.session.start(STD_AVS2, 0, ctx, &why), QvVpuDecodeSession::StartError::kDecoder);
  EXPECT_NE(why.find("AVS2"), std::string::npos) << why;
  r.session.stop();
  r.start(STD_AVC);
  r.feed(qvtest::read_video_fixture("idr4_320x240.h264"));
  r.end();
  EXPECT_EQ(r.pictures.size(), 10u) << "the next start works";
}

/* A decoder that closes by itself: H.264 gets a new decoder and decodes
 * again from the next IDR picture, with the stored header in front; H.265
 * reports the close again with every later hand-over until the end. */
TEST(VpudecodeSession, ADecoderThatClosesByItself)
{
  const Bytes all = qvtest::read_video_fixture("idr4_320x240.h264");
  /* The access unit delimiter in front of the third IDR picture. */
  const size_t idr8 = qvtest::idr_access_unit(all, 3);
  ASSERT_GT(idr8, 0u);
  /* One decoding thread: the first part yields its pictures before the end. */
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  {
    qvcuvid_close_next_decoder_after(3);
    Recorder r(320);
    r.start(STD_AVC);
    r.feed(Bytes(all.begin(), all.begin() + static_cast<long>(idr8)), {idr8});
    ASSERT_TRUE(r.wait_for(Event::kRecreated, 1));
    r.feed(Bytes(all.begin() + static_cast<long>(idr8), all.end()));
    r.end();
    qvtest::expect_same_pictures(r.pictures, pick(qvtest::reference_pictures("idr4_320x240.h264"), {0, 1, 2, 8, 9}));
    EXPECT_EQ(r.events, std::vector<Event>{Event::kRecreated});
    r.session.stop();
  }
  {
    const Bytes h265 = qvtest::read_video_fixture("idr4_320x240.h265");
    qvcuvid_close_next_decoder_after(2);
    Recorder r(320);
    r.start(STD_HEVC);
    r.feed(h265, {h265.size()});
    ASSERT_TRUE(r.wait_for(Event::kClosed, 1));
    r.feed(h265, {100});
    EXPECT_TRUE(r.wait_for(Event::kClosed, 2)) << "reported again";
    r.end();
    EXPECT_EQ(r.pictures.size(), 2u);
    EXPECT_EQ(r.events_of(Event::kRecreated), 0u);
    r.session.stop();
  }
  g_unsetenv("QV_CUVID_THREADS");
}

/* A picture the decoder has no device memory for is lost and reported, one
 * event each; the stream goes on. */
TEST(VpudecodeSession, APictureWithoutDeviceMemoryIsReported)
{
  Recorder r(320);
  r.start(STD_AVC);
  /* The first allocation after the start is the first picture's block. */
  qvcuda_fail_device_allocation(1);
  r.feed(qvtest::read_video_fixture("idr4_320x240.h264"));
  r.end();
  qvcuda_fail_device_allocation(0);
  qvtest::expect_same_pictures(r.pictures,
                               pick(qvtest::reference_pictures("idr4_320x240.h264"), {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r.events, std::vector<Event>{Event::kNoMemory});
  r.session.stop();
}

} // namespace
