/*
 * Turns packetized H.264 or H.265 into start-code form. configure parses the decoder configuration
 * record into the NAL length size and a block of start-code-prefixed parameter sets; convert then
 * rewrites each buffer, putting that block in front of the first one only. Both rest on Reader,
 * whose failed reads set a sticky flag instead of touching memory, so one ok() check after a run
 * of reads covers all of them. configure must succeed before convert is called; reset clears the
 * length size and the stored sets.
 */
#include "vpudecode_annexb.h"

#include <utility>

namespace {

const guint8 kStartCode[4] = {0, 0, 0, 1};

/* Reads big-endian numbers from a byte range, remembering a read past its
 * end instead of making it. */
class Reader {
public:
  Reader(const guint8 *data, size_t size) : data_(data), size_(size) {}
  guint read(size_t n)
  {
    // Compares against the remaining bytes rather than computing at_ + n, so a huge n cannot
    // overflow; at_ never passes size_. Once a read fails, every later read and take fails too.
    if (!ok_ || size_ - at_ < n) {
      ok_ = false;
      return 0;
    }
    guint v = 0;
    for (size_t i = 0; i < n; ++i)
      v = (v << 8) | data_[at_++];
    return v;
  }
  const guint8 *take(size_t n)
  {
    if (!ok_ || size_ - at_ < n) {
      ok_ = false;
      return nullptr;
    }
    at_ += n;
    return data_ + at_ - n;
  }
  void skip(size_t n) { take(n); }
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == size_; }

private:
  const guint8 *data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Each unit gets the four-byte start code. With length size 4, the bytes 00 00 00 02 AA BB become
// 00 00 00 01 AA BB.
void append_unit(std::vector<guint8> *out, const guint8 *unit, size_t size)
{
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), unit, unit + size);
}

/* count units of a 16-bit length each. */
void read_units(Reader &r, guint count, std::vector<guint8> *out)
{
  // Stops early once the reader fails. A unit with a length too large for the data is simply not
  // appended; the caller then sees !ok().
  for (guint i = 0; i < count && r.ok(); ++i) {
    const guint size = r.read(2);
    if (const guint8 *unit = r.take(size))
      append_unit(out, unit, size);
  }
}

} // namespace

bool QvAnnexB::configure(Codec codec, const guint8 *codec_data, size_t size, std::string *why)
{
  reset();
  Reader r(codec_data, size);
  std::vector<guint8> sets;
  guint length_size = 0;
  if (codec == Codec::kH264) {
    const guint version = r.read(1);
    r.skip(3); /* profile, compatibility, level */
    // The low two bits hold the length size minus one: 0xFF gives 4 and 0xFD gives 2.
    length_size = (r.read(1) & 3) + 1;
    // Only the low five bits of this byte count the sequence parameter sets.
    read_units(r, r.read(1) & 0x1f, &sets); /* sequence parameter sets */
    read_units(r, r.read(1), &sets);        /* picture parameter sets */
    // The version is judged only when the record read through, so a truncated record is reported
    // as truncated rather than as a wrong version.
    if (r.ok() && version != 1) {
      *why = "codec_data is no AVCDecoderConfigurationRecord (version " + std::to_string(version) + ")";
      return false;
    }
  } else {
    // The HEVC record's fixed fields before lengthSizeMinusOne span 21 bytes, all of them skipped
    // here.
    r.skip(21); /* version, profile, level and format fields */
    length_size = (r.read(1) & 3) + 1;
    const guint arrays = r.read(1);
    for (guint i = 0; i < arrays && r.ok(); ++i) {
      r.skip(1); /* NAL unit type */
      read_units(r, r.read(2), &sets);
    }
  }
  if (!r.ok()) {
    *why = "codec_data of " + std::to_string(size) + " bytes ends inside a field";
    return false;
  }
  // Only lengths of 1, 2 or 4 bytes are accepted.
  if (length_size == 3) {
    *why = "codec_data gives NAL unit lengths of 3 bytes";
    return false;
  }
  // State changes only on success. The reset at the top has already left the converter inactive on
  // every failure path.
  length_size_ = length_size;
  parameter_sets_ = std::move(sets);
  return true;
}

void QvAnnexB::reset()
{
  length_size_ = 0;
  parameter_sets_.clear();
  parameter_sets_sent_ = false;
}

bool QvAnnexB::convert(const guint8 *data, size_t size, std::vector<guint8> *out, std::string *why)
{
  out->clear();
  out->reserve(size + (parameter_sets_sent_ ? 0 : parameter_sets_.size()) + 64);
  if (!parameter_sets_sent_)
    out->insert(out->end(), parameter_sets_.begin(), parameter_sets_.end());
  Reader r(data, size);
  while (!r.at_end()) {
    // length_size_ comes from a successful configure; the loop ends exactly when the last unit
    // ends at the buffer's end.
    const guint n = r.read(length_size_);
    const guint8 *unit = r.take(n);
    if (!r.ok()) {
      *why = "a NAL unit length of " + std::to_string(n) + " runs past the end of a " + std::to_string(size) +
             "-byte buffer";
      return false;
    }
    // Empty units are skipped rather than given a bare start code.
    if (n > 0)
      append_unit(out, unit, n);
  }
  // Set only after a whole buffer converts, so after a failed buffer the parameter sets still go
  // in front of the next one.
  parameter_sets_sent_ = true;
  return true;
}
