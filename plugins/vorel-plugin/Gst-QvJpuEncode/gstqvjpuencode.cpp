/* Gst-QvJpuEncode: every frame of every surface buffer (I420 or NV12,
 * single frames or batches) encoded to JPEG and written to a file of its
 * own, "output_<n>.jpg" under save-file-path, numbered from 1 at every
 * start. Nothing is pushed downstream; events, end of stream included, pass
 * on at once while the encode thread works through its queue.
 *
 * gst-launch-1.0 videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=640,height=480 !
 *   Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! Gst-QvJpuEncode save-file-path=/tmp/qvjpeg !
 *   fakesink
 */
#include "gstqvjpuencode.h"

#include <cuda_runtime.h>

#include <utility>

#include "gpu_select.h"
#include "lock_gmutex.h"
#include "surface_check.h"
#include "worker_transform.h"

GST_DEBUG_CATEGORY_STATIC(gst_qv_jpu_encode_debug);
#define GST_CAT_DEFAULT gst_qv_jpu_encode_debug

// PROP_0 holds the zero id that GObject reserves; the other values name the installed properties.
enum {
  PROP_0,
  PROP_SILENT,
  PROP_GPU_DEVICE_ID,
  PROP_SAVE_FILE_PATH
};

#define DEFAULT_SILENT FALSE
#define DEFAULT_GPU_ID 0
// Also spliced into a warning literal in set_property, so it must stay a string literal.
#define DEFAULT_SAVE_FILE_PATH "/home"

// Passed to qv_surface_map_input as the message for a buffer whose surface is on a device other
// than gpu-id.
static const char *const kWrongGpu =
  "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvJpuEncode!";

// Only I420 or NV12 surfaces are accepted; the src pad takes any caps because nothing is pushed
// downstream.
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
  "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
  GST_STATIC_CAPS("video/x-raw(memory:QVMM), format = (string) { I420, NV12}, width = (int) [ 1, max ], "
                  "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]"));
static GstStaticPadTemplate src_template =
  GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(GstQvJpuEncode, gst_qv_jpu_encode, GST_TYPE_BASE_TRANSFORM)

static void gst_qv_jpu_encode_finalize(GObject *object);
static void gst_qv_jpu_encode_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qv_jpu_encode_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static gboolean gst_qv_jpu_encode_start(GstBaseTransform *btrans);
static gboolean gst_qv_jpu_encode_stop(GstBaseTransform *btrans);
static GstFlowReturn gst_qv_jpu_encode_check_input(GstBaseTransform *btrans, GstBuffer *inbuf);
static GstFlowReturn gst_qv_jpu_encode_process_buffer(gpointer element, gpointer item);
static GstCaps *gst_qv_jpu_transform_caps(GstBaseTransform *btrans, GstPadDirection direction, GstCaps *caps,
                                          GstCaps *filter);
static gboolean gst_qv_jpu_set_caps(GstBaseTransform *btrans, GstCaps *incaps, GstCaps *outcaps);

static void gst_qv_jpu_encode_class_init(GstQvJpuEncodeClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *btrans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_qv_jpu_encode_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_qv_jpu_encode_get_property);
  gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_qv_jpu_encode_finalize);

  /* Submission checks and queues; the encode thread writes the files;
   * end of stream does not wait for it. */
  QvWorkerTransformClass *worker_class =
    qv_worker_transform_class_init(btrans_class, "qvjpuenc-encode", gst_qv_jpu_encode_process_buffer);
  // check_input runs before a buffer is queued, so a buffer it rejects never reaches
  // process_buffer.
  worker_class->check_input = gst_qv_jpu_encode_check_input;
  worker_class->start = gst_qv_jpu_encode_start;
  worker_class->stop = gst_qv_jpu_encode_stop;
  worker_class->eos_passes = TRUE;
  btrans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_qv_jpu_transform_caps);
  btrans_class->set_caps = GST_DEBUG_FUNCPTR(gst_qv_jpu_set_caps);

  g_object_class_install_property(
    gobject_class, PROP_SILENT,
    g_param_spec_boolean("silent", "Silent", "Produce verbose output ?", DEFAULT_SILENT, G_PARAM_READWRITE));
  // GST_PARAM_MUTABLE_PLAYING lets the path change while frames are being written, which is why
  // every access to it takes path_lock.
  g_object_class_install_property(
    gobject_class, PROP_SAVE_FILE_PATH,
    g_param_spec_string("save-file-path", "Save File Path",
                        "Path to the saving file for this instance of qvjpuencode", DEFAULT_SAVE_FILE_PATH,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_PLAYING)));
  // Changeable only up to READY, because start selects this device and the encode thread sets it
  // for every buffer.
  g_object_class_install_property(
    gobject_class, PROP_GPU_DEVICE_ID,
    g_param_spec_uint("gpu-id", "Set GPU Device ID", "Set GPU Device ID", 0, G_MAXUINT, DEFAULT_GPU_ID,
                      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                               GST_PARAM_MUTABLE_READY)));

  gst_element_class_set_details_simple(element_class, "Gst-QvJpuEncode plugin", "Gst-QvJpuEncode functionality",
                                       "gstreamer jpu encode element", "Tarvenn Mirelo");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);

  GST_DEBUG_CATEGORY_INIT(gst_qv_jpu_encode_debug, "qvjpuencode", 0, "Template qvjpuencode");
}

