/* Gst-QvConverter in a GstHarness: its four paths, its errors and its
 * threads, against the plug-in of this build. */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bus_fixture.h"
#include "converter_fixture.h"
#include "gst_vorel_meta.h"

namespace {

using convtest::Harness;
using Bytes = std::vector<guint8>;

// Device-memory caps with no format field; used as the harness sink caps, they leave the output
// format to the converter, which picks RGB for YUV420 input in the caps test below.
const char *kDevice = "video/x-raw(memory:QVMM)";

// Builds a device surface buffer with the streammux spec and marks every slot filled. Callers then
// lower numFilled or edit slot fields to build partial or mismatched batches. gpu defaults to 0,
// the GPU the harnessed element accepts in these tests.
GstBuffer *device_batch(QvBufSurfaceColorFormat format, guint batch, guint w, guint h, guint gpu = 0)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, gpu, batch, w, h, format);
  qvtest::surface_of(buf)->numFilled = batch;
  return buf;
}

/* Each batch meta released through this counts once. */
std::atomic<int> g_released{0};
// Counts the release before handing it to the library's release function, so a test can tell
// whether a moved batch meta was freed not at all, once or more than once.
void counting_release(gpointer data, gpointer user_data)
{
  ++g_released;
  qv_batch_meta_release_func(data, user_data);
}

// Attaches a fresh batch meta whose release goes through counting_release and returns it, so a
// test can compare it with the meta found on the output.
QvBatchMeta *attach_batch(GstBuffer *buf)
{
  QvBatchMeta *batch = qv_create_batch_meta(4);
  gst_buffer_add_qv_meta(buf, batch, nullptr, qv_batch_meta_copy_func, counting_release);
  return batch;
}

// One conversion path: the harness caps that select it, a factory for its input buffer and a check
// run on the single output it produces.
struct PathCase {
  const char *name;
  const char *sink_caps;
  const char *src_caps; /* NULL: device input without CAPS, as after the muxer */
  // Called once per case; the returned buffer's ownership passes to the harness on push.
  std::function<GstBuffer *()> input;
  /* batch_in: the batch the input carried (the input itself is gone). */
  std::function<void(Harness &, QvBatchMeta *batch_in, GstBuffer *out)> check;
};

/* Slot i of the device I420 batch holds one of the table's grey levels. */
const guint8 kLuma[4] = {16, 235, 255, 128};
// Expected RGB value for each kLuma entry with neutral chroma. Y 235 gives 1.164*235 + 204.288 -
// 222.912 = 254.9, truncated to 254; Y 128 gives 130.4, so 130.
const guint8 kRgb[4] = {0, 254, 255, 130};

// Four 8x4 I420 slots, each a flat grey from kLuma with neutral chroma. numFilled is lowered to 3
// after writing, so slot 3 holds data the converter must skip, and the attached counted meta is
// the one the first path expects to be moved.
GstBuffer *grey_i420_batch()
{
  GstBuffer *buf = device_batch(QVBUF_COLOR_FORMAT_YUV420, 4, 8, 4);
  for (guint i = 0; i < 4; ++i)
    qvtest::write_slot(buf, i, qvtest::flat_yuv420(8, 4, kLuma[i], 128, 128));
  qvtest::surface_of(buf)->numFilled = 3;
  attach_batch(buf);
  return buf;
}

