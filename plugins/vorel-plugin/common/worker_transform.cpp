#include "worker_transform.h"

#include <atomic>
#include <mutex>

namespace {

/* The stages of one element, kept as the element's qdata. */
struct QvWorkerTransform {
  const QvWorkerTransformClass *klass;
  QvWorkerStage stages[QV_WORKER_TRANSFORM_MAX_STAGES];
  /* An input call has returned the kept fatal result to upstream. */
  std::atomic<bool> fatal_told{false};
  /* Held while the element's unblock runs and while a pool is published:
   * a pool is either seen by the unblock or made after it. */
  std::mutex unblock_lock;
  /* The element's unblock has run for this stop. */
  bool unblocked = false;
};

/* The element's unblock, once a stop. */
void unblock(QvWorkerTransform *w, GstBaseTransform *trans)
{
  std::lock_guard<std::mutex> guard(w->unblock_lock);
  if (w->klass->unblock && !w->unblocked) {
    w->unblocked = true;
    w->klass->unblock(trans);
  }
}

GQuark worker_quark()
{
  return g_quark_from_static_string("qv-worker-transform");
}

QvWorkerTransform *worker_of(GstBaseTransform *trans)
{
  return static_cast<QvWorkerTransform *>(g_object_get_qdata(G_OBJECT(trans), worker_quark()));
}

GstBaseTransformClass *base_class()
{
  return GST_BASE_TRANSFORM_CLASS(g_type_class_peek(GST_TYPE_BASE_TRANSFORM));
}

void drop_buffer(gpointer buf)
{
  gst_buffer_unref(static_cast<GstBuffer *>(buf));
}

GDestroyNotify drop_of(const QvWorkerTransform *w, guint stage)
{
  GDestroyNotify drop = w->klass->stages[stage].drop;
  return drop ? drop : drop_buffer;
}

GstFlowReturn fatal_flow(QvWorkerTransform *w)
{
  for (guint i = 0; i < w->klass->n_stages; ++i) {
    const GstFlowReturn ret = w->stages[i].fatal_flow();
    if (ret != GST_FLOW_OK)
      return ret;
  }
  return GST_FLOW_OK;
}

void stop_stages(QvWorkerTransform *w)
{
  /* In order: a stage's last items reach the next one before it stops. */
  for (guint i = 0; i < w->klass->n_stages; ++i)
    w->stages[i].stop(drop_of(w, i));
}

gboolean worker_start(GstBaseTransform *trans)
{
  QvWorkerTransform *w = worker_of(trans);
  const QvWorkerTransformClass *k = w->klass;
  {
    std::lock_guard<std::mutex> guard(w->unblock_lock);
    w->unblocked = false;
  }
  if (k->start && !k->start(trans))
    return FALSE;
  w->fatal_told = false;
  for (guint i = 0; i < k->n_stages; ++i) {
    if (!w->stages[i].start(k->stages[i].thread_name, k->stages[i].process, trans)) {
      GST_ELEMENT_ERROR(trans, RESOURCE, FAILED, ("Failed to start the worker thread"),
                        ("cannot create the thread %s", k->stages[i].thread_name));
      stop_stages(w);
      if (k->stop)
        k->stop(trans);
      return FALSE;
    }
  }
  return TRUE;
}

gboolean worker_stop(GstBaseTransform *trans)
{
  QvWorkerTransform *w = worker_of(trans);
  const QvWorkerTransformClass *k = w->klass;
  unblock(w, trans);
  stop_stages(w);
  return k->stop ? k->stop(trans) : TRUE;
}

GstFlowReturn worker_submit(GstBaseTransform *trans, gboolean, GstBuffer *buf)
{
  QvWorkerTransform *w = worker_of(trans);
  /* Upstream learns of a fatal downstream failure at its next buffer. */
  GstFlowReturn ret = fatal_flow(w);
  if (ret != GST_FLOW_OK)
    w->fatal_told = true;
  if (ret == GST_FLOW_OK && w->klass->check_input)
    ret = w->klass->check_input(trans, buf);
  if (ret == QV_WORKER_FLOW_PUSH_NOW) {
    ret = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(trans), buf);
    return ret <= GST_FLOW_NOT_NEGOTIATED ? ret : GST_FLOW_OK;
  }
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref(buf);
    return ret == GST_BASE_TRANSFORM_FLOW_DROPPED ? GST_FLOW_OK : ret;
  }
  if (GST_BUFFER_PTS_IS_VALID(buf))
    gst_object_sync_values(GST_OBJECT(trans), GST_BUFFER_PTS(buf));
  if (!w->stages[0].push(buf)) {
    gst_buffer_unref(buf);
    return GST_FLOW_FLUSHING;
  }
  return GST_FLOW_OK;
}

