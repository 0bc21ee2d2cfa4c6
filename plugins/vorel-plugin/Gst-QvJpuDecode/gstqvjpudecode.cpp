/* Gst-QvJpuDecode: JPEG images, one complete image a buffer, decoded into
 * single surfaces of frame-width x frame-height in I420, planar RGB or
 * planar BGR. The streaming thread only queues; the decode thread
 * "process_frame" decodes in order and pushes each surface with the next
 * value of the plug-in's running timestamp. An image that cannot be decoded
 * (or has another size) is reported and goes out as a black surface.
 *
 * gst-launch-1.0 multifilesrc location=img_%d.jpg caps=image/jpeg ! Gst-QvJpuDecode frame-width=1920
 *   frame-height=1080 ! m.sink_0 Gst-QvStreamMux name=m width=1920 height=1080 ! fakesink sync=false
 */
#include "gstqvjpudecode.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <atomic>
#include <cstdlib>

#include "decoder_transform.h"
#include "gpu_select.h"
#include "jpudecode_allocator.h"
#include "pts_counter.h"
#include "surface_pool.h"

GST_DEBUG_CATEGORY_STATIC(gst_qv_jpu_decode_debug);
#define GST_CAT_DEFAULT gst_qv_jpu_decode_debug

// PROP_0 keeps id 0 unused, since GObject property ids start at 1.
enum {
  PROP_0,
  PROP_GPU_DEVICE_ID,
  PROP_OUTPUT_FORMAT,
  PROP_FRAME_WIDTH,
  PROP_FRAME_HEIGHT
};

#define DEFAULT_GPU_ID 0
#define DEFAULT_OUTPUT_FORMAT NVJPEG_OUTPUT_YUV
#define DEFAULT_FRAME_WIDTH 1920
#define DEFAULT_FRAME_HEIGHT 1080
// The pool's lower and upper surface counts; no property changes them.
#define DEFAULT_MIN_BUFFERS 5
#define DEFAULT_MAX_BUFFERS 10

/* A library failure while setting up or tearing down ends the process. */
#define CHECK_NVJPEG(call)                                                                                        \
  do {                                                                                                            \
    const nvjpegStatus_t _status = (call);                                                                        \
    if (_status != NVJPEG_STATUS_SUCCESS) {                                                                       \
      g_print("QVJPEG failure: '#%d' at %s:%d\n", static_cast<int>(_status), __FILE_NAME__, __LINE__);            \
      exit(1);                                                                                                    \
    }                                                                                                             \
  } while (0)

/* The driver context start finds current, shared by every JPEG decoder of
 * the process, and the timestamps of their pushed surfaces. */
static std::atomic<CUcontext> cuContext{nullptr};
static QvPtsCounter process_frame_pts;

// Both pads accept any caps: nothing is negotiated, and the output layout comes only from the
// properties.
static GstStaticPadTemplate src_template =
  GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate sink_template =
  GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(GstQvJpuDecode, gst_qv_jpu_decode, GST_TYPE_BASE_TRANSFORM)

static void gst_qv_jpu_decode_finalize(GObject *object);
static void gst_qv_jpu_decode_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qv_jpu_decode_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static gboolean gst_qvjpu_decode_start(GstBaseTransform *btrans);
static gboolean gst_qvjpu_decode_stop(GstBaseTransform *btrans);
static void gst_qvjpu_decode_unblock(GstBaseTransform *btrans);
static void process_frame_begin(gpointer);
static void process_frame_end(gpointer);
static GstFlowReturn process_frame(gpointer element, gpointer item);

