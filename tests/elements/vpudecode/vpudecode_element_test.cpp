/* Gst-QvVpuDecode in real pipelines (appsrc ! Gst-QvVpuDecode ! appsink,
 * and a GstHarness for flow results), against the plug-in of this build and
 * the pictures of a stock decoder. */
#include <cuda_runtime.h>
#include <gst/check/gstharness.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <nvviddec.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "pipeline_fixture.h"
#include "sequence_fixture.h"
#include "vpudecode_fixture.h"

namespace {

using qvtest::Picture;
using namespace vpdtest;

/* A picture of the stream's size placed on a larger black surface. */
Picture on_black(const Picture &p, unsigned w, unsigned h)
{
  Picture out;
  out.width = w;
  out.height = h;
  const unsigned pw[3] = {p.width, p.width / 2, p.width / 2}, ph[3] = {p.height, p.height / 2, p.height / 2};
  const unsigned ow[3] = {w, w / 2, w / 2}, oh[3] = {h, h / 2, h / 2};
  size_t at = 0;
  for (int c = 0; c < 3; ++c) {
    for (unsigned r = 0; r < oh[c]; ++r)
      for (unsigned x = 0; x < ow[c]; ++x)
        out.i420.push_back(r < ph[c] && x < pw[c] ? p.i420[at + static_cast<size_t>(r) * pw[c] + x]
                                                  : (c == 0 ? 16 : 128));
    at += static_cast<size_t>(pw[c]) * ph[c];
  }
  return out;
}

struct DecodeCase {
  const char *what;
  const char *fixture;
  const char *props;
  std::function<std::vector<Picture>(const std::vector<Picture> &)> want;
};

/* Whole streams in odd chunks: the stock decoder's pictures, in order, with
 * consecutive timestamps; every drop-frame-interval-th picture; surfaces
 * wider (pitch copy) or larger (black fill) than the pictures. */
TEST(VpudecodeDecode, PicturesOfAStockDecoder)
{
  const DecodeCase cases[] = {
      {"H.264", "idr4_320x240.h264", "frame-width=320 frame-height=240", [](auto &r) { return r; }},
      {"H.264, interval 3", "idr4_320x240.h264", "frame-width=320 frame-height=240 drop-frame-interval=3",
       [](auto &r) { return pick(r, {0, 3, 6, 9}); }},
      {"H.265", "idr4_320x240.h265", "frame-width=320 frame-height=240 video-format=h265", [](auto &r) { return r; }},
      {"H.264, pitch 256 for width 200", "idr3_200x120.h264", "frame-width=200 frame-height=120",
       [](auto &r) { return r; }},
      {"H.264 on a larger surface", "idr4_320x240.h264", "frame-width=336 frame-height=250",
       [](auto &r) {
         std::vector<Picture> out;
         for (const Picture &p : r)
           out.push_back(on_black(p, 336, 250));
         return out;
       }},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.what);
    DecoderPipeline p(c.props);
    ASSERT_TRUE(p.play());
    p.push(qvtest::read_video_fixture(c.fixture));
    p.end();
    const Outcome o = p.collect();
    EXPECT_TRUE(o.eos);
    qvtest::expect_same_pictures(o.pictures, c.want(qvtest::reference_pictures(c.fixture)));
    expect_consecutive(o.pts);
    EXPECT_TRUE(o.errors.empty() && o.warnings.empty());
  }
}

/* The offset of the access unit delimiter of the n-th picture in decode
 * order (n from 1) of an H.264 byte stream; 0 when there is none. */
size_t nth_access_unit(const Bytes &all, unsigned n)
{
  unsigned seen = 0;
  for (size_t i = 4; i + 4 < all.size(); ++i)
    if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1 && (all[i + 3] & 0x1f) == 9 && ++seen == n)
      return i;
  return 0;
}

