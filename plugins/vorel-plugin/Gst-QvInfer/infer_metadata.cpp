/* Result metadata: objects, classifier records, class maps, raw tensors. */
#include "infer_metadata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The largest guint64, written as object_id on every object this file creates.
constexpr guint64 kUntracked = G_MAXUINT64;
constexpr QvOSD_ColorParams kRed = {1.0, 0.0, 0.0, 1.0};
constexpr QvOSD_ColorParams kWhite = {1.0, 1.0, 1.0, 1.0};
constexpr QvOSD_ColorParams kBlack = {0.0, 0.0, 0.0, 1.0};
char kFont[] = "Serif";

/* The tensor payload with the byte count of each host slice, so that a copy
 * knows what to copy. Consumers see only the QvInferTensorMeta in front. */
struct TensorPayload {
  // Must stay the first member: consumers receive &payload->meta, and the copy and release
  // callbacks cast that pointer back to the whole TensorPayload.
  QvInferTensorMeta meta;
  // One entry per output layer; 0 where no host slice was copied, so the copy skips that layer.
  guint *slice_bytes;
};

// Prefers the object's batch, falls back to the frame's, and gives nullptr when the unit has
// neither.
QvBatchMeta *batch_of(const GstQvInferFrame &unit)
{
  if (unit.obj_meta)
    return unit.obj_meta->base_meta.batch_meta;
  return unit.frame_meta ? unit.frame_meta->base_meta.batch_meta : nullptr;
}

/* Float to unsigned, saturating; NaN gives 0. */
guint to_unsigned(float v)
{
  // Written as !(v > 0) so that NaN, whose comparisons are all false, returns 0 together with zero
  // and negatives, e.g. -3.5 gives 0.
  if (!(v > 0.0f))
    return 0;
  // The literal rounds to 2^32 in float, and casting that or anything larger to guint is
  // undefined, so such values saturate to G_MAXUINT.
  if (v >= 4294967295.0f)
    return G_MAXUINT;
  // Truncates toward zero, e.g. 12.9 gives 12.
  return static_cast<guint>(v);
}

// Places the label at the box's left edge, 10 pixels above its top, in white on black; the struct
// keeps display_text as given, so callers pass a fresh g_strdup.
void set_text_params(QvOSD_TextParams &text, const QvOSD_RectParams &box, gchar *display_text)
{
  text.display_text = display_text;
  text.x_offset = to_unsigned(box.left);
  // Clamped so the offset never goes negative: top 4 gives 0, top 25.5 gives 15.
  text.y_offset = box.top < 10.0f ? 0 : to_unsigned(box.top - 10.0f);
  text.font_params.font_name = kFont;
  text.font_params.font_size = 10;
  text.font_params.font_color = kWhite;
  text.set_bg_clr = 1;
  text.text_bg_clr = kBlack;
}

/* A user record of the batch ready for a new payload: one handed out again
 * still holds its previous payload, which is released first. */
QvUserMeta *acquire_user_meta(QvBatchMeta *batch)
{
  QvUserMeta *user = qv_acquire_user_meta_from_pool(batch);
  // A recycled record may still hold an earlier payload; its own release callback frees it before
  // the pointer is overwritten.
  if (user && user->user_meta_data && user->base_meta.release_func)
    user->base_meta.release_func(user, nullptr);
  if (user)
    user->user_meta_data = nullptr;
  return user;
}

void free_tensor_payload(TensorPayload *payload)
{
  // Frees the host slices, then the arrays, then the struct; only the device-pointer array is
  // freed, not what its entries point to.
  QvInferTensorMeta &meta = payload->meta;
  g_free(meta.output_layers_info);
  g_free(meta.out_buf_ptrs_dev);
  if (meta.out_buf_ptrs_host) {
    // The host array was allocated with at least num_output_layers entries, and unset entries are
    // NULL, which g_free accepts.
    for (guint l = 0; l < meta.num_output_layers; l++)
      g_free(meta.out_buf_ptrs_host[l]);
    g_free(meta.out_buf_ptrs_host);
  }
  g_free(payload->slice_bytes);
  g_free(payload);
}

void free_segmentation_payload(QvInferSegmentationMeta *payload)
{
  // When priv_data holds a mini object, the maps are released only by dropping that reference;
  // otherwise the payload frees both maps itself.
  if (payload->priv_data) {
    gst_mini_object_unref(static_cast<GstMiniObject *>(payload->priv_data));
  } else {
    g_free(payload->class_map);
    g_free(payload->class_probabilities_map);
  }
  g_free(payload);
}

