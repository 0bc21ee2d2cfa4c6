/* Batch forming and push-out: the muxer's two threads.
 *
 * The batch-forming thread copies or scales each pad's oldest queued frame
 * into the next slot of the oldest open batch that has no frame of that pad
 * yet, records it in the batch's metadata, and hands batches that are full
 * (counting ended pads) or timed out to the push-out thread, which pushes
 * them in that order. */
#include "gst_vorel_meta.h"
#include "gstqvstreammux.h"
#include "lock_gmutex.h"
#include "streammux_kernels.h"
#include "vorel_meta.h"

#define GST_CAT_DEFAULT gst_qvstream_mux_debug

/* How long input waits before the pool is asked again for a free buffer. */
#define POOL_RETRY_US 1000

gpointer gst_qv_meta_copy_func(gpointer, gpointer)
{
  GST_CAT_WARNING(gst_qvstream_mux_debug, "Needs to be improved!\n");
  return NULL;
}

void gst_qv_meta_release_func(gpointer meta_data, gpointer user_data)
{
  auto *batch = static_cast<QvBatchMeta *>(meta_data);
  if (batch && batch->base_meta.release_func)
    batch->base_meta.release_func(batch, NULL);
  if (user_data) {
    auto *base = static_cast<QvBaseMeta *>(user_data);
    if (base->release_func)
      base->release_func(user_data, NULL);
    g_free(user_data);
  }
}

static QvBufSurface *surface_of(GstQvStreamMuxCollectData *collect)
{
  return reinterpret_cast<QvBufSurface *>(collect->buf_Info.data);
}

void gst_qvstreammux_collect_data_free(gpointer data)
{
  auto *collect = static_cast<GstQvStreamMuxCollectData *>(data);
  gst_buffer_unmap(collect->batch_buf, &collect->buf_Info);
  gst_buffer_unref(collect->batch_buf);
  g_list_free(collect->padBufInList);
  g_free(collect);
}

/* A new open batch around an output buffer (ownership moves in), or NULL
 * after releasing it. */
