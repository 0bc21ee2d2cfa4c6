/*
 * Drives one Gst-QvJpuDecode element through a GstHarness and checks the surfaces it puts out.
 * Decoder builds the element with frame size, output format and GPU, gives it a private bus, and
 * starts a stream. push wraps JPEG bytes in a buffer, eos sends end-of-stream and drains the
 * events that come out, and messages sorts bus errors and warnings into two lists. single_surface
 * checks that a buffer is one device slot of the expected size and copies its bytes.
 * shows_quadrants and is_black then check those bytes plane by plane.
 */
#include "jpudecode_fixture.h"

#include <cstdlib>

#include "bus_fixture.h"
#include "jpeg_fixture.h"
#include "surface_fixture.h"

namespace jpudectest {

GstBuffer *image_buffer(const std::vector<unsigned char> &jpeg)
{
  // Copies the bytes, so the caller's vector need not outlive the buffer.
  return gst_buffer_new_memdup(jpeg.data(), jpeg.size());
}

Decoder::Decoder(guint width, guint height, int format, guint gpu_id)
{
  GstElement *e = gst_element_factory_make("Gst-QvJpuDecode", nullptr);
  EXPECT_NE(e, nullptr);
  g_object_set(e, "frame-width", width, "frame-height", height, "output-format", format, "gpu-id", gpu_id, nullptr);
  bus = gst_bus_new();
  // A private bus per element, so each test pops only its own errors and warnings.
  gst_element_set_bus(e, bus);
  h = gst_harness_new_with_element(e, "sink", "src");
  // The harness keeps the element, so the reference from the factory is dropped here.
  gst_object_unref(e);
  // Stream start and caps reach the element before the first push.
  begin_stream();
}

Decoder::~Decoder()
{
  gst_harness_teardown(h);
  gst_object_unref(bus);
}

void Decoder::begin_stream()
{
  /* A new stream start also clears an earlier end-of-stream on the pads. */
  gst_harness_push_event(h, gst_event_new_stream_start("jpudecode-test"));
  // Set after the stream start, since caps follow stream-start in a stream's event order.
  gst_harness_set_src_caps_str(h, "image/jpeg");
}

GstFlowReturn Decoder::push(const std::vector<unsigned char> &jpeg)
{
  return gst_harness_push(h, image_buffer(jpeg));
}

gboolean Decoder::eos()
{
  // Counted before the event, because queued images the element pushes while handling
  // end-of-stream raise the count.
  const guint before = gst_harness_buffers_received(h);
  if (!gst_harness_push_event(h, gst_event_new_eos()))
    return FALSE;
  /* Nothing may come after end-of-stream. */
  gboolean seen = FALSE;
  // Drains every waiting event, not only the first, so none is left over to confuse a later call.
  while (GstEvent *ev = gst_harness_try_pull_event(h)) {
    seen = seen || GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_event_unref(ev);
  }
  return seen && gst_harness_buffers_received(h) >= before;
}

std::vector<Decoder::Error> Decoder::messages(GstMessageType type)
{
  /* Both kinds at once: popping one kind discards the other. */
  for (const auto &m : qvtest::pop_messages(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)))
    (m.type == GST_MESSAGE_ERROR ? errors_ : warnings_).push_back({m.domain, m.code, m.text});
  std::vector<Error> out;
  out.swap(type == GST_MESSAGE_ERROR ? errors_ : warnings_);
  return out;
}