/* w x h x factor bytes, or 0 when that does not fit the address space. */
gsize map_bytes(guint w, guint h, guint64 factor)
{
  // Two guints multiplied in 64 bits cannot overflow, so only the multiply by factor is checked,
  // e.g. 1920 x 1080 x 4 gives 8294400; zero width or height also gives 0.
  guint64 bytes = 0;
  if (__builtin_mul_overflow(static_cast<guint64>(w) * h, factor, &bytes) || bytes > G_MAXSIZE)
    return 0;
  return static_cast<gsize>(bytes);
}

} // namespace

void attach_metadata_detector(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                              const std::vector<int> &results, std::vector<QvInferObjectDetectionInfo> &objects)
{
  // Without a frame even bInferDone is left untouched.
  if (!unit.frame_meta)
    return;
  // Set before the result checks so a unit with no usable detections still counts as inferred.
  unit.frame_meta->bInferDone = TRUE;
  // A unit without a usable mapping from network to frame attaches nothing.
  if (results.empty() || !std::isfinite(unit.scale_ratio_x) || !std::isfinite(unit.scale_ratio_y) ||
      unit.scale_ratio_x == 0.0 || unit.scale_ratio_y == 0.0)
    return;
  QvBatchMeta *batch = batch_of(unit);
  const QvObjectMeta *parent = unit.obj_meta;

  for (int n : results) {
    // Indices outside objects are skipped silently.
    if (n < 0 || static_cast<size_t>(n) >= objects.size())
      continue;
    QvInferObjectDetectionInfo &o = objects[n];
    // Removes the padding offset, undoes the network scale and adds the ROI origin: left 110,
    // offset 10, scale 0.5, roi_left 100 gives 100 / 0.5 + 100 = 300.
    o.left = static_cast<float>(static_cast<double>(o.left - static_cast<float>(unit.offset_left)) /
                                    unit.scale_ratio_x +
                                unit.roi_left);
    o.top = static_cast<float>(static_cast<double>(o.top - static_cast<float>(unit.offset_top)) / unit.scale_ratio_y +
                               unit.roi_top);
    o.width = static_cast<float>(o.width / unit.scale_ratio_x);
    o.height = static_cast<float>(o.height / unit.scale_ratio_y);

    // Clips to the ROI, right and bottom edges first, then left and top: ROI left 100, width 200
    // and box left 80, width 300 give width 220, then left 100, width 200.
    if (settings.tensor_input && unit.roi_meta) {
      const QvOSD_RectParams &r = unit.roi_meta->roi;
      if (o.left + o.width >= r.left + r.width)
        o.width = r.left + r.width - o.left;
      if (o.top + o.height >= r.top + r.height)
        o.height = r.top + r.height - o.top;
      if (r.left > o.left) {
        o.width = o.left + o.width - r.left;
        o.left = r.left;
      }
      if (r.top > o.top) {
        o.height = o.top + o.height - r.top;
        o.top = r.top;
      }
    }
    // Only the origin is clamped; width and height keep their values.
    if (o.top < 0)
      o.top = 0;
    if (o.left < 0)
      o.left = 0;

    QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
    // An empty pool ends the loop; objects already attached stay on the frame.
    if (!obj) {
      g_print("Cannot getting object_meta from pool\n");
      return;
    }
    obj->unique_component_id = -1;
    obj->class_id = static_cast<gint>(o.classId);
    obj->object_id = kUntracked;
    obj->confidence = o.detectionConfidence;
    QvOSD_RectParams &rect = obj->rect_params;
    rect.left = o.left;
    rect.top = o.top;
    rect.width = o.width;
    rect.height = o.height;
    // In object mode without tensor input, boxes are shifted by the parent object's position on
    // the frame.
    if (settings.process_mode != 1 && !settings.tensor_input && parent) {
      rect.left += parent->rect_params.left;
      rect.top += parent->rect_params.top;
    }
    // Keeps the final box before the drawing fields below are set.
    obj->detector_bbox_info = Qv_BboxInfo{rect.left, rect.top, rect.width, rect.height};
    rect.border_color = kRed;
    rect.border_width = 3;
    rect.has_bg_color = 0;

    const std::vector<std::vector<std::string>> *labels = settings.labels;
    // Uses the first label listed for the class; otherwise the class id is printed as a number,
    // e.g. "7". g_strlcpy truncates long labels to the field size.
    if (labels && o.classId < labels->size() && !(*labels)[o.classId].empty())
      g_strlcpy(obj->obj_label, (*labels)[o.classId][0].c_str(), QV_META_MAX_LABEL_SIZE);
    else
      g_snprintf(obj->obj_label, QV_META_MAX_LABEL_SIZE, "%u", o.classId);
    // The text params get their own copy of the label string.
    set_text_params(obj->text_params, rect, g_strdup(obj->obj_label));

    obj->parent = unit.obj_meta;
    // Attached under the unit's object, or at frame level when it has none.
    qv_add_obj_meta_to_frame(unit.frame_meta, obj, unit.obj_meta);
  }
}

