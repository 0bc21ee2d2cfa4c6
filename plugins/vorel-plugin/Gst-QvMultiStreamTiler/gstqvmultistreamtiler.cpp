/* Gst-QvMultiStreamTiler: every batch becomes one picture of the configured
 * size, each frame scaled into its tile of a rows x columns grid (grown to
 * hold the batch), in the batch's colour format (I420, NV12 or planar RGB).
 * The batch metadata follows: one frame record whose objects are the
 * batch's objects, moved and scaled into their tiles.
 *
 * gst-launch-1.0 videotestsrc num-buffers=100 ! video/x-raw,format=I420,width=640,height=360 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0
 *   videotestsrc pattern=ball num-buffers=100 ! video/x-raw,format=I420,width=640,height=360 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_1
 *   Gst-QvStreamMux name=m width=640 height=360 live-source=false !
 *   Gst-QvMultiStreamTiler width=1280 height=360 ! Gst-QvConverter ! 'video/x-raw,format=I420' ! fakesink sync=false
 */
#include "gstqvmultistreamtiler.h"

#include "gpu_select.h"
#include "gst_vorel_meta.h"
#include "lock_gmutex.h"
#include "meta_move.h"
#include "surface_check.h"
#include "surface_pool.h"
#include "tiler_allocator.h"
#include "tiler_layout.h"
#include "tiler_meta.h"
#include "worker_transform.h"

// Registered in qvtiler_init; GST_CAT_DEFAULT sends every GST_DEBUG_OBJECT and GST_ERROR_OBJECT
// call in this file to it.
GST_DEBUG_CATEGORY_STATIC(gst_qv_MultiStreamTiler_debug);
#define GST_CAT_DEFAULT gst_qv_MultiStreamTiler_debug

// PROP_0 takes the value 0, which GObject does not accept as a property id, so the real ids start
// at 1.
enum {
  PROP_0,
  PROP_SILENT,
  PROP_GPU_ID,
  PROP_HEIGHT,
  PROP_WIDTH,
  PROP_ROWS,
  PROP_COLUMNS
};

#define DEFAULT_SILENT FALSE
#define DEFAULT_GPU_ID 0
#define DEFAULT_WIDTH 1920
#define DEFAULT_HEIGHT 1080
#define DEFAULT_ROWS 1
#define DEFAULT_COLUMNS 1
// Bounds of the output pool handed to qv_surface_pool_new_full; they are not properties and are
// set only in init.
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8

// Error text handed to qv_surface_map_input together with gpu_id for each input buffer.
static const char *const kWrongGpuMessage =
    "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvMultiStreamTiler!";

// One caps set for both pads, memory:QVMM surfaces in RGB, NV12 or I420; the output format is not
// chosen here, since the pool takes the first input frame's format.
#define TILER_CAPS                                                                                                  \
  "video/x-raw(memory:QVMM), format = (string) { RGB, NV12, I420 }, width = (int) [ 1, max ], height = (int) [ 1, " \
  "max ], framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(TILER_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(TILER_CAPS));

G_DEFINE_TYPE(GstQvMultiStreamTiler, gst_qv_MultiStreamTiler, GST_TYPE_BASE_TRANSFORM)

static gboolean gst_qv_MultiStreamTiler_init_buffer_pool(GstQvMultiStreamTiler *self,
                                                         QvBufSurfaceColorFormat colorFormat)
{
  // width and height are copied under the object lock because set_property writes them under it;
  // the lock is released before the allocator and pool are made.
  LockGMutex lock(*GST_OBJECT_GET_LOCK(self));
  const guint width = self->width, height = self->height;
  lock.unlock();
  /* A picture whose size does not fit the allocator's slot is refused by
   * it, so the activation fails. */
  GstAllocator *allocator = gst_qvmultistreamtiler_allocator_new(colorFormat, 1, width, height, self->gpu_id);
  GstBufferPool *pool = qv_surface_pool_new_full(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers,
                                                 "Failed to set buffer pool to active 1111");
  gst_object_unref(allocator);
  /* A stop may be setting the pool flushing from its own thread. */
  qv_worker_transform_set_pool(GST_BASE_TRANSFORM(self), &self->pTilerPool, pool);
  return pool != nullptr;
}

/* Streaming thread: the input check, and the output pool on the first
 * buffer (retried by the next buffer when it fails). */