// EachPathGivesItsOutput runs each case in a fresh harness, so no case depends on the one before
// it.
const PathCase kPaths[] = {
    {"device I420 batch to device RGB, batch meta moved", kDevice, nullptr, grey_i420_batch,
     [](Harness &, QvBatchMeta *batch_in, GstBuffer *out) {
       QvBufSurface *s = qvtest::surface_of(out);
       ASSERT_EQ(s->batchSize, 4u);
       EXPECT_EQ(s->numFilled, 3u);
       /* Only the filled slots are converted; slot 3 holds whatever its
        * pool buffer held. */
       for (guint i = 0; i < 4; ++i)
         EXPECT_EQ(s->surfaceList[i].colorFormat, QVBUF_COLOR_FORMAT_RGB);
       // Only filled slots are compared: slot i's grey kLuma[i] must come out as kRgb[i] in all
       // 8*4*3 = 96 planar RGB bytes.
       for (guint i = 0; i < s->numFilled; ++i)
         EXPECT_EQ(qvtest::read_slot(out, i), Bytes(8 * 4 * 3, kRgb[i])) << "slot " << i;
       // The input's batch meta must be the very same pointer on the output: moved, not copied.
       ASSERT_NE(batch_in, nullptr);
       EXPECT_EQ(gst_buffer_get_qv_batch_meta(out), batch_in);
     }},
    {"device RGB to system BGRx with caps", "video/x-raw,format=BGRx", nullptr,
     [] {
       GstBuffer *buf = device_batch(QVBUF_COLOR_FORMAT_RGB, 2, 6, 4);
       qvtest::fill_slot(buf, 0, 10);
       qvtest::fill_slot(buf, 1, 200);
       return buf;
     },
     [](Harness &harness, QvBatchMeta *, GstBuffer *out) {
       // 4 bytes per BGRx pixel times 6x4 pixels times 2 frames = 192, so both slots are
       // downloaded back to back into one system buffer.
       ASSERT_EQ(gst_buffer_get_size(out), 4u * 6 * 4 * 2);
       GstMapInfo map;
       gst_buffer_map(out, &map, GST_MAP_READ);
       for (gsize p = 0; p < 6 * 4 * 2; ++p) {
         // Pixels 0 to 23 belong to frame 0 (filled with 10) and 24 to 47 to frame 1 (filled with
         // 200); every colour channel equals the grey level.
         const guint8 v = p < 24 ? 10 : 200;
         ASSERT_EQ(map.data[4 * p], v);
         ASSERT_EQ(map.data[4 * p + 1], v);
         ASSERT_EQ(map.data[4 * p + 2], v);
         ASSERT_EQ(map.data[4 * p + 3], 0) << "the fourth byte is never written";
       }
       gst_buffer_unmap(out, &map);
       // The CAPS sent downstream must carry the surface's 6x4 size, the filter's format and a
       // 25/1 framerate, although no input caps named a framerate.
       GstCaps *caps = harness.sink_caps();
       ASSERT_NE(caps, nullptr);
       GstStructure *s = gst_caps_get_structure(caps, 0);
       gint w = 0, h = 0, num = 0, den = 0;
       EXPECT_TRUE(gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h));
       EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &num, &den));
       EXPECT_EQ(w, 6);
       EXPECT_EQ(h, 4);
       EXPECT_EQ(num, 25);
       EXPECT_EQ(den, 1);
       EXPECT_STREQ(gst_structure_get_string(s, "format"), "BGRx");
       gst_caps_unref(caps);
     }},
    {"same format is a byte copy", "video/x-raw(memory:QVMM),format=RGB", nullptr,
     [] {
       GstBuffer *buf = device_batch(QVBUF_COLOR_FORMAT_RGB, 2, 4, 2);
       qvtest::write_slot(buf, 0, Bytes(24, 7));
       qvtest::write_slot(buf, 1, Bytes(24, 9));
       return buf;
     },
     [](Harness &, QvBatchMeta *, GstBuffer *out) {
       // Same RGB format on both sides: each slot's 24 bytes (4x2 planar RGB) must come out
       // unchanged.
       EXPECT_EQ(qvtest::read_slot(out, 0), Bytes(24, 7));
       EXPECT_EQ(qvtest::read_slot(out, 1), Bytes(24, 9));
     }},
    {"upload 1366x768 into a packed slot", "video/x-raw(memory:QVMM),format=I420",
     "video/x-raw,format=I420,width=1366,height=768,framerate=25/1", [] { return convtest::system_i420(1366, 768); },
     [](Harness &, QvBatchMeta *, GstBuffer *out) {
       // The upload gives a one-slot batch whose slot holds the frame packed. That is 1366*768*3/2
       // = 1573632 bytes, without the row padding GStreamer's I420 layout adds for widths that are
       // not a multiple of four.
       QvBufSurface *s = qvtest::surface_of(out);
       EXPECT_EQ(s->batchSize, 1u);
       EXPECT_EQ(s->numFilled, 1u);
       EXPECT_EQ(s->surfaceList[0].dataSize, 1366u * 768 * 3 / 2);
       // packed_i420 rebuilds the expected bytes from the same pattern, so any stride mistake in
       // the upload shows as a mismatch.
       EXPECT_TRUE(qvtest::read_slot(out, 0) == convtest::packed_i420(1366, 768));
     }},
    {"upload 1280x720 into a packed slot", "video/x-raw(memory:QVMM),format=I420",
     "video/x-raw,format=I420,width=1280,height=720,framerate=25/1", [] { return convtest::system_i420(1280, 720); },
     [](Harness &, QvBatchMeta *, GstBuffer *out) {
       // 1280 is a multiple of four, so this is the same upload path with a system frame that has
       // no row padding.
       EXPECT_TRUE(qvtest::read_slot(out, 0) == convtest::packed_i420(1280, 720));
     }},
    {"upload negotiated to RGB converts the frame", "video/x-raw(memory:QVMM),format=RGB",
     "video/x-raw,format=I420,width=64,height=48",
     [] {
       // A hand-built I420 frame: 64*48 = 3072 luma bytes of 235, then 1536 bytes of 128 covering
       // both chroma planes.
       GstBuffer *buf = gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr);
       gst_buffer_memset(buf, 0, 235, 64 * 48);
       gst_buffer_memset(buf, 64 * 48, 128, 64 * 48 / 2);
       return buf;
     },
     [](Harness &, QvBatchMeta *, GstBuffer *out) {
       EXPECT_EQ(qvtest::surface_of(out)->surfaceList[0].colorFormat, QVBUF_COLOR_FORMAT_RGB);
       // Negotiated to RGB, the upload also converts: all 64*48*3 = 9216 planar bytes are 254, the
       // value for Y 235.
       EXPECT_EQ(qvtest::read_slot(out, 0), Bytes(64 * 48 * 3, 254));
     }},
    {"NV12 without a format gives RGB", kDevice, nullptr,
     [] {
       // NV12 input under sink caps without a format; the converter chooses RGB.
       GstBuffer *buf = device_batch(QVBUF_COLOR_FORMAT_NV12, 1, 4, 4);
       qvtest::write_slot(buf, 0, qvtest::flat_yuv420(4, 4, 235, 128, 128, true));
       return buf;
     },
     [](Harness &, QvBatchMeta *, GstBuffer *out) {
       EXPECT_EQ(qvtest::surface_of(out)->surfaceList[0].colorFormat, QVBUF_COLOR_FORMAT_RGB);
       // A 4x4 planar RGB frame is 48 bytes, all 254 for Y 235.
       EXPECT_EQ(qvtest::read_slot(out, 0), Bytes(48, 254));
     }},
};