// Registers the enum behind output-format once, guarded by g_once_init_enter/leave; the nicks
// "I420", "RGB" and "BGR" are the values a launch line may give.
GType gst_qv_jpudecode_img_format_get_type(void)
{
  static gsize type = 0;
  static const GEnumValue formats[] = {{NVJPEG_OUTPUT_YUV, "YUV FORMAT", "I420"},
                                       {NVJPEG_OUTPUT_RGB, "RGB FORMAT", "RGB"},
                                       {NVJPEG_OUTPUT_BGR, "BGR FORMAT", "BGR"},
                                       {0, NULL, NULL}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstQvJpuDecodeFormat", formats));
  return type;
}

static void gst_qv_jpu_decode_class_init(GstQvJpuDecodeClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *btrans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_jpu_decode_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_jpu_decode_get_property);
  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qv_jpu_decode_finalize);

  // GST_PARAM_MUTABLE_READY allows changes only up to the READY state; start reads the values
  // once, so they hold until the next start.
  const GParamFlags flags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
    gobject_class, PROP_GPU_DEVICE_ID,
    g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT, DEFAULT_GPU_ID, flags));
  g_object_class_install_property(
    gobject_class, PROP_FRAME_HEIGHT,
    g_param_spec_uint("frame-height", "Frame Height", "Height of each frame. This must be same as the input size.",
                      0, G_MAXUINT, DEFAULT_FRAME_HEIGHT, flags));
  g_object_class_install_property(
    gobject_class, PROP_FRAME_WIDTH,
    g_param_spec_uint("frame-width", "Frame Width", "Width of each frame. This must be same as the input size.", 0,
                      G_MAXUINT, DEFAULT_FRAME_WIDTH, flags));
  g_object_class_install_property(
    gobject_class, PROP_OUTPUT_FORMAT,
    g_param_spec_enum("output-format", "Output Format", "output format for jpu decoding",
                      gst_qv_jpudecode_img_format_get_type(), DEFAULT_OUTPUT_FORMAT, flags));

  gst_element_class_set_details_simple(element_class, "Gst-QvJpuDecode plugin", "Gst-QvJpuDecode functionality",
                                       "gstreamer jpu decode element", "Tarvenn Mirelo");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);

  btrans_class->start = GST_DEBUG_FUNCPTR(gst_qvjpu_decode_start);
  btrans_class->stop = GST_DEBUG_FUNCPTR(gst_qvjpu_decode_stop);
  // The shared decoder transform queues incoming buffers and runs process_frame on its own thread
  // named "process_frame"; thread_begin and thread_end bracket that thread's work, and unblock is
  // called to release a thread waiting for a surface.
  QvDecoderTransformClass *d = qv_decoder_transform_class_init(btrans_class, "process_frame", process_frame);
  d->thread_begin = process_frame_begin;
  d->thread_end = process_frame_end;
  d->unblock = gst_qvjpu_decode_unblock;
}

static void gst_qv_jpu_decode_init(GstQvJpuDecode *self)
{
  qv_decoder_transform_init(GST_BASE_TRANSFORM(self));
  self->params = NULL;
  self->output_format = DEFAULT_OUTPUT_FORMAT;
  self->gpu_id = DEFAULT_GPU_ID;
  self->frame_width = DEFAULT_FRAME_WIDTH;
  self->frame_height = DEFAULT_FRAME_HEIGHT;
  self->pJpuDecPool = NULL;
  self->min_buffers = DEFAULT_MIN_BUFFERS;
  self->max_buffers = DEFAULT_MAX_BUFFERS;
}

static void gst_qv_jpu_decode_finalize(GObject *object)
{
  // Only chains up: params and the pool are released by stop, not here.
  G_OBJECT_CLASS(gst_qv_jpu_decode_parent_class)->finalize(object);
}