static GstQvStreamMuxCollectData *gst_qvstreammux_get_collect_data(GstQvStreamMux *mux, GstBuffer *buf)
{
  QvBatchMeta *batch = qv_create_batch_meta(mux->batch_size);
  if (!gst_buffer_add_qv_meta(buf, batch, NULL, gst_qv_meta_copy_func, gst_qv_meta_release_func)) {
    qv_destroy_batch_meta(batch);
    gst_buffer_unref(buf);
    return NULL;
  }
  auto *collect = g_new0(GstQvStreamMuxCollectData, 1);
  collect->first_ts = gst_clock_get_time(mux->sys_clock);
  collect->ready_to_push_buf = FALSE;
  collect->batch_buf = buf;
  collect->padBufInList = NULL;
  if (!gst_buffer_map(buf, &collect->buf_Info, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    g_free(collect);
    return NULL;
  }
  surface_of(collect)->numFilled = 0;
  return collect;
}

/* Copies (same size) or scales the frame of in into slot of out and fills
 * the record's sizes. FALSE when a GPU step failed. */
static gboolean gst_qvstreammux_buffer_resize(GstQvStreamMux *mux, GstBuffer *in, QvBufSurface *out, guint slot,
                                              QvFrameMeta *frame, cudaStream_t stream)
{
  GstMapInfo map;
  if (!gst_buffer_map(in, &map, GST_MAP_READ))
    return FALSE;
  const QvBufSurfaceParams &src = reinterpret_cast<QvBufSurface *>(map.data)->surfaceList[0];
  QvBufSurfaceParams &dst = out->surfaceList[slot];
  frame->source_frame_width = src.width;
  frame->source_frame_height = src.height;
  frame->pipeline_width = dst.width;
  frame->pipeline_height = dst.height;
  dst.colorFormat = src.colorFormat;

  cudaError_t err;
  if (src.width == dst.width && src.height == dst.height) {
    err = cudaMemcpyAsync(dst.dataPtr, src.dataPtr, dst.dataSize, cudaMemcpyDeviceToDevice, stream);
  } else {
    float ratio_x = static_cast<float>(src.width) / static_cast<float>(dst.width);
    float ratio_y = static_cast<float>(src.height) / static_cast<float>(dst.height);
    if (mux->enable_padding)
      ratio_x = ratio_y = MAX(ratio_x, ratio_y);
    err = qv_resize_frame_cuda(src.dataPtr, dst.dataPtr, src.colorFormat, src.width, src.height, dst.width,
                               dst.height, ratio_x, ratio_y, stream);
  }
  if (err == cudaSuccess)
    err = cudaStreamSynchronize(stream);
  gst_buffer_unmap(in, &map);
  if (err != cudaSuccess)
    GST_WARNING_OBJECT(mux, "frame of %ux%u into slot %u failed: %s", src.width, src.height, slot,
                       cudaGetErrorString(err));
  return err == cudaSuccess;
}

/* A frame that did not make it into a batch still counts as handled. Caller
 * holds the process lock. */
static void count_off(GstQvStreamMux *mux, guint frames)
{
  mux->totalOutput += frames;
  g_cond_broadcast(&mux->eos_cond);
}

/* Fills the open batch from the pad queues; returns the frames taken. Sets
 * *failure when one of them could not be batched. */
static guint gst_qvstreammux_mux_buffer(GstQvStreamMux *mux, GstQvStreamMuxCollectData *collect,
                                        cudaStream_t stream, const char **failure)
{
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(collect->batch_buf);
  QvBufSurface *surface = surface_of(collect);
  guint taken = 0;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, mux->pads_hashtable);
  while (mux->numInBuf != 0 && g_hash_table_iter_next(&it, &key, &value)) {
    auto *pad = static_cast<GstPad *>(key);
    auto *pd = static_cast<GstQvStreamMuxPadData *>(value);
    if (g_queue_is_empty(&pd->queue) || g_list_find(collect->padBufInList, pad))
      continue;
    auto *in = static_cast<GstBuffer *>(g_queue_pop_head(&pd->queue));
    --mux->numInBuf;
    ++taken;
    const guint slot = surface->numFilled;
    QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
    if (!frame) {
      *failure = "No frame record left for the batch";
      count_off(mux, 1);
    } else if (!gst_qvstreammux_buffer_resize(mux, in, surface, slot, frame, stream)) {
      *failure = "Failed to copy or scale a frame into the batch";
      count_off(mux, 1);
    } else {
      frame->batch_id = slot;
      frame->pad_index = pd->pad_index;
      frame->source_id = pd->pad_index;
      frame->frame_num = pd->frame_num++;
      qv_add_frame_meta_to_batch(batch, frame);
      collect->padBufInList = g_list_prepend(collect->padBufInList, pad);
      ++surface->numFilled;
    }
    gst_buffer_unref(in);
    if (surface->numFilled + mux->eosPadNum >= mux->batch_size) {
      collect->ready_to_push_buf = TRUE;
      break;
    }
  }
  return taken;
}

/* Live sources: keeps only each pad's oldest frame while no output buffer is
 * free. Returns TRUE when something was dropped. */
static gboolean drop_newer_input(GstQvStreamMux *mux)
{
  guint dropped = 0;
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, mux->pads_hashtable);
  while (g_hash_table_iter_next(&it, NULL, &value)) {
    auto *pd = static_cast<GstQvStreamMuxPadData *>(value);
    while (g_queue_get_length(&pd->queue) > 1) {
      gst_buffer_unref(static_cast<GstBuffer *>(g_queue_pop_tail(&pd->queue)));
      ++dropped;
    }
  }
  mux->numInBuf -= dropped;
  if (dropped)
    count_off(mux, dropped);
  return dropped != 0;
}

/* A ready batch leaves for the push-out thread; one that holds no frame (all
 * of its frames failed) goes back to the pool. Caller holds the process
 * lock, which is taken before the stage's own. */
static void hand_over(GstQvStreamMux *mux, GstQvStreamMuxCollectData *collect)
{
  if (surface_of(collect)->numFilled == 0 || !mux->pushout_stage->push(collect))
    gst_qvstreammux_collect_data_free(collect);
  g_cond_broadcast(&mux->process_cond);
}

