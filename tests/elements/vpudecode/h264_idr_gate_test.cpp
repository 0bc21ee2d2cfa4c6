/* The H.264 start-at-IDR gate on its own: what it keeps as the header and
 * what it feeds, whole and cut at every point. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_idr_gate.h"
#include "video_fixture.h"

namespace {

using Bytes = std::vector<guint8>;

Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes sc3 = {0, 0, 1}, sc4 = {0, 0, 0, 1};
const Bytes SPS = {0x67, 0x42, 0x00, 0x1e, 0xab, 0xcd}, PPS = {0x68, 0xce, 0x38, 0x80}, AUD = {0x09, 0x10},
            IDR = {0x65, 0x88, 0x84, 0x21, 0xa0}, P = {0x41, 0x9a, 0x02, 0x33};

struct GateResult {
  Bytes header;
  std::vector<Bytes> feeds;
  bool open = false;
  Bytes joined() const
  {
    Bytes all;
    for (const Bytes &f : feeds)
      all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

class GateRig {
public:
  GateRig() : gate([this](const guint8 *d, size_t n) { feeds.emplace_back(d, d + n); }) { gate.start(); }
  void push(const std::vector<Bytes> &chunks)
  {
    for (const Bytes &c : chunks) {
      if (gate.is_open())
        feeds.push_back(c); /* the element feeds whole chunks then */
      else
        gate.filter(c.data(), c.size());
    }
  }
  GateResult result() const
  {
    GateResult r;
    r.header.assign(gate.header().pdata, gate.header().pdata + gate.header().pos);
    r.feeds = feeds;
    r.open = gate.is_open();
    return r;
  }
  std::vector<Bytes> feeds;
  QvH264IdrGate gate;
};

GateResult run(const std::vector<Bytes> &chunks)
{
  GateRig rig;
  rig.push(chunks);
  return rig.result();
}

std::vector<Bytes> cut(const Bytes &s, size_t at)
{
  return {Bytes(s.begin(), s.begin() + static_cast<long>(at)), Bytes(s.begin() + static_cast<long>(at), s.end())};
}

std::vector<Bytes> bytewise(const Bytes &s)
{
  std::vector<Bytes> out;
  for (guint8 b : s)
    out.push_back({b});
  return out;
}

struct Case {
  const char *what;
  Bytes stream;
  Bytes header;              /* the stored header */
  std::vector<Bytes> feeds;  /* what the decoder gets, the stream given whole */
  bool cut_anywhere;         /* same header and joined feeds at any cut */
};

std::vector<Case> cases()
{
  const Bytes big_sps = [] {
    Bytes b = {0x67};
    b.insert(b.end(), QvH264IdrGate::kHeaderFirstBlock + 50, 0xab);
    return b;
  }();
  const Bytes fake = {0, 0, 0, 0, 1, 0x65, 0x11};
  return {
      {"parameter sets then IDR", cat({sc4, SPS, sc4, PPS, sc4, IDR, sc4, P}), cat({sc4, SPS, sc4, PPS}),
       {cat({sc4, SPS, sc4, PPS}), cat({sc4, IDR, sc4, P})}, true},
      {"IDR first", cat({sc4, IDR, sc4, P}), {}, {{}, cat({sc4, IDR, sc4, P})}, true},
      {"mid-GOP: slices and repeated parameter sets dropped",
       cat({sc4, AUD, sc4, P, sc4, P, sc4, SPS, sc4, PPS, sc4, IDR, sc4, P}), cat({sc4, AUD}),
       {cat({sc4, AUD}), cat({sc4, IDR, sc4, P})}, true},
      {"three-byte start codes", cat({sc3, SPS, sc3, PPS, sc3, IDR}), cat({sc3, SPS, sc3, PPS}),
       {cat({sc3, SPS, sc3, PPS}), cat({sc3, IDR})}, true},
      {"three- then four-byte codes", cat({sc3, SPS, sc4, PPS, sc4, IDR}), cat({sc3, SPS, sc4, PPS, {0}}),
       {cat({sc3, SPS, sc4, PPS, {0}}), cat({sc3, IDR})}, false},
      {"five zeros are no start code", cat({sc4, SPS, fake, sc4, IDR}), cat({sc4, SPS, fake}),
       {cat({sc4, SPS, fake}), cat({sc4, IDR})}, true},
      {"header beyond the first block", cat({sc4, big_sps, sc4, PPS, sc4, IDR}), cat({sc4, big_sps, sc4, PPS}),
       {cat({sc4, big_sps, sc4, PPS}), cat({sc4, IDR})}, true},
      {"no IDR slice", cat({sc4, SPS, sc4, P, sc4, P}), cat({sc4, SPS}), {}, true},
  };
}

TEST(H264IdrGate, WholeStreams)
{
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    const GateResult r = run({c.stream});
    EXPECT_EQ(r.header, c.header);
    EXPECT_EQ(r.feeds, c.feeds);
    EXPECT_EQ(r.open, !c.feeds.empty());
  }
}

