/* Gst-QvMultiStreamTiler in GstHarness pipelines fed batches made here,
 * against the plug-in of this build: the mosaic of each format, the
 * metadata it carries, its errors and its threads. */
#include <cuda_runtime.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "cvresize.h"
#include "gst_vorel_meta.h"
#include "surface_fixture.h"

namespace {

// Raw bytes of a slot, as written to or read back from a surface.
typedef std::vector<guint8> Bytes;
typedef std::array<guint8, 3> Colour; /* Y, U, V or R, G, B */

// Frame i of a batch is painted kColours[i % 5], so a tile's expected colour follows from its
// frame index; each entry is read as Y, U, V or as R, G, B depending on the batch format.
const Colour kColours[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}, {170, 166, 16}};
// The colours expected in tiles that no frame fills: Y 16 with neutral chroma for the YUV formats,
// all zero for RGB.
const Colour kBlackYuv = {16, 128, 128}, kBlackRgb = {0, 0, 0};

bool is_yuv(QvBufSurfaceColorFormat f)
{
  // Only these two formats are laid out as a luma plane plus subsampled chroma; every other format
  // is treated as three full planes.
  return f == QVBUF_COLOR_FORMAT_YUV420 || f == QVBUF_COLOR_FORMAT_NV12;
}

/* A batch of n solid frames of w x h (frame i in kColours[i]), from the
 * muxer's allocator (the tiler's for BGR, which the muxer does not make). */
GstBuffer *solid_batch(guint n, guint w, guint h, QvBufSurfaceColorFormat format = QVBUF_COLOR_FORMAT_YUV420,
                       guint gpu = 0)
{
  // BGR batches come from the tiler's own allocator spec, every other format from the muxer's.
  const QvSurfaceAllocatorSpec *spec =
      format == QVBUF_COLOR_FORMAT_BGR ? &qv_surface_spec_tiler : &qv_surface_spec_streammux;
  GstBuffer *buf = qvtest::make_surface_buffer(spec, gpu, n, w, h, format);
  // The surface is marked filled up to n so the element sees n frames in the batch.
  qvtest::surface_of(buf)->numFilled = n;
  for (guint i = 0; i < n; ++i) {
    const Colour &c = kColours[i % 5];
    if (is_yuv(format)) {
      qvtest::write_slot(buf, i, qvtest::flat_yuv420(w, h, c[0], c[1], c[2], format == QVBUF_COLOR_FORMAT_NV12));
    } else {
      // Planar RGB is three planes of w x h; byte p belongs to plane p / (w h), e.g. at 40 x 30
      // the plane is 1200 bytes and byte 1300 takes c[1].
      Bytes planes(3 * static_cast<size_t>(w) * h);
      for (size_t p = 0; p < planes.size(); ++p)
        planes[p] = c[p / (static_cast<size_t>(w) * h)];
      qvtest::write_slot(buf, i, planes);
    }
  }
  return buf;
}

/* A batch record of n frames, one object in frame k at (10 k, 20) of
 * 100 x 50, carried on buf. */
QvBatchMeta *attach_objects(GstBuffer *buf, guint n)
{
  // Frame k gets pad_index and batch_id k so the element can place its objects in tile k.
  QvBatchMeta *batch = qv_create_batch_meta(n);
  for (guint k = 0; k < n; ++k) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    frame->pad_index = k;
    frame->batch_id = k;
    qv_add_frame_meta_to_batch(batch, frame);
    QvObjectMeta *o = qv_acquire_obj_meta_from_pool(batch);
    // The parameter structs are zeroed first so only the four rectangle fields carry values.
    o->rect_params = {};
    o->rect_params.left = 10.0f * k;
    o->rect_params.top = 20;
    o->rect_params.width = 100;
    o->rect_params.height = 50;
    o->text_params = {};
    o->object_id = k;
    qv_add_obj_meta_to_frame(frame, o, nullptr);
  }
  // The meta is handed the library's copy and release functions; the returned batch lets a caller
  // inspect what it attached, though the tests here ignore it.
  gst_buffer_add_qv_meta(buf, batch, nullptr, qv_batch_meta_copy_func, qv_batch_meta_release_func);
  return batch;
}