/* A stream that starts in the middle of a group of pictures: nothing until
 * the next IDR picture. Its parameter sets come after the stored header and
 * are dropped, so the stream decodes from the IDR picture after that. */
TEST(VpudecodeDecode, MidGopStartWaitsForAnIdrPicture)
{
  const Bytes all = qvtest::read_video_fixture("idr4_320x240.h264");
  const size_t second = nth_access_unit(all, 2);
  ASSERT_GT(second, 0u);
  DecoderPipeline p("frame-width=320 frame-height=240");
  ASSERT_TRUE(p.play());
  p.push(Bytes(all.begin() + static_cast<long>(second), all.end()));
  p.end();
  const Outcome o = p.collect();
  EXPECT_TRUE(o.eos);
  qvtest::expect_same_pictures(o.pictures, pick(qvtest::reference_pictures("idr4_320x240.h264"), {8, 9}));
}

TEST(VpudecodeDecode, EndOfStreamBeforeAnyByte)
{
  DecoderPipeline p("");
  ASSERT_TRUE(p.play());
  p.end();
  const Outcome o = p.collect();
  EXPECT_TRUE(o.eos);
  EXPECT_TRUE(o.pictures.empty());
}

/* Broken input gives errors or skipped pictures, never a hang. */
TEST(VpudecodeDecode, HostileInputEnds)
{
  Bytes h265 = qvtest::read_video_fixture("idr4_320x240.h265");
  Bytes flipped = qvtest::read_video_fixture("idr4_320x240.h264");
  for (size_t i = 700; i < flipped.size(); i += 53)
    flipped[i] ^= 0x21;
  const struct {
    const char *what, *props;
    Bytes bytes;
  } cases[] = {
      {"H.265 read as H.264: all header, never a slice", "", h265},
      {"flipped bits", "frame-width=320 frame-height=240", flipped},
      {"4:4:4 pictures", "frame-width=64 frame-height=64", qvtest::read_video_fixture("y444_64x64.h264")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DecoderPipeline p(c.props);
    ASSERT_TRUE(p.play());
    p.push(c.bytes);
    p.end();
    EXPECT_TRUE(p.collect().eos);
  }
}

/* Start failures: a format the decode library lacks, a surface too large for
 * 32-bit slots (a GPU beyond the devices: element_contract_test). Each posts its error and
 * releases what it made; the corrected element then decodes. */
TEST(VpudecodeStart, FailuresAreCleanAndTheNextStartWorks)
{
  const size_t live = qvcuda_live_device_allocations();
  const struct {
    const char *props, *message;
  } cases[] = {
      {"video-format=avs2", "Failed to create the video decoder"},
      {"frame-width=65536 frame-height=65536", "Failed to set buffer pool to active"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.props);
    DecoderPipeline p(c.props);
    EXPECT_EQ(p.set_state(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(p.wait_for(GST_MESSAGE_ERROR, c.message));
    p.stop();
    EXPECT_EQ(qvcuda_live_device_allocations(), live) << "the pool is released";
    g_object_set(p.decoder(), "gpu-id", 1u, "video-format", 0, "frame-width", 320u, "frame-height", 240u, NULL);
    ASSERT_TRUE(p.play());
    p.push(qvtest::read_video_fixture("idr4_320x240.h264"));
    p.end();
    EXPECT_EQ(p.collect().pictures.size(), 10u);
  }
}

/* A decoder that closes by itself: for H.264 a warning, a new decoder, and
 * decoding again from the next IDR picture with the stored header in front;
 * for H.265 the error again and again, until the element is stopped. */
TEST(VpudecodeClose, H264ResumesAtTheNextIdrPicture)
{
  const Bytes all = qvtest::read_video_fixture("idr4_320x240.h264");
  /* The access unit delimiter in front of the third IDR picture. */
  const size_t idr8 = qvtest::idr_access_unit(all, 3);
  ASSERT_GT(idr8, 0u);
  /* One decoding thread: the first part yields its pictures before the end. */
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  qvcuvid_close_next_decoder_after(3);
  DecoderPipeline p("frame-width=320 frame-height=240");
  ASSERT_TRUE(p.play());
  /* One chunk: the rest of it goes with the closed decoder. */
  p.push(Bytes(all.begin(), all.begin() + static_cast<long>(idr8)), {idr8});
  EXPECT_TRUE(p.wait_for(GST_MESSAGE_WARNING, "VPU has been abnormality closed! We will reset the vpu later!"));
  p.push(Bytes(all.begin() + static_cast<long>(idr8), all.end()));
  p.end();
  const Outcome o = p.collect();
  g_unsetenv("QV_CUVID_THREADS");
  EXPECT_TRUE(o.eos);
  qvtest::expect_same_pictures(o.pictures, pick(qvtest::reference_pictures("idr4_320x240.h264"), {0, 1, 2, 8, 9}));
  expect_consecutive(o.pts);
}

TEST(VpudecodeClose, H265ErrorRepeatsUntilStopped)
{
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  qvcuvid_close_next_decoder_after(2);
  DecoderPipeline p("frame-width=320 frame-height=240 video-format=h265");
  ASSERT_TRUE(p.play());
  g_unsetenv("QV_CUVID_THREADS");
  p.push(qvtest::read_video_fixture("idr4_320x240.h265"));
  const char *text = "VPU has been abnormality closed! Please reset the driver!";
  EXPECT_TRUE(p.wait_for(GST_MESSAGE_ERROR, text));
  EXPECT_TRUE(p.wait_for(GST_MESSAGE_ERROR, text)) << "posted again";
  p.stop();
}

/* The end of the stream right behind a decoder that closes by itself: the
 * stop may come before or after the replacement decoder is made. Either way
 * the stream ends with the pictures made before the close, no error, and
 * nothing left allocated; stopping instead of ending likewise. */
TEST(VpudecodeClose, EndRacingTheReplacementDecoder)
{
  enum class End { EosAtOnce, EosAfterReplacement, StopAtOnce };
  const Bytes all = qvtest::read_video_fixture("idr4_320x240.h264");
  const std::vector<Picture> before_close = pick(qvtest::reference_pictures("idr4_320x240.h264"), {0, 1, 2});
  const size_t live = qvcuda_live_device_allocations();
  /* One decoding thread: the decoder closes after exactly three pictures. */
  g_setenv("QV_CUVID_THREADS", "1", TRUE);
  for (End end : {End::EosAtOnce, End::EosAfterReplacement, End::StopAtOnce, End::EosAtOnce, End::StopAtOnce}) {
    SCOPED_TRACE(static_cast<int>(end));
    qvcuvid_close_next_decoder_after(3);
    DecoderPipeline p("frame-width=320 frame-height=240");
    ASSERT_TRUE(p.play());
    /* One chunk: all of it goes to the decoder that closes. */
    p.push(all, {all.size()});
    if (end == End::StopAtOnce) {
      p.stop();
      continue;
    }
    if (end == End::EosAfterReplacement) {
      ASSERT_TRUE(p.wait_for(GST_MESSAGE_WARNING, "VPU has been abnormality closed! We will reset the vpu later!"));
    }
    p.end();
    const Outcome o = p.collect();
    EXPECT_TRUE(o.eos);
    EXPECT_TRUE(o.errors.empty());
    qvtest::expect_same_pictures(o.pictures, before_close);
  }
  g_unsetenv("QV_CUVID_THREADS");
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

/* Restarting keeps drop-frame-interval; buffers after end of stream, also
 * after a flush, are refused with EOS and the element still stops. */
TEST(VpudecodeLifecycle, RestartKeepsTheIntervalAndRefusesDataAfterEos)
{
  DecoderPipeline p("frame-width=320 frame-height=240 drop-frame-interval=3");
  ASSERT_TRUE(p.play());
  ASSERT_EQ(p.set_state(GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  guint interval = 0;
  g_object_get(p.decoder(), "drop-frame-interval", &interval, NULL);
  EXPECT_EQ(interval, 3u);
  ASSERT_TRUE(p.play());
  p.push(qvtest::read_video_fixture("idr4_320x240.h264"));
  p.end();
  EXPECT_EQ(p.collect().pictures.size(), 4u);

  GstHarness *h = gst_harness_new("Gst-QvVpuDecode");
  gst_harness_play(h);
  gst_harness_push_event(h, gst_event_new_eos());
  GstPad *sink = gst_element_get_static_pad(h->element, "sink");
  GstBuffer *late = gst_buffer_new_allocate(nullptr, 64, nullptr);
  EXPECT_EQ(gst_pad_chain(sink, gst_buffer_ref(late)), GST_FLOW_EOS);
  gst_harness_push_event(h, gst_event_new_flush_start());
  gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
  gst_harness_push_event(h, gst_event_new_segment([] {
                           static GstSegment s;
                           gst_segment_init(&s, GST_FORMAT_BYTES);
                           return &s;
                         }()));
  EXPECT_EQ(gst_harness_push(h, late), GST_FLOW_EOS) << "the element has ended";
  gst_object_unref(sink);
  gst_harness_teardown(h);
}

/* Looping a file the usual way, a flushing seek back to the start after
 * end-of-stream: the decoder's threads ended with the stream, so the second
 * pass gives no picture, and the application is told once, however often
 * it seeks. */
TEST(VpudecodeLifecycle, ASeekAfterEndOfStreamIsRefusedWithOneWarning)
{
  const std::string launch = "filesrc location=\"" + qvtest::video_fixture_path("idr4_320x240.h264") +
                             "\" ! h264parse ! Gst-QvVpuDecode name=dec frame-width=320 frame-height=240 ! "
                             "fakesink name=sink sync=false";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(launch.c_str(), &err);
  ASSERT_EQ(err, nullptr) << err->message;
  std::atomic<int> pictures{0};
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER,
                    [](GstPad *, GstPadProbeInfo *, gpointer counter) {
                      static_cast<std::atomic<int> *>(counter)->fetch_add(1);
                      return GST_PAD_PROBE_OK;
                    },
                    &pictures, nullptr);
  gst_object_unref(sinkpad);
  gst_object_unref(sink);
  /* The warnings posted until the end of a pass. */
  auto pass = [pipeline]() {
    std::optional<qvtest::BusMessage> end;
    const std::vector<std::string> warnings = qvtest::warnings_until_end(pipeline, 120 * GST_SECOND, &end);
    EXPECT_TRUE(end && end->type == GST_MESSAGE_EOS) << (end ? *end : qvtest::BusMessage());
    return warnings;
  };
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_EQ(pictures.load(), 10);

  const std::vector<std::string> late = {
      "dec: Buffers after end of stream are dropped: the decoder must be stopped and started again"};
  for (const auto &want : {late, std::vector<std::string>{}}) {
    ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0));
    EXPECT_EQ(pass(), want);
    EXPECT_EQ(pictures.load(), 10);
  }

  /* A stop and a start make it decode again, and tell again. */
  ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_EQ(pictures.load(), 20);
  ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0));
  EXPECT_EQ(pass(), late);
  qvtest::expect_clean_stop(pipeline);
}

/* Stopping in the middle of a stream, again and again. */
TEST(VpudecodeLifecycle, StopMidStream)
{
  const Bytes bytes = qvtest::read_video_fixture("idr4_320x240.h265");
  const size_t live = qvcuda_live_device_allocations();
  for (int round = 0; round < 12; ++round) {
    DecoderPipeline p("frame-width=320 frame-height=240 video-format=h265");
    ASSERT_TRUE(p.play());
    p.push(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * (round + 1) / 13)));
    if (round % 3 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(round));
    p.stop();
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), live);
}

