/*
 * Builds one Annex B access unit, H.264 or H.265, whose parameter sets announce the picture size
 * and cropping in the given shape. NalWriter packs bits most significant first into whole payload
 * bytes and offers Exp-Golomb codes. done() adds the stop bit, a start code, the NAL header and
 * the payload with emulation prevention bytes. Each stream writer runs parameter sets, then an IDR
 * slice header with a few filler bytes, through one writer per NAL unit, sharing cropping_window
 * between both sequence parameter sets.
 */
#include "sequence_fixture.h"

namespace qvtest {

namespace {

/* The payload of one NAL unit, bit by bit; done() ends it with the
 * trailing bits and inserts the emulation prevention bytes. */
class NalWriter {
public:
  explicit NalWriter(std::vector<uint8_t> header) : header_(std::move(header)) {}

  // Takes the low n bits of value, high bit first, so n may be at most 64.
  void bits(uint64_t value, unsigned n)
  {
    while (n-- > 0)
      bit((value >> n) & 1u);
  }
  void bit(unsigned b)
  {
    byte_ = static_cast<uint8_t>((byte_ << 1) | (b & 1u));
    // A byte reaches rbsp_ only when its eighth bit arrives; done() flushes a partial one.
    if (++filled_ == 8) {
      rbsp_.push_back(byte_);
      byte_ = 0;
      filled_ = 0;
    }
  }
  void ue(uint64_t v)
  {
    unsigned n = 0;
    // n ends as floor(log2(v + 1)): for v = 3, v + 1 = 0b100 gives n = 2, and the code written is
    // 00 then 100.
    while ((v + 1) >> (n + 1))
      ++n;
    bits(0, n);
    bits(v + 1, n + 1);
  }
  // Positive v maps to 2v - 1 and the rest to -2v: 3 becomes 5 and -5 becomes 10.
  void se(int64_t v) { ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }

  /* Start code, header, escaped payload. */
  void done(std::vector<uint8_t> *out)
  {
    bit(1);
    while (filled_ != 0)
      bit(0);
    out->insert(out->end(), {0, 0, 0, 1});
    out->insert(out->end(), header_.begin(), header_.end());
    unsigned zeros = 0;
    for (uint8_t b : rbsp_) {
      // After two zero bytes, a byte of 0 to 3 gets a 3 in front, so 00 00 01 leaves as 00 00 03
      // 01. The inserted 3 ends the zero run.
      if (zeros >= 2 && b <= 3) {
        out->push_back(3);
        zeros = 0;
      }
      out->push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }

private:
  std::vector<uint8_t> header_, rbsp_;
  uint8_t byte_ = 0;
  unsigned filled_ = 0;
};

/* The flag and, when set, the left, right, top and bottom offsets. */
void cropping_window(NalWriter &w, const SequenceShape &s)
{
  // Left and top offsets are always 0, and the flag is set only when right or bottom is nonzero.
  const bool crop = s.crop_right || s.crop_bottom;
  w.bit(crop);
  if (crop) {
    w.ue(0);
    w.ue(s.crop_right);
    w.ue(0);
    w.ue(s.crop_bottom);
  }
}

void h264_stream(const SequenceShape &s, std::vector<uint8_t> *out)
{
  NalWriter sps({0x67});
  sps.bits(s.elaborate ? 100 : 66, 8);
  sps.bits(0, 8);
  sps.bits(62, 8);
  sps.ue(0);
  if (s.elaborate) {
    sps.ue(1); /* 4:2:0 */
    sps.ue(0);
    sps.ue(0);
    sps.bit(0);
    sps.bit(1); /* scaling matrix: the first list sent, with a few deltas */
    for (unsigned i = 0; i < 8; ++i) {
      sps.bit(i == 0);
      if (i == 0)
        for (int delta : {3, -5, 0, 7, 1, -2, 4, 0, 0, 1, 0, 2, 0, -3, 1, 0})
          sps.se(delta);
    }
  }
  sps.ue(0);
  sps.ue(2); /* pic_order_cnt_type */
  sps.ue(1);
  sps.bit(0);
  // Without frame_mbs_only, height counts macroblock pairs: 4352 / 16 / 2 - 1 = 135.
  const unsigned field_factor = s.elaborate ? 2 : 1;
  sps.ue(s.width / 16 - 1);
  sps.ue(s.height / 16 / field_factor - 1);
  sps.bit(s.elaborate ? 0 : 1);
  // Written only when frame_mbs_only is 0.
  if (s.elaborate)
    sps.bit(0);
  sps.bit(1);
  // With fields in 4:2:0, a crop unit is 4 rows, so crop_bottom 8 takes 4352 down to 4320.
  cropping_window(sps, s);
  sps.bit(0); /* no VUI */
  sps.done(out);

  NalWriter pps({0x68});
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 2);
  pps.ue(0);
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 3);
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.bits(4, 3);
  pps.done(out);

