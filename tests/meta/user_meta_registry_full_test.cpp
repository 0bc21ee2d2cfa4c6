/* The user-meta registry once its table is full: a process of its own,
 * since the table never empties. */
#include <gtest/gtest.h>

#include <string>

#include "registry_fixtures.h"

namespace {

// Collects every string passed to the GLib print handler while capture_print is installed, so the
// warnings can be compared exactly.
std::string printed;

void capture_print(const gchar *text)
{
  printed += text;
}

TEST(RegistryFull, NewDescriptorsGetInvalidWhileOldOnesKeepTheirNumbers)
{
  const gchar *first = keep("first-of-the-full-table");
  const gint first_number = qv_get_user_meta_type(first);
  ASSERT_NE(first_number, QV_INVALID_META);
  // Starts from however many slots are already taken, "first" included; each filler gets
  // kFirstUserMetaType plus its slot, e.g. with one slot taken, filler 1 gets 8196.
  for (guint i = registered_count(); i < QV_META_MAX_USER_META_TYPES; i++)
    ASSERT_EQ(qv_get_user_meta_type(keep("filler-" + std::to_string(i))), kFirstUserMetaType + (gint)i);
  ASSERT_EQ(registered_count(), static_cast<guint>(QV_META_MAX_USER_META_TYPES));

  printed.clear();
  // The handler is swapped only around the three calls made on a full table, so printed holds
  // their output alone.
  GPrintFunc old = g_set_print_handler(capture_print);
  const gint overflow = qv_get_user_meta_type(keep("one-too-many"));
  const gint again = qv_get_user_meta_type(keep("another-too-many"));
  const gint old_number = qv_get_user_meta_type(keep("first-of-the-full-table"));
  g_set_print_handler(old);

  EXPECT_EQ(overflow, QV_INVALID_META);
  EXPECT_EQ(again, QV_INVALID_META);
  // One warning line for each of the two new descriptors; finding the already registered text
  // prints nothing.
  EXPECT_EQ(printed, "Warnning: Meta Type Id Cross the border\nWarnning: Meta Type Id Cross the border\n");
  EXPECT_EQ(old_number, first_number);
  // The pointer stored in the last slot still resolves to the highest number, so lookups reach the
  // end of a full table.
  EXPECT_EQ(qv_get_user_meta_type(meta_type[QV_META_MAX_USER_META_TYPES - 1]),
            kFirstUserMetaType + QV_META_MAX_USER_META_TYPES - 1);
}

} // namespace
