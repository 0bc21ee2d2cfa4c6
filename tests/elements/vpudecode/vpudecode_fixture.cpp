/*
 * Builds a `source ! Gst-QvVpuDecode ! appsink` pipeline from a launch string and drives it from a
 * test. `push` and `end` feed named appsrcs, `collect` drains the appsink until end of stream, an
 * error or `kStreamLimit`, and `wait_for` watches the bus. The refs to `src_`, `dec_`, `sink_` and
 * `bus_` are taken in the constructor and dropped in the destructor after the pipeline is stopped.
 * `picture_of` turns each output buffer's single YUV420 surface into a packed I420 Picture for
 * comparison with reference pictures, and `expect_consecutive` and `pick` help check an Outcome.
 */
#include "vpudecode_fixture.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "bus_fixture.h"
#include "surface_fixture.h"
#include "wait_factor.h"

namespace vpdtest {

// Defined here for every test that includes the fixture header, as the default chunking of `push`.
const std::vector<size_t> kOddChunks = {1000, 7, 333, 4096, 1};

namespace {

/* A stream that has not ended by then is stuck. The sanitizer build with
 * every test running at once can take well over 10 s for one picture. */
constexpr std::chrono::seconds kStreamLimit(120 * qvtest::kWaitFactor);

// Expects a batch of exactly one filled YUV420 surface and records its width and height alongside
// the plane bytes.
qvtest::Picture picture_of(GstBuffer *buf)
{
  const QvBufSurface *surf = qvtest::surface_of(buf);
  EXPECT_EQ(surf->batchSize, 1u);
  EXPECT_EQ(surf->numFilled, 1u);
  const QvBufSurfaceParams &p = surf->surfaceList[0];
  EXPECT_EQ(p.colorFormat, QVBUF_COLOR_FORMAT_YUV420);
  qvtest::Picture pic;
  pic.width = p.width;
  pic.height = p.height;
  const size_t luma = static_cast<size_t>(p.width) * p.height;
  const size_t chroma = static_cast<size_t>(p.width / 2) * (p.height / 2);
  const auto bytes = qvtest::read_bytes(p.dataPtr, p.dataSize);
  // Y and U are taken as they lie, then V from luma * 5 / 4: for 320 x 240, luma is 76800 and
  // chroma 19200, so bytes 0..95999 are copied, then 96000..115199.
  pic.i420.assign(bytes.begin(), bytes.begin() + static_cast<long>(luma + chroma));
  pic.i420.insert(pic.i420.end(), bytes.begin() + static_cast<long>(luma * 5 / 4),
                  bytes.begin() + static_cast<long>(luma * 5 / 4 + chroma));
  return pic;
}

} // namespace

// The decoder and sink are always named in `desc`. `src_` is looked up too, but comes back null
// when `source` has no element called `src`, which the destructor allows for.
DecoderPipeline::DecoderPipeline(const std::string &props, const std::string &source)
{
  const std::string desc = source + " ! Gst-QvVpuDecode name=dec " + props + " ! appsink name=sink sync=false";
  GError *err = nullptr;
  pipeline_ = gst_parse_launch(desc.c_str(), &err);
  EXPECT_TRUE(pipeline_ && !err) << (err ? err->message : "");
  g_clear_error(&err);
  src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
  dec_ = gst_bin_get_by_name(GST_BIN(pipeline_), "dec");
  sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  bus_ = gst_element_get_bus(pipeline_);
}

// Stopping first brings every element to NULL before the refs taken in the constructor, and the
// pipeline itself, are released.
DecoderPipeline::~DecoderPipeline()
{
  stop();
  gst_object_unref(bus_);
  if (src_)
    gst_object_unref(src_);
  gst_object_unref(dec_);
  gst_object_unref(sink_);
  gst_object_unref(pipeline_);
}

// Looks the appsrc up by name on each call, so a source with several appsrcs can be fed. Each
// chunk is copied into a new buffer that the appsrc takes over.
void DecoderPipeline::push(const Bytes &bytes, const std::vector<size_t> &sizes, const char *into)
{
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline_), into);
  for (const Bytes &c : qvtest::chunk_bytes(bytes, sizes))
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(c.data(), c.size()));
  gst_object_unref(src);
}

// Uses `src_`, so the pipeline needs an appsrc named `src`; `buf` itself stays the caller's.
void DecoderPipeline::push_repeated(GstBuffer *buf, size_t times)
{
  for (size_t i = 0; i < times; ++i)
    gst_app_src_push_buffer(GST_APP_SRC(src_), gst_buffer_copy(buf));
}

void DecoderPipeline::end(const char *into)
{
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline_), into);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_object_unref(src);
}

Outcome DecoderPipeline::collect()
{
  Outcome o;
  auto read_bus = [this, &o] {
    for (const auto &m : qvtest::pop_messages(bus_, GstMessageType(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR))) {
      const bool error = m.type == GST_MESSAGE_ERROR;
      (error ? o.errors : o.warnings).push_back(m.text);
      if (m.source == GST_OBJECT_NAME(dec_))
        (error ? o.decoder_errors : o.decoder_warnings).push_back(m.text);
      if (m.source == GST_OBJECT_NAME(dec_) && !error)
        o.decoder_warning_debug.push_back(m.debug);
    }
  };
  // The deadline is set once per call; pulling samples never extends it.
  auto until = std::chrono::steady_clock::now() + kStreamLimit;
  for (;;) {
    // The 100 ms timeout lets the loop look at the bus and the deadline between samples while the
    // stream is still running.
    GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND);
    if (s) {
      o.pictures.push_back(picture_of(gst_sample_get_buffer(s)));
      o.pts.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(s)));
      gst_sample_unref(s);
      continue;
    }
    /* An error may end the stream without EOS: a few seconds more for one. */
    const bool had_error = !o.errors.empty();
    read_bus();
    // Only the first error shortens the deadline, and `min` keeps an earlier one: with 2 s left,
    // the 3 s added here changes nothing.
    if (!had_error && !o.errors.empty())
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    if (gst_app_sink_is_eos(GST_APP_SINK(sink_)) || std::chrono::steady_clock::now() >= until)
      break;
  }
  o.eos = gst_app_sink_is_eos(GST_APP_SINK(sink_));
  // Read once more, so messages posted after the last poll, such as one that ended the stream,
  // still reach the outcome.
  read_bus();
  return o;
}

bool DecoderPipeline::wait_for(GstMessageType type, const std::string &text)
{
  const auto until = std::chrono::steady_clock::now() + kStreamLimit;
  while (std::chrono::steady_clock::now() < until) {
    const auto m = qvtest::wait_message(bus_, type, 100 * GST_MSECOND);
    // A message of this type with other text does not end the wait; each poll lasts up to 100 ms.
    if (m && m->text == text)
      return true;
  }
  return false;
}

// Each PTS must equal the first plus its index, e.g. {10, 11, 12}; an empty or one-element list
// passes.
void expect_consecutive(const std::vector<GstClockTime> &pts)
{
  for (size_t i = 1; i < pts.size(); ++i)
    EXPECT_EQ(pts[i], pts[0] + i) << "PTS " << i;
}

// Indices may repeat and come in any order, and each must be below `all.size()`.
std::vector<qvtest::Picture> pick(const std::vector<qvtest::Picture> &all, std::initializer_list<size_t> which)
{
  std::vector<qvtest::Picture> out;
  for (size_t i : which)
    out.push_back(all[i]);
  return out;
}

} // namespace vpdtest