static GstFlowReturn gst_qv_MultiStreamTiler_check_input(GstBaseTransform *trans, GstBuffer *buf)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(trans);
  GstMapInfo map;
  QvBufSurface *surf = qv_surface_map_input(GST_ELEMENT(self), buf, &map, self->gpu_id, kWrongGpuMessage);
  if (!surf)
    return GST_FLOW_ERROR;
  // bufferpool_is_init is touched only here on the streaming thread and in start and stop, both of
  // which clear it.
  if (!self->bufferpool_is_init) {
    // Slot 0's colour format fixes the pool's format until stop; surfaceList[0] is read while the
    // map is still held.
    if (!gst_qv_MultiStreamTiler_init_buffer_pool(self, surf->surfaceList[0].colorFormat)) {
      GST_ERROR_OBJECT(self, "Cannot create bufferpool for Gst-QvMultiStreamTiler\n");
      gst_buffer_unmap(buf, &map);
      return GST_FLOW_ERROR;
    }
    self->bufferpool_is_init = TRUE;
  }
  gst_buffer_unmap(buf, &map);
  return GST_FLOW_OK;
}

/* Reports what kept the frames out of the picture: an element error for a
 * failed resize (every time), a warning once per kind of problem. */
static void gst_qv_MultiStreamTiler_report(GstQvMultiStreamTiler *self, const QvTilerOutcome &outcome)
{
  const char *text = nullptr;
  // Cases that return leave text unset; every case that breaks sets it for the one-time warning
  // below.
  switch (outcome.problem) {
  case QvTilerProblem::NONE:
    return;
  // Only a debug line: check gives these a black outcome, so the picture is still pushed and no
  // warning is posted.
  case QvTilerProblem::EMPTY_BATCH:
  case QvTilerProblem::UNSUPPORTED_FORMAT:
    GST_DEBUG_OBJECT(self, "nothing drawn (problem %d)", static_cast<int>(outcome.problem));
    return;
  case QvTilerProblem::RESIZE_FAILED:
    // Posted on every failure, not once; compose's outcome for this case has push false, so
    // process_buffer also drops the picture.
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Resize failed in Gst-QvMultiStreamTiler"),
                      ("%s", outcome.detail.c_str()));
    return;
  case QvTilerProblem::MIXED_FORMATS:
    text = "Input colour format differs from the tiled output's; the picture is black";
    break;
  case QvTilerProblem::TOO_MANY_FILLED:
  case QvTilerProblem::INCONSISTENT_SLOTS:
    text = "Input batch does not hold frames of one size and format; the picture is black";
    break;
  case QvTilerProblem::EMPTY_TILES:
    text = "The tiles of the grid hold no pixels; the picture is black";
    break;
  case QvTilerProblem::SCALER_REFUSED:
    text = "Input frames cannot be scaled; the picture is black";
    break;
  case QvTilerProblem::NO_SCRATCH:
    text = "No memory for tiling; the picture is dropped";
    break;
  }
  // One bit per problem value, so the enum values must stay below 32 to fit a guint; a problem of
  // value 5, for example, sets bit 0x20.
  const guint bit = 1u << static_cast<int>(outcome.problem);
  // warned is cleared only in start, so each kind is warned about once between start and stop.
  if (self->warned & bit)
    return;
  self->warned |= bit;
  GST_ELEMENT_WARNING(self, STREAM, FAILED, ("%s", text), ("%s", outcome.detail.c_str()));
}

/* The worker's handler: one picture per input buffer, pushed with the
 * input's metadata rebuilt for it. */