static void gst_qv_jpu_encode_init(GstQvJpuEncode *self)
{
  // The worker base is set up before any field of this element.
  qv_worker_transform_init(GST_BASE_TRANSFORM(self));
  self->silent = DEFAULT_SILENT;
  self->gpu_id = DEFAULT_GPU_ID;
  self->jpgHandle = NULL;
  self->batch = NULL;
  g_mutex_init(&self->path_lock);
  self->save_file_path = g_strdup(DEFAULT_SAVE_FILE_PATH);
}

static void gst_qv_jpu_encode_finalize(GObject *object)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(object);
  // Finalisation destroys the last encoder handle, since stop keeps it; deleting a NULL batch does
  // nothing.
  if (self->jpgHandle && cujpegDestroyEncoderHandle(self->jpgHandle) != NVJPEG_STATUS_SUCCESS)
    g_print("Failed to cujpegDestroyEncoder\n");
  self->jpgHandle = NULL;
  delete self->batch;
  g_mutex_clear(&self->path_lock);
  g_free(self->save_file_path);
  G_OBJECT_CLASS(gst_qv_jpu_encode_parent_class)->finalize(object);
}

// TRUE only when path names a directory that can be opened for listing; the directory is closed at
// once.
static gboolean gst_qv_jpu_encode_dir_opens(const gchar *path)
{
  GDir *dir = g_dir_open(path, 0, NULL);
  if (!dir)
    return FALSE;
  g_dir_close(dir);
  return TRUE;
}

/* A copy of save-file-path, for a reader that may outlive a change of it. */
static gchar *gst_qv_jpu_encode_dup_path(GstQvJpuEncode *self)
{
  // The guard is released on return, after the copy is made.
  LockGMutex guard(self->path_lock);
  return g_strdup(self->save_file_path);
}

