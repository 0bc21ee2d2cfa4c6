/* Result metadata on real batches of the metadata library: objects,
 * classifier records, class maps and tensor records, their payload
 * callbacks, exhausted pools and the class-map fill. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "infer_metadata.h"
#include "infer_parsers.h"
#include "infer_test_layers.h"

namespace {

/* A batch (of up to size frames) with one frame of 640 x 480 (slot and
 * pipeline size). */
struct Batch {
  // Made in the constructor and destroyed in the destructor; the frames, objects and records the
  // tests take from its pools are never freed one by one.
  QvBatchMeta *meta;
  // The batch's first frame; tests that need more frames acquire them from meta themselves.
  QvFrameMeta *frame = nullptr;
  // Input surface parameters sized like the pipeline, so a ratio of 1 maps boxes unchanged and the
  // whole-frame classifier object comes out 640 x 480.
  QvBufSurfaceParams slot{};

  // Acquires one frame from the new batch's pool, gives it the 640 x 480 pipeline size and adds
  // it, so every helper below works on that frame whatever size is.
  explicit Batch(guint size = 1) : meta(qv_create_batch_meta(size))
  {
    frame = qv_acquire_frame_meta_from_pool(meta);
    frame->pipeline_width = 640;
    frame->pipeline_height = 480;
    qv_add_frame_meta_to_batch(meta, frame);
    slot.width = 640;
    slot.height = 480;
  }
  ~Batch() { qv_destroy_batch_meta(meta); }

  // Only the scale ratios, the frame and the slot are set; tests add obj_meta or a region
  // themselves. Boxes are divided by the ratios: a left of 100 with a ratio of 0.5 lands at 200 in
  // the frame.
  GstQvInferFrame full_frame_unit(double rx, double ry)
  {
    GstQvInferFrame unit;
    unit.scale_ratio_x = rx;
    unit.scale_ratio_y = ry;
    unit.frame_meta = frame;
    unit.input_surf_params = &slot;
    return unit;
  }

  // Attaches an object with no parent. The text is copied with g_strdup, or left null to give an
  // unlabelled object, whose classifier text then starts with a space.
  QvObjectMeta *add_object(float left, float top, float w, float h, const char *text)
  {
    QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(meta);
    obj->rect_params.left = left;
    obj->rect_params.top = top;
    obj->rect_params.width = w;
    obj->rect_params.height = h;
    obj->text_params.display_text = text ? g_strdup(text) : nullptr;
    qv_add_obj_meta_to_frame(frame, obj, nullptr);
    return obj;
  }

  // Snapshot of the frame's objects in obj_meta_list order; tests index into it, so they rely on
  // results being appended in the order they were attached.
  std::vector<QvObjectMeta *> objects() const
  {
    std::vector<QvObjectMeta *> v;
    for (GList *l = frame->obj_meta_list; l; l = l->next)
      v.push_back(static_cast<QvObjectMeta *>(l->data));
    return v;
  }

  /* Takes every record of a pool so the next acquire fails. */
  template <typename T>
  void exhaust(T *(*acquire)(QvBatchMeta *))
  {
    // Acquired records are never returned, so the pool stays empty for the rest of the Batch's
    // life.
    while (acquire(meta)) {
    }
  }
};

// Label lines by class id. Class 1 has two entries and its object is labelled with the first, car;
// class 2 has none and class 7 lies past the five lines, and both fall back to the class number as
// text.
const std::vector<std::vector<std::string>> kLabels = {{"person"}, {"car", "ignored"}, {}, {"bike"}, {"dog"}};

// Mode 1 is used for whole-frame units and mode 2 for units on an object. labels points at the
// static kLabels, so it outlives every copy of the settings.
QvInferMetaSettings settings(guint mode = 1, bool tensor_input = false)
{
  QvInferMetaSettings s;
  s.labels = &kLabels;
  s.process_mode = mode;
  s.tensor_input = tensor_input;
  s.gpu_id = 0;
  s.maintain_aspect_ratio = FALSE;
  return s;
}