  NalWriter idr({0x65});
  idr.ue(0);
  idr.ue(7);
  idr.ue(0);
  idr.bits(0, 4);
  if (s.elaborate)
    idr.bit(0);
  idr.ue(0);
  idr.bits(0, 2);
  idr.se(0);
  idr.ue(1);
  idr.bits(0x5a5a5a5a, 32);
  idr.done(out);
}

void h265_stream(const SequenceShape &s, std::vector<uint8_t> *out)
{
  // Elaborate shapes signal max_sub_layers_minus1 = 1.
  const unsigned sub_layers = s.elaborate ? 1 : 0;
  /* Main profile (compatible with Main and Main 10, progressive, frames
   * only) and a level, for the stream and each sub-layer. */
  auto profile_level = [](NalWriter &w, unsigned level) {
    w.bits(1, 8);
    w.bits(0x60000000, 32);
    w.bits(0x9, 4);
    w.bits(0, 44);
    w.bits(level, 8);
  };
  auto profile_tier_level = [&](NalWriter &w, unsigned sub) {
    profile_level(w, 186); /* 6.2 */
    for (unsigned i = 0; i < sub; ++i)
      w.bits(3, 2);
    if (sub > 0)
      w.bits(0, 2 * (8 - sub));
    for (unsigned i = 0; i < sub; ++i)
      profile_level(w, 180);
  };
  NalWriter vps({0x40, 0x01});
  vps.bits(0, 4);
  vps.bits(3, 2);
  vps.bits(0, 6);
  vps.bits(sub_layers, 3);
  vps.bit(1);
  vps.bits(0xffff, 16);
  profile_tier_level(vps, sub_layers);
  vps.bit(0);
  vps.ue(4);
  vps.ue(0);
  vps.ue(0);
  vps.bits(0, 6);
  vps.ue(0);
  vps.bits(0, 2);
  vps.done(out);

  NalWriter sps({0x42, 0x01});
  sps.bits(0, 4);
  sps.bits(sub_layers, 3);
  sps.bit(1);
  profile_tier_level(sps, sub_layers);
  sps.ue(0);
  sps.ue(1); /* 4:2:0 */
  // Sizes are in luma samples. A crop_right of 8 units at 2 columns each turns 16400 into 16384.
  sps.ue(s.width);
  sps.ue(s.height);
  cropping_window(sps, s);
  sps.ue(0);
  sps.ue(0);
  sps.ue(4);
  sps.bits(0x55, 8);
  sps.done(out);

  NalWriter pps({0x44, 0x01});
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 7);
  pps.bits(0x5a, 8);
  pps.done(out);

  NalWriter idr({0x26, 0x01});
  idr.bit(1);
  idr.bit(0);
  idr.ue(0);
  idr.bits(0x5a5a5a5a, 32);
  idr.done(out);
}

} // namespace

std::vector<uint8_t> sequence_stream(const SequenceShape &shape)
{
  std::vector<uint8_t> out;
  if (shape.hevc)
    h265_stream(shape, &out);
  else
    h264_stream(shape, &out);
  return out;
}

} // namespace qvtest
