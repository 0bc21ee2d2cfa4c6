/* The user-meta type registry. Its table is process-wide, so expectations
 * are relative to what earlier tests of this process registered; filling the
 * table happens in a test executable of its own. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixtures.h"

namespace {

TEST(Registry, NumbersDescriptorsByTextInOrderOfFirstUse)
{
  const gint next = kFirstUserMetaType + static_cast<gint>(registered_count());
  const gchar *obj = keep("TARVENN.QVANALYTICSOBJ.USER_META");
  const gchar *obj_again = keep("TARVENN.QVANALYTICSOBJ.USER_META");
  const gchar *frame = keep("TARVENN.QVANALYTICSFRAME.USER_META");
  ASSERT_NE(obj, obj_again);

  EXPECT_EQ(qv_get_user_meta_type(obj), next);
  EXPECT_EQ(qv_get_user_meta_type(obj_again), next);
  EXPECT_EQ(qv_get_user_meta_type(frame), next + 1);
  EXPECT_EQ(qv_get_user_meta_type(obj), next);
  /* The table holds the caller's pointer of the first registration. */
  EXPECT_EQ(meta_type[next - kFirstUserMetaType], obj);
  EXPECT_EQ(find_index(meta_type, obj_again), next - kFirstUserMetaType);
}

TEST(Registry, NullDescriptorIsInvalidAndTakesNoSlot)
{
  const guint before = registered_count();
  EXPECT_EQ(qv_get_user_meta_type(nullptr), QV_INVALID_META);
  EXPECT_EQ(registered_count(), before);
}

TEST(FindIndex, SkipsEmptySlotsAndComparesText)
{
  static gchar *table[QV_META_MAX_USER_META_TYPES];
  static gchar other[] = "other";
  static gchar wanted[] = "wanted";
  table[3] = other;
  table[7] = wanted;
  std::string same_text = "wanted";
  const struct {
    gchar **table;
    const gchar *desc;
    gint expected;
  } cases[] = {
    {table, wanted, 7},
    {table, same_text.c_str(), 7},
    {table, "other", 3},
    {table, "absent", -1},
    {table, nullptr, -1},
    {nullptr, "wanted", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(find_index(c.table, c.desc), c.expected) << (c.desc ? c.desc : "(null)");
}

TEST(Registry, ConcurrentRegistrationsGiveOneNumberPerText)
{
  constexpr int kThreads = 8;
  constexpr int kTexts = 64;
  /* Every thread registers the same texts, each from its own copies, in a
   * rotated order so that first uses race. */
  std::vector<std::vector<const gchar *>> copies(kThreads);
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kTexts; i++)
      copies[t].push_back(keep("concurrent-" + std::to_string(i)));
  const guint before = registered_count();

  std::vector<std::vector<gint>> numbers(kThreads, std::vector<gint>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kTexts; k++) {
        const int i = (k + t * 7) % kTexts;
        numbers[t][i] = qv_get_user_meta_type(copies[t][i]);
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  std::map<gint, int> owners;
  for (int i = 0; i < kTexts; i++) {
    for (int t = 1; t < kThreads; t++)
      EXPECT_EQ(numbers[t][i], numbers[0][i]) << "text " << i;
    EXPECT_GE(numbers[0][i], kFirstUserMetaType);
    owners[numbers[0][i]]++;
  }
  EXPECT_EQ(owners.size(), static_cast<size_t>(kTexts)) << "two texts share a number";
  EXPECT_EQ(registered_count(), before + kTexts) << "a text was registered twice";
}

} // namespace