static GstFlowReturn gst_qv_MultiStreamTiler_process_buffer(gpointer element, gpointer item)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(element);
  GstBuffer *inbuf = GST_BUFFER(item);
  // The CUDA current device is per host thread, so the worker sets it on each buffer before any
  // other CUDA call.
  cudaSetDevice(static_cast<int>(self->gpu_id));
  // The stream is made lazily on the worker thread and kept until stop. If creation fails, stream
  // stays nullptr, the default stream, and creation is tried again with the next buffer.
  if (!self->stream && cudaStreamCreateWithFlags(&self->stream, cudaStreamNonBlocking) != cudaSuccess)
    self->stream = nullptr;

  GstBuffer *outbuf = nullptr;
  // Blocks while every pool buffer is out; unblock sets the pool flushing to end this wait.
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(self->pTilerPool, &outbuf, nullptr);
  if (acquired != GST_FLOW_OK) {
    /* Only a flushing pool (stop) refuses: the input is dropped. */
    GST_DEBUG_OBJECT(self, "no output buffer: %s", gst_flow_get_name(acquired));
    // The worker owns one reference to inbuf; each return path drops it exactly once.
    gst_buffer_unref(inbuf);
    return acquired;
  }
  GstMapInfo in_map, out_map;
  // Both maps are held across compose; the surfaces are read and written through these pointers
  // until the unmaps below.
  gst_buffer_map(inbuf, &in_map, GST_MAP_READ);
  gst_buffer_map(outbuf, &out_map, GST_MAP_WRITE);
  const auto *in = reinterpret_cast<QvBufSurface *>(in_map.data);
  auto *out = reinterpret_cast<QvBufSurface *>(out_map.data);
  out->numFilled = 1;

  LockGMutex lock(*GST_OBJECT_GET_LOCK(self));
  // qv_tiler_layout may change rows and columns to fit numFilled and writes them back into the
  // properties, so get_property reports the grown grid; the lock keeps this from racing the
  // property calls.
  qv_tiler_layout(in->numFilled, &self->rows, &self->columns);
  const guint rows = self->rows, columns = self->columns;
  lock.unlock();

  // The copied grid is used from here on, so a property change during compose affects only the
  // next buffer.
  const QvTilerOutcome outcome = self->composer->compose(*in, *out, rows, columns, self->stream);
  gst_qv_MultiStreamTiler_report(self, outcome);

  const QvBufSurfaceParams &picture = out->surfaceList[0], &frame = in->surfaceList[0];
  // Built before the unmaps because picture and frame refer into mapped memory. The tile size uses
  // the same rule as compose, so objects land in the tiles their frames were drawn into.
  QvTilerPlacement placement = {columns, 0, 0, frame.width, frame.height};
  qv_tiler_tile_size(picture.width, picture.height, rows, columns, &placement.tile_width, &placement.tile_height);
  gst_buffer_unmap(outbuf, &out_map);
  gst_buffer_unmap(inbuf, &in_map);
  // push is false only for NO_SCRATCH and RESIZE_FAILED; the input is dropped, and GST_FLOW_OK
  // keeps the stream running.
  if (!outcome.push) {
    gst_buffer_unref(outbuf);
    gst_buffer_unref(inbuf);
    return GST_FLOW_OK;
  }

  // The metadata is moved from the input, then rebuilt into one frame record for the picture only
  // when the move reports success.
  if (qv_move_batch_meta(inbuf, outbuf))
    qv_tiler_rebuild_batch_meta(gst_buffer_get_qv_batch_meta(outbuf), placement);
  gst_buffer_unref(inbuf);
  // gst_pad_push takes the output reference, and its flow result becomes the worker's result for
  // this buffer.
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), outbuf);
}

static gboolean gst_qv_MultiStreamTiler_start(GstBaseTransform *trans)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(trans);
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;
  self->bufferpool_is_init = FALSE;
  self->pixel_size = 6;
  // Warnings re-arm on each start; the composer lives until stop deletes it.
  self->warned = 0;
  self->composer = new QvTilerComposer();
  return TRUE;
}

/* A worker waiting for an output buffer returns, so stop can drain. */
static void gst_qv_MultiStreamTiler_unblock(GstBaseTransform *trans)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(trans);
  // pTilerPool is NULL until the first buffer has made a pool.
  if (self->pTilerPool)
    gst_buffer_pool_set_flushing(self->pTilerPool, TRUE);
}

/* After the worker has drained and ended. The grid stays as the layout
 * rule left it. */
static gboolean gst_qv_MultiStreamTiler_stop(GstBaseTransform *trans)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(trans);
  // Cleared together with the pool release, so the next start's first buffer makes a new pool in
  // its own colour format.
  self->bufferpool_is_init = FALSE;
  qv_surface_pool_release(&self->pTilerPool);
  // Deleting the composer frees its device scratch in its destructor.
  delete self->composer;
  self->composer = nullptr;
  if (self->stream)
    cudaStreamDestroy(self->stream);
  self->stream = nullptr;
  return TRUE;
}

