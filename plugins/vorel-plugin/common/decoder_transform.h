/* The decoder transform: the glue of the two decoders, GstBaseTransform
 * elements whose streaming thread only queues while a worker thread of the
 * element decodes (see README.md in this folder).
 *
 * The element stays a direct GstBaseTransform subclass and keeps its start,
 * stop and work. Its class_init calls qv_decoder_transform_class_init, which
 * installs submit_input_buffer, transform_ip, sink_event and change_state;
 * its instance init calls qv_decoder_transform_init; its start ends with
 * qv_decoder_transform_start and its stop begins with
 * qv_decoder_transform_stop. The installed functions then:
 *   - submit: return a fatal result an earlier push met (or GST_FLOW_EOS
 *     after end-of-stream, where the element asks for it, with one element
 *     warning a run); run input; queue for the worker, waiting while the
 *     queue is full;
 *   - transform_ip: only synchronise controlled values (never reached);
 *   - sink_event: at end-of-stream let the worker handle everything queued
 *     and end, run the element's drained, then forward the event; drop what
 *     is queued at a flush and release a submitter waiting for room;
 *   - change_state: PAUSED to READY releases a submitter waiting for room
 *     and runs the element's unblock before the base class waits for the
 *     streaming thread.
 * After end-of-stream the worker thread has ended: input waits for the next
 * start (what stop then releases) unless the element refuses it. */
#ifndef VOREL_DECODER_TRANSFORM_H
#define VOREL_DECODER_TRANSFORM_H

#include <gst/base/gstbasetransform.h>

#include "worker_stage.h"

/* Streaming thread, before a buffer is queued: may replace *buf (releasing
 * the old one). GST_FLOW_OK queues *buf; GST_BASE_TRANSFORM_FLOW_DROPPED
 * releases it quietly; any other result releases it and goes upstream (post
 * the element error first). */
typedef GstFlowReturn (*QvDecoderInputFunc)(GstBaseTransform *trans, GstBuffer **buf);

/* What a decoder supplies, set in its class_init. */
struct QvDecoderTransformClass {
  /* The worker thread: its name, its work on one input buffer (takes
   * ownership; returns the result of its push, or GST_FLOW_OK), and hooks
   * around its life (optional). */
  const char *thread_name;
  QvWorkerStage::Handler process;
  QvWorkerStage::ThreadHook thread_begin;
  QvWorkerStage::ThreadHook thread_end;
  /* Optional, see QvDecoderInputFunc. */
  QvDecoderInputFunc input;
  /* Optional: streaming thread, at end-of-stream once the worker has ended;
   * returns when the element has pushed everything it will push. */
  void (*drained)(GstBaseTransform *trans);
  /* Optional: PAUSED to READY, makes threads waiting on the element's own
   * resources return (for example sets its output pool flushing). */
  void (*unblock)(GstBaseTransform *trans);
  /* Input after end-of-stream is refused with GST_FLOW_EOS, and the first
   * refusal of a run posts the warning "Buffers after end of stream are
   * dropped: the decoder must be stopped and started again". */
  gboolean refuse_after_eos;

  GstStateChangeReturn (*parent_change_state)(GstElement *element, GstStateChange transition);
};

/* Installs the decoder transform's functions in klass; the element fills in
 * the returned record (it lives as long as the class). */
QvDecoderTransformClass *qv_decoder_transform_class_init(GstBaseTransformClass *klass, const char *thread_name,
                                                         QvWorkerStage::Handler process);

/* Instance init: makes the element's queue (freed with the element). */
void qv_decoder_transform_init(GstBaseTransform *trans);

/* The end of the element's start: clears the kept flow result and the
 * end-of-stream state and starts the worker thread. FALSE after posting
 * "Failed to start the worker thread". */
gboolean qv_decoder_transform_start(GstBaseTransform *trans);

/* The beginning of the element's stop: the worker handles what is queued
 * and ends; what arrived after end-of-stream is released. */
void qv_decoder_transform_stop(GstBaseTransform *trans);

/* Keeps a fatal result of a push by another thread of the element, for the
 * next input call. */
void qv_decoder_transform_keep_flow(GstBaseTransform *trans, GstFlowReturn ret);

/* The installed sink_event, for an element that handles some events itself
 * and then chains up to it. */
gboolean qv_decoder_transform_sink_event(GstBaseTransform *trans, GstEvent *event);

#endif /* VOREL_DECODER_TRANSFORM_H */