static void gst_qv_jpu_encode_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(object);
  switch (prop_id) {
  case PROP_SILENT:
    self->silent = g_value_get_boolean(value);
    break;
  case PROP_GPU_DEVICE_ID:
    self->gpu_id = g_value_get_uint(value);
    break;
  case PROP_SAVE_FILE_PATH: {
    const gchar *path = g_value_get_string(value);
    // A NULL value is not an error: the path goes back to the default, and no directory is created
    // for it.
    if (!path)
      GST_WARNING_OBJECT(self, "save-file-path set to NULL: back to " DEFAULT_SAVE_FILE_PATH);
    /* What "mkdir -p" does, never through a shell; before the encode thread
     * can see the new path. */
    if (path && !gst_qv_jpu_encode_dir_opens(path) && g_mkdir_with_parents(path, 0755) != 0)
      g_print("Error: save_file_path is an invalid value\n");
    // The copy is made outside the lock and swapped in, so the lock covers only the pointer
    // exchange and the old string is freed after release; the path is stored even when the
    // directory could not be made.
    gchar *copy = g_strdup(path ? path : DEFAULT_SAVE_FILE_PATH);
    {
      LockGMutex guard(self->path_lock);
      std::swap(copy, self->save_file_path);
    }
    g_free(copy);
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void gst_qv_jpu_encode_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(object);
  switch (prop_id) {
  case PROP_SILENT:
    g_value_set_boolean(value, self->silent);
    break;
  case PROP_GPU_DEVICE_ID:
    g_value_set_uint(value, self->gpu_id);
    break;
  case PROP_SAVE_FILE_PATH: {
    // The lock is held while GValue copies the string, so a concurrent set cannot free it in the
    // middle of the copy.
    LockGMutex guard(self->path_lock);
    g_value_set_string(value, self->save_file_path);
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static gboolean gst_qv_jpu_encode_start(GstBaseTransform *btrans)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(btrans);

  // A device that cannot be selected fails start before anything else is set up.
  if (!qv_select_gpu(GST_ELEMENT(self), self->gpu_id))
    return FALSE;

  /* The handle of an earlier start is not needed any more. */
  if (self->jpgHandle)
    cujpegDestroyEncoderHandle(self->jpgHandle);
  self->jpgHandle = NULL;
  // A failed creation only prints; start goes on with jpgHandle NULL, which process_buffer passes
  // to encode as it is.
  if (cujpegCreateEncoderHandle(&self->jpgHandle) != NVJPEG_STATUS_SUCCESS) {
    g_print("Failed to cujpegCreateEncoderHandle\n");
    self->jpgHandle = NULL;
  }

  /* File numbers start again at 1. */
  delete self->batch;
  self->batch = new QvJpuEncodeBatch();

  // The directory is checked through a copy of the path; an unusable one posts an element error,
  // and start still returns TRUE.
  gchar *path = gst_qv_jpu_encode_dup_path(self);
  if (!gst_qv_jpu_encode_dir_opens(path))
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED,
                      ("Please check property value of save_file_path, you set an invalid value in  "
                       "Gst-QvJpuEncode!"),
                      ("cannot open the directory \"%s\"", path));
  g_free(path);
  return TRUE;
}

static gboolean gst_qv_jpu_encode_stop(GstBaseTransform *btrans)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(btrans);
  // The batch belongs to the stream; the encoder handle stays until the next start or
  // finalisation.
  delete self->batch;
  self->batch = NULL;
  return TRUE;
}

/* Streaming thread: only surfaces the encoder can read are queued. */
static GstFlowReturn gst_qv_jpu_encode_check_input(GstBaseTransform *btrans, GstBuffer *inbuf)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(btrans);
  GstMapInfo map;
  // A NULL surface returns an error flow; no element error is posted at this point.
  QvBufSurface *surf = qv_surface_map_input(GST_ELEMENT(self), inbuf, &map, self->gpu_id, kWrongGpu);
  if (!surf)
    return GST_FLOW_ERROR;
  const char *problem = qv_jpu_encode_surface_problem(surf);
  // The surface is unmapped before any error is posted; problem points at a static string, so it
  // outlives the map.
  gst_buffer_unmap(inbuf, &map);
  if (problem) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Input buffer is not a usable video surface"), ("%s", problem));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

/* Encode thread: one buffer's files. A failure is posted (once per buffer)
 * and the thread goes on with the next buffer. */
static GstFlowReturn gst_qv_jpu_encode_process_buffer(gpointer element, gpointer item)
{
  GstQvJpuEncode *self = GST_QV_JPU_ENCODE(element);
  GstBuffer *buf = GST_BUFFER(item);
  // The device is set on this thread itself, for each buffer, before any CUDA work.
  cudaSetDevice(static_cast<int>(self->gpu_id));

  GstMapInfo map;
  // A buffer that cannot be mapped is dropped with no error posted; it is still unreffed below.
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    const auto *surf = reinterpret_cast<const QvBufSurface *>(map.data);
    // A private copy, so a change of save-file-path during the writes cannot free the string in
    // use.
    gchar *path = gst_qv_jpu_encode_dup_path(self);
    const QvJpuEncodeResult result = self->batch->encode(self->jpgHandle, surf, path);
    g_free(path);
    gst_buffer_unmap(buf, &map);
    // At most one error per buffer, ENCODE or WRITE, carrying the frame index within the buffer.
    if (result.failure == QvJpuEncodeResult::ENCODE)
      GST_ELEMENT_ERROR(self, LIBRARY, ENCODE, ("Failed to cujpegEncodeBatchedForMem"),
                        ("frame %u of the buffer, status %d", result.frame, result.status));
    else if (result.failure == QvJpuEncodeResult::WRITE)
      GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Failed to save jpeg"),
                        ("file \"%s\": %s", result.path.c_str(), result.reason.c_str()));
  }
  // This function owns the buffer's reference and releases it here; returning OK keeps the thread
  // on the next item even after a failure.
  gst_buffer_unref(buf);
  return GST_FLOW_OK;
}

static GstCaps *gst_qv_jpu_transform_caps(GstBaseTransform *btrans, GstPadDirection direction, GstCaps *caps,
                                          GstCaps *filter)
{
  // Caps pass through unchanged, narrowed by the filter when there is one, with the filter's order
  // first; NV12 caps on one side propose the same NV12 caps on the other.
  GstCaps *ret = filter ? gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST) : gst_caps_ref(caps);
  GST_DEBUG_OBJECT(btrans, "%s caps %" GST_PTR_FORMAT " become %" GST_PTR_FORMAT,
                   direction == GST_PAD_SINK ? "sink" : "src", caps, ret);
  return ret;
}

static gboolean gst_qv_jpu_set_caps(GstBaseTransform *, GstCaps *, GstCaps *)
{
  // Any negotiated caps are accepted; the sizes and formats come from each surface, not from caps.
  return TRUE;
}

static gboolean qvjpuencode_init(GstPlugin *plugin)
{
  // With rank none, autoplugging never picks the element; it must be named in a pipeline.
  return gst_element_register(plugin, "Gst-QvJpuEncode", GST_RANK_NONE, GST_TYPE_QV_JPU_ENCODE);
}

/* GST_PLUGIN_DEFINE takes the descriptor's source module from PACKAGE. */
#undef PACKAGE
#define PACKAGE "vorel"

GST_PLUGIN_DEFINE(1, 10, vorel_jpuencode, "Template qvjpuencode", qvjpuencode_init, "1.1.4", "LGPL", "Vorel",
                  "https://vorel.invalid/")