TEST(ConverterElement, EachPathGivesItsOutput)
{
  // Device allocations outstanding before the cases; after each case's harness is torn down the
  // count must be back to this.
  const size_t live = qvcuda_live_device_allocations();
  for (const PathCase &c : kPaths) {
    SCOPED_TRACE(c.name);
    g_released = 0;
    {
      // The harness lives in this inner block, so teardown (pool, outputs, moved meta) happens
      // before the release count and allocations are checked.
      Harness harness(c.sink_caps, c.src_caps);
      GstBuffer *in = c.input();
      // Read before the push, because the push hands the input to the harness and it may be freed
      // before the output arrives.
      QvBatchMeta *batch_in = gst_buffer_get_qv_batch_meta(in);
      ASSERT_EQ(harness.push(in), GST_FLOW_OK);
      GstBuffer *out = harness.pull();
      ASSERT_NE(out, nullptr);
      c.check(harness, batch_in, out);
      // An error posted during the case fails it even when an output came out.
      EXPECT_EQ(harness.error_text(), "");
      gst_buffer_unref(out);
    }
    // Only the first case attaches a counted meta, so at most one release is allowed; two would
    // mean the moved meta was freed with both the input and the output.
    EXPECT_LE(g_released.load(), 1) << "a batch is freed once";
    EXPECT_EQ(qvcuda_live_device_allocations(), live);
  }
}

