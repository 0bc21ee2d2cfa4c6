/* Operations that copy or attach nothing say so in GStreamer's default debug
 * category and hand back nothing. */
#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

#include "meta_fixtures.h"

namespace {

// One debug message as the capture function saw it.
struct Captured {
  std::string category;
  GstDebugLevel level;
  std::string message;
};

// Log function installed during each test. It records the category name, level and formatted
// message into the vector passed as `user_data`, and ignores file, function, line and object.
void capture(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *, gint, GObject *,
             GstDebugMessage *message, gpointer user_data)
{
  static_cast<std::vector<Captured> *>(user_data)->push_back(
    {gst_debug_category_get_name(category), level, gst_debug_message_get(message)});
}

class WarningLog : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The default handler is removed so captured warnings are not also printed and only `capture`
    // sees them.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(capture, &logged_, nullptr);
    // Lowering the "default" category's threshold to WARNING lets its warnings reach the log
    // functions at all.
    gst_debug_set_threshold_for_name("default", GST_LEVEL_WARNING);
  }
  void TearDown() override
  {
    // Teardown reverses each `SetUp` step so later tests log through the default handler again.
    gst_debug_remove_log_function(capture);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    gst_debug_unset_threshold_for_name("default");
  }
  std::vector<Captured> logged_;
};

TEST_F(WarningLog, EveryUnimplementedOperationWarnsAndReturnsNothing)
{
  BatchPtr batch = make_batch(1);
  QvFrameMeta *frame = add_frame(batch.get());
  QvObjectMeta *obj = add_object(batch.get(), frame);
  QvClassifierMeta *classifier = add_classifier(batch.get(), obj);
  QvLabelInfo *label = add_label(batch.get(), classifier);
  QvDisplayMeta *display = add_display(batch.get(), frame);
  QvUserMeta *user = qv_acquire_user_meta_from_pool(batch.get());
  // Several lambdas call through the batch's own pools and lists, so a short alias keeps them
  // readable.
  QvBatchMeta *b = batch.get();

  /* Each returns whether its result was "nothing" (FALSE or NULL). */
  const std::vector<std::pair<const char *, std::function<bool()>>> cases = {
    {"add_classifier_to_roi", [&] { qv_add_classifier_meta_to_roi(nullptr, classifier); return true; }},
    {"remove_classifier_from_roi", [&] { qv_remove_classifier_meta_from_roi(nullptr, classifier); return true; }},
    {"add_user_to_roi", [&] { qv_add_user_meta_to_roi(nullptr, user); return true; }},
    {"remove_user_from_roi", [&] { qv_remove_user_meta_from_roi(nullptr, user); return true; }},
    {"get_current_metadata_info", [&] { return !qv_get_current_metadata_info(b); }},
    {"clear_meta_list", [&] { return !qv_clear_meta_list(b, b->frame_meta_list, b->frame_meta_pool); }},
    {"copy_frame", [&] { qv_copy_frame_meta(frame, frame); return true; }},
    {"copy_obj", [&] { qv_copy_obj_meta(obj, obj); return true; }},
    {"copy_classifier", [&] { qv_copy_classifier_meta(classifier, classifier); return true; }},
    {"copy_label", [&] { qv_copy_label_info_meta(label, label); return true; }},
    {"copy_display", [&] { qv_copy_display_meta(display, display); return true; }},
    {"copy_batch_user_list", [&] { qv_copy_batch_user_meta_list(nullptr, b); return true; }},
    {"copy_frame_user_list", [&] { qv_copy_frame_user_meta_list(nullptr, frame); return true; }},
    {"copy_obj_user_list", [&] { qv_copy_obj_user_meta_list(nullptr, obj); return true; }},
    {"copy_display_list", [&] { qv_copy_display_meta_list(frame->display_meta_list, frame); return true; }},
    {"copy_frame_list", [&] { qv_copy_frame_meta_list(b->frame_meta_list, b); return true; }},
    {"copy_obj_list", [&] { qv_copy_obj_meta_list(frame->obj_meta_list, frame); return true; }},
    {"copy_label_list", [&] { qv_copy_label_info_list(classifier->label_info_list, classifier); return true; }},
    {"batch_copy_func", [&] { return !b->base_meta.copy_func(b, nullptr); }},
    {"frame_copy_func", [&] { return !frame->base_meta.copy_func(frame, nullptr); }},
    {"obj_copy_func", [&] { return !obj->base_meta.copy_func(obj, nullptr); }},
    {"classifier_copy_func", [&] { return !classifier->base_meta.copy_func(classifier, nullptr); }},
    {"label_copy_func", [&] { return !label->base_meta.copy_func(label, nullptr); }},
    {"display_copy_func", [&] { return !display->base_meta.copy_func(display, nullptr); }},
    {"pool_copy_func", [&] { return !b->obj_meta_pool->copy_func(b->obj_meta_pool, nullptr); }},
  };
  // The log is cleared before each call, so the expectations count only that call's messages. Each
  // call must emit exactly one WARNING in "default" with this text.
  for (const auto &[name, call] : cases) {
    SCOPED_TRACE(name);
    logged_.clear();
    EXPECT_TRUE(call());
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0].category, "default");
    EXPECT_EQ(logged_[0].level, GST_LEVEL_WARNING);
    EXPECT_EQ(logged_[0].message, "Needs to be improved!\n");
  }
  // After every copy and ROI call, the frame, classifier and batch still hold only their original
  // records, so none of them attached anything.
  EXPECT_EQ(frame->num_obj_meta, 1u);
  EXPECT_EQ(classifier->num_labels, 1u);
  EXPECT_EQ(g_list_length(b->frame_meta_list), 1u);
}

} // namespace