/* A fatal result of a push downstream reaches upstream on its next buffer. */
TEST(VpudecodeFlow, DownstreamNotNegotiatedIsReturned)
{
  GstHarness *h = gst_harness_new("Gst-QvVpuDecode");
  g_object_set(h->element, "frame-width", 320u, "frame-height", 240u, NULL);
  gst_pad_add_probe(h->sinkpad, GST_PAD_PROBE_TYPE_BUFFER,
                    [](GstPad *, GstPadProbeInfo *info, gpointer) {
                      GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
                      gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
                      GST_PAD_PROBE_INFO_DATA(info) = nullptr;
                      return GST_PAD_PROBE_HANDLED;
                    },
                    nullptr, nullptr);
  gst_harness_play(h);
  /* Three copies: more pictures than the decoder's threads hold back. */
  const Bytes once = qvtest::read_video_fixture("idr4_320x240.h264");
  Bytes bytes;
  for (int i = 0; i < 3; ++i)
    bytes.insert(bytes.end(), once.begin(), once.end());
  GstFlowReturn ret = GST_FLOW_OK;
  for (const Bytes &c : qvtest::chunk_bytes(bytes, {500})) {
    ret = gst_harness_push(h, gst_buffer_new_memdup(c.data(), c.size()));
    if (ret != GST_FLOW_OK)
      break;
  }
  /* The first picture can take well over 10 s in the sanitizer build on a
   * loaded machine; the loop ends as soon as the refusal comes back. */
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ret == GST_FLOW_OK && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ret = gst_harness_push(h, gst_buffer_new());
  }
  EXPECT_EQ(ret, GST_FLOW_NOT_NEGOTIATED);
  gst_harness_teardown(h);
}

} // namespace