static void gst_qv_MultiStreamTiler_set_property(GObject *object, guint prop_id, const GValue *value,
                                                 GParamSpec *pspec)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(object);
  // Every property, gpu_id and silent included, is read and written under the object lock, the
  // same lock the worker takes for the grid.
  LockGMutex lock(*GST_OBJECT_GET_LOCK(self));
  switch (prop_id) {
  case PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case PROP_GPU_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  case PROP_WIDTH:
    self->width = g_value_get_uint(value);
    break;
  case PROP_HEIGHT:
    self->height = g_value_get_uint(value);
    break;
  case PROP_ROWS:
    self->rows = g_value_get_uint(value);
    break;
  case PROP_COLUMNS:
    self->columns = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_MultiStreamTiler_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvMultiStreamTiler *self = GST_QV_MULTISTREAMTILER(object);
  LockGMutex lock(*GST_OBJECT_GET_LOCK(self));
  switch (prop_id) {
  case PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case PROP_GPU_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  case PROP_WIDTH:
    g_value_set_uint(value, self->width);
    break;
  case PROP_HEIGHT:
    g_value_set_uint(value, self->height);
    break;
  case PROP_ROWS:
    g_value_set_uint(value, self->rows);
    break;
  case PROP_COLUMNS:
    g_value_set_uint(value, self->columns);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_MultiStreamTiler_finalize(GObject *object)
{
  G_OBJECT_CLASS(gst_qv_MultiStreamTiler_parent_class)->finalize(object);
}

static void gst_qv_MultiStreamTiler_class_init(GstQvMultiStreamTilerClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_MultiStreamTiler_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_MultiStreamTiler_get_property);
  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qv_MultiStreamTiler_finalize);

  // Shared by all properties except silent; GST_PARAM_MUTABLE_READY marks them as changeable only
  // up to the READY state.
  const auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  // silent takes plain G_PARAM_READWRITE, without the static-strings and mutable flags; in this
  // file only get_property reads it.
  g_object_class_install_property(
      gobject_class, PROP_SILENT,
      g_param_spec_boolean("silent", "Silent", "Produce verbose output ?", DEFAULT_SILENT, G_PARAM_READWRITE));
  g_object_class_install_property(gobject_class, PROP_GPU_ID,
                                  g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT,
                                                    DEFAULT_GPU_ID, flags));
  g_object_class_install_property(
      gobject_class, PROP_WIDTH,
      g_param_spec_uint("width", "Width of the tiled output in pixels.", "Width of the tiled output in pixels.", 0,
                        G_MAXUINT, DEFAULT_WIDTH, flags));
  g_object_class_install_property(
      gobject_class, PROP_HEIGHT,
      g_param_spec_uint("height", "Height of the tiled output in pixels.", "Height of the tiled output in pixels.", 0,
                        G_MAXUINT, DEFAULT_HEIGHT, flags));
  g_object_class_install_property(gobject_class, PROP_ROWS,
                                  g_param_spec_uint("rows", "Number of rows in the Tiled 2D output.",
                                                    "Number of rows in the Tiled 2D output.", 0, G_MAXUINT,
                                                    DEFAULT_ROWS, flags));
  g_object_class_install_property(gobject_class, PROP_COLUMNS,
                                  g_param_spec_uint("columns", "Number of columns in the Tiled 2D output.",
                                                    "Number of columns in the Tiled 2D output.", 0, G_MAXUINT,
                                                    DEFAULT_COLUMNS, flags));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Gst-QvMultiStreamTiler plugin",
                                        "Gst-QvMultiStreamTiler functionality", "gstreamer tiler element",
                                        "Tarvenn Mirelo");

  // Buffers pass check_input on the streaming thread and are then handled by process_buffer on the
  // worker, with start, unblock and stop called around that work.
  QvWorkerTransformClass *worker_class = qv_worker_transform_class_init(trans_class, "qvtiler-tile",
                                                                        gst_qv_MultiStreamTiler_process_buffer);
  worker_class->check_input = gst_qv_MultiStreamTiler_check_input;
  worker_class->start = gst_qv_MultiStreamTiler_start;
  worker_class->unblock = gst_qv_MultiStreamTiler_unblock;
  worker_class->stop = gst_qv_MultiStreamTiler_stop;
}

static void gst_qv_MultiStreamTiler_init(GstQvMultiStreamTiler *self)
{
  // The worker transform's state is set up first; the pool, composer and stream stay NULL here
  // because GObject zero-fills instance structs.
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  self->silent = DEFAULT_SILENT;
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
  self->gpu_id = DEFAULT_GPU_ID;
  self->width = DEFAULT_WIDTH;
  self->height = DEFAULT_HEIGHT;
  self->columns = DEFAULT_COLUMNS;
  self->rows = DEFAULT_ROWS;
}

static gboolean qvtiler_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gst_qv_MultiStreamTiler_debug, "qvtiler", 0, "Template qvtiler");
  // GST_RANK_NONE keeps autoplugging from picking the element, so pipelines name it explicitly.
  return gst_element_register(plugin, "Gst-QvMultiStreamTiler", GST_RANK_NONE, GST_TYPE_QV_MULTISTREAMTILER);
}

/* The descriptor's source field comes from PACKAGE, which names the project's
 * package ("Vorel"); this plug-in's source is "vorel". */
#undef PACKAGE
#define PACKAGE "vorel"
GST_PLUGIN_DEFINE(1, 10, vorel_tiler, "Template QvMultiStreamTiler", qvtiler_init, "1.1.4", "LGPL", "Vorel", "vorel")