GstStateChangeReturn worker_change_state(GstElement *element, GstStateChange transition)
{
  QvWorkerTransform *w = worker_of(GST_BASE_TRANSFORM(element));
  /* The base class waits for the streaming thread before stop: one waiting
   * for room in the queue, or holding end-of-stream until a worker stuck on
   * the element's resources has drained, must leave first. What is queued
   * still drains. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    w->stages[0].set_flushing(TRUE, nullptr);
    unblock(w, GST_BASE_TRANSFORM(element));
  }
  return w->klass->parent_change_state(element, transition);
}

void worker_free(gpointer data)
{
  delete static_cast<QvWorkerTransform *>(data);
}

} // namespace

/* Buffers never reach the base class's output step (the workers push
 * them); having an in-place transform keeps the base class from treating
 * the element as a passthrough one. */
GstFlowReturn qv_worker_transform_transform_ip(GstBaseTransform *trans, GstBuffer *buf)
{
  if (GST_BUFFER_PTS_IS_VALID(buf))
    gst_object_sync_values(GST_OBJECT(trans), GST_BUFFER_PTS(buf));
  return GST_FLOW_OK;
}

gboolean qv_worker_transform_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  QvWorkerTransform *w = worker_of(trans);
  const QvWorkerTransformClass *k = w->klass;
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START:
    for (guint i = 0; i < k->n_stages; ++i)
      w->stages[i].set_flushing(TRUE, drop_of(w, i));
    break;
  case GST_EVENT_FLUSH_STOP:
    for (guint i = 0; i < k->n_stages; ++i)
      w->stages[i].set_flushing(FALSE, nullptr);
    break;
  case GST_EVENT_EOS: {
    /* End-of-stream follows the items queued before it, stage by stage. */
    if (!k->eos_passes)
      for (guint i = 0; i < k->n_stages; ++i)
        w->stages[i].wait_drained();
    /* A fatal result that no input call could return any more: without
     * the error the stream would end as if it had all been delivered. */
    const GstFlowReturn fatal = fatal_flow(w);
    if (fatal != GST_FLOW_OK && !w->fatal_told.exchange(true))
      GST_ELEMENT_FLOW_ERROR(trans, fatal);
    break;
  }
  default:
    break;
  }
  return base_class()->sink_event(trans, event);
}

QvWorkerTransformClass *qv_worker_transform_class_init(GstBaseTransformClass *klass, const char *thread_name,
                                                       QvWorkerProcessFunc process)
{
  auto *wclass = new QvWorkerTransformClass();
  wclass->stages[0] = {thread_name, process, nullptr};
  wclass->n_stages = 1;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  wclass->parent_change_state = element_class->change_state;
  g_type_set_qdata(G_TYPE_FROM_CLASS(klass), worker_quark(), wclass);

  element_class->change_state = GST_DEBUG_FUNCPTR(worker_change_state);
  klass->start = GST_DEBUG_FUNCPTR(worker_start);
  klass->stop = GST_DEBUG_FUNCPTR(worker_stop);
  klass->submit_input_buffer = GST_DEBUG_FUNCPTR(worker_submit);
  klass->transform_ip = GST_DEBUG_FUNCPTR(qv_worker_transform_transform_ip);
  klass->sink_event = GST_DEBUG_FUNCPTR(qv_worker_transform_sink_event);
  return wclass;
}

void qv_worker_transform_class_add_stage(QvWorkerTransformClass *wclass, const char *thread_name,
                                         QvWorkerProcessFunc process, GDestroyNotify drop)
{
  g_return_if_fail(wclass->n_stages < QV_WORKER_TRANSFORM_MAX_STAGES);
  wclass->stages[wclass->n_stages++] = {thread_name, process, drop};
}

void qv_worker_transform_init(GstBaseTransform *trans)
{
  const QvWorkerTransformClass *wclass = nullptr;
  for (GType t = G_TYPE_FROM_INSTANCE(trans); t && !wclass; t = g_type_parent(t))
    wclass = static_cast<const QvWorkerTransformClass *>(g_type_get_qdata(t, worker_quark()));
  g_return_if_fail(wclass != nullptr);
  auto *w = new QvWorkerTransform();
  w->klass = wclass;
  g_object_set_qdata_full(G_OBJECT(trans), worker_quark(), w, worker_free);
}

GstFlowReturn qv_worker_transform_pass_on(GstBaseTransform *trans, guint stage, gpointer item)
{
  QvWorkerTransform *w = worker_of(trans);
  /* An item the feeding worker held through a flush is from before it. A
   * flush drops the stages in order, so reading this stage's count before
   * looking at the feeding one leaves no flush unseen. */
  const guint since = w->stages[stage].drops();
  if (!w->stages[stage - 1].dropped_since_taken() && w->stages[stage].push(item, since))
    return GST_FLOW_OK;
  drop_of(w, stage)(item);
  return GST_FLOW_FLUSHING;
}

void qv_worker_transform_set_pool(GstBaseTransform *trans, GstBufferPool **slot, GstBufferPool *pool)
{
  QvWorkerTransform *w = worker_of(trans);
  std::lock_guard<std::mutex> guard(w->unblock_lock);
  *slot = pool;
  if (pool && w->unblocked)
    gst_buffer_pool_set_flushing(pool, TRUE);
}