namespace {

/* The first chunk holds more pictures than the decode library lets wait
 * inside one hand-over: the picture thread must already be taking them. */
TEST(VpudecodeDecode, AFirstChunkOfManyPictures)
{
  for (const char *format : {"h264", "h265"}) {
    SCOPED_TRACE(format);
    const Bytes once = qvtest::read_video_fixture((std::string("idr4_320x240.") + format).c_str());
    Bytes bytes;
    for (int i = 0; i < 3; ++i)
      bytes.insert(bytes.end(), once.begin(), once.end());
    DecoderPipeline p(std::string("frame-width=320 frame-height=240 video-format=") + format);
    ASSERT_TRUE(p.play());
    p.push(bytes, {bytes.size()});
    p.end();
    const Outcome o = p.collect();
    EXPECT_TRUE(o.eos);
    EXPECT_EQ(o.pictures.size(), 30u);
  }
}

} // namespace

namespace {

/* A clip in an MP4 file, made once per process with the stock encoders. */
std::string mp4_clip(bool h265)
{
  const std::string path = std::string(g_get_tmp_dir()) + "/vpudecode_test_" + std::to_string(getpid()) +
                           (h265 ? "_h265.mp4" : "_h264.mp4");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    qvtest::make_clip(std::string("videotestsrc num-buffers=10 pattern=smpte horizontal-speed=3 ! "
                                  "video/x-raw,width=320,height=240,framerate=25/1,format=I420 ! ") +
                      (h265 ? "x265enc key-int-max=4 bitrate=300 ! h265parse" :
                              "x264enc key-int-max=4 bframes=2 bitrate=300 speed-preset=fast ! h264parse") +
                      " ! mp4mux ! filesink location=" + path);
  return path;
}

/* Packetized input, as a parser or qtdemux hands it on when nothing asks
 * for a byte stream: turned into one inside the element, it gives the stock
 * decoder's pictures. */
TEST(VpudecodeInput, PacketizedStreamsDecode)
{
  const std::string h264_src = "appsrc name=src caps=video/x-h264,stream-format=byte-stream ! h264parse";
  const std::string h265_src = "appsrc name=src caps=video/x-h265,stream-format=byte-stream ! h265parse";
  const std::string h264_mp4 = mp4_clip(false), h265_mp4 = mp4_clip(true);
  const struct {
    const char *what;
    std::string source, props;
    const char *fixture; /* pushed into the appsrc; NULL: the source reads a file */
    std::string stock;   /* the stock pipeline for a file */
  } cases[] = {
      {"h264parse, nothing asked", h264_src, "", "idr4_320x240.h264", ""},
      {"avc", h264_src + " ! video/x-h264,stream-format=avc,alignment=au", "", "idr4_320x240.h264", ""},
      {"avc3", h264_src + " ! video/x-h264,stream-format=avc3,alignment=au", "", "idr4_320x240.h264", ""},
      {"hvc1", h265_src + " ! video/x-h265,stream-format=hvc1,alignment=au", "video-format=h265",
       "idr4_320x240.h265", ""},
      {"hev1", h265_src + " ! video/x-h265,stream-format=hev1,alignment=au", "video-format=h265",
       "idr4_320x240.h265", ""},
      {"qtdemux, H.264", "filesrc location=" + h264_mp4 + " ! qtdemux", "", nullptr,
       "filesrc location=" + h264_mp4 + " ! qtdemux ! h264parse ! avdec_h264"},
      {"qtdemux, H.265", "filesrc location=" + h265_mp4 + " ! qtdemux", "video-format=h265", nullptr,
       "filesrc location=" + h265_mp4 + " ! qtdemux ! h265parse ! avdec_h265"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DecoderPipeline p("frame-width=320 frame-height=240 " + c.props, c.source);
    ASSERT_TRUE(p.play());
    if (c.fixture) {
      p.push(qvtest::read_video_fixture(c.fixture));
      p.end();
    }
    const Outcome o = p.collect();
    EXPECT_TRUE(o.eos);
    EXPECT_TRUE(o.errors.empty() && o.warnings.empty());
    qvtest::expect_same_pictures(o.pictures, c.fixture ? qvtest::reference_pictures(c.fixture)
                                                       : qvtest::decoded_pictures(c.stock));
  }
  g_unlink(h264_mp4.c_str());
  g_unlink(h265_mp4.c_str());
}

/* Input the element cannot use is said on the bus, once, in words that name
 * the way out, instead of a run that ends as a success with nothing. Caps it
 * cannot read are errors; bytes that decode to nothing are a warning, which
 * names the decoder's reason where it gave one (here pictures beyond its
 * size limit). */
TEST(VpudecodeInput, WrongInputIsReported)
{
  const Bytes h264 = qvtest::read_video_fixture("idr4_320x240.h264");
  const Bytes h265 = qvtest::read_video_fixture("idr4_320x240.h265");
  const Bytes y444 = qvtest::read_video_fixture("y444_64x64.h264");
  const Bytes huge = qvtest::sequence_stream({false, 16384, 16384, 0, 0, false});
  /* Length prefixes of four bytes whose first unit runs past the buffer. */
  const Bytes bad_lengths = {0, 0, 1, 0, 0x65, 1, 2, 3};
  /* From the second access unit up to the second IDR picture. */
  const Bytes no_idr(h264.begin() + static_cast<long>(nth_access_unit(h264, 2)),
                     h264.begin() + static_cast<long>(qvtest::idr_access_unit(h264, 2)));
  const char *no_picture_h264 =
      "No picture could be decoded from the input: check that video-format (h264) is its codec";
  const char *no_idr_h264 =
      "No picture could be decoded from the input: it has H.264 slices but no IDR picture to start decoding at";
  const struct {
    const char *what;
    std::string source, props;
    Bytes bytes;
    std::vector<size_t> chunks;
    size_t pictures;
    std::vector<std::string> errors, warnings;
    const char *debug_names; /* in the debug text of the first warning */
  } cases[] = {
      {"avc without codec_data", "appsrc name=src caps=video/x-h264,stream-format=avc,alignment=au", "", h264,
       kOddChunks, 0,
       {"Cannot read stream-format=avc input: put h264parse ! video/x-h264,stream-format=byte-stream in front "
        "of the decoder"},
       {}, nullptr},
      {"hvc1 with codec_data cut short",
       "appsrc name=src caps=\"video/x-h265,stream-format=hvc1,alignment=au,codec_data=(buffer)0101\"",
       "video-format=h265", h265, kOddChunks, 0,
       {"Cannot read stream-format=hvc1 input: put h265parse ! video/x-h265,stream-format=byte-stream in front "
        "of the decoder"},
       {}, nullptr},
      {"a unit longer than its buffer",
       "appsrc name=src caps=\"video/x-h264,stream-format=avc,alignment=au,codec_data=(buffer)014d401effe1000"
       "0010000\"",
       "", bad_lengths, {bad_lengths.size()}, 0, {"Cannot read the packetized input"}, {}, nullptr},
      {"H.265 caps, video-format h264", "appsrc name=src caps=video/x-h265", "", h265, kOddChunks, 0,
       {"The input is H.265 but video-format is h264: set video-format=h265"}, {}, nullptr},
      {"H.264 caps, video-format h265", "appsrc name=src caps=video/x-h264", "video-format=h265", h264, kOddChunks,
       0, {"The input is H.264 but video-format is h265: set video-format=h264"}, {}, nullptr},
      {"H.265 bytes without caps, video-format h264", "appsrc name=src", "", h265, kOddChunks, 0, {},
       {no_picture_h264}, "bytes in, no picture out"},
      {"H.264 bytes without caps, video-format h265", "appsrc name=src", "video-format=h265", h264, kOddChunks, 0,
       {}, {"No picture could be decoded from the input: check that video-format (h265) is its codec"}, nullptr},
      {"pictures of 16384x16384", "appsrc name=src caps=video/x-h264", "", huge, kOddChunks, 0, {},
       {no_picture_h264}, "the sequence's pictures are 16384x16384"},
      {"H.264 slices without an IDR picture", "appsrc name=src caps=video/x-h264", "", no_idr, kOddChunks, 0, {},
       {no_idr_h264}, "every slice came before an IDR picture"},
      {"4:4:4 pictures", "appsrc name=src", "frame-width=64 frame-height=64", y444, kOddChunks, 0, {},
       {"Pictures in yuv444p are dropped: only 8-bit 4:2:0 pictures are decoded"}, nullptr},
      {"caps of another size", "appsrc name=src caps=video/x-h264,width=320,height=240",
       "frame-width=336 frame-height=250", h264, kOddChunks, 10, {},
       {"The input pictures are 320x240 but frame-width x frame-height is 336x250: they are cropped or "
        "bordered with black"}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DecoderPipeline p(c.props, c.source);
    ASSERT_TRUE(p.play());
    p.push(c.bytes, c.chunks);
    p.end();
    const Outcome o = p.collect();
    EXPECT_EQ(o.pictures.size(), c.pictures);
    EXPECT_EQ(o.decoder_errors, c.errors);
    EXPECT_EQ(o.decoder_warnings, c.warnings);
    if (c.debug_names && !o.decoder_warning_debug.empty()) {
      EXPECT_NE(o.decoder_warning_debug[0].find(c.debug_names), std::string::npos) << o.decoder_warning_debug[0];
    }
  }
}

/* A source that decodes nothing (valid H.264 without an IDR picture, which
 * the start-at-IDR gate drops) does not end the run of the other sources:
 * one warning, and every picture of the other decoder arrives. */
TEST(VpudecodeInput, ASourceThatDecodesNothingLetsTheOthersRun)
{
  const Bytes all = qvtest::read_video_fixture("idr4_320x240.h264");
  /* From the second access unit up to the second IDR picture. */
  const size_t second = nth_access_unit(all, 2), idr4 = qvtest::idr_access_unit(all, 2);
  ASSERT_GT(second, 0u);
  ASSERT_GT(idr4, second);
  DecoderPipeline p("frame-width=320 frame-height=240",
                    "appsrc name=other ! Gst-QvVpuDecode name=other_dec frame-width=320 frame-height=240 ! "
                    "fakesink appsrc name=src");
  ASSERT_TRUE(p.play());
  p.push(Bytes(all.begin() + static_cast<long>(second), all.begin() + static_cast<long>(idr4)), kOddChunks, "other");
  p.end("other");
  p.push(all);
  p.end();
  const Outcome o = p.collect();
  EXPECT_TRUE(o.eos);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(o.warnings, std::vector<std::string>{"No picture could be decoded from the input: it has H.264 slices "
                                                 "but no IDR picture to start decoding at"});
  qvtest::expect_same_pictures(o.pictures, qvtest::reference_pictures("idr4_320x240.h264"));
}

/* A picture lost for lack of device memory is not lost in silence: one
 * warning on the bus, and the stream goes on to its end. */
TEST(VpudecodeMemory, APictureWithoutDeviceMemoryIsWarnedAbout)
{
  DecoderPipeline p("frame-width=320 frame-height=240");
  ASSERT_TRUE(p.play());
  qvcuda_fail_device_allocation(1);
  p.push(qvtest::read_video_fixture("idr4_320x240.h264"));
  p.end();
  const Outcome out = p.collect();
  qvcuda_fail_device_allocation(0);
  EXPECT_TRUE(out.eos);
  EXPECT_EQ(out.pictures.size(), 9u);
  EXPECT_TRUE(out.decoder_errors.empty());
  EXPECT_EQ(out.decoder_warnings, std::vector<std::string>{"Out of device memory: frames are dropped (1 so far)"});
}

} // namespace

namespace {

/* Bytes without a start code make an access unit that never ends: past the
 * decode library's bound it is dropped, and decoding goes on at the next
 * start code, with one warning a run however often it happens. A run of
 * zero bytes is padding between NAL units, kept to three bytes, so it never
 * grows an access unit and passes without a warning. */
TEST(VpudecodeInput, AnOverlongAccessUnitIsDroppedWithOneWarning)
{
  const struct {
    guint8 fill;
    std::vector<std::string> warnings;
  } cases[] = {
      {0xff, {"An access unit longer than 128 MiB was dropped: decoding goes on at the next start code"}},
      {0x00, {}},
  };
  const Bytes clip = qvtest::read_video_fixture("idr4_320x240.h264");
  /* An access unit delimiter, then a little more than the bound of fill. */
  const Bytes delimiter = {0, 0, 0, 1, 0x09, 0xf0};
  const size_t mib = 1u << 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fill));
    GstBuffer *fill = gst_buffer_new_allocate(nullptr, mib, nullptr);
    gst_buffer_memset(fill, 0, c.fill, mib);
    DecoderPipeline p("frame-width=320 frame-height=240");
    ASSERT_TRUE(p.play());
    for (int round = 0; round < 2; ++round) {
      p.push(clip);
      p.push(delimiter, {delimiter.size()});
      p.push_repeated(fill, QVCUVID_MAX_UNIT_BYTES / mib + 2);
    }
    p.push(clip);
    p.end();
    const Outcome o = p.collect();
    gst_buffer_unref(fill);
    EXPECT_TRUE(o.eos);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.decoder_warnings, c.warnings);
    std::vector<Picture> want;
    for (int i = 0; i < 3; ++i) {
      const auto once = qvtest::reference_pictures("idr4_320x240.h264");
      want.insert(want.end(), once.begin(), once.end());
    }
    qvtest::expect_same_pictures(o.pictures, want);
  }
}

} // namespace
