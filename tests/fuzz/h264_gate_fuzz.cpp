/* Fuzz target: the H.264 start-at-IDR gate alone, fast, with a property:
 * what the decoder is given must not depend on how the stream is cut. The
 * stream is passed once whole and once in chunks (after the gate opens the
 * chunks go to the decoder whole, as in the element); both byte sequences,
 * split into NAL units without their start codes and trailing zero bytes,
 * must be the same.
 *
 * Input: one byte choosing the chunk sizes, then the stream. */
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "h264_idr_gate.h"

namespace {

using Bytes = std::vector<guint8>;

/* Everything the decoder would be given for the stream in chunks of the
 * sizes next() returns. */
template <typename Next> Bytes fed_bytes(const guint8 *data, size_t size, Next next)
{
  Bytes out;
  QvH264IdrGate gate([&out](const guint8 *bytes, size_t n) { out.insert(out.end(), bytes, bytes + n); });
  gate.start();
  for (size_t pos = 0; pos < size;) {
    size_t n = next();
    if (n > size - pos)
      n = size - pos;
    if (gate.is_open())
      out.insert(out.end(), data + pos, data + pos + n);
    else
      gate.filter(data + pos, n);
    pos += n;
  }
  return out;
}

/* The bytes before the first 00 00 01 and each NAL unit after one, without
 * trailing zero bytes (the zeros of a four-byte start code, say). */
std::vector<Bytes> nal_units(const Bytes &b)
{
  std::vector<Bytes> units;
  size_t begin = 0;
  auto close_unit = [&](size_t end) {
    while (end > begin && b[end - 1] == 0)
      --end;
    units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(begin), b.begin() + static_cast<std::ptrdiff_t>(end));
  };
  for (size_t i = 0; i + 2 < b.size();) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      close_unit(i);
      begin = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  close_unit(b.size());
  return units;
}

const size_t kChunkSizes[8] = {1, 2, 3, 4, 5, 7, 13, 64};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const guint8 pattern = data[0];
  ++data;
  --size;
  const Bytes whole = fed_bytes(data, size, [size] { return size ? size : 1; });
  /* Bit 3: every other chunk is a single byte. */
  size_t calls = 0;
  const Bytes cut = fed_bytes(data, size, [&] {
    return (pattern & 8) && (calls++ & 1) ? size_t{1} : kChunkSizes[pattern & 7];
  });
  if (whole.empty() != cut.empty() || nal_units(whole) != nal_units(cut))
    __builtin_trap();
  return 0;
}
