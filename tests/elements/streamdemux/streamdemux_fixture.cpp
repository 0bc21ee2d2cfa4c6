/*
 * Drives Gst-QvStreamDemux from a bare source pad into one appsink per requested video pad, and
 * builds the batches it splits, laid out the way the muxer makes them. A test constructs
 * DemuxPipeline and calls play() before any push or event. It then reads each pad back through
 * pull() for buffers, or through seen() for the order of buffers and events. The probe that fills
 * seen() runs on whichever thread pushes into the appsink, so it and seen() share lock_. The
 * destructor drops the pipeline to NULL before it gives up its references.
 */
#include "streamdemux_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bus_fixture.h"
#include "surface_fixture.h"

namespace demuxtest {

guint8 slot_byte(guint slot)
{
  // Wraps modulo 256 through the cast: slots 0, 1 and 2 give 17, 46 and 75, so neighbouring slots
  // never share a byte.
  return static_cast<guint8>(17 + 29 * slot);
}

GstBuffer *batch(guint slots, guint filled, guint w, guint h, const std::vector<Frame> &frames,
                 QvBufSurfaceColorFormat format, bool with_meta, guint gpu)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, gpu, slots, w, h, format);
  EXPECT_NE(buf, nullptr);
  if (!buf)
    return nullptr;
  for (guint i = 0; i < slots; ++i)
    qvtest::fill_slot(buf, i, slot_byte(i));
  // Slots at or past filled still hold their byte; only this count marks them as empty.
  qvtest::surface_of(buf)->numFilled = filled;
  if (!with_meta)
    return buf;
  // Sized for the larger of slots and frames, so a frames list longer than the batch still fits.
  QvBatchMeta *meta = qv_create_batch_meta(std::max<guint>(slots, frames.size()));
  for (const Frame &f : frames) {
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(meta);
    frame->pad_index = f.pad_index;
    frame->source_id = f.pad_index;
    frame->batch_id = f.batch_id;
    qv_add_frame_meta_to_batch(meta, frame);
  }
  gst_buffer_add_qv_meta(buf, meta, nullptr, qv_batch_meta_copy_func, qv_batch_meta_release_func);
  return buf;
}

static guint number_of(GstPad *pad)
{
  // Reads the digits after the six-character prefix, so video_12 gives 12; the name must start
  // with video_.
  return static_cast<guint>(std::strtoul(GST_PAD_NAME(pad) + strlen("video_"), nullptr, 10));
}

DemuxPipeline::DemuxPipeline(const std::vector<std::string> &pads, guint gpu_id)
{
  g_mutex_init(&lock_);
  pipeline = gst_pipeline_new(nullptr);
  demux = gst_element_factory_make("Gst-QvStreamDemux", "demux");
  EXPECT_NE(demux, nullptr);
  if (!demux)
    return;
  g_object_set(demux, "gpu-id", gpu_id, nullptr);
  // The fixture keeps this extra reference while the bin sinks the floating one, so demux stays
  // valid until the destructor's unref.
  gst_bin_add(GST_BIN(pipeline), GST_ELEMENT(gst_object_ref(demux)));
  src = gst_pad_new("testsrc", GST_PAD_SRC);
  GstPad *sinkpad = gst_element_get_static_pad(demux, "sink");
  EXPECT_EQ(gst_pad_link(src, sinkpad), GST_PAD_LINK_OK);
  gst_object_unref(sinkpad);
  for (const std::string &name : pads) {
    GstPad *video = gst_element_request_pad_simple(demux, name.c_str());
    EXPECT_NE(video, nullptr) << name;
    if (!video)
      continue;
    const guint n = number_of(video);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    // No clock waits, and no preroll holding the state change, so play() can return SUCCESS at
    // once and pushes are not throttled.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "wait-on-eos", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad *sinkpad2 = gst_element_get_static_pad(sink, "sink");
    EXPECT_EQ(gst_pad_link(video, sinkpad2), GST_PAD_LINK_OK);
    // Probing the appsink's sink pad records what actually arrived there, in arrival order.
    gst_pad_add_probe(sinkpad2,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      record, this, nullptr);
    gst_object_unref(sinkpad2);
    gst_object_unref(video);
    sinks[n] = GST_ELEMENT(gst_object_ref(sink));
  }
}