TEST(ConverterElement, MovedBatchIsFreedOnceWithTheOutput)
{
  g_released = 0;
  Harness harness(kDevice);
  // grey_i420_batch attaches one counted meta; the push hands the input over to the element.
  ASSERT_EQ(harness.push(grey_i420_batch()), GST_FLOW_OK);
  GstBuffer *out = harness.pull();
  EXPECT_EQ(g_released.load(), 0) << "the input went, the batch stays with the output";
  gst_buffer_unref(out);
  // Dropping the last reference to the output frees its meta exactly once.
  EXPECT_EQ(g_released.load(), 1);
}

/* Nothing could ever come out: every buffer is refused as not negotiated,
 * with one stream error, and end-of-stream still passes. */
TEST(ConverterElement, HostToHostIsRefusedWithOneError)
{
  // System memory on both sides, so none of the converter's paths applies.
  Harness harness("video/x-raw", "video/x-raw,format=I420,width=64,height=48");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(harness.push(convtest::system_i420(64, 48)), GST_FLOW_NOT_NEGOTIATED);
  // Three refused buffers must leave exactly one stream format error on the bus.
  const auto error = qvtest::pop_message(harness.bus);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->matches(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT)) << *error;
  EXPECT_EQ(harness.error_text(), "") << "one error, not one a buffer";
  // EOS is still accepted and forwarded though no buffer ever passed, and nothing reaches the
  // sink.
  EXPECT_TRUE(harness.eos());
  EXPECT_EQ(harness.try_pull(), nullptr);
}

TEST(ConverterElement, FirstBufferFromAnotherGpuIsRefusedAndSetUpRepeated)
{
  Harness harness(kDevice);
  // A slot on GPU 1 as the very first buffer is refused with an error.
  EXPECT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 4, 4, 1)), GST_FLOW_ERROR);
  EXPECT_EQ(harness.error_text(), "Input buffer doesnot come from the          same GPU as which is disignated by "
                                  "Gst-QvConverter!");
  // The same harness then takes a GPU 0 buffer, so the failed first-buffer setup is run again
  // rather than left half done.
  EXPECT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 4, 4, 0)), GST_FLOW_OK);
  GstBuffer *out = harness.pull();
  EXPECT_EQ(qvtest::surface_of(out)->surfaceList[0].colorFormat, QVBUF_COLOR_FORMAT_RGB);
  gst_buffer_unref(out);
}

TEST(ConverterElement, ForeignMemoryIsAStreamError)
{
  Harness harness(kDevice);
  // A 96-byte plain system buffer carries no surface, though the caps promised device memory.
  EXPECT_EQ(harness.push(gst_buffer_new_allocate(nullptr, 96, nullptr)), GST_FLOW_ERROR);
  EXPECT_EQ(harness.error_text(), "Input buffer is not a usable video surface");
}

TEST(ConverterElement, SystemCapsWithoutWidthAreRefused)
{
  // The src caps lack a width, so the upload cannot describe its output and the push must fail
  // with this error.
  Harness harness("video/x-raw(memory:QVMM),format=I420", "video/x-raw,format=I420,height=48");
  EXPECT_NE(harness.push(convtest::system_i420(64, 48)), GST_FLOW_OK);
  EXPECT_EQ(harness.error_text(), "Filter caps do not completely specify the output format");
}

