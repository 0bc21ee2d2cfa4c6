/* Result metadata of the inference element: detections become objects,
 * classifier results become classifier records (on a whole-frame object in
 * full-frame mode), class maps and raw output tensors become user records of
 * kinds QVINFER_SEGMENTATION_META and QVINFER_TENSOR_OUTPUT_META.
 *
 * Records come from the pools of the batch that owns the unit's object (or
 * frame); an exhausted pool ends that unit's attachment with what was built.
 * The functions take the batch lock only through the library's calls. */
#ifndef GST_QVINFER_METADATA_H
#define GST_QVINFER_METADATA_H

#include <glib.h>

#include <string>
#include <vector>

#include "gst_vorel_infer.h"
#include "infer_batch.h"

/* What attaching needs of the run. */
struct QvInferMetaSettings {
  /* The labels file's lines (clsLabels); NULL for none. */
  const std::vector<std::vector<std::string>> *labels = nullptr;
  /* Tensor-input mode: units are regions of pre-process metadata. */
  bool tensor_input = false;
  /* 1 primary (whole frames), 2 secondary (objects). */
  guint process_mode = 1;
  gint gpu_id = 0;
  gboolean maintain_aspect_ratio = TRUE;
};

/* Maps the detections of objects listed in results (positions into objects)
 * from network to frame coordinates and attaches one object each to the
 * unit's frame. Sets the frame's bInferDone in every case; a unit whose
 * scale ratios are zero or not finite gets no objects. */
void attach_metadata_detector(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                              const std::vector<int> &results, std::vector<QvInferObjectDetectionInfo> &objects);

/* Attaches a classifier record with one label per attribute to the unit's
 * object (a new whole-frame object in full-frame mode) and appends " " and
 * text to the object's display text. Nothing for an empty list or text. */
void attach_metadata_classifier(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                const std::vector<QvInferAttribute> &attributes, const std::string &text);

/* Replaces the history's cached result by a copy of result (labels copied). */
void merge_classification_output(GstQvInferObjectHistory &history, const GstQvInferObjectInfo &result);

/* Attaches the class map of output as a QvInferSegmentationMeta, which takes
 * the maps over (output's pointers are cleared); they are freed here when no
 * user record is left. */
void attach_metadata_segmentation(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                  QvInferSegmentationOutput &output);

/* One QvInferTensorMeta per entry of meta_list (the units' frame or object
 * records, in unit order; NULL entries are skipped but counted): copies of
 * the layer records and of unit u's unit_bytes[L] bytes of each blocks[L]. */
void attach_tensor_output_meta(const QvInferMetaSettings &settings, GList *meta_list,
                               const std::vector<QvInferLayerInfo> &layers, void *const *blocks,
                               const std::vector<guint> &unit_bytes, const QvInferNetworkInfo &network);

/* The payload callbacks, in the form of QvMetaCopyFunc / QvMetaReleaseFunc:
 * data is the QvUserMeta; a copy is a new payload owning its own memory. */
gpointer copy_tensor_output_meta(gpointer data, gpointer user_data);
void release_tensor_output_meta(gpointer data, gpointer user_data);
gpointer copy_segmentation_meta(gpointer data, gpointer user_data);
void release_segmentation_meta(gpointer data, gpointer user_data);

#endif /* GST_QVINFER_METADATA_H */
