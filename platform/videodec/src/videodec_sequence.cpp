/*
 * Finds the picture size that an H.264 or H.265 sequence parameter set announces in an access
 * unit. qv_sequence_size uses next_nal to walk the start codes and stops at the first slice. For
 * each sequence parameter set before that slice it builds an RbspReader over the rest of the
 * buffer. The reader drops emulation prevention bytes and turns any read past the end into a
 * failure that stays set. h264_size and h265_size skip to the coded size, and crop then subtracts
 * the cropping window in chroma-scaled units.
 */
#include "videodec_sequence.h"

#include <cstring>

namespace {

/* The bits of a NAL unit's payload with the emulation prevention bytes (the
 * 03 of 00 00 03) left out. Reading past the end fails the reader. */
class RbspReader {
public:
  RbspReader(const uint8_t *bytes, size_t size) : p_(bytes), end_(bytes + size) {}

  bool ok() const { return ok_; }

  uint32_t bit()
  {
    // Once a read fails, p_ sits at end_, so every later call also returns 0 with ok_ false.
    if (left_ == 0 && !next_byte()) {
      ok_ = false;
      return 0;
    }
    --left_;
    return (byte_ >> left_) & 1u;
  }
  /* n <= 32. */
  uint32_t bits(unsigned n)
  {
    uint32_t v = 0;
    // Most significant bit first: bits 1, 0, 1 give 5.
    while (n-- > 0)
      v = (v << 1) | bit();
    return v;
  }
  void skip(unsigned n)
  {
    while (n-- > 0 && ok_)
      bit();
  }
  /* Exp-Golomb codes of up to 32 leading zeros. */
  uint64_t ue()
  {
    unsigned zeros = 0;
    while (ok_ && bit() == 0)
      if (++zeros > 32)
        ok_ = false;
    if (!ok_)
      return 0;
    // Bits 00111 give two zeros, then the suffix 11 (3), so the value is (4 - 1) + 3 = 6.
    // Thirty-two zeros still fit in uint64_t.
    return ((uint64_t{1} << zeros) - 1) + bits(zeros);
  }
  int64_t se()
  {
    const uint64_t k = ue();
    // k = 1, 2, 3, 4 map to 1, -1, 2, -2.
    return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

private:
  bool next_byte()
  {
    if (p_ == end_)
      return false;
    uint8_t b = *p_++;
    if (zeros_ >= 2 && b == 3) {
      if (p_ == end_)
        return false;
      zeros_ = 0;
      b = *p_++;
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    byte_ = b;
    left_ = 8;
    return true;
  }

  const uint8_t *p_, *end_;
  unsigned zeros_ = 0;
  uint8_t byte_ = 0;
  unsigned left_ = 0;
  bool ok_ = true;
};

/* The offset of the NAL unit header behind the next start code at or after
 * from; size when there is none. */
size_t next_nal(const uint8_t *unit, size_t size, size_t from)
{
  while (from + 3 <= size) {
    // The search starts at from + 2 so that at - 2 never falls below from. A 00 00 00 01 start
    // code matches too, because only the last two zeros are checked.
    const void *one = std::memchr(unit + from + 2, 1, size - from - 2);
    if (!one)
      return size;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t *>(one) - unit);
    if (unit[at - 1] == 0 && unit[at - 2] == 0)
      return at + 1;
    // Not a start code: the next memchr starts just after this 01.
    from = at - 1;
  }
  return size;
}

/* Chroma subsampling as the cropping units need it: 0 monochrome (or
 * separate colour planes), 1 4:2:0, 2 4:2:2, 3 4:4:4. */
unsigned sub_width(uint64_t chroma_array_type)
{
  return chroma_array_type == 1 || chroma_array_type == 2 ? 2 : 1;
}
unsigned sub_height(uint64_t chroma_array_type)
{
  return chroma_array_type == 1 ? 2 : 1;
}

bool crop(RbspReader &r, uint64_t unit_x, uint64_t unit_y, QvSequenceSize *size)
{
  const uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
  // Refusing a window that covers the whole dimension keeps both sizes above zero and the
  // subtractions free of unsigned wrap.
  if (!r.ok() || (left + right) * unit_x >= size->width || (top + bottom) * unit_y >= size->height)
    return false;
  size->width -= (left + right) * unit_x;
  size->height -= (top + bottom) * unit_y;
  return true;
}

void skip_scaling_list(RbspReader &r, unsigned count)
{
  int64_t last = 8, next = 8;
  for (unsigned j = 0; j < count && r.ok(); ++j) {
    // Once next reaches 0, the rest of the list is not coded, so no more deltas are read.
    if (next != 0)
      next = ((last + r.se()) % 256 + 256) % 256;
    last = next == 0 ? last : next;
  }
}

/* An H.264 sequence parameter set, from behind its NAL unit header. */
bool h264_size(RbspReader &r, QvSequenceSize *size)
{
  const uint32_t profile = r.bits(8);
  r.skip(16); /* constraint flags, level */
  r.ue();     /* seq_parameter_set_id */
  uint64_t chroma_format = 1;
  bool separate_planes = false;
  switch (profile) {
  // Only these profiles code a chroma format and scaling matrices; all others use 4:2:0.
  case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
  case 134: case 135:
    chroma_format = r.ue();
    if (chroma_format == 3)
      separate_planes = r.bit();
    r.ue(); /* bit depths */
    r.ue();
    r.skip(1);
    if (r.bit())
      for (unsigned i = 0; i < (chroma_format != 3 ? 8u : 12u) && r.ok(); ++i)
        if (r.bit())
          skip_scaling_list(r, i < 6 ? 16 : 64);
    break;
  default:
    break;
  }
  r.ue(); /* log2_max_frame_num_minus4 */
  const uint64_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.skip(1);
    r.se();
    r.se();
    const uint64_t cycle = r.ue();
    // The cap keeps a corrupt count from driving a loop of up to 2^33 reads.
    if (cycle > 255)
      return false;
    for (uint64_t i = 0; i < cycle; ++i)
      r.se();
  }
  r.ue(); /* max_num_ref_frames */
  r.skip(1);
  const uint64_t width_mbs = r.ue() + 1, height_units = r.ue() + 1;
  const uint64_t frame_mbs_only = r.bit();
  if (!frame_mbs_only)
    r.skip(1);
  r.skip(1); /* direct_8x8_inference_flag */
  size->width = width_mbs * 16;
  // Without frame_mbs_only, each map unit spans two macroblock rows. For 1080p: 120 and 68 units
  // give 1920x1088, and a bottom crop of 4 at unit_y 2 gives 1080.
  size->height = (2 - frame_mbs_only) * height_units * 16;
  const uint64_t chroma_array_type = separate_planes ? 0 : chroma_format;
  if (r.bit() && !crop(r, sub_width(chroma_array_type), sub_height(chroma_array_type) * (2 - frame_mbs_only), size))
    return false;
  return r.ok();
}

/* An H.265 sequence parameter set, from behind its NAL unit header. */
bool h265_size(RbspReader &r, QvSequenceSize *size)
{
  r.skip(4); /* sps_video_parameter_set_id */
  const unsigned sub_layers = r.bits(3);
  r.skip(1);
  /* profile_tier_level: the general profile (88 bits) and level (8) */
  r.skip(96);
  bool profile_present[8] = {}, level_present[8] = {};
  // sub_layers has three bits, so at most 7 entries are used.
  for (unsigned i = 0; i < sub_layers; ++i) {
    profile_present[i] = r.bit();
    level_present[i] = r.bit();
  }
  if (sub_layers > 0)
    r.skip(2 * (8 - sub_layers));
  for (unsigned i = 0; i < sub_layers; ++i)
    r.skip((profile_present[i] ? 88 : 0) + (level_present[i] ? 8 : 0));
  r.ue(); /* sps_seq_parameter_set_id */
  const uint64_t chroma_format = r.ue();
  const bool separate_planes = chroma_format == 3 && r.bit();
  // H.265 codes the luma size in samples, so unlike H.264 there is no macroblock scaling. A zero
  // size is refused at the return.
  size->width = r.ue();
  size->height = r.ue();
  const uint64_t chroma_array_type = separate_planes ? 0 : chroma_format;
  if (r.bit() && !crop(r, sub_width(chroma_array_type), sub_height(chroma_array_type), size))
    return false;
  return r.ok() && size->width > 0 && size->height > 0;
}

} // namespace

bool qv_sequence_size(bool hevc, const uint8_t *unit, size_t size, QvSequenceSize *out)
{
  const size_t header = hevc ? 2 : 1;
  bool found = false;
  for (size_t at = next_nal(unit, size, 0); at + header <= size; at = next_nal(unit, size, at)) {
    const unsigned type = hevc ? (unit[at] >> 1) & 0x3f : unit[at] & 0x1f;
    // Parameter sets never follow a slice in the same access unit, so the search ends at the first
    // slice: H.265 types below 32, H.264 types 1 to 5.
    const bool slice = hevc ? type < 32 : (type >= 1 && type <= 5);
    if (slice)
      break;
    if (type != (hevc ? 33u : 7u))
      continue;
    // The reader spans every byte up to size, including later NAL units, so it never reads past
    // the unit.
    RbspReader r(unit + at + header, size - at - header);
    QvSequenceSize read;
    // A later readable set replaces an earlier result. An unreadable one leaves the earlier result
    // in place.
    if (hevc ? h265_size(r, &read) : h264_size(r, &read)) {
      *out = read;
      found = true;
    }
  }
  return found;
}
