/* The running timestamp of a decoder plug-in: one counter per plug-in (a
 * static of its element file), shared by all its instances in a process.
 * It starts at -1 and is incremented atomically before each use, so the
 * first buffer pushed in a process gets 0, whichever instance pushes it,
 * and no two buffers get the same value. */
#ifndef VOREL_PTS_COUNTER_H
#define VOREL_PTS_COUNTER_H

#include <glib.h>

#include <atomic>

class QvPtsCounter {
public:
  /* The next timestamp. */
  gint64 next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
  std::atomic<gint64> value_{-1};
};

#endif /* VOREL_PTS_COUNTER_H */