// Collects everything glib prints while capture_print is the print handler; clear it before use
// and restore the previous handler afterwards.
std::string g_printed;
void capture_print(const gchar *text)
{
  g_printed += text;
}

// Owns heap copies of the labels made with strdup, so the destructor's std::free matches them and
// the literals passed to attribute() are never freed.
struct Attributes {
  std::vector<QvInferAttribute> list;
  Attributes(std::initializer_list<QvInferAttribute> attrs) : list(attrs)
  {
    for (QvInferAttribute &a : list)
      a.attributeLabel = a.attributeLabel ? strdup(a.attributeLabel) : nullptr;
  }
  ~Attributes()
  {
    for (QvInferAttribute &a : list)
      std::free(a.attributeLabel);
  }
};

// Fields in order: layer index, class id, probability and label; the classifier test reads them
// back as label_id, result_class_id and result_prob.
QvInferAttribute attribute(unsigned layer, unsigned cls, float p, const char *label)
{
  return QvInferAttribute{layer, cls, p, const_cast<char *>(label)};
}

TEST(DetectorMeta, MapsBoxesToTheFrameAndDrawsThem)
{
  Batch b;
  GstQvInferFrame unit = b.full_frame_unit(0.5, 0.25);
  // Entries are class, left, top, width, height and confidence in network pixels. With ratios 0.5
  // and 0.25 the second box's top of 1 becomes 4, and its label, placed 10 above the box, would
  // start at -6 and is clamped to 0; the third box's left of -1.5 becomes -3 and is moved to 0
  // without narrowing its width of 8.
  std::vector<QvInferObjectDetectionInfo> objects = {
      {0, 100, 50, 20, 10, 0.8f},  // -> (200, 200, 40, 40), label at (200, 190)
      {7, 10, 1, 5, 5, 0.7f},      // top 4: label at y 0; 5 labels: "7"
      {1, -1.5f, 2, 4, 4, 0.6f},   // left -3 becomes 0, width stays 8
      {2, 0, 0, 1, 1, 0.5f},       // a labels line without labels: "2"
      {3, 0, 0, 1, 1, 0.5f},       // not in the result list
  };
  // The index list picks which entries are attached; entry 4 is not in it, so four objects result.
  attach_metadata_detector(settings(), unit, {0, 1, 2, 3}, objects);
  EXPECT_TRUE(b.frame->bInferDone);
  const auto attached = b.objects();
  ASSERT_EQ(attached.size(), 4u);

  const QvObjectMeta *o = attached[0];
  EXPECT_FLOAT_EQ(o->rect_params.left, 200);
  EXPECT_FLOAT_EQ(o->rect_params.top, 200);
  EXPECT_FLOAT_EQ(o->rect_params.width, 40);
  EXPECT_FLOAT_EQ(o->rect_params.height, 40);
  EXPECT_FLOAT_EQ(o->detector_bbox_info.left, 200);
  EXPECT_EQ(o->text_params.x_offset, 200u);
  EXPECT_EQ(o->text_params.y_offset, 190u);
  EXPECT_STREQ(o->obj_label, "person");
  EXPECT_STREQ(o->text_params.display_text, "person");
  EXPECT_STREQ(o->text_params.font_params.font_name, "Serif");
  EXPECT_EQ(o->text_params.font_params.font_size, 10u);
  EXPECT_EQ(o->text_params.set_bg_clr, 1);
  EXPECT_EQ(o->rect_params.border_width, 3u);
  EXPECT_EQ(o->rect_params.border_color.red, 1.0);
  EXPECT_EQ(o->rect_params.border_color.green, 0.0);
  EXPECT_EQ(o->unique_component_id, -1);
  EXPECT_EQ(o->object_id, G_MAXUINT64);
  EXPECT_FLOAT_EQ(o->confidence, 0.8f);
  EXPECT_EQ(o->parent, nullptr);

  EXPECT_FLOAT_EQ(attached[1]->rect_params.top, 4);
  EXPECT_EQ(attached[1]->text_params.y_offset, 0u);
  EXPECT_STREQ(attached[1]->obj_label, "7");
  EXPECT_EQ(attached[1]->class_id, 7);
  EXPECT_FLOAT_EQ(attached[2]->rect_params.left, 0);
  EXPECT_FLOAT_EQ(attached[2]->rect_params.width, 8);
  EXPECT_STREQ(attached[2]->obj_label, "car");
  EXPECT_STREQ(attached[3]->obj_label, "2");
}

