/* Helpers of the user-meta registry tests. */
#ifndef VOREL_TESTS_META_REGISTRY_FIXTURES_H
#define VOREL_TESTS_META_REGISTRY_FIXTURES_H

#include <deque>
#include <string>

#include "vorel_meta.h"

inline constexpr gint kFirstUserMetaType = 8195;

/* Descriptors must outlive the process's use of the table. */
inline std::deque<std::string> &descriptors()
{
  static std::deque<std::string> texts;
  return texts;
}

inline const gchar *keep(const std::string &text)
{
  descriptors().push_back(text);
  return descriptors().back().c_str();
}

inline guint registered_count()
{
  guint n = 0;
  for (const gchar *slot : meta_type)
    n += slot != nullptr;
  return n;
}

#endif /* VOREL_TESTS_META_REGISTRY_FIXTURES_H */