void attach_metadata_classifier(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                const std::vector<QvInferAttribute> &attributes, const std::string &text)
{
  if (attributes.empty() || text.empty())
    return;
  QvBatchMeta *batch = batch_of(unit);
  QvObjectMeta *target = unit.obj_meta;
  // Full-frame mode builds a whole-frame object to carry the classifier; without input surface
  // parameters its box is 0 x 0.
  if (settings.process_mode == 1 && !settings.tensor_input) {
    if (!unit.frame_meta)
      return;
    target = qv_acquire_obj_meta_from_pool(batch);
    if (!target)
      return;
    QvOSD_RectParams &rect = target->rect_params;
    rect.left = 0;
    rect.top = 0;
    rect.width = unit.input_surf_params ? static_cast<float>(unit.input_surf_params->width) : 0.0f;
    rect.height = unit.input_surf_params ? static_cast<float>(unit.input_surf_params->height) : 0.0f;
    rect.border_width = 6;
    rect.border_color = kRed;
    rect.has_bg_color = 0;
    rect.bg_color = QvOSD_ColorParams{1.0, 1.0, 0.0, 0.4};
    target->object_id = kUntracked;
    target->class_id = -1;
    // An empty string, so the concatenation below always has a base.
    set_text_params(target->text_params, rect, g_strdup(""));
    target->parent = nullptr;
    qv_add_obj_meta_to_frame(unit.frame_meta, target, nullptr);
  }
  const bool to_roi = settings.tensor_input && unit.roi_meta;
  // Object mode without an object and without an ROI has nowhere to attach the record.
  if (!target && !to_roi)
    return;

  QvClassifierMeta *classifier = qv_acquire_classifier_meta_from_pool(batch);
  if (!classifier)
    return;
  for (const QvInferAttribute &attr : attributes) {
    QvLabelInfo *label = qv_acquire_label_info_meta_from_pool(batch);
    // An empty label pool stops adding labels, but the classifier is still attached with those
    // added so far.
    if (!label)
      break;
    label->result_prob = attr.attributeConfidence;
    label->result_class_id = attr.attributeValue;
    label->label_id = attr.attributeIndex;
    // A null attribute label leaves result_label as the pool handed it out.
    if (attr.attributeLabel)
      g_strlcpy(label->result_label, attr.attributeLabel, QV_META_MAX_LABEL_SIZE);
    qv_add_label_info_meta_to_classifier(classifier, label);
  }

  if (target) {
    QvOSD_TextParams &shown = target->text_params;
    // A null display text gets the full default text setup, which also sets the position and font.
    if (!shown.display_text)
      set_text_params(shown, target->rect_params, g_strdup(""));
    gchar *old = shown.display_text;
    // Appends after a space, e.g. "car" and "red" give "car red"; the old string is freed only
    // after the new one is built.
    shown.display_text = g_strconcat(old, " ", text.c_str(), nullptr);
    g_free(old);
  }
  if (to_roi)
    qv_add_classifier_meta_to_roi(unit.roi_meta, classifier);
  if (target)
    qv_add_classifier_meta_to_obj(target, classifier);
}

void merge_classification_output(GstQvInferObjectHistory &history, const GstQvInferObjectInfo &result)
{
  // The labels were made by strdup, so they are released with free.
  for (QvInferAttribute &attr : history.cached_info.attributes)
    std::free(attr.attributeLabel);
  // The vector copy shares label pointers with result; the next loop replaces each with a private
  // strdup, so the history owns its strings.
  history.cached_info.attributes = result.attributes;
  for (QvInferAttribute &attr : history.cached_info.attributes)
    attr.attributeLabel = attr.attributeLabel ? strdup(attr.attributeLabel) : nullptr;
  history.cached_info.label = result.label;
}