TEST(DetectorMeta, UnitsWithoutAMappingOnlyMarkTheFrame)
{
  // Ratios that cannot scale a box: zero, infinity and NaN. Each still marks the frame as inferred
  // but attaches no object.
  const double bad[] = {0.0, std::numeric_limits<double>::infinity(), std::nan("")};
  for (double ratio : bad) {
    Batch b;
    std::vector<QvInferObjectDetectionInfo> objects = {{0, 10, 10, 5, 5, 0.9f}};
    attach_metadata_detector(settings(), b.full_frame_unit(ratio, 1.0), {0}, objects);
    EXPECT_TRUE(b.frame->bInferDone) << ratio;
    EXPECT_TRUE(b.objects().empty()) << ratio;
  }
  Batch b;
  std::vector<QvInferObjectDetectionInfo> none;
  // An empty result list still marks the frame as inferred.
  attach_metadata_detector(settings(), b.full_frame_unit(1, 1), {}, none);
  EXPECT_TRUE(b.frame->bInferDone);
}

TEST(DetectorMeta, ObjectAndRegionUnits)
{
  Batch b;
  QvObjectMeta *parent = b.add_object(100, 50, 64, 64, "car");
  GstQvInferFrame unit = b.full_frame_unit(2.0, 2.0);
  unit.obj_meta = parent;
  // With ratio 2 the child's top is 40 / 2 + 50 = 70 and its width 10 / 2 = 5, relative to the
  // parent's box at (100, 50).
  std::vector<QvInferObjectDetectionInfo> objects = {{3, 20, 40, 10, 8, 0.9f}};
  attach_metadata_detector(settings(2), unit, {0}, objects);
  ASSERT_EQ(b.objects().size(), 2u);
  const QvObjectMeta *child = b.objects()[1];
  EXPECT_EQ(child->parent, parent);
  EXPECT_FLOAT_EQ(child->rect_params.left, 110);  // 20 / 2 + the parent's left
  EXPECT_FLOAT_EQ(child->rect_params.top, 70);
  EXPECT_FLOAT_EQ(child->detector_bbox_info.top, 70);
  EXPECT_FLOAT_EQ(child->rect_params.width, 5);

  // A region unit: offset by the region's origin, clipped to the region.
  QvRoiMeta roi{};
  roi.roi.left = 100;
  roi.roi.top = 100;
  roi.roi.width = 50;
  roi.roi.height = 40;
  GstQvInferFrame region = b.full_frame_unit(1.0, 1.0);
  region.roi_meta = &roi;
  region.roi_left = 100;
  region.roi_top = 100;
  objects = {{0, -10, 30, 80, 30, 0.9f}};  // frame box (90, 130, 80, 30)
  attach_metadata_detector(settings(1, true), region, {0}, objects);
  ASSERT_EQ(b.objects().size(), 3u);
  // Expected clip against the region (100, 100, 50, 40): the box's right edge 170 is cut to 150,
  // giving width 50, and its bottom 160 to 140, giving height 10; only the four rect fields are
  // compared.
  const QvInferObjectDetectionInfo clipped{0, 100, 130, 50, 10, 0};
  const QvOSD_RectParams &r = b.objects()[2]->rect_params;
  EXPECT_FLOAT_EQ(r.left, clipped.left);
  EXPECT_FLOAT_EQ(r.top, clipped.top);
  EXPECT_FLOAT_EQ(r.width, clipped.width);
  EXPECT_FLOAT_EQ(r.height, clipped.height);
}

