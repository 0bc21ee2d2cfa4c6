/* The process-wide registry of user-meta kinds named by descriptor. */
#include <cstring>
#include <mutex>

#include "vorel_meta.h"

/* Default visibility and no local binding: every use here goes through the
 * symbol, which a program's copy relocation takes over. */
gchar *meta_type[QV_META_MAX_USER_META_TYPES];

namespace {

constexpr gint kFirstUserMetaType = 8195;

/* A leaf lock: callers may hold a batch lock, nothing is called under it.
 * A pthread mutex rather than a GMutex, whose futex ThreadSanitizer cannot
 * see. */
std::mutex registry_lock;
guint registered;

gint scan(gchar *const *table, guint slots, const gchar *desc)
{
  for (guint i = 0; i < slots; i++) {
    if (table[i] && strcmp(table[i], desc) == 0)
      return static_cast<gint>(i);
  }
  return -1;
}

} // namespace

gint find_index(gchar **meta_type, const gchar *meta_desc)
{
  if (!meta_type || !meta_desc)
    return -1;
  return scan(meta_type, QV_META_MAX_USER_META_TYPES, meta_desc);
}

QvMetaType qv_get_user_meta_type(const gchar *meta_descriptor)
{
  if (!meta_descriptor)
    return QV_INVALID_META;
  gint slot;
  {
    std::lock_guard<std::mutex> lock(registry_lock);
    /* Slots are filled in order: nothing lies past the registered ones. */
    slot = scan(meta_type, registered, meta_descriptor);
    if (slot < 0 && registered < QV_META_MAX_USER_META_TYPES) {
      slot = static_cast<gint>(registered++);
      meta_type[slot] = const_cast<gchar *>(meta_descriptor);
    }
  }
  if (slot < 0) {
    g_print("Warnning: Meta Type Id Cross the border\n");
    return QV_INVALID_META;
  }
  return static_cast<QvMetaType>(kFirstUserMetaType + slot);
}