void attach_metadata_segmentation(const QvInferMetaSettings &settings, const GstQvInferFrame &unit,
                                  QvInferSegmentationOutput &output)
{
  // The payload takes over output's maps; clearing output's pointers keeps the caller from freeing
  // them as well.
  auto *payload = g_new0(QvInferSegmentationMeta, 1);
  payload->unique_id = 0;
  payload->classes = output.classes;
  payload->width = output.width;
  payload->height = output.height;
  payload->class_map = output.class_map;
  payload->class_probabilities_map = output.class_probability_map;
  payload->priv_data = nullptr;
  output.class_map = nullptr;
  output.class_probability_map = nullptr;

  QvBatchMeta *batch = batch_of(unit);
  QvUserMeta *user = batch ? acquire_user_meta(batch) : nullptr;
  // Without a batch or a user record the payload is freed, including the maps taken from output.
  if (!user) {
    free_segmentation_payload(payload);
    return;
  }
  user->base_meta.meta_type = QVINFER_SEGMENTATION_META;
  user->base_meta.copy_func = copy_segmentation_meta;
  user->base_meta.release_func = release_segmentation_meta;
  user->user_meta_data = payload;
  // Tensor input attaches to the ROI, full-frame mode to the frame, object mode to the unit's
  // object.
  if (settings.tensor_input)
    qv_add_user_meta_to_roi(unit.roi_meta, user);
  else if (settings.process_mode == 1)
    qv_add_user_meta_to_frame(unit.frame_meta, user);
  else if (unit.obj_meta)
    qv_add_user_meta_to_obj(unit.obj_meta, user);
}

void attach_tensor_output_meta(const QvInferMetaSettings &settings, GList *meta_list,
                               const std::vector<QvInferLayerInfo> &layers, void *const *blocks,
                               const std::vector<guint> &unit_bytes, const QvInferNetworkInfo &network)
{
  const guint n = static_cast<guint>(layers.size());
  // Counts every entry, null ones too, so u stays the unit's index into each block.
  guint u = 0;
  for (GList *l = meta_list; l; l = l->next, u++) {
    if (!l->data)
      continue;
    auto *payload = g_new0(TensorPayload, 1);
    QvInferTensorMeta &meta = payload->meta;
    meta.unique_id = 0;
    meta.num_output_layers = n;
    meta.output_layers_info = static_cast<QvInferLayerInfo *>(g_memdup2(layers.data(), sizeof(QvInferLayerInfo) * n));
    // Allocating at least one entry keeps the array non-null even with zero layers.
    meta.out_buf_ptrs_host = g_new0(void *, n ? n : 1);
    meta.out_buf_ptrs_dev = nullptr;
    meta.gpu_id = settings.gpu_id;
    meta.priv_data = nullptr;
    meta.network_info = network;
    meta.maintain_aspect_ratio = settings.maintain_aspect_ratio;
    payload->slice_bytes = g_new0(guint, n ? n : 1);
    for (guint L = 0; L < n; L++) {
      // A layer with no size given gets no host copy; its slot stays NULL.
      const guint bytes = L < unit_bytes.size() ? unit_bytes[L] : 0;
      if (blocks && blocks[L] && bytes) {
        // Unit u's slice starts at u x bytes: with 400 bytes per unit, unit 2 copies bytes 800 to
        // 1199.
        meta.out_buf_ptrs_host[L] = g_memdup2(static_cast<const char *>(blocks[L]) + static_cast<gsize>(u) * bytes, bytes);
        payload->slice_bytes[L] = bytes;
      }
      // The layer record points at this payload's own copy, or NULL.
      meta.output_layers_info[L].buffer = meta.out_buf_ptrs_host[L];
    }

    // Frame and object records both begin with their base record.
    QvBatchMeta *batch = static_cast<QvBaseMeta *>(l->data)->batch_meta;
    QvUserMeta *user = batch ? acquire_user_meta(batch) : nullptr;
    // A failed record drops this unit's payload and goes on with the next unit.
    if (!user) {
      free_tensor_payload(payload);
      continue;
    }
    user->base_meta.meta_type = QVINFER_TENSOR_OUTPUT_META;
    user->base_meta.copy_func = copy_tensor_output_meta;
    user->base_meta.release_func = release_tensor_output_meta;
    // Points at meta, which sits at the start of the payload, so the callbacks can cast back to
    // TensorPayload.
    user->user_meta_data = &payload->meta;
    // The mode decides whether each entry is read as a frame or an object record.
    if (settings.process_mode == 1)
      qv_add_user_meta_to_frame(static_cast<QvFrameMeta *>(l->data), user);
    else
      qv_add_user_meta_to_obj(static_cast<QvObjectMeta *>(l->data), user);
  }
}

