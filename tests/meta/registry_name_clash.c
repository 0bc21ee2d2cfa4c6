/* An application's own globals that happen to share the registry's short
 * names (no library header seen here). The library must keep using its own
 * table and search, and must not write into these. */
int meta_type = 7;

int find_index(void)
{
  return 42;
}
