/* Helpers shared by the analytics tests: configuration files, captured
 * g_print/g_printerr output and batches built through the metadata library. */
#ifndef VOREL_TEST_ANALYTICS_SUPPORT_H
#define VOREL_TEST_ANALYTICS_SUPPORT_H

#include <glib.h>

#include <string>

#include "vorel_meta.h"

namespace qvtest {

/* A file holding text, deleted with the object. */
class TempConfig {
public:
  explicit TempConfig(const std::string &text);
  ~TempConfig();
  TempConfig(const TempConfig &) = delete;
  TempConfig &operator=(const TempConfig &) = delete;
  const char *path() const { return path_; }

private:
  gchar *path_ = nullptr;
};

/* Collects what g_print and g_printerr write while it lives. */
class PrintCapture {
public:
  PrintCapture();
  ~PrintCapture();
  PrintCapture(const PrintCapture &) = delete;
  PrintCapture &operator=(const PrintCapture &) = delete;
  std::string out;
  std::string err;

private:
  GPrintFunc old_print_;
  GPrintFunc old_printerr_;
};

/* A frame of pipeline size w x h for pad_index, attached to batch. */
QvFrameMeta *add_frame(QvBatchMeta *batch, guint pad_index, guint w = 1920, guint h = 1080);
/* An untracked object (all-ones object_id) unless id is given. */
QvObjectMeta *add_object(QvBatchMeta *batch, QvFrameMeta *frame, gint class_id, float left, float top, float width,
                         float height, guint64 id = G_MAXUINT64);

/* The user record of frame or object of the given descriptor, or NULL. */
QvUserMeta *find_user_meta(GList *user_meta_list, const char *descriptor);

} // namespace qvtest

#endif