DemuxPipeline::~DemuxPipeline()
{
  if (pipeline)
    gst_element_set_state(pipeline, GST_STATE_NULL);
  if (src) {
    gst_pad_set_active(src, FALSE);
    gst_object_unref(src);
  }
  for (auto &s : sinks)
    gst_object_unref(s.second);
  if (demux)
    gst_object_unref(demux);
  if (pipeline)
    gst_object_unref(pipeline);
  g_mutex_clear(&lock_);
}

GstStateChangeReturn DemuxPipeline::play()
{
  const GstStateChangeReturn ret = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (ret == GST_STATE_CHANGE_FAILURE)
    return ret;
  // src belongs to no element, so it is activated by hand once the pipeline plays; without this,
  // pushes on it would not go through.
  gst_pad_set_active(src, TRUE);
  restart_stream();
  return ret;
}

void DemuxPipeline::set_state(GstState state)
{
  EXPECT_NE(gst_element_set_state(pipeline, state), GST_STATE_CHANGE_FAILURE);
}

void DemuxPipeline::restart_stream()
{
  // Stream-start first, then a segment: GStreamer expects both, in this order, before any buffer.
  EXPECT_TRUE(gst_pad_push_event(src, gst_event_new_stream_start("demux-test")));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  EXPECT_TRUE(gst_pad_push_event(src, gst_event_new_segment(&segment)));
}

GstFlowReturn DemuxPipeline::push(GstBuffer *buf)
{
  return gst_pad_push(src, buf);
}

gboolean DemuxPipeline::event(GstEvent *e)
{
  return gst_pad_push_event(src, e);
}

GstSample *DemuxPipeline::pull(guint n, guint timeout_ms)
{
  auto it = sinks.find(n);
  // A pad that was never requested gives nullptr at once; otherwise timeout_ms is converted to
  // nanoseconds for the appsink.
  if (it == sinks.end())
    return nullptr;
  return gst_app_sink_try_pull_sample(GST_APP_SINK(it->second), timeout_ms * GST_MSECOND);
}

GstPadProbeReturn DemuxPipeline::record(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *self = static_cast<DemuxPipeline *>(data);
  // The peer is the demuxer's video pad, whose number keys seen_; an appsink already unlinked by
  // release() records nothing.
  GstPad *peer = gst_pad_get_peer(pad);
  if (!peer)
    return GST_PAD_PROBE_OK;
  const guint n = number_of(peer);
  gst_object_unref(peer);
  const std::string what = (info->type & GST_PAD_PROBE_TYPE_BUFFER)
                               ? "buffer"
                               : GST_EVENT_TYPE_NAME(GST_PAD_PROBE_INFO_EVENT(info));
  g_mutex_lock(&self->lock_);
  self->seen_[n].push_back(what);
  g_mutex_unlock(&self->lock_);
  return GST_PAD_PROBE_OK;
}

std::vector<std::string> DemuxPipeline::seen(guint n)
{
  g_mutex_lock(&lock_);
  // Copied under the lock because the probe may append at the same time; an unknown n yields an
  // empty list.
  std::vector<std::string> s = seen_[n];
  g_mutex_unlock(&lock_);
  return s;
}

std::optional<qvtest::BusMessage> DemuxPipeline::pop_error()
{
  return qvtest::pop_message(pipeline);
}

DemuxPipeline::BusTexts DemuxPipeline::pop_texts()
{
  BusTexts texts;
  for (const auto &m : qvtest::pop_messages(pipeline, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)))
    (m.type == GST_MESSAGE_ERROR ? texts.errors : texts.warnings).push_back(m.text);
  return texts;
}

bool DemuxPipeline::wait_eos(guint timeout_ms)
{
  return qvtest::wait_message(pipeline, GST_MESSAGE_EOS, timeout_ms * GST_MSECOND).has_value();
}

void DemuxPipeline::release(guint n)
{
  gchar *name = g_strdup_printf("video_%u", n);
  GstPad *video = gst_element_get_static_pad(demux, name);
  g_free(name);
  ASSERT_NE(video, nullptr);
  // The map entry is dropped first so the destructor will not unref this sink again. The sink is
  // stopped and removed before its demuxer pad is released.
  GstElement *sink = sinks[n];
  sinks.erase(n);
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_unlink(video, sinkpad);
  gst_object_unref(sinkpad);
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline), sink);
  gst_object_unref(sink);
  gst_element_release_request_pad(demux, video);
  gst_object_unref(video);
}

} // namespace demuxtest
