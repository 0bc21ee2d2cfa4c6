/* An example of reading the batch metadata from an application: a short
 * pipeline of Vorel elements runs on a test video, and a pad probe at its end
 * prints every frame of every batch with its objects, their labels and the
 * results of a classifier that ran on them.
 *
 *   meta_reader [-n FRAMES] DETECTOR-CONFIG [CLASSIFIER-CONFIG]
 *
 * The pipeline is in main(); the classifier runs only when its configuration
 * is given (one that says "process-mode": 2 runs on the detector's objects).
 * Run it with GST_PLUGIN_PATH naming the folder of the plug-ins when they
 * are not in GStreamer's own. */
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gst_vorel_meta.h"
#include "vorel_meta.h"

static const char *text_or_empty(const char *text)
{
  return text ? text : "";
}

static void print_object(const QvObjectMeta *obj)
{
  const QvOSD_RectParams *r = &obj->rect_params;
  printf("  object class %d label \"%s\" confidence %.3f box %.1f %.1f %.1f %.1f\n", obj->class_id,
         obj->obj_label, obj->confidence, r->left, r->top, r->width, r->height);
  for (const QvClassifierMetaList *c = obj->classifier_meta_list; c; c = c->next) {
    const QvClassifierMeta *cls = (const QvClassifierMeta *)c->data;
    for (const QvLabelInfoList *l = cls->label_info_list; l; l = l->next) {
      const QvLabelInfo *label = (const QvLabelInfo *)l->data;
      /* The text is in result_label, or in pResult_label when it was too
       * long for it. */
      const char *text = label->pResult_label ? label->pResult_label : label->result_label;
      printf("    classifier %d label \"%s\" class %u probability %.3f\n", cls->unique_component_id, text,
             label->result_class_id, label->result_prob);
    }
  }
}

/* Runs on the streaming thread of the element before the sink, once per
 * batch. The metadata belongs to the buffer: read it under its lock and keep
 * no pointer into it after returning. */
static GstPadProbeReturn on_batch(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  guint *frames_seen = (guint *)user_data;
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  (void)pad;
  if (!batch)
    return GST_PAD_PROBE_OK;
  qv_acquire_meta_lock(batch);
  for (const QvFrameMetaList *f = batch->frame_meta_list; f; f = f->next) {
    const QvFrameMeta *frame = (const QvFrameMeta *)f->data;
    printf("frame %d source %u slot %u objects %u\n", frame->frame_num, frame->source_id, frame->batch_id,
           frame->num_obj_meta);
    for (const QvObjectMetaList *o = frame->obj_meta_list; o; o = o->next)
      print_object((const QvObjectMeta *)o->data);
    (*frames_seen)++;
  }
  qv_release_meta_lock(batch);
  return GST_PAD_PROBE_OK;
}

int main(int argc, char **argv)
{
  int frames = 10;
  int arg = 1;
  if (argc > 2 && strcmp(argv[1], "-n") == 0) {
    frames = atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg < 1 || argc - arg > 2 || frames <= 0) {
    fprintf(stderr, "usage: %s [-n FRAMES] DETECTOR-CONFIG [CLASSIFIER-CONFIG]\n", argv[0]);
    return 2;
  }
  gst_init(NULL, NULL);

  gchar *classifier =
      argc - arg == 2 ? g_strdup_printf("! Gst-QvInfer config-file-path=\"%s\" ", argv[arg + 1]) : g_strdup("");
  gchar *description = g_strdup_printf(
      "videotestsrc pattern=ball num-buffers=%d ! video/x-raw,format=I420,width=640,height=360,framerate=25/1 "
      "! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 "
      "Gst-QvStreamMux name=m width=640 height=360 live-source=false "
      "! Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB "
      "! Gst-QvInfer config-file-path=\"%s\" %s! fakesink name=sink sync=false",
      frames, argv[arg], classifier);
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(description, &error);
  g_free(description);
  g_free(classifier);
  if (!pipeline || error) {
    fprintf(stderr, "could not build the pipeline: %s (are the Vorel plug-ins on GST_PLUGIN_PATH?)\n",
            error ? error->message : "unknown reason");
    return 1;
  }

  guint frames_seen = 0;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, on_batch, &frames_seen, NULL);
  gst_object_unref(sink_pad);
  gst_object_unref(sink);

  int status = 0;
  GstBus *bus = gst_element_get_bus(pipeline);
  /* A start that fails has posted its reason on the bus already. */
  const gboolean started = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  GstMessage *msg = gst_bus_timed_pop_filtered(bus, started ? GST_CLOCK_TIME_NONE : 0,
                                               (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!started || (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR))
    status = 1;
  if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    gchar *debug = NULL;
    gst_message_parse_error(msg, &error, &debug);
    fprintf(stderr, "error from %s: %s (%s)\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), error->message,
            text_or_empty(debug));
    g_clear_error(&error);
    g_free(debug);
  }
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  printf("%u frames\n", frames_seen);
  gst_deinit();
  return status;
}
