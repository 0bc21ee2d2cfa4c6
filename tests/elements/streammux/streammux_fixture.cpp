/*
 * Builds test pipelines that feed Gst-QvStreamMux from bare source pads or appsrc elements and
 * collect its output at an appsink, plus a maker of flat YUV frames and a reader for one output
 * batch. The MuxPipeline constructor parses mux and sink, puts a probe on the sink pad that
 * records each buffer and downstream event into seen_ under lock_, then requests one mux sink pad
 * per source and links it. Test pads need play(), which sets PLAYING and then sends stream-start
 * and segment on each pad, before push() or eos(). Batch takes ownership of one pulled sample and
 * unrefs it when destroyed.
 */
#include "streammux_fixture.h"

#include <gtest/gtest.h>

#include "surface_fixture.h"
#include "pipeline_fixture.h"

namespace muxtest {

GstBuffer *frame(guint w, guint h, guint8 y, guint8 u, guint8 v, QvBufSurfaceColorFormat format, guint gpu)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_jpudecode, gpu, 1, w, h, format);
  // Only YUV420 and NV12 surfaces get flat content written; other formats, and a null buffer, are
  // returned as made.
  if (buf && (format == QVBUF_COLOR_FORMAT_YUV420 || format == QVBUF_COLOR_FORMAT_NV12))
    qvtest::write_slot(buf, 0, qvtest::flat_yuv420(w, h, y, u, v, format == QVBUF_COLOR_FORMAT_NV12));
  return buf;
}

Batch::Batch(GstSample *s) : sample(s)
{
  buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  surface = nullptr;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // The surface pointer is taken from the mapped data and stays null if the map fails.
    surface = reinterpret_cast<QvBufSurface *>(map.data);
    gst_buffer_unmap(buffer, &map);
  }
  // frames stays empty when the buffer carries no batch meta; otherwise it keeps the list's order.
  meta = gst_buffer_get_qv_batch_meta(buffer);
  if (meta)
    for (GList *l = meta->frame_meta_list; l; l = l->next)
      frames.push_back(static_cast<QvFrameMeta *>(l->data));
}

Batch::~Batch()
{
  // The Batch owns the sample it was given, so the caller must not unref it again; buffer, surface
  // and frames all point into it.
  gst_sample_unref(sample);
}

std::vector<guint8> Batch::slot(guint i) const
{
  return qvtest::read_slot(buffer, i);
}

MuxPipeline::MuxPipeline(guint n_sources, const std::string &mux_properties, bool use_appsrc)
{
  g_mutex_init(&lock_);
  // The properties are part of the launch string, so they are set before any sink pad is requested
  // below.
  const std::string desc = "Gst-QvStreamMux name=mux " + mux_properties + " ! appsink name=sink sync=false wait-on-eos=false";
  GError *err = nullptr;
  pipeline = gst_parse_launch(desc.c_str(), &err);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  g_clear_error(&err);
  if (!pipeline)
    return;
  mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux");
  sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkpad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    record, this, nullptr);
  gst_object_unref(sinkpad);

  for (guint i = 0; i < n_sources; ++i) {
    GstPad *muxpad = gst_element_request_pad_simple(mux, "sink_%u");
    EXPECT_NE(muxpad, nullptr);
    if (use_appsrc) {
      gchar *name = g_strdup_printf("src%u", i);
      GstElement *src = gst_element_factory_make("appsrc", name);
      g_free(name);
      gst_bin_add(GST_BIN(pipeline), src);
      GstPad *srcpad = gst_element_get_static_pad(src, "src");
      EXPECT_EQ(gst_pad_link(srcpad, muxpad), GST_PAD_LINK_OK);
      gst_object_unref(srcpad);
      appsrcs.push_back(src);
    } else {
      gchar *name = g_strdup_printf("testsrc%u", i);
      GstPad *src = gst_pad_new(name, GST_PAD_SRC);
      g_free(name);
      EXPECT_EQ(gst_pad_link(src, muxpad), GST_PAD_LINK_OK);
      sources.push_back(src);
    }
    // Only this reference is dropped; the mux keeps its requested pad.
    gst_object_unref(muxpad);
  }
}

MuxPipeline::~MuxPipeline()
{
  // The pipeline reaches NULL before the test pads, which are not in the bin, are deactivated and
  // unreffed.
  if (pipeline)
    stop();
  for (GstPad *src : sources) {
    gst_pad_set_active(src, FALSE);
    gst_object_unref(src);
  }
  if (mux)
    gst_object_unref(mux);
  if (sink)
    gst_object_unref(sink);
  if (pipeline) {
    EXPECT_TRUE(qvtest::unref_until_gone(pipeline)) << "the pipeline is never freed";
  }
  g_mutex_clear(&lock_);
}

GstStateChangeReturn MuxPipeline::play()
{
  const GstStateChangeReturn ret = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (ret == GST_STATE_CHANGE_FAILURE)
    return ret;
  // Only test pads get these events here. stream-start must come before segment; pad "testsrc0"
  // gets the id "testsrc0-stream".
  for (GstPad *src : sources) {
    gst_pad_set_active(src, TRUE);
    gchar *id = g_strdup_printf("%s-stream", GST_PAD_NAME(src));
    gst_pad_push_event(src, gst_event_new_stream_start(id));
    g_free(id);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src, gst_event_new_segment(&segment));
  }
  return ret;
}

void MuxPipeline::stop()
{
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

GstFlowReturn MuxPipeline::push(guint source, GstBuffer *buf)
{
  // at() throws std::out_of_range for an index past the test pads, which means for every index
  // when the sources are appsrc elements.
  return gst_pad_push(sources.at(source), buf);
}

gboolean MuxPipeline::eos(guint source)
{
  return gst_pad_push_event(sources.at(source), gst_event_new_eos());
}

GstSample *MuxPipeline::pull(guint timeout_ms)
{
  // The cast comes before the multiply so that the product is not computed in guint; 200 ms
  // becomes 200000000 ns.
  return gst_app_sink_try_pull_sample(GST_APP_SINK(sink), static_cast<GstClockTime>(timeout_ms) * GST_MSECOND);
}

std::vector<std::string> MuxPipeline::seen()
{
  g_mutex_lock(&lock_);
  // The copy is taken under the lock because record() appends from the streaming thread.
  std::vector<std::string> copy = seen_;
  g_mutex_unlock(&lock_);
  return copy;
}

void MuxPipeline::clear_seen()
{
  g_mutex_lock(&lock_);
  seen_.clear();
  g_mutex_unlock(&lock_);
}

GstPadProbeReturn MuxPipeline::record(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *self = static_cast<MuxPipeline *>(data);
  std::string what = "buffer";
  // Events are stored by type name, such as "segment" or "eos"; everything else is a buffer.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    what = GST_EVENT_TYPE_NAME(GST_PAD_PROBE_INFO_EVENT(info));
  g_mutex_lock(&self->lock_);
  self->seen_.push_back(what);
  g_mutex_unlock(&self->lock_);
  return GST_PAD_PROBE_OK;
}

} // namespace muxtest