TEST(ClassifierMeta, TextsLabelsAndWholeFrameObjects)
{
  Batch b;
  QvObjectMeta *car = b.add_object(10, 20, 30, 40, "car");
  QvObjectMeta *unlabelled = b.add_object(300, 5, 30, 40, nullptr);
  // The third attribute has no label, so its label record carries an empty string; all three
  // attributes go into one classifier record with three labels.
  Attributes attrs = {attribute(0, 1, 0.9f, "red"), attribute(1, 0, 0.8f, "sedan"), attribute(2, 3, 0.7f, nullptr)};

  GstQvInferFrame unit;
  unit.obj_meta = car;
  unit.frame_meta = b.frame;
  // The given text is appended to the object's existing text: car plus red sedan gives car red
  // sedan.
  attach_metadata_classifier(settings(2), unit, attrs.list, "red sedan ");
  EXPECT_STREQ(car->text_params.display_text, "car red sedan ");
  ASSERT_EQ(g_list_length(car->classifier_meta_list), 1u);
  auto *cls = static_cast<QvClassifierMeta *>(car->classifier_meta_list->data);
  ASSERT_EQ(cls->num_labels, 3u);
  auto *first = static_cast<QvLabelInfo *>(cls->label_info_list->data);
  EXPECT_STREQ(first->result_label, "red");
  EXPECT_EQ(first->result_class_id, 1u);
  EXPECT_EQ(first->label_id, 0u);
  EXPECT_FLOAT_EQ(first->result_prob, 0.9f);
  EXPECT_STREQ(static_cast<QvLabelInfo *>(g_list_last(cls->label_info_list)->data)->result_label, "");

  unit.obj_meta = unlabelled;
  // An object with no text gets the result after a single space. Its x offset follows the box's
  // left of 300, and its top of 5 gives a y offset of 0, as with the detector's labels placed
  // above the box.
  attach_metadata_classifier(settings(2), unit, attrs.list, "red ");
  EXPECT_STREQ(unlabelled->text_params.display_text, " red ");
  EXPECT_EQ(unlabelled->text_params.x_offset, 300u);
  EXPECT_EQ(unlabelled->text_params.y_offset, 0u);

  // Full-frame: a whole-frame object of the slot's size carries the result.
  attach_metadata_classifier(settings(1), b.full_frame_unit(1, 1), attrs.list, "red ");
  ASSERT_EQ(b.objects().size(), 3u);
  const QvObjectMeta *whole = b.objects()[2];
  EXPECT_EQ(whole->class_id, -1);
  EXPECT_EQ(whole->object_id, G_MAXUINT64);
  EXPECT_FLOAT_EQ(whole->rect_params.width, 640);
  EXPECT_FLOAT_EQ(whole->rect_params.height, 480);
  EXPECT_EQ(whole->rect_params.border_width, 6u);
  EXPECT_DOUBLE_EQ(whole->rect_params.bg_color.alpha, 0.4);
  EXPECT_STREQ(whole->text_params.display_text, " red ");
  EXPECT_EQ(g_list_length(whole->classifier_meta_list), 1u);

  // Attributes with an empty text attach nothing.
  attach_metadata_classifier(settings(1), b.full_frame_unit(1, 1), attrs.list, "");
  EXPECT_EQ(b.objects().size(), 3u);
}

