/* Gst-QvSegVisual: the segmentation class maps that Gst-QvInfer attaches to
 * the frames of a batch, painted as a planar RGB batch of the element's own
 * size, one colour per class. The input's pixels are not read; the output
 * carries no batch metadata and no timestamps.
 *
 * With segmenter.json configuring a segmentation network ("network-type": 2,
 * for instance the test fixture kesa_segmenter.so of the build tree with
 * "infer-dims": [3, 360, 640]), the ball becomes green on red:
 *
 * gst-launch-1.0 videotestsrc pattern=ball num-buffers=100 ! video/x-raw,format=I420,width=640,height=360 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0
 *   Gst-QvStreamMux name=m width=640 height=360 live-source=false ! Gst-QvInfer config-file-path=segmenter.json !
 *   Gst-QvSegVisual width=640 height=360 ! Gst-QvConverter ! 'video/x-raw,format=I420' ! fakesink sync=false
 */
#include "gstqvsegvisual.h"

#include <cuda_runtime.h>

#include "gpu_select.h"
#include "gst_vorel_meta.h"
#include "segvisual_allocator.h"
#include "segvisual_render.h"
#include "surface_check.h"
#include "surface_pool.h"
#include "worker_transform.h"

// Logs of this element go to this category, created in qvsegvisual_init; GST_CAT_DEFAULT makes the
// GST_WARNING_OBJECT-style macros of this file use it.
GST_DEBUG_CATEGORY_STATIC(gst_qv_segvisual_debug);
#define GST_CAT_DEFAULT gst_qv_segvisual_debug

// Property ids for set_property and get_property; PROP_0 takes the value 0, which GObject does not
// accept as a property id, so real ids start at 1.
enum {
  PROP_0,
  PROP_SILENT,
  PROP_GPU_ID,
  PROP_BATCH_SIZE,
  PROP_HEIGHT,
  PROP_OPERATE_ON_SEG_META_ID,
  PROP_UNIQUE_ID,
  PROP_WIDTH
};

// Defaults of the properties, given to the param specs in class_init and set again in
// gst_qv_segvisual_init so get_property reports the same values before any set.
#define DEFAULT_SILENT FALSE
#define DEFAULT_GPU_ID 0
#define DEFAULT_BATCH_SIZE 1
#define DEFAULT_WIDTH 1280
#define DEFAULT_HEIGHT 720
#define DEFAULT_UNIQUE_ID 0
#define DEFAULT_META_ID -1
// Bounds of the output pool handed to qv_surface_pool_new in start; no property changes them.
#define DEFAULT_MIN_BUFFERS 4
#define DEFAULT_MAX_BUFFERS 8

// Text for an input on the wrong GPU, passed to qv_surface_map_input together with gpu-id.
static const char *const kWrongGpuMessage =
    "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvSegVisual!";
// Printed to stderr and posted as the element error when the input batch and the output surface
// differ in slot count.
static const char *const kBatchSizeMessage = "Error: batchSize is not equal in GstQvSegVisual!";

// Only device-memory (QVMM) RGB or NV12 batches are accepted; the source pad accepts any caps.
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw(memory:QVMM), format = (string) { RGB, NV12 }, width = (int) [ 1, max ], "
                    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Defines gst_qv_segvisual_get_type with GstBaseTransform as parent; class_init and init below are
// the two functions it requires.
G_DEFINE_TYPE(GstQvSegVisual, gst_qv_segvisual, GST_TYPE_BASE_TRANSFORM)

