/* What the main job counts in the batch metadata after the analytics
 * element: frames per source, detected objects, and what the analytics
 * rules made of them. */
#ifndef VOREL_DEMO_COUNTS_H
#define VOREL_DEMO_COUNTS_H

#include <glib.h>

#include <map>
#include <string>

#include "vorel_meta.h"

struct DemoCounts {
  guint64 batches = 0;
  guint64 frames = 0;
  guint64 objects = 0;
  /* Frames per source (the frame record's pad_index). */
  std::map<guint, guint64> frames_by_source;
  /* Objects per label (the detector's obj_label). */
  std::map<std::string, guint64> objects_by_label;
  /* Per region label: objects found in it, summed over frames. */
  std::map<std::string, guint64> in_region;
  /* Per "line label (source n)": crossings counted. */
  std::map<std::string, guint64> crossings;
  /* Frames in which an overcrowding region was overcrowded. */
  guint64 overcrowded_frames = 0;
  /* Objects that held a direction rule, summed over frames. */
  guint64 directions = 0;

  /* Adds the frames of one batch; takes the batch lock while it reads. */
  void add_batch(QvBatchMeta *batch);
  guint64 total_crossings() const;
  guint64 total_in_region() const;
};

/* The frame rate of the progress lines: frames over the time since the
 * previous line, so that a stall or a speed-up shows at once instead of
 * being averaged over the whole run. */
class DemoRate {
public:
  explicit DemoRate(gint64 start_us) : last_us_(start_us) {}
  /* Frames per second from the previous call (or the start) to now_us,
   * frames being the count so far. */
  double update(gint64 now_us, guint64 frames);

private:
  gint64 last_us_;
  guint64 last_frames_ = 0;
};

#endif /* VOREL_DEMO_COUNTS_H */
