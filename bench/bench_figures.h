/* How the hand-run benchmark programs hand their figures on. People get
 * the usual prose; with VOREL_BENCH_FORMAT=tsv in the environment a program
 * prints one "name<TAB>value" line per figure instead, which bench/run_all
 * reads. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline bool bench_figures_wanted()
{
  const char *format = std::getenv("VOREL_BENCH_FORMAT");
  return format && std::strcmp(format, "tsv") == 0;
}

inline void bench_figure(const char *name, double value)
{
  std::printf("%s\t%.6g\n", name, value);
}