/* The picture of a pushed buffer: its one slot, read back. */
struct Picture {
  guint width, height;
  QvBufSurfaceColorFormat format;
  Bytes bytes;

  explicit Picture(GstBuffer *out)
  {
    const QvBufSurface *s = qvtest::surface_of(out);
    // The tiler always emits a single picture, so the output surface must hold and fill exactly
    // one slot.
    EXPECT_EQ(s->batchSize, 1u);
    EXPECT_EQ(s->numFilled, 1u);
    width = s->surfaceList[0].width;
    height = s->surfaceList[0].height;
    format = s->surfaceList[0].colorFormat;
    bytes = qvtest::read_slot(out, 0);
  }

  Colour at(guint x, guint y) const
  {
    const guint plane = width * height;
    // Planar RGB: the three channels sit in consecutive planes of width x height bytes.
    if (!is_yuv(format))
      return {bytes[y * width + x], bytes[plane + y * width + x], bytes[2 * plane + y * width + x]};
    const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
    // For I420 and NV12 the chroma offsets come from get_index_u and get_index_v, which also take
    // the interleaved NV12 layout into account.
    return {bytes[y * width + x], bytes[get_index_u(plane, width, height, x, y, nv12)],
            bytes[get_index_v(plane, width, height, x, y, nv12)]};
  }

  /* The colour at the centre of tile z of a grid of `columns` tiles of
   * tw x th. */
  Colour tile(guint z, guint columns, guint tw, guint th) const
  {
    // Each coordinate is forced odd, which moves the sample at most one pixel off the centre and
    // keeps it inside the tile; e.g. tile 1 of 2 columns of 960 gives x = 960 + 480 = 1440, read
    // at 1441.
    return at(((z % columns) * tw + tw / 2) | 1, ((z / columns) * th + th / 2) | 1);
  }
};

/* The element, configured before the harness starts it, with a bus of its
 * own for what it posts. */
class TilerElement : public ::testing::Test {
protected:
  // Failure injection is reset first so a case that leaves submits failing cannot affect the next
  // test.
  ~TilerElement() override
  {
    qvcvresize_fail_next_submits(0);
    teardown();
  }

  /* Stops and releases the element, for the next case of a table. */
  void teardown()
  {
    // Both pointers are nulled afterwards, so teardown may run once per table case and again from
    // the destructor.
    if (h_)
      gst_harness_teardown(h_);
    if (bus_)
      gst_object_unref(bus_);
    h_ = nullptr;
    bus_ = nullptr;
  }

  // Every property is set as a guint, before the harness plays the element; with downstream, the
  // tiler is parsed into a bin and linked to that element.
  GstHarness *harness(std::initializer_list<std::pair<const char *, guint>> props = {},
                      const char *downstream = nullptr)
  {
    if (downstream) {
      std::string launch = std::string("Gst-QvMultiStreamTiler name=tiler ! ") + downstream;
      h_ = gst_harness_new_parse(launch.c_str());
      // gst_bin_get_by_name returns a new reference.
      element_ = gst_bin_get_by_name(GST_BIN(h_->element), "tiler");
      gst_object_unref(element_); /* the bin keeps it */
    } else {
      element_ = gst_element_factory_make("Gst-QvMultiStreamTiler", nullptr);
      EXPECT_NE(element_, nullptr);
    }
    for (const auto &p : props)
      g_object_set(element_, p.first, p.second, nullptr);
    // A private bus lets the tests pop exactly the messages this element, or its bin, posts.
    bus_ = gst_bus_new();
    if (downstream) {
      gst_element_set_bus(h_->element, bus_);
    } else {
      gst_element_set_bus(element_, bus_);
      // The harness holds its own reference, so the one from the factory is dropped.
      h_ = gst_harness_new_with_element(element_, "sink", "src");
      gst_object_unref(element_);
    }
    gst_harness_play(h_);
    // A stream-start and a time segment go first because buffers may only follow them in a
    // GStreamer stream.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h_, gst_event_new_stream_start("qvtiler-test"));
    gst_harness_push_event(h_, gst_event_new_segment(&segment));
    return h_;
  }