TEST(ConverterElement, CapsAnnouncedAfterTheMuxerDescribeTheOutputOrAreANegotiationError)
{
  /* Device input without caps: the converter announces its output itself.
   * A downstream that wants a format it does not produce gets an error, not
   * frames mislabelled with the caps it asked for (sizes: the pipeline test). */
  const struct {
    const char *sink_caps;
    const char *want_format; /* NULL: refused */
  } cases[] = {
      {"video/x-raw(memory:QVMM),format={ NV12, BGRx }", "NV12"},
      {"video/x-raw(memory:QVMM)", "RGB"},
      {"video/x-raw,format=I420", "I420"},
      {"video/x-raw,format=GRAY8", nullptr},
      {"video/x-raw,format=YUY2", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sink_caps);
    Harness harness(c.sink_caps);
    // One 8x4 YUV420 slot without input caps: the converter derives the output caps from the
    // surface and the sink's filter.
    const GstFlowReturn ret = harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 8, 4));
    // GRAY8 and YUY2 are formats the converter does not produce: the push fails, a negotiation
    // error is posted and no buffer reaches the sink.
    if (!c.want_format) {
      EXPECT_NE(ret, GST_FLOW_OK);
      EXPECT_NE(harness.error_text().find("negotiation"), std::string::npos) << harness.error_text();
      EXPECT_EQ(harness.try_pull(), nullptr);
      continue;
    }
    ASSERT_EQ(ret, GST_FLOW_OK);
    GstBuffer *out = harness.pull();
    ASSERT_NE(out, nullptr);
    GstCaps *caps = harness.sink_caps();
    ASSERT_NE(caps, nullptr);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    // NV12 is chosen out of { NV12, BGRx }, RGB when the filter names no format, and I420 when the
    // filter asks for system memory.
    EXPECT_STREQ(gst_structure_get_string(s, "format"), c.want_format);
    gint width = 0, height = 0;
    EXPECT_TRUE(gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height));
    // The announced size is the surface's 8x4.
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 4);
    gst_caps_unref(caps);
    gst_buffer_unref(out);
    EXPECT_EQ(harness.error_text(), "");
  }
}

TEST(ConverterElement, RefusedPoolReleasesTheBufferAndIsTriedAgain)
{
  /* A surface that claims 70000 x 70000 frames: output slots of that size do
   * not fit 32 bits, the allocator refuses them and the pool cannot be
   * activated. */
  const size_t live = qvcuda_live_device_allocations();
  Harness harness(kDevice);
  // A second attempt shows the failed activation left nothing behind that would block retrying,
  // and that the pool is set up afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    GstBuffer *buf = device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 4, 4);
    qvtest::surface_of(buf)->surfaceList[0].width = 70000;
    qvtest::surface_of(buf)->surfaceList[0].height = 70000;
    bool released = false;
    // The weak ref flags when the input is finalized, showing the element dropped its reference on
    // the error path too.
    gst_mini_object_weak_ref(
        GST_MINI_OBJECT(buf), [](gpointer data, GstMiniObject *) { *static_cast<bool *>(data) = true; }, &released);
    EXPECT_EQ(harness.push(buf), GST_FLOW_ERROR);
    EXPECT_TRUE(released) << "attempt " << attempt;
    EXPECT_EQ(harness.error_text(), "Failed to set buffer pool to active");
  }
  // The refused pools must not keep any device memory.
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