/* Streaming thread: a usable surface of our GPU that carries a batch. */
static GstFlowReturn gst_qv_segvisual_check_input(GstBaseTransform *trans, GstBuffer *buf)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(trans);
  GstMapInfo map;
  // The map only checks the buffer against gpu-id; nothing is read, so it is unmapped at once.
  if (!qv_surface_map_input(GST_ELEMENT(self), buf, &map, self->gpu_id, kWrongGpuMessage))
    return GST_FLOW_ERROR;
  gst_buffer_unmap(buf, &map);
  // Without batch metadata there is nothing to paint; DROPPED discards this buffer but keeps the
  // stream running, where an error would stop it.
  if (!gst_buffer_get_qv_batch_meta(buf)) {
    GST_WARNING_OBJECT(self, "buffer without batch metadata dropped");
    return GST_BASE_TRANSFORM_FLOW_DROPPED;
  }
  return GST_FLOW_OK;
}

/* The worker's handler: one painted output batch per input batch. A batch
 * that cannot be painted is dropped, so the worker always goes on. */
static GstFlowReturn gst_qv_segvisual_process_loop(gpointer element, gpointer item)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(element);
  GstBuffer *inbuf = GST_BUFFER(item);
  // The CUDA runtime keeps the current device per thread and this runs on the worker thread, so
  // the device is set before draw's CUDA work on each batch.
  cudaSetDevice(static_cast<int>(self->gpu_id));

  GstBuffer *outbuf = nullptr;
  // May wait while every buffer of the pool is out downstream; unblock sets the pool flushing so
  // this wait ends with GST_FLOW_FLUSHING.
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(self->segPool, &outbuf, nullptr);
  if (acquired != GST_FLOW_OK) {
    /* A flushing pool means stop: nothing to report. */
    if (acquired != GST_FLOW_FLUSHING)
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to acquire a buffer from the output pool"),
                        ("%s", gst_flow_get_name(acquired)));
    gst_buffer_unref(inbuf);
    // inbuf belongs to this handler and is released on every path; only FLUSHING is passed back,
    // other failures return OK so the batch is dropped and the worker keeps going.
    return acquired == GST_FLOW_FLUSHING ? acquired : GST_FLOW_OK;
  }

  GstMapInfo in_map, out_map;
  // Each failure path releases exactly what was taken so far and returns OK after posting the
  // error, so one unmappable batch does not end the worker.
  if (!gst_buffer_map(inbuf, &in_map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to map the input buffer"), (nullptr));
    gst_buffer_unref(outbuf);
    gst_buffer_unref(inbuf);
    return GST_FLOW_OK;
  }
  if (!gst_buffer_map(outbuf, &out_map, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to map the output buffer"), (nullptr));
    gst_buffer_unmap(inbuf, &in_map);
    gst_buffer_unref(outbuf);
    gst_buffer_unref(inbuf);
    return GST_FLOW_OK;
  }
  // The mapped memory of these buffers is the QvBufSurface descriptor of the batch, not its
  // pixels.
  const auto *in = reinterpret_cast<const QvBufSurface *>(in_map.data);
  auto *out = reinterpret_cast<QvBufSurface *>(out_map.data);

  bool painted = false;
  // The output's slot count comes from the allocator made from batch-size in start; for example
  // batch-size 1 with a 4-slot input batch posts the error and paints nothing.
  if (in->batchSize != out->batchSize) {
    g_printerr("%s", kBatchSizeMessage);
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", kBatchSizeMessage),
                      ("input batch of %u slots, batch-size %u", in->batchSize, out->batchSize));
  } else {
    // meta_id is copied under the object lock because set_property writes it under the same lock
    // from other threads.
    GST_OBJECT_LOCK(self);
    const gint meta_id = self->meta_id;
    GST_OBJECT_UNLOCK(self);
    // color_buf, freed by stop with cudaFree, is passed by address so draw can set it and keep it
    // from one batch to the next.
    painted = draw(gst_buffer_get_qv_batch_meta(inbuf), out, nullptr, meta_id, &self->color_buf);
  }
  gst_buffer_unmap(outbuf, &out_map);
  gst_buffer_unmap(inbuf, &in_map);
  /* The batch metadata goes with the input. */
  gst_buffer_unref(inbuf);
  // Unpainted output goes back to the pool without being pushed; OK keeps the worker running.
  if (!painted) {
    gst_buffer_unref(outbuf);
    return GST_FLOW_OK;
  }
  // gst_pad_push takes ownership of outbuf; its flow result is returned to the worker.
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), outbuf);
}

