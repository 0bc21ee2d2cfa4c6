/* Streams whose sequence parameter set announces a picture size of the
 * test's choosing (far larger than an encoder would make in a test): the
 * parameter sets, written bit by bit, then an IDR slice header with a few
 * bytes of slice data. */
#ifndef VOREL_TEST_SEQUENCE_FIXTURE_H
#define VOREL_TEST_SEQUENCE_FIXTURE_H

#include <cstdint>
#include <vector>

namespace qvtest {

struct SequenceShape {
  bool hevc = false;
  unsigned width = 0, height = 0; /* coded, before the cropping */
  unsigned crop_right = 0, crop_bottom = 0; /* in cropping units */
  /* H.264: High profile with scaling lists, fields (frame_mbs_only 0).
   * H.265: a temporal sub-layer with its profile and level. */
  bool elaborate = false;
};

/* One access unit in an Annex B byte stream. */
std::vector<uint8_t> sequence_stream(const SequenceShape &shape);

} // namespace qvtest

#endif