static void gst_qv_jpu_decode_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvJpuDecode *self = GST_QV_JPU_DECODE(object);
  switch (prop_id) {
  case PROP_GPU_DEVICE_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  case PROP_OUTPUT_FORMAT:
    // The enum value is cast straight to the nvJPEG output format; the registered enum holds just
    // the three formats listed above.
    self->output_format = static_cast<nvjpegOutputFormat_t>(g_value_get_enum(value));
    break;
  case PROP_FRAME_WIDTH:
    self->frame_width = g_value_get_uint(value);
    break;
  case PROP_FRAME_HEIGHT:
    self->frame_height = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_jpu_decode_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvJpuDecode *self = GST_QV_JPU_DECODE(object);
  switch (prop_id) {
  case PROP_GPU_DEVICE_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  case PROP_OUTPUT_FORMAT:
    g_value_set_enum(value, self->output_format);
    break;
  case PROP_FRAME_WIDTH:
    g_value_set_uint(value, self->frame_width);
    break;
  case PROP_FRAME_HEIGHT:
    g_value_set_uint(value, self->frame_height);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

// Adapters giving nvJPEG a device allocator with the int-returning signature it expects, routing
// its device allocations through cudaMalloc and cudaFree.
static int dev_malloc(void **p, size_t s)
{
  return static_cast<int>(cudaMalloc(p, s));
}

static int dev_free(void *p)
{
  return static_cast<int>(cudaFree(p));
}

/* The library objects and the stream; nothing when params is NULL. */
static void gst_qvjpu_decode_free_params(decode_params_t *params)
{
  // Each member is destroyed only if it was created, so start can free a partly built params after
  // a failure.
  if (!params)
    return;
  if (params->nvjpeg_state)
    CHECK_NVJPEG(nvjpegJpegStateDestroy(params->nvjpeg_state));
  if (params->nvjpeg_handle)
    CHECK_NVJPEG(nvjpegDestroy(params->nvjpeg_handle));
  if (params->stream)
    cudaStreamDestroy(params->stream);
  g_free(params);
}

static void process_frame_begin(gpointer)
{
  // Makes the context captured by start current on the decode thread, so its CUDA and nvJPEG calls
  // run in the context of the pool's surfaces; process_frame_end pops it again, so the two must
  // pair.
  cuCtxPushCurrent_v2(cuContext.load());
}

static void process_frame_end(gpointer)
{
  CUcontext popped;
  cuCtxPopCurrent_v2(&popped);
}

/* The decode thread's work on one image: decoded (or black) into a pool
 * surface, stamped and pushed. */
static GstFlowReturn process_frame(gpointer element, gpointer item)
{
  GstQvJpuDecode *self = GST_QV_JPU_DECODE(element);
  GstBuffer *image = GST_BUFFER(item);

  GstBuffer *out = NULL;
  // Blocks while every surface is downstream; once unblock sets the pool flushing, it returns a
  // non-OK flow and the image is dropped.
  GstFlowReturn ret = gst_buffer_pool_acquire_buffer(self->pJpuDecPool, &out, NULL);
  if (ret != GST_FLOW_OK || !out) {
    /* The pool is being shut down: the image goes. */
    GST_DEBUG_OBJECT(self, "no output surface (%s): image dropped", gst_flow_get_name(ret));
    gst_buffer_unref(image);
    return ret;
  }

  GstMapInfo in_map, out_map;
  // A failed input map is not fatal: the surface is filled black below and the warning carries the
  // default reason.
  const gboolean in_mapped = gst_buffer_map(image, &in_map, GST_MAP_READ);
  if (!gst_buffer_map(out, &out_map, GST_MAP_WRITE)) {
    if (in_mapped)
      gst_buffer_unmap(image, &in_map);
    gst_buffer_unref(image);
    gst_buffer_unref(out);
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to map the output surface"), (NULL));
    return GST_FLOW_ERROR;
  }
  // The mapped output memory is a QvBufSurface descriptor; its first slot gives the device block
  // and the width and height the decode writes to.
  const QvBufSurfaceParams &slot = reinterpret_cast<QvBufSurface *>(out_map.data)->surfaceList[0];
  auto *block = static_cast<unsigned char *>(slot.dataPtr);
  std::string why = "the input buffer cannot be read";
  // Stays FALSE on the black-fill path, so an unreadable input also raises the warning.
  gboolean decoded = FALSE;
  if (in_mapped)
    decoded = qv_jpu_decode_image(self->params, in_map.data, in_map.size, block, slot.width, slot.height, &why);
  else
    qv_jpu_decode_fill_black(block, slot.width, slot.height, self->params->fmt);
  // Both maps and the input reference are released before the push, which may block downstream.
  gst_buffer_unmap(out, &out_map);
  if (in_mapped)
    gst_buffer_unmap(image, &in_map);
  gst_buffer_unref(image);
  /* One bad image must not stop the stream: a warning, and black in its
   * place. */
  if (!decoded)
    GST_ELEMENT_WARNING(self, STREAM, DECODE, ("Failed to decode the JPEG image"),
                        ("%s; a black frame goes out in its place", why.c_str()));

  // The counter is shared by every decoder of this kind in the process, so each pushed surface
  // takes the next value whichever element pushes it, not a per-stream count.
  GST_BUFFER_PTS(out) = static_cast<GstClockTime>(process_frame_pts.next());
  // The downstream flow result is returned as the result of this image.
  return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), out);
}