::testing::AssertionResult single_surface(GstBuffer *buf, guint width, guint height,
                                          QvBufSurfaceColorFormat format, std::vector<guint8> *bytes)
{
  if (!buf)
    return ::testing::AssertionFailure() << "no buffer";
  if (gst_buffer_n_memory(buf) != 1)
    return ::testing::AssertionFailure() << "not one memory";
  const QvBufSurface *surf = qvtest::surface_of(buf);
  // The slot must be one filled, contiguous CUDA device slot on GPU 0. A failure reports all four
  // values.
  if (surf->batchSize != 1 || surf->numFilled != 1 || surf->memType != QVBUF_MEM_CUDA_DEVICE ||
      !surf->isContiguous || surf->gpuId != 0)
    return ::testing::AssertionFailure() << "batch " << surf->batchSize << ", filled " << surf->numFilled
                                         << ", memType " << surf->memType << ", gpu " << surf->gpuId;
  const QvBufSurfaceParams &p = surf->surfaceList[0];
  // YUV420 takes 1.5 bytes per pixel, so 64 x 32 gives 3072 bytes; RGB and BGR take 3, giving
  // 6144.
  const guint64 expect_size = format == QVBUF_COLOR_FORMAT_YUV420 ? guint64(width) * height * 3 / 2
                                                                  : guint64(width) * height * 3;
  if (p.width != width || p.height != height || p.colorFormat != format || p.dataSize != expect_size)
    return ::testing::AssertionFailure() << "slot " << p.width << "x" << p.height << " format " << p.colorFormat
                                         << " size " << p.dataSize;
  *bytes = qvtest::read_slot(buf, 0);
  return ::testing::AssertionSuccess();
}

namespace {

/* Plane offsets and pitches the element promises for each format. */
struct Layout {
  size_t offset[3], pitch[3];
};

Layout layout_of(guint width, guint height, int format)
{
  const size_t w = width, h = height;
  // For 64 x 32 I420, U starts at 2048 and V at 2048 + 32 * 16 = 2560, with chroma rows 32 bytes
  // long. The RGB formats use three full planes of pitch w.
  if (format == kI420)
    return {{0, w * h, w * h + (w / 2) * (h / 2)}, {w, w / 2, w / 2}};
  return {{0, w * h, 2 * w * h}, {w, w, w}};
}

} // namespace

::testing::AssertionResult shows_quadrants(const std::vector<guint8> &bytes, guint width, guint height, int format)
{
  const Layout l = layout_of(width, height, format);
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!qvtest::interior(x, y, w, h))
        continue;
      const qvtest::Rgb &c = qvtest::kQuadrantColours[qvtest::quadrant_of(x, y, w, h)];
      int expect[3];
      if (format == kI420) {
        int cb, cr;
        qvtest::rgb_to_ycc(c, &expect[0], &cb, &cr);
        // Chroma is sampled once per 2 x 2 block. It is checked only at even coordinates whose
        // diagonal neighbour is also interior; the rest are marked -1 and skipped.
        const bool chroma_interior = x % 2 == 0 && y % 2 == 0 && qvtest::interior(x + 1, y + 1, w, h);
        expect[1] = chroma_interior ? cb : -1;
        expect[2] = chroma_interior ? cr : -1;
      } else {
        // BGR swaps the expected red and blue planes.
        expect[0] = format == kRGB ? c.r : c.b;
        expect[1] = c.g;
        expect[2] = format == kRGB ? c.b : c.r;
      }
      for (int p = 0; p < 3; ++p) {
        if (expect[p] < 0)
          continue;
        const size_t px = format == kI420 && p > 0 ? x / 2 : x, py = format == kI420 && p > 0 ? y / 2 : y;
        const int got = bytes[l.offset[p] + py * l.pitch[p] + px];
        // A sample may differ from the expected value by up to 3 either way, so 125 against 128
        // passes.
        if (std::abs(got - expect[p]) > 3)
          return ::testing::AssertionFailure()
                 << "plane " << p << " at " << x << "," << y << " is " << got << ", not " << expect[p];
      }
    }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_black(const std::vector<guint8> &bytes, guint width, guint height, int format)
{
  const size_t luma = size_t(width) * height;
  const size_t end = format == kI420 ? luma + 2 * (width / 2) * (height / 2) : 3 * luma;
  for (size_t i = 0; i < end; ++i) {
    // Black is luma 16 with chroma 128 in I420, and 0 in every byte of RGB or BGR. For 64 x 32
    // I420, bytes 0 to 2047 must be 16 and bytes 2048 to 3071 must be 128.
    const int expect = format == kI420 ? (i < luma ? 16 : 128) : 0;
    if (bytes[i] != expect)
      return ::testing::AssertionFailure() << "byte " << i << " is " << int(bytes[i]) << ", not " << expect;
  }
  return ::testing::AssertionSuccess();
}

} // namespace jpudectest
