/* The worker transform: the glue of a GstBaseTransform element whose
 * streaming thread checks and queues while its worker threads process and
 * push (see README.md in this folder).
 *
 * The element stays a direct GstBaseTransform subclass. Its class_init calls
 * qv_worker_transform_class_init, which installs start, stop,
 * submit_input_buffer, transform_ip, sink_event and change_state, and fills
 * in the returned record with the element's own parts; its instance init
 * calls qv_worker_transform_init. The installed functions then:
 *   - submit: return a fatal result an earlier push met; run check_input;
 *     synchronise controlled values to the PTS; queue for the first stage,
 *     waiting while its queue is full;
 *   - transform_ip: only synchronise controlled values (never reached);
 *   - sink_event: hold end-of-stream until every stage has drained (unless
 *     eos_passes), drop what is queued at a flush and release a submitter
 *     waiting for room, then forward the event;
 *   - change_state: PAUSED to READY releases a submitter waiting for room
 *     and runs the element's unblock before the base class waits for the
 *     streaming thread;
 *   - start: the element's start, then the stage threads ("Failed to start
 *     the worker thread" when one cannot be made);
 *   - stop: the element's unblock (unless change_state ran it), then each
 *     stage drains and joins in order, then the element's stop. */
#ifndef VOREL_WORKER_TRANSFORM_H
#define VOREL_WORKER_TRANSFORM_H

#include <gst/base/gstbasetransform.h>

#include "worker_stage.h"

/* An input, a model and an output stage at the most. */
#define QV_WORKER_TRANSFORM_MAX_STAGES 3

/* From check_input: push the buffer on the source pad at once, from the
 * streaming thread, ahead of what is queued (a passthrough). */
#define QV_WORKER_FLOW_PUSH_NOW GST_FLOW_CUSTOM_SUCCESS_1

/* Streaming thread, before a buffer is queued. GST_FLOW_OK queues it;
 * GST_BASE_TRANSFORM_FLOW_DROPPED releases it quietly (upstream sees OK);
 * QV_WORKER_FLOW_PUSH_NOW pushes it at once; any other result releases it
 * and goes upstream (post the element error first). The buffer stays the
 * caller's. */
typedef GstFlowReturn (*QvWorkerCheckFunc)(GstBaseTransform *trans, GstBuffer *buf);

/* A stage's work on one item (the first stage's items are the input
 * buffers): takes ownership of it; returns the result of pushing what it
 * made (a stage that feeds the next returns qv_worker_transform_pass_on's
 * result). */
typedef QvWorkerStage::Handler QvWorkerProcessFunc;

struct QvWorkerStageInfo {
  const char *thread_name;
  QvWorkerProcessFunc process;
  /* Releases an item no worker will handle; gst_buffer_unref when NULL. */
  GDestroyNotify drop;
};

/* What an element of this pattern supplies, set in its class_init. */
struct QvWorkerTransformClass {
  /* Optional, see QvWorkerCheckFunc. */
  QvWorkerCheckFunc check_input;
  /* Optional: the element's own start (device, configuration, pool) before
   * the threads start; FALSE (after posting the element error) fails it. */
  gboolean (*start)(GstBaseTransform *trans);
  /* Optional: makes a worker that waits on the element's own resources
   * return (for example sets its output pool flushing), once a stop: at
   * PAUSED to READY before the base class waits for the streaming thread
   * (which may hold end-of-stream until the worker drains), else before
   * stop drains. */
  void (*unblock)(GstBaseTransform *trans);
  /* Optional: the element's own stop, after every thread has been joined. */
  gboolean (*stop)(GstBaseTransform *trans);
  /* End-of-stream goes on at once instead of waiting for the queue. */
  gboolean eos_passes;

  /* Filled by qv_worker_transform_class_init and _add_stage. */
  QvWorkerStageInfo stages[QV_WORKER_TRANSFORM_MAX_STAGES];
  guint n_stages;
  GstStateChangeReturn (*parent_change_state)(GstElement *element, GstStateChange transition);
};

/* Installs the worker transform's functions in klass, with one stage whose
 * thread is thread_name and whose items are the input buffers. The record
 * lives as long as the class. */
QvWorkerTransformClass *qv_worker_transform_class_init(GstBaseTransformClass *klass, const char *thread_name,
                                                       QvWorkerProcessFunc process);

/* Appends a stage, fed by the previous stage's process through
 * qv_worker_transform_pass_on; drop releases its items. */
void qv_worker_transform_class_add_stage(QvWorkerTransformClass *wclass, const char *thread_name,
                                         QvWorkerProcessFunc process, GDestroyNotify drop);

/* Instance init: makes the element's stages (freed with the element). */
void qv_worker_transform_init(GstBaseTransform *trans);

/* Queues item for stage (1 or 2) from the previous stage's worker, waiting
 * while that queue is full. A flushing stage refuses it, and so does one
 * flushed since the previous worker took the item: the item is released
 * with the stage's drop and GST_FLOW_FLUSHING is returned. */
GstFlowReturn qv_worker_transform_pass_on(GstBaseTransform *trans, guint stage, gpointer item);

/* Streaming thread: stores pool in *slot, an output pool made on the first
 * buffer that the element's unblock sets flushing. The unblock reads *slot
 * under the same lock, so a pool stored after a stop's unblock has run is
 * set flushing here at once. */
void qv_worker_transform_set_pool(GstBaseTransform *trans, GstBufferPool **slot, GstBufferPool *pool);

/* The installed sink_event, for an element that handles some events itself
 * and then chains up to it. */
gboolean qv_worker_transform_sink_event(GstBaseTransform *trans, GstEvent *event);

/* The installed transform_ip: only synchronises controlled values (the
 * decoder transform installs it too). */
GstFlowReturn qv_worker_transform_transform_ip(GstBaseTransform *trans, GstBuffer *buf);

#endif /* VOREL_WORKER_TRANSFORM_H */
