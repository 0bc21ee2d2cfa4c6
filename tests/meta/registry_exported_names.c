/* A C program written to the registry's documented interface, declaring its
 * names itself instead of through the library's header: the names must link
 * and be found by dlsym, and the table the program reads must be the one the
 * library fills, also when the program holds its own copy of it (built
 * without PIE, it gets one by a copy relocation). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <stdio.h>

extern gchar *meta_type[4096];
gint find_index(gchar **meta_type, gchar *meta_desc);
gint qv_get_user_meta_type(gchar *meta_descriptor);

/* Exits 1 at the first failure, naming it. */
#define CHECK(condition)                                                                                               \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition);                                                  \
      return 1;                                                                                                        \
    }                                                                                                                  \
  } while (0)

int main(void)
{
  static gchar descriptor[] = "VOREL.TEST.EXPORTED_NAMES";
  gchar same_text[] = "VOREL.TEST.EXPORTED_NAMES";

  const gint slot = qv_get_user_meta_type(descriptor) - 8195;
  CHECK(slot >= 0 && slot < 4096);
  CHECK(meta_type[slot] == descriptor);
  CHECK(find_index(meta_type, same_text) == slot);

  CHECK(dlsym(RTLD_DEFAULT, "meta_type") == (void *)meta_type);
  CHECK(dlsym(RTLD_DEFAULT, "find_index") == (void *)find_index);

#ifdef VOREL_EXPECT_TABLE_COPY
  /* Otherwise the case above proves nothing about copies. */
  Dl_info table, program;
  CHECK(dladdr((void *)meta_type, &table) && dladdr((void *)main, &program));
  CHECK(table.dli_fbase == program.dli_fbase);
#endif
  return 0;
}