/* The IDR slice's NAL unit onwards, behind its start code of either length. */
void expect_header_then_idr(const GateResult &r, const Case &c, const std::string &how)
{
  ASSERT_EQ(r.header, c.header) << how;
  ASSERT_EQ(r.open, !c.feeds.empty()) << how;
  if (c.feeds.empty()) {
    ASSERT_TRUE(r.feeds.empty()) << how;
    return;
  }
  const Bytes want = c.feeds[1];
  const size_t code = want[2] == 1 ? 3 : 4;
  const Bytes nal(want.begin() + static_cast<long>(code), want.end());
  const Bytes joined = r.joined();
  const Bytes with3 = cat({c.header, sc3, nal}), with4 = cat({c.header, sc4, nal});
  ASSERT_TRUE(joined == with4 || joined == with3) << how;
}

TEST(H264IdrGate, EveryCutPointAndSingleBytes)
{
  for (const Case &c : cases()) {
    if (!c.cut_anywhere)
      continue;
    SCOPED_TRACE(c.what);
    for (size_t at = 0; at <= c.stream.size(); ++at)
      expect_header_then_idr(run(cut(c.stream, at)), c, "cut at " + std::to_string(at));
    expect_header_then_idr(run(bytewise(c.stream)), c, "1-byte chunks");
  }
}

/* An encoder's stream (access unit delimiters, SEI, 3- and 4-byte codes): at
 * any cut the decoder gets the bytes before the first slice, then the IDR
 * slice onwards. */
TEST(H264IdrGate, EncodedStreamAtEveryCut)
{
  const Bytes all = qvtest::read_video_fixture("idr4_320x240.h264");
  /* The first picture is an IDR picture: its header and first bytes. */
  size_t first_slice = 0;
  while (!(all[first_slice] == 0 && all[first_slice + 1] == 0 && all[first_slice + 2] == 1 &&
           (all[first_slice + 3] & 0x1f) == 5))
    ++first_slice;
  const Bytes stream(all.begin(), all.begin() + static_cast<long>(first_slice + 700));
  const size_t code_start = all[first_slice - 1] == 0 ? first_slice - 1 : first_slice;
  Case c{"encoded", stream, Bytes(stream.begin(), stream.begin() + static_cast<long>(code_start)),
         {{}, Bytes(stream.begin() + static_cast<long>(code_start), stream.end())}, true};
  c.feeds[0] = c.header;
  EXPECT_EQ(run({stream}).feeds, c.feeds);
  for (size_t at = 0; at <= stream.size(); at += 1)
    expect_header_then_idr(run(cut(stream, at)), c, "cut at " + std::to_string(at));
  expect_header_then_idr(run(bytewise(stream)), c, "1-byte chunks");
}

/* Re-armed, the gate drops until the next IDR slice and feeds the same
 * header again; a chunk that starts with an IDR NAL header byte is no
 * slice behind a start code. */
TEST(H264IdrGate, RearmKeepsTheHeader)
{
  GateRig rig;
  rig.push({cat({sc4, SPS, sc4, PPS, sc4, IDR, sc4})});
  ASSERT_TRUE(rig.gate.is_open());
  rig.gate.rearm();
  rig.feeds.clear();
  rig.push({IDR, cat({P, sc4, P, sc4})});
  EXPECT_FALSE(rig.gate.is_open());
  EXPECT_TRUE(rig.feeds.empty());
  rig.push({cat({IDR, sc4, P})});
  EXPECT_TRUE(rig.gate.is_open()) << "the start code came in the chunk before";
  EXPECT_EQ(rig.result().feeds, (std::vector<Bytes>{cat({sc4, SPS, sc4, PPS}), sc4, cat({IDR, sc4, P})}));

  rig.gate.start();
  EXPECT_FALSE(rig.gate.is_open());
  EXPECT_EQ(rig.gate.header().pos, 0u);
  EXPECT_EQ(rig.gate.header().len, QvH264IdrGate::kHeaderFirstBlock);
}

/* Input without any slice is stored up to 1 MiB, newest bytes kept; the
 * overflow is told once. */
TEST(H264IdrGate, HeaderStoreIsCapped)
{
  const size_t limit = QvH264IdrGate::kHeaderLimit;
  for (size_t chunk : {size_t(100000), limit + 77}) {
    SCOPED_TRACE(chunk);
    GateRig rig;
    guint8 mark = 0;
    for (size_t total = 0; total < 3 * limit; total += chunk) {
      Bytes c(chunk - 1, 0xab);
      c.push_back(++mark);
      rig.gate.filter(c.data(), c.size());
    }
    const VIDEOHEAD &h = rig.gate.header();
    EXPECT_EQ(h.pos, limit);
    EXPECT_EQ(h.len, limit);
    EXPECT_EQ(h.pdata[h.pos - 1], mark) << "the newest bytes are kept";
    EXPECT_TRUE(rig.gate.take_header_cut());
    EXPECT_FALSE(rig.gate.take_header_cut());
    rig.push({cat({sc4, IDR})});
    ASSERT_EQ(rig.feeds.size(), 2u);
    EXPECT_EQ(rig.feeds[0].size(), limit);
  }
  GateRig small;
  small.push({cat({sc4, SPS, sc4, IDR})});
  EXPECT_FALSE(small.gate.take_header_cut());
}

} // namespace