TEST(ClassifierMeta, MergeReplacesTheCacheWithOwnCopies)
{
  GstQvInferObjectHistory history;
  history.cached_info.attributes.push_back(QvInferAttribute{0, 1, 0.5f, strdup("old")});
  history.cached_info.label = "old ";
  Attributes fresh = {attribute(0, 2, 0.9f, "new"), attribute(1, 0, 0.8f, nullptr)};
  GstQvInferObjectInfo result{fresh.list, "new "};
  // After the merge the cache holds two attributes whose labels are new copies, so the pointer
  // differs from the one fresh frees in its destructor; a null label stays null and the label text
  // is replaced too.
  merge_classification_output(history, result);
  ASSERT_EQ(history.cached_info.attributes.size(), 2u);
  EXPECT_STREQ(history.cached_info.attributes[0].attributeLabel, "new");
  EXPECT_NE(history.cached_info.attributes[0].attributeLabel, fresh.list[0].attributeLabel);
  EXPECT_EQ(history.cached_info.attributes[1].attributeLabel, nullptr);
  EXPECT_EQ(history.cached_info.label, "new ");
}

TEST(ResultMeta, ExhaustedPoolsAttachWhatWasBuilt)
{
  g_printed.clear();
  // Glib's print output is captured to read the pool failure message; the previous handler is put
  // back once the first block ends.
  GPrintFunc old = g_set_print_handler(capture_print);
  {
    Batch b;
    b.exhaust(qv_acquire_obj_meta_from_pool);
    std::vector<QvInferObjectDetectionInfo> objects = {{0, 1, 1, 2, 2, 0.9f}, {0, 5, 5, 2, 2, 0.9f}};
    attach_metadata_detector(settings(), b.full_frame_unit(1, 1), {0, 1}, objects);
    EXPECT_TRUE(b.objects().empty());
    // Two objects were requested but the message appears once, so the detector stops at the first
    // failed acquire.
    EXPECT_EQ(g_printed, "Cannot getting object_meta from pool\n");

    Attributes attrs = {attribute(0, 1, 0.9f, "red")};
    attach_metadata_classifier(settings(1), b.full_frame_unit(1, 1), attrs.list, "red ");
    EXPECT_TRUE(b.objects().empty());  // no whole-frame object: no classifier either
  }
  g_set_print_handler(old);
  // An object's classifier result with the classifier or the label pool empty.
  const struct {
    const char *what;
    void (*exhaust)(Batch &);
    guint classifiers;
    const char *text;
  } cases[] = {
      {"no classifier", [](Batch &b) { b.exhaust(qv_acquire_classifier_meta_from_pool); }, 0, "car"},
      {"no label", [](Batch &b) { b.exhaust(qv_acquire_label_info_meta_from_pool); }, 1, "car red "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Batch b;
    QvObjectMeta *car = b.add_object(0, 0, 10, 10, "car");
    c.exhaust(b);
    Attributes attrs = {attribute(0, 1, 0.9f, "red")};
    GstQvInferFrame unit;
    unit.obj_meta = car;
    unit.frame_meta = b.frame;
    attach_metadata_classifier(settings(2), unit, attrs.list, "red ");
    ASSERT_EQ(g_list_length(car->classifier_meta_list), c.classifiers);
    // With the label pool empty the classifier record is still attached with zero labels and the
    // text is still appended; with the classifier pool empty nothing is attached and the text
    // stays car.
    if (c.classifiers) {
      EXPECT_EQ(static_cast<QvClassifierMeta *>(car->classifier_meta_list->data)->num_labels, 0u);
    }
    EXPECT_STREQ(car->text_params.display_text, c.text);
  }
  {
    // No user records: the payloads are freed here (LeakSanitizer checks).
    Batch b;
    b.exhaust(qv_acquire_user_meta_from_pool);
    // A 2 x 2 map with 3 classes, whose four ints fill the 16 bytes; the call takes the map and
    // leaves out.class_map null even though nothing is attached.
    QvInferSegmentationOutput out{2, 2, 3, static_cast<int *>(g_malloc0(16)), nullptr};
    attach_metadata_segmentation(settings(), b.full_frame_unit(1, 1), out);
    EXPECT_EQ(out.class_map, nullptr);
    EXPECT_EQ(b.frame->frame_user_meta_list, nullptr);

    // One unit of 16 bytes; the list holds only the batch's frame and is freed without touching
    // the frame, which the batch owns.
    TestLayer layer({1, 4});
    void *blocks[1] = {layer.data.data()};
    GList *metas = g_list_append(nullptr, b.frame);
    attach_tensor_output_meta(settings(), metas, {layer.info}, blocks, {16}, QvInferNetworkInfo{8, 8, 3});
    g_list_free(metas);
    EXPECT_EQ(b.frame->frame_user_meta_list, nullptr);
  }
}

TEST(SegmentationMeta, AttachCopyAndRelease)
{
  Batch b;
  QvInferSegmentationOutput out{};
  out.width = 3;
  out.height = 2;
  out.classes = 4;
  // A 3 x 2 map: cell 5 is the last, row 1 column 2. The probability map holds width x height x
  // classes floats.
  out.class_map = static_cast<int *>(g_malloc0(6 * sizeof(int)));
  out.class_map[5] = 4;
  out.class_probability_map = static_cast<float *>(g_malloc0(6 * 4 * sizeof(float)));
  attach_metadata_segmentation(settings(), b.full_frame_unit(1, 1), out);
  ASSERT_EQ(g_list_length(b.frame->frame_user_meta_list), 1u);
  auto *user = static_cast<QvUserMeta *>(b.frame->frame_user_meta_list->data);
  EXPECT_EQ(user->base_meta.meta_type, QVINFER_SEGMENTATION_META);
  auto *seg = static_cast<QvInferSegmentationMeta *>(user->user_meta_data);
  EXPECT_EQ(seg->width, 3u);
  EXPECT_EQ(seg->classes, 4u);
  EXPECT_EQ(seg->class_map[5], 4);
  EXPECT_EQ(seg->unique_id, 0);

  // copy_func gives a separate class map with the same cells and a non-null probability map. The
  // copy is released through a local holder, so the original stays attached for the batch to
  // release.
  auto *copy = static_cast<QvInferSegmentationMeta *>(user->base_meta.copy_func(user, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->class_map, seg->class_map);
  EXPECT_EQ(copy->class_map[5], 4);
  EXPECT_NE(copy->class_probabilities_map, nullptr);
  QvUserMeta holder{};
  holder.user_meta_data = copy;
  user->base_meta.release_func(&holder, nullptr);
  EXPECT_EQ(holder.user_meta_data, nullptr);

  // Maps owned by priv_data are released with it, not freed one by one.
  GstBuffer *owner = gst_buffer_new_allocate(nullptr, 6 * sizeof(int), nullptr);
  GstMapInfo info;
  gst_buffer_map(owner, &info, GST_MAP_WRITE);
  // class_map points into the mapped buffer and priv_data holds one extra reference on it;
  // releasing drops that reference back to 1, and the buffer is unmapped and unreffed only
  // afterwards.
  auto *borrowed = g_new0(QvInferSegmentationMeta, 1);
  borrowed->width = 3;
  borrowed->height = 2;
  borrowed->class_map = reinterpret_cast<gint *>(info.data);
  borrowed->priv_data = gst_buffer_ref(owner);
  holder.user_meta_data = borrowed;
  release_segmentation_meta(&holder, nullptr);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(owner), 1);
  gst_buffer_unmap(owner, &info);
  gst_buffer_unref(owner);
}

TEST(TensorMeta, OneRecordPerUnitWithItsOwnSlices)
{
  // Batch of three frames: the first comes from Batch and the other two are added below, so
  // frames[u] is unit u in the metas list.
  Batch b(3);
  QvFrameMeta *frames[3] = {b.frame, nullptr, nullptr};
  // Three units; layer 0 float (2 elements), layer 1 float16 (3 elements,
  // recorded as FLOAT by the TVM back-end, 6 bytes a unit).
  TestLayer floats({3, 2});
  // Unit u of the float layer holds 10u and 10u + 1, and of the half layer 100u, 100u + 1 and 100u
  // + 2, so each value tells which unit's slice a record points at.
  floats.set({0, 1, 10, 11, 20, 21});
  std::vector<uint16_t> halves = {0, 1, 2, 100, 101, 102, 200, 201, 202};
  TestLayer half_info({3, 3});
  QvInferLayerInfo half = half_info.info;
  void *blocks[2] = {floats.data.data(), halves.data()};
  // Bytes per unit for each layer: 2 floats of 4 bytes and 3 halves of 2 bytes. For unit 2 the
  // float slice starts at byte 16 (values 20, 21) and the half slice at byte 12 (values 200 to
  // 202).
  const std::vector<guint> unit_bytes = {8, 6};

  for (int i = 1; i < 3; i++) {
    frames[i] = qv_acquire_frame_meta_from_pool(b.meta);
    qv_add_frame_meta_to_batch(b.meta, frames[i]);
  }
  GList *metas = nullptr;
  for (QvFrameMeta *f : frames)
    metas = g_list_append(metas, f);
  QvInferMetaSettings s = settings();
  s.gpu_id = 2;
  s.maintain_aspect_ratio = TRUE;
  attach_tensor_output_meta(s, metas, {floats.info, half}, blocks, unit_bytes, QvInferNetworkInfo{96, 64, 3});
  g_list_free(metas);

  for (guint u = 0; u < 3; u++) {
    ASSERT_EQ(g_list_length(frames[u]->frame_user_meta_list), 1u) << u;
    auto *user = static_cast<QvUserMeta *>(frames[u]->frame_user_meta_list->data);
    EXPECT_EQ(user->base_meta.meta_type, QVINFER_TENSOR_OUTPUT_META);
    auto *t = static_cast<QvInferTensorMeta *>(user->user_meta_data);
    ASSERT_EQ(t->num_output_layers, 2u);
    EXPECT_EQ(t->gpu_id, 2);
    EXPECT_EQ(t->network_info.width, 96u);
    EXPECT_TRUE(t->maintain_aspect_ratio);
    EXPECT_EQ(t->out_buf_ptrs_dev, nullptr);
    // Element 1 of unit u's float slice is 10u + 1 and element 2 of its half slice is 100u + 2, so
    // each frame got the slice at u times the unit size.
    EXPECT_EQ(static_cast<float *>(t->out_buf_ptrs_host[0])[1], 10.0f * u + 1);
    EXPECT_EQ(static_cast<uint16_t *>(t->out_buf_ptrs_host[1])[2], 100 * u + 2);
    // The record's layer infos point at the same slices as out_buf_ptrs_host.
    EXPECT_EQ(t->output_layers_info[0].buffer, t->out_buf_ptrs_host[0]);
    EXPECT_EQ(t->output_layers_info[1].buffer, t->out_buf_ptrs_host[1]);

    // A copy owns its slices: releasing it and then the batch frees each once.
    auto *copy = static_cast<QvInferTensorMeta *>(user->base_meta.copy_func(user, nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->out_buf_ptrs_host[1], t->out_buf_ptrs_host[1]);
    // Compares the six bytes of one unit's half slice.
    EXPECT_EQ(std::memcmp(copy->out_buf_ptrs_host[1], t->out_buf_ptrs_host[1], 6), 0);
    EXPECT_EQ(copy->output_layers_info[1].buffer, copy->out_buf_ptrs_host[1]);
    EXPECT_EQ(copy->out_buf_ptrs_dev, nullptr);
    EXPECT_EQ(copy->network_info.height, 64u);
    EXPECT_TRUE(copy->maintain_aspect_ratio);
    QvUserMeta holder{};
    holder.user_meta_data = copy;
    // Only the copy is released here; the original stays on its frame for the batch's destructor.
    release_tensor_output_meta(&holder, nullptr);
  }
}

TEST(SegmentationFill, ValuesRegionsAndMalformedLayers)
{
  Batch b;
  b.frame->pipeline_width = 4;
  b.frame->pipeline_height = 3;
  // A 2 x 2 layer sampled at half resolution over the 4 x 3 frame.
  TestLayer layer({1, 2, 2});
  layer.set({2.995f, -0.5f, std::nanf(""), 0.0f});
  // Ratio 0.5 maps frame cell (x, y) to layer cell (x / 2, y / 2), rounded down: rows 0 and 1 read
  // layer row 0 and row 2 reads row 1.
  GstQvInferFrame unit = b.full_frame_unit(0.5, 0.5);

  QvInferSegmentationOutput out;
  // The map takes the frame's size, 4 x 3, not the layer's, and no probability map is made.
  ASSERT_TRUE(fillSegmentationOutput(unit, {layer.info}, 5, out));
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 3u);
  EXPECT_EQ(out.classes, 5u);
  EXPECT_EQ(out.class_probability_map, nullptr);
  const std::vector<int> expected = {4, 4, 1, 1,   // 2.995 -> 4, -0.5 -> 1
                                     4, 4, 1, 1,   //
                                     0, 0, 1, 1};  // NaN stays 0; 0 -> 1
  EXPECT_EQ(std::vector<int>(out.class_map, out.class_map + 12), expected);
  g_free(out.class_map);

  // A layer smaller than what the mapping reaches: outside stays 0.
  unit.scale_ratio_x = 1.0;
  unit.scale_ratio_y = 1.0;
  ASSERT_TRUE(fillSegmentationOutput(unit, {layer.info}, 5, out));
  EXPECT_EQ(out.class_map[1], 1);
  EXPECT_EQ(out.class_map[2], 0);
  EXPECT_EQ(out.class_map[2 * 4], 0);
  g_free(out.class_map);

  // A region reaching past the map is clipped to it.
  QvRoiMeta roi{};
  roi.roi.width = 10;
  roi.roi.height = 10;
  // The offset comes from the unit's roi_left and roi_top, not from roi.roi: the region starts at
  // (3, 2), so map cell 2 * 4 + 3 reads layer cell (0, 0), 2.995, giving 4, and it is the only
  // region cell inside the 4 x 3 map.
  unit.roi_meta = &roi;
  unit.roi_left = 3;
  unit.roi_top = 2;
  ASSERT_TRUE(fillSegmentationOutput(unit, {layer.info}, 5, out));
  EXPECT_EQ(out.class_map[2 * 4 + 3], 4);
  EXPECT_EQ(std::count(out.class_map, out.class_map + 12, 0), 11);
  g_free(out.class_map);
  unit.roi_left = 9;  // wholly off the map
  ASSERT_TRUE(fillSegmentationOutput(unit, {layer.info}, 5, out));
  EXPECT_EQ(std::count(out.class_map, out.class_map + 12, 0), 12);
  g_free(out.class_map);

  // Huge values saturate rather than overflow.
  unit.roi_meta = nullptr;
  // Ratio 1 and no region are still in effect: layer cell (0, 0) gives 2147483647 and cell (1, 0)
  // gives -2147483647.
  layer.set({3e10f, -3e10f, 0.0f, 0.0f});
  ASSERT_TRUE(fillSegmentationOutput(unit, {layer.info}, 5, out));
  EXPECT_EQ(out.class_map[0], 2147483647);
  EXPECT_EQ(out.class_map[1], -2147483647);
  g_free(out.class_map);

  // A layer with two dims, one whose element count of 3 is below its 2 x 2 dims, no layer, and a
  // unit without a frame each fail; the last check shows a failed call leaves out.class_map null.
  TestLayer flat({1, 4}), short_layer({1, 2, 2});
  short_layer.info.inferDims.numElements = 3;
  EXPECT_FALSE(fillSegmentationOutput(unit, {flat.info}, 5, out));
  EXPECT_FALSE(fillSegmentationOutput(unit, {short_layer.info}, 5, out));
  EXPECT_FALSE(fillSegmentationOutput(unit, {}, 5, out));
  unit.frame_meta = nullptr;
  EXPECT_FALSE(fillSegmentationOutput(unit, {layer.info}, 5, out));
  EXPECT_EQ(out.class_map, nullptr);
}

} // namespace