TEST(ConverterElement, LaterMismatchedBuffersAreDroppedWithOneWarning)
{
  Harness harness(kDevice);
  // The first buffer fixes the pool: two slots of 8x4 YUV420.
  ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 8, 4)), GST_FLOW_OK);
  gst_buffer_unref(harness.pull());
  /* Larger frames, more slots than the pool's, a slot 0 sized for another
   * format: each would be converted past the output. */
  EXPECT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 16, 8)), GST_FLOW_OK);
  EXPECT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 3, 8, 4)), GST_FLOW_OK);
  // Right slot count and frame size, but slot 0 claims 8 bytes where an 8x4 YUV420 frame is 48.
  GstBuffer *resized = device_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 8, 4);
  qvtest::surface_of(resized)->surfaceList[0].dataSize = 8;
  EXPECT_EQ(harness.push(resized), GST_FLOW_OK);
  // Fewer slots than the pool at the same frame size is accepted and converted.
  ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 8, 4)), GST_FLOW_OK);
  EXPECT_TRUE(harness.eos());
  // Only the first and last buffers came out; the three mismatched ones were dropped.
  EXPECT_EQ(gst_harness_buffers_received(harness.h), 2u);
  GstMessage *warning = harness.pop(GST_MESSAGE_WARNING);
  EXPECT_NE(warning, nullptr);
  gst_clear_message(&warning);
  EXPECT_EQ(harness.pop(GST_MESSAGE_WARNING), nullptr) << "warned once";
  EXPECT_EQ(harness.error_text(), "");
}

TEST(ConverterElement, UnsupportedInputGivesBlackNotAnOlderPicture)
{
  Harness harness(kDevice);
  GstBuffer *first = device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 4, 4);
  qvtest::write_slot(first, 0, qvtest::flat_yuv420(4, 4, 235, 128, 128));
  ASSERT_EQ(harness.push(first), GST_FLOW_OK);
  GstBuffer *out = harness.pull();
  // The first output holds Y 235 as 254 and then goes back to the pool.
  EXPECT_EQ(qvtest::read_slot(out, 0), Bytes(48, 254));
  gst_buffer_unref(out); /* back to the pool, pixels and all */
  /* BGR has no kernel to RGB; same frame size. */
  GstBuffer *bgr = qvtest::make_surface_buffer(&qv_surface_spec_converter, 0, 1, 4, 4, QVBUF_COLOR_FORMAT_BGR);
  qvtest::surface_of(bgr)->numFilled = 1;
  qvtest::fill_slot(bgr, 0, 99);
  // The same BGR buffer is pushed eight times, with an extra ref taken for each push, so each push
  // draws its own pool buffer for output.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(harness.push(gst_buffer_ref(bgr)), GST_FLOW_OK);
  gst_buffer_unref(bgr);
  for (int i = 0; i < 8; ++i) {
    out = harness.pull();
    // Every output must be zeroed, never the stale 254 an earlier output left in the pool buffer.
    EXPECT_EQ(qvtest::read_slot(out, 0), Bytes(48, 0)) << "output " << i;
    gst_buffer_unref(out);
  }
  // One warning covers all eight unsupported buffers.
  GstMessage *warning = harness.pop(GST_MESSAGE_WARNING);
  EXPECT_NE(warning, nullptr);
  gst_clear_message(&warning);
  EXPECT_EQ(harness.pop(GST_MESSAGE_WARNING), nullptr);
}

// Acts as a downstream that refuses data. A HANDLED probe on a buffer must unref it itself, and
// the flow return set here is what the element's push gets back.
GstPadProbeReturn refuse_as_not_negotiated(GstPad *, GstPadProbeInfo *info, gpointer)
{
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
  return GST_PAD_PROBE_HANDLED;
}