static gboolean gst_qv_segvisual_start(GstBaseTransform *trans)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(trans);
  // The GPU is selected before the allocator and pool are made; FALSE here fails the start.
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;
  // Size, batch and GPU are read under the object lock since set_property may run on another
  // thread; the surfaces are RGB whatever the input format.
  GST_OBJECT_LOCK(self);
  GstAllocator *allocator = gst_qvsegvisual_allocator_new(QVBUF_COLOR_FORMAT_RGB, self->frame_batch,
                                                          self->frame_width, self->frame_height, self->gpu_id);
  GST_OBJECT_UNLOCK(self);
  self->segPool = qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  // Drops this function's reference to the allocator once the pool has been made; a NULL pool
  // fails the start.
  gst_object_unref(allocator);
  return self->segPool != nullptr;
}

/* A worker waiting for an output buffer returns, so stop can drain: the
 * batches still queued are then dropped. */
static void gst_qv_segvisual_unblock(GstBaseTransform *trans)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(trans);
  // segPool is NULL until start has made it; flushing wakes a worker blocked in
  // gst_buffer_pool_acquire_buffer.
  if (self->segPool)
    gst_buffer_pool_set_flushing(self->segPool, TRUE);
}

/* After the worker has ended. */
static gboolean gst_qv_segvisual_stop(GstBaseTransform *trans)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(trans);
  qv_surface_pool_release(&self->segPool);
  if (self->color_buf)
    cudaFree(self->color_buf);
  // Reset so that a later start and stop do not free the same memory twice.
  self->color_buf = nullptr;
  return TRUE;
}

