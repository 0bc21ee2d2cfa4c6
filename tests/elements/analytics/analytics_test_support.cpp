/*
 * Test helpers that back the analytics tests. TempConfig writes text into a fresh temporary file
 * and deletes it when destroyed. PrintCapture redirects g_print and g_printerr into its own
 * strings through one file-wide pointer, so only the most recently built capture collects output.
 * The batch helpers take frame and object records from the batch's pools and attach them.
 */
#include "analytics_test_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qvtest {

namespace {

// Set by the newest PrintCapture and cleared by any capture's destructor; the handlers below
// dereference it unchecked.
PrintCapture *active_capture = nullptr;

void capture_out(const gchar *s)
{
  active_capture->out += s;
}

void capture_err(const gchar *s)
{
  active_capture->err += s;
}

} // namespace

TempConfig::TempConfig(const std::string &text)
{
  GError *error = nullptr;
  // g_file_open_tmp creates the file and returns an open descriptor; it is closed because the
  // contents are then written by path.
  const gint fd = g_file_open_tmp("qvanalytics-XXXXXX.json", &path_, &error);
  EXPECT_GE(fd, 0) << (error ? error->message : "");
  g_clear_error(&error);
  if (fd >= 0)
    close(fd);
  EXPECT_TRUE(g_file_set_contents(path_, text.data(), static_cast<gssize>(text.size()), nullptr));
}

TempConfig::~TempConfig()
{
  g_unlink(path_);
  g_free(path_);
}

PrintCapture::PrintCapture()
{
  active_capture = this;
  // The previous handlers are kept so the destructor can put them back.
  old_print_ = g_set_print_handler(capture_out);
  old_printerr_ = g_set_printerr_handler(capture_err);
}

PrintCapture::~PrintCapture()
{
  g_set_print_handler(old_print_);
  g_set_printerr_handler(old_printerr_);
  active_capture = nullptr;
}

QvFrameMeta *add_frame(QvBatchMeta *batch, guint pad_index, guint w, guint h)
{
  QvFrameMeta *frame = qv_acquire_frame_meta_from_pool(batch);
  EXPECT_NE(frame, nullptr);
  frame->pad_index = pad_index;
  // source_id is set equal to pad_index.
  frame->source_id = pad_index;
  frame->pipeline_width = w;
  frame->pipeline_height = h;
  qv_add_frame_meta_to_batch(batch, frame);
  return frame;
}

QvObjectMeta *add_object(QvBatchMeta *batch, QvFrameMeta *frame, gint class_id, float left, float top, float width,
                         float height, guint64 id)
{
  QvObjectMeta *obj = qv_acquire_obj_meta_from_pool(batch);
  EXPECT_NE(obj, nullptr);
  obj->class_id = class_id;
  obj->object_id = id;
  obj->detector_bbox_info = {left, top, width, height};
  qv_add_obj_meta_to_frame(frame, obj, nullptr);
  return obj;
}

QvUserMeta *find_user_meta(GList *user_meta_list, const char *descriptor)
{
  // Matching is by the meta type registered for descriptor; the first matching record in the list
  // is returned.
  const QvMetaType type = qv_get_user_meta_type(descriptor);
  for (GList *l = user_meta_list; l; l = l->next) {
    auto *user_meta = static_cast<QvUserMeta *>(l->data);
    if (user_meta->base_meta.meta_type == type)
      return user_meta;
  }
  return nullptr;
}

} // namespace qvtest