TEST(ConverterElement, DownstreamNotNegotiatedIsReturnedByTheNextSubmit)
{
  Harness harness(kDevice);
  GstPad *src = gst_element_get_static_pad(harness.h->element, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, refuse_as_not_negotiated, nullptr, nullptr);
  gst_object_unref(src);
  // The push returns OK because conversion and the downstream push happen on the element's worker,
  // so the refusal is only known later.
  ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 4, 4)), GST_FLOW_OK);
  /* End of stream waits until the worker has pushed; a flush lets data flow
   * again, the kept result does not go away with it. */
  EXPECT_TRUE(harness.eos());
  // Flush start, then flush stop and a new segment, let the element take data again.
  gst_harness_push_event(harness.h, gst_event_new_flush_start());
  gst_harness_push_event(harness.h, gst_event_new_flush_stop(TRUE));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_harness_push_event(harness.h, gst_event_new_segment(&segment));
  // The NOT_NEGOTIATED kept from before the flush is returned by this push.
  EXPECT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 4, 4)), GST_FLOW_NOT_NEGOTIATED);
}

TEST(ConverterElement, EndOfStreamLeavesAfterTheLastQueuedOutput)
{
  Harness harness(kDevice);
  // Six two-slot 64x32 batches queue up on the worker.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 64, 32)), GST_FLOW_OK);
  // EOS returns only after all six outputs were pushed, so the count is exact without waiting.
  EXPECT_TRUE(harness.eos());
  EXPECT_EQ(gst_harness_buffers_received(harness.h), 6u);
  gboolean seen_eos = FALSE;
  // Drains the events queued at the harness sink; EOS must be among them.
  while (GstEvent *event = gst_harness_try_pull_event(harness.h)) {
    seen_eos = seen_eos || GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
  }
  EXPECT_TRUE(seen_eos);
}

/* Stop while the worker waits for a pool buffer that downstream keeps,
 * also with end-of-stream held until the worker drains (the second Ctrl-C
 * of gst-launch-1.0 -e): the pool's flush releases both. */
TEST(ConverterElement, StopReturnsWhileDownstreamHoldsEveryPoolBuffer)
{
  for (const bool eos : {false, true}) {
    SCOPED_TRACE(eos ? "end-of-stream held" : "no end-of-stream");
    const size_t live = qvcuda_live_device_allocations();
    std::vector<GstBuffer *> held;
    {
      Harness harness(kDevice);
      /* Eight outputs fill the pool and stay held here; the next buffers
       * wait for a pool buffer until stop flushes the pool. */
      for (int i = 0; i < 10; ++i)
        ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 16, 16)), GST_FLOW_OK);
      // The harness keeps these eight outputs, so no pool buffer comes back and the two later
      // inputs are left waiting.
      for (int i = 0; i < 8; ++i)
        held.push_back(harness.pull());
      std::thread eos_thread;
      // In the EOS round, EOS is sent from a thread that blocks until the worker drains. The latch
      // makes sure it has reached the sink pad before the state change.
      if (eos) {
        convtest::EventLatch reached(harness.h->element, "sink", GST_EVENT_EOS);
        eos_thread = std::thread([&harness] { harness.eos(); });
        reached.wait();
      }
      // Going to NULL must return even though the worker waits on a pool buffer and, in one round,
      // the EOS thread waits on the worker.
      EXPECT_EQ(gst_element_set_state(harness.h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
      if (eos_thread.joinable())
        eos_thread.join();
      EXPECT_EQ(harness.error_text(), "") << "a flushing pool is not an error";
    }
    // The held outputs outlive the harness; releasing them after teardown must still free all
    // device memory.
    for (GstBuffer *b : held)
      gst_buffer_unref(b);
    EXPECT_EQ(qvcuda_live_device_allocations(), live);
  }
}

/* Downstream keeps every output buffer (here the harness, as a filesink
 * gathering small buffers would): once the worker has waited 10 s on the
 * element's clock, one warning names the likely cause; the wait goes on
 * and ends when a buffer comes back. */
