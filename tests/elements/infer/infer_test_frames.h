/* Batches for the inference tests: planar RGB slots painted with boxes of
 * one colour, one frame record per slot, and the objects and labels found
 * on them. */
#ifndef VOREL_TESTS_INFER_TEST_FRAMES_H
#define VOREL_TESTS_INFER_TEST_FRAMES_H

#include <string>
#include <vector>

#include "batch_meta_fixture.h"
#include "gst_vorel_meta.h"
#include "surface_fixture.h"

namespace qvtest {

/* A rectangle of one colour in one slot of a batch. */
struct Paint {
  guint slot;
  guint x, y, w, h;
  guint8 r, g, b;
};

/* A batch of planar RGB slots of w x h, black but for the paints, with one
 * frame record per slot (frame_num n, pad_index = slot). */
inline GstBuffer *painted(guint slots, guint w, guint h, const std::vector<Paint> &paints, gint frame_num = 0)
{
  GstBuffer *buf = make_surface_buffer(&qv_surface_spec_converter, 0, slots, w, h, QVBUF_COLOR_FORMAT_RGB);
  for (guint s = 0; s < slots; ++s) {
    std::vector<guint8> planes(3 * static_cast<size_t>(w) * h, 0);
    for (const Paint &p : paints) {
      if (p.slot != s)
        continue;
      for (guint y = p.y; y < p.y + p.h; ++y)
        for (guint x = p.x; x < p.x + p.w; ++x) {
          planes[y * w + x] = p.r;
          planes[w * h + y * w + x] = p.g;
          planes[2 * w * h + y * w + x] = p.b;
        }
    }
    write_slot(buf, s, planes);
  }
  surface_of(buf)->numFilled = slots;
  QvBatchMeta *batch = qv_create_batch_meta(slots);
  for (guint s = 0; s < slots; ++s) {
    QvFrameMeta *frame = add_frame(batch, s, w, h);
    frame->batch_id = s;
    frame->frame_num = frame_num;
  }
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

inline QvFrameMeta *frame_of(GstBuffer *buf, guint i)
{
  return qv_get_nth_frame_meta(gst_buffer_get_qv_batch_meta(buf)->frame_meta_list, i);
}

/* A tracked object of the frame over a box. */
inline QvObjectMeta *add_box(GstBuffer *buf, guint frame, float x, float y, float w, float h, guint64 id)
{
  QvObjectMeta *obj = add_object(gst_buffer_get_qv_batch_meta(buf), frame_of(buf, frame), 0, x, y, w, h, id);
  obj->rect_params.left = x;
  obj->rect_params.top = y;
  obj->rect_params.width = w;
  obj->rect_params.height = h;
  return obj;
}

inline std::vector<QvObjectMeta *> objects_of(QvFrameMeta *frame)
{
  std::vector<QvObjectMeta *> out;
  for (GList *l = frame->obj_meta_list; l; l = l->next)
    out.push_back(static_cast<QvObjectMeta *>(l->data));
  return out;
}

/* The label of the first attribute of the object's first classifier
 * record, or "" without one. */
inline std::string first_label(QvObjectMeta *obj)
{
  if (!obj->classifier_meta_list)
    return "";
  auto *cls = static_cast<QvClassifierMeta *>(obj->classifier_meta_list->data);
  if (!cls->label_info_list)
    return "";
  return static_cast<QvLabelInfo *>(cls->label_info_list->data)->result_label;
}

/* A classifier of objects (16 x 16 crops, batch 2) of the fixture models:
 * the first attribute is the colour of the crop. */
inline std::string object_classifier(const char *labels, const std::string &extra = "")
{
  return R"({"property": {"num-detected-classes": 4, "batch-size": 2, "model-engine-file": ")"
         KESA_SOFTMAX_CLASSIFIER R"(", "infer-dims": [3, 16, 16], "net-scale-factor": 0.00392157,
         "process-mode": 2, "network-type": 1, "labelfile-path": ")" +
         std::string(labels) + "\"" + extra + "}}";
}

} // namespace qvtest

#endif
