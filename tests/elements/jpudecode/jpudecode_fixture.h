/* Fixtures of the JPEG decoder tests: the element in a GstHarness with a
 * bus, JPEG images as buffers, and checks of the surfaces it pushes. */
#ifndef VOREL_TEST_JPUDECODE_FIXTURE_H
#define VOREL_TEST_JPUDECODE_FIXTURE_H

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorel_bufsurface.h"

namespace jpudectest {

constexpr int kI420 = 1, kRGB = 3, kBGR = 4;

GstBuffer *image_buffer(const std::vector<unsigned char> &jpeg);

class Decoder {
public:
  Decoder(guint width, guint height, int format = kI420, guint gpu_id = 0);
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  GstElement *element() const { return h->element; }
  /* Stream start, image caps and a segment, as after a (re)start. */
  void begin_stream();
  GstFlowReturn push(const std::vector<unsigned char> &jpeg);
  /* The next pushed surface, waiting for it (NULL after a long wait). */
  GstBuffer *pull() { return gst_harness_pull(h); }
  /* Pushes end-of-stream; TRUE when it came out behind everything. */
  gboolean eos();
  /* The errors (warnings) on the bus, oldest first. */
  struct Error {
    GQuark domain;
    gint code;
    std::string text;
  };
  std::vector<Error> errors() { return messages(GST_MESSAGE_ERROR); }
  std::vector<Error> warnings() { return messages(GST_MESSAGE_WARNING); }
  std::vector<Error> messages(GstMessageType type);

  GstHarness *h = nullptr;
  GstBus *bus = nullptr;

private:
  /* Taken off the bus, not yet asked for. */
  std::vector<Error> errors_, warnings_;
};

/* The pushed surface: one slot of width x height in format, numFilled 1,
 * device memory; its bytes. */
::testing::AssertionResult single_surface(GstBuffer *buf, guint width, guint height,
                                          QvBufSurfaceColorFormat format, std::vector<guint8> *bytes);

/* The quadrant picture of jpeg_fixture.h in the planes of the surface's
 * bytes (within 3 away from the quadrant boundaries). */
::testing::AssertionResult shows_quadrants(const std::vector<guint8> &bytes, guint width, guint height, int format);

/* Black planes: Y 16, U and V 128; R, G, B 0. */
::testing::AssertionResult is_black(const std::vector<guint8> &bytes, guint width, guint height, int format);

} // namespace jpudectest

#endif