TEST(ConverterElement, TenSecondsWithoutAFreeOutputBufferGiveOneWarning)
{
  Harness harness(kDevice);
  // The harness test clock is the element's clock, so the worker's 10 s wait can be seen and
  // advanced from here.
  GstTestClock *clock = gst_harness_get_testclock(harness.h);
  // Eight outputs fill the pool and stay in the harness queue; the ninth input makes the worker
  // wait for a buffer.
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 16, 16)), GST_FLOW_OK);
  GstClockID wait = nullptr;
  // Blocks until the worker has registered its timed wait on the test clock.
  gst_test_clock_wait_for_next_pending_id(clock, &wait);
  EXPECT_EQ(gst_clock_id_get_time(wait), gst_clock_get_time(GST_CLOCK(clock)) + 10 * GST_SECOND);
  gst_clock_id_unref(wait);
  EXPECT_FALSE(qvtest::pop_message(harness.bus, GST_MESSAGE_WARNING).has_value()) << "not before 10 s";
  // Crank moves the test clock to the pending wait's time and releases it.
  ASSERT_TRUE(gst_test_clock_crank(clock));
  // A real-time bound for the worker to post the warning after the crank.
  const auto warning = qvtest::wait_message(harness.bus, GST_MESSAGE_WARNING, 10 * GST_SECOND);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->text, "No output buffer came back for 10 s: every output buffer is held downstream; a "
                           "converter that downloads needs a caps filter naming system memory after it");
  // Posted with the resource busy domain and code, though as a warning.
  EXPECT_TRUE(warning->matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY)) << *warning;

  /* A buffer back lets the ninth output out; the next wait is not timed
   * again in this run. */
  gst_buffer_unref(harness.pull());
  GstBuffer *ninth = harness.pull();
  ASSERT_NE(ninth, nullptr);
  ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 1, 16, 16)), GST_FLOW_OK);
  // 300 ms is the real-time bound for a new clock wait to show up.
  EXPECT_FALSE(gst_test_clock_timed_wait_for_multiple_pending_ids(clock, 1, 300, nullptr));
  gst_buffer_unref(ninth);
  gst_buffer_unref(harness.pull());
  EXPECT_FALSE(qvtest::pop_message(harness.bus, GST_MESSAGE_WARNING).has_value());
  // get_testclock returned a reference the test must drop.
  gst_object_unref(clock);
}

TEST(ConverterElement, RestartsOnAnotherPath)
{
  Harness harness(kDevice);
  // First run: device YUV420 to RGB with a two-slot pool.
  ASSERT_EQ(harness.push(device_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 8, 8)), GST_FLOW_OK);
  gst_buffer_unref(harness.pull());
  // Back to NULL so that the next run negotiates from scratch.
  ASSERT_EQ(gst_element_set_state(harness.h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  // The second run's filter wants device I420, which with system input selects the upload path.
  gst_harness_set_sink_caps_str(harness.h, "video/x-raw(memory:QVMM),format=I420");
  /* A new stream from the harness: its pad drops the old sticky events. */
  gst_pad_set_active(harness.h->srcpad, FALSE);
  gst_pad_set_active(harness.h->srcpad, TRUE);
  ASSERT_EQ(gst_element_set_state(harness.h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  // A new stream-start comes before the new caps, in the order GStreamer expects sticky events.
  gst_harness_push_event(harness.h, gst_event_new_stream_start("second run"));
  gst_harness_set_src_caps_str(harness.h, "video/x-raw,format=I420,width=64,height=48");
  ASSERT_EQ(harness.push(convtest::system_i420(64, 48)), GST_FLOW_OK);
  GstBuffer *out = harness.pull();
  QvBufSurface *s = qvtest::surface_of(out);
  // A one-slot YUV420 batch packed from the system frame shows that the first run's two-slot RGB
  // setup was not reused.
  EXPECT_EQ(s->batchSize, 1u);
  EXPECT_EQ(s->surfaceList[0].colorFormat, QVBUF_COLOR_FORMAT_YUV420);
  EXPECT_TRUE(qvtest::read_slot(out, 0) == convtest::packed_i420(64, 48));
  gst_buffer_unref(out);
}

} // namespace