gpointer gst_qvstreammux_buffer_process_loop(gpointer data)
{
  auto *mux = static_cast<GstQvStreamMux *>(data);
  LockGMutex guard(mux->process_lock);
  /* The device is per thread; start has checked this one. */
  cudaSetDevice(static_cast<int>(mux->gpu_id));
  cudaStream_t stream = nullptr;
  if (cudaStreamCreate(&stream) != cudaSuccess)
    stream = nullptr; /* the default stream serves as well */

  while (!mux->stop) {
    if (mux->numInBuf == 0 && !mux->collect_buf_list) {
      guard.wait(mux->process_cond);
      continue;
    }

    const char *failure = nullptr;
    gboolean progress = FALSE;
    GstClockTime deadline = GST_CLOCK_TIME_NONE;
    for (GList *l = mux->collect_buf_list, *next; l; l = next) {
      next = l->next;
      auto *collect = static_cast<GstQvStreamMuxCollectData *>(l->data);
      const GstClockTime now = gst_clock_get_time(mux->sys_clock);
      if (mux->numInBuf != 0 && gst_qvstreammux_mux_buffer(mux, collect, stream, &failure) != 0)
        progress = TRUE;
      const guint64 timeout_ns = (static_cast<guint64>(mux->batched_push_timeout) + 1) * GST_MSECOND;
      if (surface_of(collect)->numFilled + mux->eosPadNum >= mux->batch_size || collect->ready_to_push_buf ||
          now - collect->first_ts >= timeout_ns) {
        mux->collect_buf_list = g_list_delete_link(mux->collect_buf_list, l);
        hand_over(mux, collect);
        progress = TRUE;
      } else {
        deadline = MIN(deadline, collect->first_ts + timeout_ns);
      }
    }

    gboolean wait_for_pool = FALSE;
    if (mux->numInBuf != 0) {
      /* What is still queued belongs to pads that are in every open batch. */
      GstBuffer *buf = NULL;
      if (gst_buffer_pool_acquire_buffer(mux->streammux_buf_pool, &buf, &mux->bufferPoolAcquireParas) ==
          GST_FLOW_OK) {
        GstQvStreamMuxCollectData *collect = gst_qvstreammux_get_collect_data(mux, buf);
        if (collect) {
          mux->collect_buf_list = g_list_append(mux->collect_buf_list, collect);
          progress = TRUE;
        } else {
          failure = "Failed to prepare an output batch";
        }
      } else {
        if (mux->live_source && drop_newer_input(mux))
          progress = TRUE;
        wait_for_pool = TRUE;
      }
    }

    if (progress || failure) {
      /* Let chain functions, end-of-stream and the reset in; the next pass
       * sees what they changed. */
      g_cond_broadcast(&mux->process_cond);
      guard.unlock();
      if (failure) {
        GST_ELEMENT_ERROR(mux, STREAM, FAILED, ("%s", failure), (NULL));
        /* A failure that recurs must not spin. */
        if (!progress)
          g_usleep(POOL_RETRY_US);
      }
      guard.lock();
      continue;
    }

    /* Nothing moved, and the state was examined under this same hold of the
     * lock: sleep until the earliest batch is due, a pool buffer may be
     * back, or input, an end-of-stream, a property or the reset wakes us. */
    gint64 end = G_MAXINT64;
    if (deadline != GST_CLOCK_TIME_NONE) {
      const GstClockTime now = gst_clock_get_time(mux->sys_clock);
      end = g_get_monotonic_time() + (deadline > now ? (deadline - now + 999) / 1000 : 0);
    }
    if (wait_for_pool)
      end = MIN(end, g_get_monotonic_time() + POOL_RETRY_US);
    if (end == G_MAXINT64)
      guard.wait(mux->process_cond);
    else
      guard.wait_until(mux->process_cond, end);
  }
  guard.unlock();
  if (stream)
    cudaStreamDestroy(stream);
  return NULL;
}

GstFlowReturn gst_qvstreammux_buffer_pushout(gpointer element, gpointer data)
{
  auto *mux = static_cast<GstQvStreamMux *>(element);
  auto *collect = static_cast<GstQvStreamMuxCollectData *>(data);
  gst_qvstreammux_push_stream_start(mux);
  const guint filled = surface_of(collect)->numFilled;
  gst_buffer_unmap(collect->batch_buf, &collect->buf_Info);
  const GstFlowReturn ret = gst_pad_push(mux->srcpad, collect->batch_buf);
  if (ret != GST_FLOW_OK)
    GST_DEBUG_OBJECT(mux, "pushing a batch of %u: %s", filled, gst_flow_get_name(ret));
  g_list_free(collect->padBufInList);
  g_free(collect);
  LockGMutex guard(mux->process_lock);
  count_off(mux, filled);
  return ret;
}
