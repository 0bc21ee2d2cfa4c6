/* The muxer's batch forming, apart from the element: per-source input
 * queues, the open batches, the frame counters and the two threads.
 *
 * The batch-forming thread copies or scales each source's oldest queued
 * frame into the next slot of the oldest open batch that has no frame of
 * that source yet, records it in the batch's metadata, and hands batches
 * that are full (counting ended and removed sources) or timed out to the
 * push-out thread, which pushes them in that order through the owner's push
 * function. */
#ifndef GST_QVSTREAMMUX_BATCHER_H
#define GST_QVSTREAMMUX_BATCHER_H

#include <gst/gst.h>

#include <string>
#include <vector>

#include "lock_gmutex.h"
#include "worker_stage.h"

/* What a run of the batcher works with, fixed at start. */
struct QvMuxBatcherConfig {
  guint batch_size = 1;
  guint gpu_id = 0;
  gboolean live_source = TRUE;
  gboolean enable_padding = FALSE;
  /* Whole milliseconds an open batch waits for its sources. */
  guint batched_push_timeout = G_MAXUINT;
  /* Active output pool of surfaces of batch_size slots, made by
   * qv_surface_pool_new (not owned): a buffer coming back to it wakes the
   * batch-forming thread when input waits for one. */
  GstBufferPool *pool = nullptr;
};

class QvMuxBatcher {
public:
  struct Source;
  struct Batch;
  struct Copy;

  /* Pushes one batch downstream (push-out thread); returns the flow. */
  typedef GstFlowReturn (*PushFunc)(gpointer owner, GstBuffer *batch);
  /* Reports that frames could not be batched (batch-forming thread, no
   * lock held): what failed, and why when that is known (else NULL). */
  typedef void (*FailFunc)(gpointer owner, const char *what, const char *why);
  /* Reports the first drop of live input since start (batch-forming
   * thread, no lock held); the run's total comes with the reset. */
  typedef void (*DropFunc)(gpointer owner);

  struct Counters {
    guint queued;   /* input waiting in the source queues */
    guint accepted; /* frames queued since start */
    guint output;   /* frames pushed or dropped since start */
    guint ended;    /* sources present that have ended */
    guint open;     /* batches being filled */
  };

  /* A run's frames, as the reset that ended it found them. */
  struct RunTotals {
    guint accepted;     /* frames queued */
    guint dropped_live; /* newer frames dropped while no output buffer was free */
  };

  QvMuxBatcher(PushFunc push, FailFunc fail, DropFunc dropped, gpointer owner);
  ~QvMuxBatcher();
  QvMuxBatcher(const QvMuxBatcher &) = delete;
  QvMuxBatcher &operator=(const QvMuxBatcher &) = delete;

  /* Sources, in any state. pad_index is the N of "sink_N"; a source's frame
   * counter lives as long as the source. */
  void add_source(gpointer source, guint pad_index);
  gboolean has_pad_index(guint pad_index);
  guint n_sources();
  /* Releases the source's queued frames (counted as output) and forgets it;
   * batches from then on need a frame less. TRUE when the batcher runs, at
   * least one source had ended and now every source left has ended: the
   * stream is over and nobody else will say so. */
  gboolean remove_source(gpointer source);

  /* Starts both threads; FALSE (nothing left running) when one cannot be
   * made. Counters start at 0; input is accepted. */
  gboolean start(const QvMuxBatcherConfig &config);
  /* Stops: queued input not yet in a batch is dropped (counted off), the
   * open batches leave as they are, what is ready is pushed, both threads
   * end; input is dropped until the next start. Safe when not started and
   * from several threads. TRUE when it ended a run, whose totals it leaves
   * in *totals (may be NULL). */
  gboolean reset(RunTotals *totals = nullptr);

  /* Queues buf (ownership moves in) for source and returns TRUE; FALSE
   * after dropping it when not running or after the last end-of-stream. */
  gboolean queue(gpointer source, GstBuffer *buf);
  /* End of stream on source, once its queue has been taken into batches.
   * TRUE when every source present has now ended. */
  gboolean end_of_stream(gpointer source);
  /* Waits until every accepted frame has been pushed or dropped, or the
   * batcher stops. */
  void wait_output();
  /* The fatal result of an earlier push, else GST_FLOW_OK. */
  GstFlowReturn fatal_flow();
  void set_timeout(guint milliseconds);
  Counters counters();

private:
  static gpointer process_loop(gpointer self);
  static GstFlowReturn push_out(gpointer self, gpointer batch);
  static void free_batch(gpointer batch);
  static void buffer_back(gpointer self);
  static void release_buffers(GQueue *buffers);
  Batch *open_batch(GstBuffer *buf);
  void retire(Batch *batch);
  void plan(std::vector<Copy> &copies);
  void copy(std::vector<Copy> &copies, gpointer stream);
  void copy_one(Copy &c, gpointer stream);
  void commit(std::vector<Copy> &copies, const char **failure, std::string *why);
  void wait_copies(LockGMutex &guard);
  gboolean drop_newer_input();
  void drop_queued_input();
  void hand_over(Batch *batch);
  void count_off(guint frames);
  gboolean complete(const Batch *batch) const;
  gboolean stream_over() const;

  PushFunc push_;
  FailFunc fail_;
  DropFunc dropped_;
  gpointer owner_;
  QvMuxBatcherConfig config_;

  /* lock_ guards everything below and the bookkeeping of the open batches;
   * the push-out stage's own lock is taken after it. Frames are copied into
   * their slots without it (copying_), so no source waits for pixel work.
   * cond_ wakes the batch-forming thread, the reset, the end-of-stream
   * waits for a queue and the waits for a copy; output_cond_ wakes
   * wait_output. */
  GMutex lock_;
  GCond cond_;
  GCond output_cond_;
  /* Serialises resets: the last end-of-stream and a stop may race. */
  GMutex reset_lock_;
  /* Output buffers let go of under lock_, released once it is let go of:
   * a buffer back in the pool takes lock_ to wake the batch-forming thread. */
  GQueue spent_ = G_QUEUE_INIT;
  GHashTable *sources_; /* source -> Source */
  GList *open_;         /* batches being filled, oldest first */
  GThread *thread_ = nullptr;
  QvWorkerStage pushout_;
  gboolean running_ = FALSE;
  gboolean stop_ = FALSE;
  gint stopping_ = FALSE; /* a reset is under way: take and copy nothing more; atomic */
  gboolean copying_ = FALSE; /* frames taken from the queues are being copied */
  gboolean drop_input_ = FALSE;
  guint queued_ = 0;
  guint accepted_ = 0;
  guint output_ = 0;
  /* The first fatal push result, kept before the frames are counted out so
   * that a waiter of wait_output() sees it. */
  GstFlowReturn fatal_ = GST_FLOW_OK;
  guint ended_ = 0;
  guint dropped_live_ = 0;        /* frames dropped by drop_newer_input since start */
  gboolean drop_to_tell_ = FALSE; /* the first of them, not yet reported */
};

/* The muxer's debug category "qvstreammux", made once. */
void qv_streammux_debug_init(void);
GST_DEBUG_CATEGORY_EXTERN(gst_qvstream_mux_debug);

/* Stored in every GstQvMeta the muxer makes. */
gpointer gst_qv_meta_copy_func(gpointer data, gpointer user_data);
void gst_qv_meta_release_func(gpointer meta_data, gpointer user_data);

#endif /* GST_QVSTREAMMUX_BATCHER_H */