  guint uint_property(const char *name)
  {
    guint v = 0;
    g_object_get(element_, name, &v, nullptr);
    return v;
  }

  /* Every message of type on the bus: (message text, domain). */
  std::vector<std::pair<std::string, GQuark>> messages(GstMessageType type)
  {
    std::vector<std::pair<std::string, GQuark>> found;
    // Messages are popped, so each call sees only what was posted since the previous one.
    for (const auto &m : qvtest::pop_messages(bus_, type))
      found.emplace_back(m.text, m.domain);
    return found;
  }

  /* End of stream: returns once every queued picture has been pushed. */
  void finish()
  {
    // Fails the test unless the harness accepts the event.
    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_eos()));
  }

  GstHarness *h_ = nullptr;
  GstElement *element_ = nullptr;
  GstBus *bus_ = nullptr;
};

TEST_F(TilerElement, FourFramesWithTheDefaultsMakeATwoByTwoMosaicWithTheirObjects)
{
  GstHarness *h = harness();
  // Before the first batch the grid is one row; the four-frame batch grows it to 2 x 2.
  EXPECT_EQ(uint_property("rows"), 1u);
  GstBuffer *in = solid_batch(4, 1920, 1080);
  attach_objects(in, 4);
  ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(uint_property("rows"), 2u);
  EXPECT_EQ(uint_property("columns"), 2u);

  const Picture p(out);
  // With default properties the mosaic is 1920 x 1080, so each of the four tiles is 960 x 540.
  EXPECT_EQ(p.width, 1920u);
  EXPECT_EQ(p.height, 1080u);
  EXPECT_EQ(p.format, QVBUF_COLOR_FORMAT_YUV420);
  for (guint z = 0; z < 4; ++z)
    EXPECT_EQ(p.tile(z, 2, 960, 540), kColours[z]) << "tile " << z;
  // The input batch carried no timestamp, and none is invented for the output.
  EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out));

  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(out);
  ASSERT_NE(batch, nullptr);
  // The output batch meta holds one frame: the mosaic.
  ASSERT_EQ(g_list_length(batch->frame_meta_list), 1u);
  auto *frame = static_cast<QvFrameMeta *>(batch->frame_meta_list->data);
  ASSERT_EQ(g_list_length(frame->obj_meta_list), 4u);
  /* Object k at (10 k, 20) of 100 x 50 in frame k, halved into tile k. */
  for (GList *l = frame->obj_meta_list; l; l = l->next) {
    const auto *o = static_cast<QvObjectMeta *>(l->data);
    const float k = static_cast<float>(o->object_id);
    const float rect[4] = {o->rect_params.left, o->rect_params.top, o->rect_params.width, o->rect_params.height};
    // Each rectangle is halved and offset by its tile's origin; e.g. object 3 lands in tile 3 at
    // (15 + 960, 10 + 540) with size 50 x 25.
    const float want[4] = {5 * k + 960 * (o->object_id % 2), 10 + 540.0f * (o->object_id / 2), 50, 25};
    for (int i = 0; i < 4; ++i)
      EXPECT_FLOAT_EQ(rect[i], want[i]) << "object " << o->object_id << ", field " << i;
  }
  gst_buffer_unref(out);
}