static gboolean gst_qvjpu_decode_start(GstBaseTransform *btrans)
{
  GstQvJpuDecode *self = GST_QV_JPU_DECODE(btrans);

  /* The decoder works on device 0 only: surfaces naming another device would
   * lie about where their pixels are. */
  if (self->gpu_id != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Failed to set GPU device"),
                      ("gpu-id %u: the JPEG decoder works on device 0 only", self->gpu_id));
    return FALSE;
  }
  // Device 0 is selected before anything is created; the context current on this thread afterwards
  // is the one captured below for the decode thread.
  if (!qv_select_gpu(GST_ELEMENT(self), 0))
    return FALSE;

  decode_params_t *params = g_new0(decode_params_t, 1);
  // Non-blocking, so work on this stream does not synchronise with the legacy default stream.
  cudaStreamCreateWithFlags(&params->stream, cudaStreamNonBlocking);

  GstAllocator *allocator = gst_qvjpudecode_allocator_new(self->gpu_id, self->frame_width, self->frame_height,
                                                          gst_check_color(self->output_format));
  // The pool is made before nvJPEG, so a failure here needs only params freed; the local allocator
  // reference is dropped right after, whether or not the pool was made.
  self->pJpuDecPool = qv_surface_pool_new(GST_ELEMENT(self), allocator, self->min_buffers, self->max_buffers);
  gst_object_unref(allocator);
  if (!self->pJpuDecPool) {
    gst_qvjpu_decode_free_params(params);
    return FALSE;
  }

  CUcontext current = NULL;
  cuCtxGetCurrent(&current);
  // Each start overwrites this process-wide value, so every decoder's thread pushes the context
  // that was current at the latest start.
  cuContext = current;

  params->nvjpeg_handle = NULL;
  // One image per batch, decoded with one CPU thread into the format set by output-format.
  params->cpuThread = 1;
  params->batch_size = 1;
  params->fmt = self->output_format;
  nvjpegDevAllocator_t dev_allocator = {dev_malloc, dev_free};
  // The hybrid back-end with the allocator above; a failure in any of these setup calls ends the
  // process through CHECK_NVJPEG.
  CHECK_NVJPEG(nvjpegCreate(NVJPEG_BACKEND_HYBRID, &dev_allocator, &params->nvjpeg_handle));
  CHECK_NVJPEG(nvjpegJpegStateCreate(params->nvjpeg_handle, &params->nvjpeg_state));
  CHECK_NVJPEG(nvjpegDecodeBatchedInitialize(params->nvjpeg_handle, params->nvjpeg_state, params->batch_size,
                                             params->cpuThread, params->fmt));
  // params is stored before the thread starts, since process_frame reads it.
  self->params = params;

  // The decode thread starts last, after params, pool and context exist; if it cannot start,
  // everything built here is undone and start fails.
  if (!qv_decoder_transform_start(btrans)) {
    gst_qvjpu_decode_free_params(self->params);
    self->params = NULL;
    qv_surface_pool_release(&self->pJpuDecPool);
    return FALSE;
  }
  return TRUE;
}

/* A decode thread waiting for a surface that downstream keeps returns and
 * drops its image. */
static void gst_qvjpu_decode_unblock(GstBaseTransform *btrans)
{
  GstQvJpuDecode *self = GST_QV_JPU_DECODE(btrans);
  if (self->pJpuDecPool)
    gst_buffer_pool_set_flushing(self->pJpuDecPool, TRUE);
}

static gboolean gst_qvjpu_decode_stop(GstBaseTransform *btrans)
{
  GstQvJpuDecode *self = GST_QV_JPU_DECODE(btrans);
  // Order matters: unblock first so a thread waiting for a surface returns, then stop the thread,
  // and only then free the params and pool it was using.
  gst_qvjpu_decode_unblock(btrans);
  qv_decoder_transform_stop(btrans);
  gst_qvjpu_decode_free_params(self->params);
  self->params = NULL;
  qv_surface_pool_release(&self->pJpuDecPool);
  return TRUE;
}

static gboolean qvjpudecode_init(GstPlugin *plugin)
{
  GST_DEBUG_CATEGORY_INIT(gst_qv_jpu_decode_debug, "qvjpudecode", 0, "Template qvjpudecode");
  // Registered with rank none, so autoplugging never picks it; a pipeline must name
  // "Gst-QvJpuDecode" explicitly.
  return gst_element_register(plugin, "Gst-QvJpuDecode", GST_RANK_NONE, GST_TYPE_QV_JPU_DECODE);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
#define PACKAGE "vorel"

// 1 and 10 are the GStreamer major and minor versions the descriptor declares; qvjpudecode_init
// runs when the plugin is loaded.
GST_PLUGIN_DEFINE(1, 10, vorel_jpudecode, "Template qvjpudecode", qvjpudecode_init, "1.1.4", "LGPL", "Vorel",
                  "https://vorel.invalid/")