gpointer copy_tensor_output_meta(gpointer data, gpointer)
{
  auto *src_user = static_cast<QvUserMeta *>(data);
  if (!src_user || !src_user->user_meta_data)
    return nullptr;
  const auto *src = reinterpret_cast<const TensorPayload *>(src_user->user_meta_data);
  const guint n = src->meta.num_output_layers;
  auto *copy = g_new0(TensorPayload, 1);
  QvInferTensorMeta &meta = copy->meta;
  // The struct copy brings scalars and network info; each pointer is then replaced by memory the
  // copy owns.
  meta = src->meta;
  meta.output_layers_info =
    static_cast<QvInferLayerInfo *>(g_memdup2(src->meta.output_layers_info, sizeof(QvInferLayerInfo) * n));
  meta.out_buf_ptrs_host = g_new0(void *, n ? n : 1);
  copy->slice_bytes = g_new0(guint, n ? n : 1);
  for (guint L = 0; L < n; L++) {
    // Slice sizes decide what is copied; layers with size 0 stay NULL in the copy.
    const guint bytes = src->slice_bytes ? src->slice_bytes[L] : 0;
    if (src->meta.out_buf_ptrs_host && src->meta.out_buf_ptrs_host[L] && bytes) {
      meta.out_buf_ptrs_host[L] = g_memdup2(src->meta.out_buf_ptrs_host[L], bytes);
      copy->slice_bytes[L] = bytes;
    }
    if (meta.output_layers_info)
      meta.output_layers_info[L].buffer = meta.out_buf_ptrs_host[L];
  }
  // Device pointers are not ours to copy: the array is, when there is one.
  meta.out_buf_ptrs_dev =
    src->meta.out_buf_ptrs_dev ? static_cast<void **>(g_memdup2(src->meta.out_buf_ptrs_dev, sizeof(void *) * n))
                               : nullptr;
  // The copy shares priv_data and takes its own reference to it.
  if (meta.priv_data)
    gst_mini_object_ref(static_cast<GstMiniObject *>(meta.priv_data));
  // Returned in the same form the attach step stores, a pointer to meta at the payload's start.
  return &copy->meta;
}

void release_tensor_output_meta(gpointer data, gpointer)
{
  auto *user = static_cast<QvUserMeta *>(data);
  if (!user || !user->user_meta_data)
    return;
  free_tensor_payload(reinterpret_cast<TensorPayload *>(user->user_meta_data));
  // Cleared so that a second call returns early.
  user->user_meta_data = nullptr;
}

gpointer copy_segmentation_meta(gpointer data, gpointer)
{
  auto *src_user = static_cast<QvUserMeta *>(data);
  if (!src_user || !src_user->user_meta_data)
    return nullptr;
  const auto *src = static_cast<const QvInferSegmentationMeta *>(src_user->user_meta_data);
  auto *copy = g_new0(QvInferSegmentationMeta, 1);
  copy->unique_id = src->unique_id;
  copy->classes = src->classes;
  copy->width = src->width;
  copy->height = src->height;
  // Maps hold width x height ints and width x height x classes floats: 640 x 480 with 3 classes
  // gives 1228800 and 3686400 bytes.
  const gsize map = map_bytes(src->width, src->height, sizeof(gint));
  const gsize probabilities = map_bytes(src->width, src->height, sizeof(gfloat) * static_cast<guint64>(src->classes));
  // A zero or overflowing size leaves the map out of the copy.
  copy->class_map = src->class_map && map ? static_cast<gint *>(g_memdup2(src->class_map, map)) : nullptr;
  copy->class_probabilities_map = src->class_probabilities_map && probabilities
                                    ? static_cast<gfloat *>(g_memdup2(src->class_probabilities_map, probabilities))
                                    : nullptr;
  // With no priv_data, the copy owns both maps, and release frees them directly.
  copy->priv_data = nullptr;
  return copy;
}

void release_segmentation_meta(gpointer data, gpointer)
{
  auto *user = static_cast<QvUserMeta *>(data);
  if (!user || !user->user_meta_data)
    return;
  free_segmentation_payload(static_cast<QvInferSegmentationMeta *>(user->user_meta_data));
  // Cleared so that a second call returns early.
  user->user_meta_data = nullptr;
}
