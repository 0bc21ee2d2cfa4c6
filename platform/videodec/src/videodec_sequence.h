/* The picture size an access unit's sequence parameter set announces, read
 * by the decode library itself: libavcodec refuses a sequence beyond the
 * size limit without saying why, and the library's caller is told. */
#ifndef QV_VIDEODEC_SEQUENCE_H
#define QV_VIDEODEC_SEQUENCE_H

#include <cstddef>
#include <cstdint>

struct QvSequenceSize {
  uint64_t width = 0, height = 0; /* after the cropping window */
};

/* Reads the last sequence parameter set in front of the unit's first slice
 * (parameter sets never follow it inside one access unit). FALSE when there
 * is none or it cannot be read. Reads nothing outside the unit. */
bool qv_sequence_size(bool hevc, const uint8_t *unit, size_t size, QvSequenceSize *out);

#endif /* QV_VIDEODEC_SEQUENCE_H */