TEST_F(TilerElement, EveryTiledFormatKeepsItsColoursAndBlacksTheRest)
{
  const struct {
    const char *what;
    QvBufSurfaceColorFormat format;
    guint n, rows, columns, width, height;
  } cases[] = {
      {"I420, two frames in a 3x3 grid", QVBUF_COLOR_FORMAT_YUV420, 2, 3, 3, 192, 96},
      {"NV12, three frames", QVBUF_COLOR_FORMAT_NV12, 3, 1, 1, 192, 96},
      {"planar RGB, five frames", QVBUF_COLOR_FORMAT_RGB, 5, 1, 1, 192, 96},
  };
  for (const auto &c : cases) {
    // Each case gets a fresh harness, since the rows and columns set here may be changed by the
    // element.
    GstHarness *h = harness({{"rows", c.rows}, {"columns", c.columns}, {"width", c.width}, {"height", c.height}});
    ASSERT_EQ(gst_harness_push(h, solid_batch(c.n, 40, 30, c.format)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    // The grid is read back after the push because a batch with more frames than tiles makes it
    // grow.
    const guint rows = uint_property("rows"), columns = uint_property("columns");
    const Picture p(out);
    EXPECT_EQ(p.format, c.format) << c.what;
    // Tile size is the mosaic divided by the grid as it stands, e.g. 192 x 96 over 3 x 3 gives 64
    // x 32 tiles.
    const guint tw = c.width / columns, th = c.height / rows;
    for (guint z = 0; z < rows * columns; ++z)
      EXPECT_EQ(p.tile(z, columns, tw, th), z < c.n ? kColours[z] : (is_yuv(c.format) ? kBlackYuv : kBlackRgb))
          << c.what << ", tile " << z << " of " << rows << "x" << columns;
    gst_buffer_unref(out);
    teardown();
  }
}

TEST_F(TilerElement, TheRightmostColumnLeftOverByTheTilesStaysBlack)
{
  // 1000 over 3 columns gives tiles 333 wide, covering x 0 to 998 and leaving column 999
  // uncovered.
  GstHarness *h = harness({{"width", 1000}, {"height", 64}, {"columns", 3}});
  ASSERT_EQ(gst_harness_push(h, solid_batch(3, 40, 30)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  const Picture p(out);
  for (guint y = 0; y < 64; ++y) {
    // Only luma is compared: x 998 is the last pixel of tile 2, while x 999 keeps black's Y of 16.
    EXPECT_EQ(p.at(998, y)[0], kColours[2][0]) << y;
    EXPECT_EQ(p.at(999, y)[0], 16) << y;
  }
  gst_buffer_unref(out);
}

TEST_F(TilerElement, UntiledFormatsAndEmptyTilesGiveABlackPictureWithTheMetadataRebuilt)
{
  const struct {
    const char *what;
    QvBufSurfaceColorFormat format;
    guint width;
    Bytes (*black)(size_t);
  } cases[] = {
      {"BGR", QVBUF_COLOR_FORMAT_BGR, 64, [](size_t n) { return Bytes(n, 0); }},
      {"width 2 over 3 columns", QVBUF_COLOR_FORMAT_YUV420, 2,
       [](size_t n) {
         Bytes b = qvtest::flat_yuv420(2, 32, 16, 128, 128);
         b.resize(n);
         return b;
       }},
  };
  for (const auto &c : cases) {
    GstHarness *h = harness({{"width", c.width}, {"height", 32}, {"columns", 3}});
    GstBuffer *in = solid_batch(3, 16, 16, c.format);
    attach_objects(in, 3);
    ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h);
    const Bytes picture = qvtest::read_slot(out, 0);
    EXPECT_EQ(picture, c.black(picture.size())) << c.what;
    QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(out);
    ASSERT_NE(batch, nullptr) << c.what;
    EXPECT_EQ(g_list_length(batch->frame_meta_list), 1u) << c.what;
    // The objects are still rebuilt into one frame even though no tile was drawn.
    EXPECT_EQ(g_list_length(static_cast<QvFrameMeta *>(batch->frame_meta_list->data)->obj_meta_list), 3u);
    gst_buffer_unref(out);
    teardown();
  }
}

TEST_F(TilerElement, ABatchWithoutMetadataGivesThePictureOnly)
{
  GstHarness *h = harness({{"width", 64}, {"height", 32}});
  ASSERT_EQ(gst_harness_push(h, solid_batch(2, 16, 16)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h);
  EXPECT_EQ(gst_buffer_get_qv_meta(out), nullptr);
  // Two frames in a 64 x 32 mosaic form one row of two 32 x 32 tiles.
  EXPECT_EQ(Picture(out).tile(1, 2, 32, 32), kColours[1]);
  gst_buffer_unref(out);
}

TEST_F(TilerElement, InputsThatAreNotSurfacesOfItsGpuAreFlowErrors)
{
  // Both bad inputs go to one harness in turn, to show that a rejected buffer leaves the element
  // usable.
  GstHarness *h = harness({{"width", 64}, {"height", 32}});
  const struct {
    const char *what;
    GstBuffer *buffer;
    GQuark domain;
    const char *message;
  } cases[] = {
      {"surface on GPU 1", solid_batch(2, 16, 16, QVBUF_COLOR_FORMAT_YUV420, 1), GST_RESOURCE_ERROR,
       "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvMultiStreamTiler!"},
      {"system memory", gst_buffer_new_allocate(nullptr, 64, nullptr), GST_STREAM_ERROR,
       "Input buffer is not a usable video surface"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(gst_harness_push(h, c.buffer), GST_FLOW_ERROR) << c.what;
    // Each rejected push must post exactly one error, in the domain and with the text given for
    // its case.
    const auto errors = messages(GST_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].first, c.message);
    EXPECT_EQ(errors[0].second, c.domain);
  }
  /* A good batch still goes through. */
  ASSERT_EQ(gst_harness_push(h, solid_batch(1, 16, 16)), GST_FLOW_OK);
  finish();
  // After end of stream only the good batch has produced a picture.
  EXPECT_EQ(gst_harness_buffers_received(h), 1u);
}

TEST_F(TilerElement, RgbAfterI420GivesBlackPicturesInThePoolsFormatAndOneWarning)
{
  // The first, I420 batch sets up the output pool; the RGB batches that follow no longer match it.
  GstHarness *h = harness({{"width", 64}, {"height", 32}});
  ASSERT_EQ(gst_harness_push(h, solid_batch(2, 16, 16)), GST_FLOW_OK);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(gst_harness_push(h, solid_batch(2, 16, 16, QVBUF_COLOR_FORMAT_RGB)), GST_FLOW_OK);
  finish();
  ASSERT_EQ(gst_harness_buffers_received(h), 3u);
  gst_buffer_unref(gst_harness_pull(h));
  for (int i = 0; i < 2; ++i) {
    GstBuffer *out = gst_harness_pull(h);
    const Picture p(out);
    EXPECT_EQ(p.format, QVBUF_COLOR_FORMAT_YUV420);
    // Each mismatched batch becomes a full 64 x 32 I420 black picture, and only one warning is
    // posted for both.
    EXPECT_EQ(p.bytes, qvtest::flat_yuv420(64, 32, 16, 128, 128));
    gst_buffer_unref(out);
  }
  EXPECT_EQ(messages(GST_MESSAGE_WARNING).size(), 1u);
}

TEST_F(TilerElement, AFailedResizeIsAnErrorThatDropsOnlyItsPicture)
{
  GstHarness *h = harness({{"width", 64}, {"height", 32}});
  // The next resize submit fails, so the first RGB batch loses its picture while its push still
  // returns OK.
  qvcvresize_fail_next_submits(1);
  ASSERT_EQ(gst_harness_push(h, solid_batch(2, 16, 16, QVBUF_COLOR_FORMAT_RGB)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, solid_batch(2, 16, 16, QVBUF_COLOR_FORMAT_RGB)), GST_FLOW_OK);
  finish();
  const auto errors = messages(GST_MESSAGE_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Resize failed in Gst-QvMultiStreamTiler");
  ASSERT_EQ(gst_harness_buffers_received(h), 1u);
  GstBuffer *out = gst_harness_pull(h);
  // The surviving picture is the second batch, whose frame 0 is in tile 0.
  EXPECT_EQ(Picture(out).tile(0, 2, 32, 32), kColours[0]);
  gst_buffer_unref(out);
  /* End-of-stream went on. */
  bool eos = false;
  // Every event that reached the harness is drained, to check that end of stream was forwarded
  // after the failure.
  while (GstEvent *ev = gst_harness_try_pull_event(h)) {
    eos |= GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_event_unref(ev);
  }
  EXPECT_TRUE(eos);
}

TEST_F(TilerElement, APictureTooLargeForItsPoolFailsEachBufferWithoutLeaking)
{
  /* 65536 x 65536 I420 does not fit a 32-bit slot. */
  GstHarness *h = harness({{"width", 65536}, {"height", 65536}});
  // Live device allocations are counted before the pushes so any left behind by the failing pool
  // would show as a difference.
  const size_t live = qvcuda_live_device_allocations();
  for (int i = 0; i < 2; ++i) {
    GstBuffer *in = solid_batch(1, 16, 16);
    attach_objects(in, 1);
    EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_ERROR);
    const auto errors = messages(GST_MESSAGE_ERROR);
    // The second buffer fails the same way, so activating the pool is tried again for each buffer
    // rather than failing once.
    ASSERT_EQ(errors.size(), 1u) << "buffer " << i << ": the pool is tried again";
    EXPECT_EQ(errors[0].first, "Failed to set buffer pool to active 1111");
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

TEST_F(TilerElement, EndOfStreamFollowsTheLastPicture)
{
  GstHarness *h = harness({{"width", 64}, {"height", 32}});
  /* As many as the pool holds: the harness keeps every picture. */
  const guint n = 8;
  for (guint i = 0; i < n; ++i)
    ASSERT_EQ(gst_harness_push(h, solid_batch(1 + i % 4, 16, 16)), GST_FLOW_OK);
  finish();
  /* The harness had everything before end-of-stream was forwarded. */
  EXPECT_EQ(gst_harness_buffers_received(h), n);
  EXPECT_EQ(uint_property("rows") * uint_property("columns"), 4u) << "the grid grew and never shrank";
}

TEST_F(TilerElement, StopsWhileDownstreamHoldsEveryPicture)
{
  GstHarness *h = harness({{"width", 64}, {"height", 32}});
  /* Eight pictures fill the pool and stay with the harness; the worker then
   * waits for a ninth while more batches are queued. */
  for (guint i = 0; i < 11; ++i)
    ASSERT_EQ(gst_harness_push(h, solid_batch(2, 16, 16)), GST_FLOW_OK);
  std::vector<GstBuffer *> held;
  for (guint i = 0; i < 8; ++i)
    held.push_back(gst_harness_pull(h));
  // Stopping must succeed while the worker is blocked waiting for a free picture; the held
  // pictures are released only after.
  EXPECT_EQ(gst_element_set_state(h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  for (GstBuffer *b : held)
    gst_buffer_unref(b);
}

TEST_F(TilerElement, AFatalDownstreamResultReturnsFromTheNextPush)
{
  /* A caps filter whose caps are not fixed fails buffers that come without
   * caps with a flow error. */
  GstHarness *h = harness({{"width", 64}, {"height", 32}}, "capsfilter caps=video/x-raw(memory:QVMM)");
  // The push succeeds because the refusal happens downstream after the element has accepted the
  // batch.
  ASSERT_EQ(gst_harness_push(h, solid_batch(1, 16, 16)), GST_FLOW_OK);
  finish();
  /* A flush takes the end-of-stream back; the refusal is still kept. */
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
  // The downstream error kept from before the flush is what this push returns.
  EXPECT_EQ(gst_harness_push(h, solid_batch(1, 16, 16)), GST_FLOW_ERROR);
}

} // namespace