static void gst_qv_segvisual_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(object);
  // Every field is written under the object lock; batch-size, width, height and gpu-id are read by
  // start, so they take effect at the next start, while operate-on-seg-meta-id is read per batch.
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
  case PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case PROP_GPU_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  case PROP_BATCH_SIZE:
    self->frame_batch = g_value_get_uint(value);
    break;
  case PROP_HEIGHT:
    self->frame_height = g_value_get_uint(value);
    break;
  case PROP_OPERATE_ON_SEG_META_ID:
    self->meta_id = g_value_get_int(value);
    break;
  case PROP_UNIQUE_ID:
    self->unique_id = g_value_get_uint(value);
    break;
  case PROP_WIDTH:
    self->frame_width = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_qv_segvisual_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvSegVisual *self = GST_QV_SEGVISUAL(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
  case PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case PROP_GPU_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  case PROP_BATCH_SIZE:
    g_value_set_uint(value, self->frame_batch);
    break;
  case PROP_HEIGHT:
    g_value_set_uint(value, self->frame_height);
    break;
  case PROP_OPERATE_ON_SEG_META_ID:
    g_value_set_int(value, self->meta_id);
    break;
  case PROP_UNIQUE_ID:
    g_value_set_uint(value, self->unique_id);
    break;
  case PROP_WIDTH:
    g_value_set_uint(value, self->frame_width);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_qv_segvisual_class_init(GstQvSegVisualClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_segvisual_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_segvisual_get_property);

  // GST_PARAM_MUTABLE_READY marks these properties as changeable only in the NULL or READY state,
  // which fits values that start reads once; silent is installed with plain G_PARAM_READWRITE.
  const auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      gobject_class, PROP_SILENT,
      g_param_spec_boolean("silent", "Silent", "Produce verbose output ?", DEFAULT_SILENT, G_PARAM_READWRITE));
  g_object_class_install_property(gobject_class, PROP_GPU_ID,
                                  g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT,
                                                    DEFAULT_GPU_ID, flags));
  g_object_class_install_property(gobject_class, PROP_BATCH_SIZE,
                                  g_param_spec_uint("batch-size", "Maximum batch size for inference",
                                                    "Maximum batch size for inference", 0, G_MAXUINT,
                                                    DEFAULT_BATCH_SIZE, flags));
  g_object_class_install_property(gobject_class, PROP_HEIGHT,
                                  g_param_spec_uint("height", "Height of each frame in output batched buffer",
                                                    "Height of each frame in output batched buffer", 0, G_MAXUINT,
                                                    DEFAULT_HEIGHT, flags));
  // The spec's range starts at -1, so any lower value is rejected.
  g_object_class_install_property(
      gobject_class, PROP_OPERATE_ON_SEG_META_ID,
      g_param_spec_int("operate-on-seg-meta-id", "visualize segmentation on seg-metadata with this unique ID",
                       "Set to -1 to visualize on all metadata", -1, G_MAXINT, DEFAULT_META_ID, flags));
  g_object_class_install_property(
      gobject_class, PROP_UNIQUE_ID,
      g_param_spec_uint("unique-id", "Unique ID for the element. Can be used to identify output of the element",
                        "Unique ID for the element. Can be used to identify output of the element", 0, G_MAXUINT,
                        DEFAULT_UNIQUE_ID, flags));
  g_object_class_install_property(gobject_class, PROP_WIDTH,
                                  g_param_spec_uint("width", "Width of each frame in output batched buffer",
                                                    "Width of each frame in output batched buffer", 0, G_MAXUINT,
                                                    DEFAULT_WIDTH, flags));

  gst_element_class_set_static_metadata(element_class, "Gst-QvSegVisual plugin", "Gst-QvSegVisual functionality",
                                        "gstreamer segvisual element", "Tarvenn Mirelo");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);

  // Hands the base transform to the worker-transform layer with process_loop as the per-batch
  // handler; the hooks below run as check_input per buffer on the streaming thread, start before
  // the worker runs, unblock to wake it, and stop after it has ended.
  QvWorkerTransformClass *worker_class =
      qv_worker_transform_class_init(trans_class, "qvsegvis-draw", gst_qv_segvisual_process_loop);
  worker_class->check_input = gst_qv_segvisual_check_input;
  worker_class->start = gst_qv_segvisual_start;
  worker_class->unblock = gst_qv_segvisual_unblock;
  worker_class->stop = gst_qv_segvisual_stop;
}

static void gst_qv_segvisual_init(GstQvSegVisual *self)
{
  // The worker-transform layer sets up its own instance state first; the fields below repeat the
  // param-spec defaults, and min_buffers and max_buffers have no property.
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  self->silent = DEFAULT_SILENT;
  self->gpu_id = DEFAULT_GPU_ID;
  self->unique_id = DEFAULT_UNIQUE_ID;
  self->meta_id = DEFAULT_META_ID;
  self->frame_batch = DEFAULT_BATCH_SIZE;
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
  self->frame_width = DEFAULT_WIDTH;
  self->frame_height = DEFAULT_HEIGHT;
}

static gboolean qvsegvisual_init(GstPlugin *plugin)
{
  // The category is created before registration so it exists before any element logs;
  // GST_RANK_NONE keeps automatic pipeline building from choosing the element.
  GST_DEBUG_CATEGORY_INIT(gst_qv_segvisual_debug, "qvsegvisual", 0, "Template qvsegvisual");
  return gst_element_register(plugin, "Gst-QvSegVisual", GST_RANK_NONE, GST_TYPE_QV_SEGVISUAL);
}

/* The descriptor's source field comes from PACKAGE, which names the project's
 * package ("Vorel"); this plug-in's source is "vorel". */
#undef PACKAGE
#define PACKAGE "vorel"
// Requires GStreamer 1.10 or later; vorel_segvisual names the descriptor symbol GStreamer looks up
// when loading the library.
GST_PLUGIN_DEFINE(1, 10, vorel_segvisual, "Template qvsegvisual", qvsegvisual_init, "1.1.4", "LGPL", "Vorel",
                  "vorel")
