#include "decoder_transform.h"

#include <atomic>

#include "worker_transform.h"

namespace {

/* The queue and state of one element, kept as the element's qdata. */
struct QvDecoderTransform {
  const QvDecoderTransformClass *klass;
  QvWorkerStage stage;
  /* A fatal push result of a thread other than the worker. */
  std::atomic<int> kept{GST_FLOW_OK};
  /* End-of-stream has been handled: the worker has ended. */
  std::atomic<bool> ended{false};
  /* Input refused after end-of-stream has been reported in this run. */
  std::atomic<bool> late_told{false};
};

GQuark decoder_quark()
{
  return g_quark_from_static_string("qv-decoder-transform");
}

QvDecoderTransform *decoder_of(GstBaseTransform *trans)
{
  return static_cast<QvDecoderTransform *>(g_object_get_qdata(G_OBJECT(trans), decoder_quark()));
}

void drop_buffer(gpointer buf)
{
  gst_buffer_unref(static_cast<GstBuffer *>(buf));
}

GstFlowReturn fatal_flow(QvDecoderTransform *d)
{
  const GstFlowReturn ret = d->stage.fatal_flow();
  return ret != GST_FLOW_OK ? ret : static_cast<GstFlowReturn>(d->kept.load());
}

GstFlowReturn decoder_submit(GstBaseTransform *trans, gboolean, GstBuffer *buf)
{
  QvDecoderTransform *d = decoder_of(trans);
  /* Upstream learns of a fatal downstream failure at its next buffer. */
  GstFlowReturn ret = fatal_flow(d);
  if (ret == GST_FLOW_OK && d->ended && d->klass->refuse_after_eos) {
    ret = GST_FLOW_EOS;
    /* A flushing seek back to loop a file ends at once in a second
     * end-of-stream: without a word the run looks complete. */
    if (!d->late_told.exchange(true))
      GST_ELEMENT_WARNING(trans, STREAM, FAILED,
                          ("Buffers after end of stream are dropped: the decoder must be stopped and started again"),
                          ("the decoder's threads end with the stream; set the pipeline to READY and back to "
                           "PLAYING to decode again"));
  }
  if (ret == GST_FLOW_OK && d->klass->input)
    ret = d->klass->input(trans, &buf);
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref(buf);
    return ret == GST_BASE_TRANSFORM_FLOW_DROPPED ? GST_FLOW_OK : ret;
  }
  if (!d->stage.push(buf)) {
    gst_buffer_unref(buf);
    return GST_FLOW_FLUSHING;
  }
  return GST_FLOW_OK;
}

GstStateChangeReturn decoder_change_state(GstElement *element, GstStateChange transition)
{
  GstBaseTransform *trans = GST_BASE_TRANSFORM(element);
  QvDecoderTransform *d = decoder_of(trans);
  /* The base class waits for the streaming thread before stop: a submitter
   * waiting for room must leave, and so must an end-of-stream waiting for a
   * worker that waits for an output buffer downstream keeps. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    d->stage.set_flushing(TRUE, nullptr);
    if (d->klass->unblock)
      d->klass->unblock(trans);
  }
  return d->klass->parent_change_state(element, transition);
}

void decoder_free(gpointer data)
{
  delete static_cast<QvDecoderTransform *>(data);
}

} // namespace

gboolean qv_decoder_transform_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  QvDecoderTransform *d = decoder_of(trans);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START:
    d->stage.set_flushing(TRUE, drop_buffer);
    break;
  case GST_EVENT_FLUSH_STOP:
    d->stage.set_flushing(FALSE, nullptr);
    break;
  case GST_EVENT_EOS:
    /* Everything queued before the event is decoded and pushed before it
     * goes on; the worker then ends. */
    if (!d->ended) {
      d->stage.stop(drop_buffer);
      d->ended = true;
      if (d->klass->drained)
        d->klass->drained(trans);
    }
    break;
  default:
    break;
  }
  return GST_BASE_TRANSFORM_CLASS(g_type_class_peek(GST_TYPE_BASE_TRANSFORM))->sink_event(trans, event);
}

QvDecoderTransformClass *qv_decoder_transform_class_init(GstBaseTransformClass *klass, const char *thread_name,
                                                         QvWorkerStage::Handler process)
{
  auto *dclass = new QvDecoderTransformClass();
  dclass->thread_name = thread_name;
  dclass->process = process;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  dclass->parent_change_state = element_class->change_state;
  g_type_set_qdata(G_TYPE_FROM_CLASS(klass), decoder_quark(), dclass);

  element_class->change_state = GST_DEBUG_FUNCPTR(decoder_change_state);
  klass->submit_input_buffer = GST_DEBUG_FUNCPTR(decoder_submit);
  /* Buffers never reach the base class's output step (the decoder's threads
   * push); having an in-place transform keeps the base class from treating
   * the element as a passthrough one. */
  klass->transform_ip = GST_DEBUG_FUNCPTR(qv_worker_transform_transform_ip);
  klass->sink_event = GST_DEBUG_FUNCPTR(qv_decoder_transform_sink_event);
  return dclass;
}

void qv_decoder_transform_init(GstBaseTransform *trans)
{
  const auto *dclass =
      static_cast<const QvDecoderTransformClass *>(g_type_get_qdata(G_TYPE_FROM_INSTANCE(trans), decoder_quark()));
  g_return_if_fail(dclass != nullptr);
  auto *d = new QvDecoderTransform();
  d->klass = dclass;
  g_object_set_qdata_full(G_OBJECT(trans), decoder_quark(), d, decoder_free);
}

gboolean qv_decoder_transform_start(GstBaseTransform *trans)
{
  QvDecoderTransform *d = decoder_of(trans);
  const QvDecoderTransformClass *k = d->klass;
  d->kept = GST_FLOW_OK;
  d->ended = false;
  d->late_told = false;
  if (d->stage.start(k->thread_name, k->process, trans, k->thread_begin, k->thread_end))
    return TRUE;
  GST_ELEMENT_ERROR(trans, RESOURCE, FAILED, ("Failed to start the worker thread"),
                    ("cannot create the thread %s", k->thread_name));
  return FALSE;
}

void qv_decoder_transform_stop(GstBaseTransform *trans)
{
  decoder_of(trans)->stage.stop(drop_buffer);
}

void qv_decoder_transform_keep_flow(GstBaseTransform *trans, GstFlowReturn ret)
{
  /* Flushing and end-of-stream are not failures of the stream. */
  int ok = GST_FLOW_OK;
  if (ret <= GST_FLOW_NOT_NEGOTIATED)
    decoder_of(trans)->kept.compare_exchange_strong(ok, ret);
}
