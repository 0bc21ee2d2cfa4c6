/* Two pipelines raced in one process, run by hand through
 * bench/jpudecode_bench.sh.
 *
 * Each pipeline description ends in a fakesink named "sink", where the
 * buffers are counted (the program turns its handoff signal on). The runs
 * alternate between the two; for each the program takes the buffers per
 * second from the first buffer at the sink to the last (the steady rate,
 * without set-up) and over the whole run from the PLAYING request to the
 * end of stream (set-up included), and prints the medians and the ratios
 * first / second, with the process CPU time (user + system) per buffer of
 * each run: on a loaded machine the wall-clock rates also count the time
 * others took. VOREL_BENCH_FORMAT=tsv prints the medians as first_steady,
 * first_whole, first_cpu_ms, second_steady, second_whole and second_cpu_ms
 * figures.
 *
 * Usage: pipeline_rate <buffers> <runs> <label 1> <pipeline 1> <label 2> <pipeline 2>
 * GST_PLUGIN_PATH must name the build's plug-in folder. */
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_figures.h"

namespace {

struct Run {
  double steady = 0; /* buffers per second, first to last buffer */
  double whole = 0;  /* buffers per second, PLAYING request to end of stream */
  double cpu_ms = 0; /* process CPU time per buffer, PLAYING request to end of stream */
};

/* User + system time of the whole process so far, in milliseconds. */
double cpu_time_ms()
{
  rusage u = {};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Handoffs {
  std::atomic<gint64> first{0};
  std::atomic<gint64> last{0};
  std::atomic<guint> count{0};
};

void on_handoff(GstElement *, GstBuffer *, GstPad *, gpointer data)
{
  auto *h = static_cast<Handoffs *>(data);
  const gint64 now = g_get_monotonic_time();
  if (h->count++ == 0)
    h->first = now;
  h->last = now;
}

bool run_once(const char *description, guint buffers, Run *out)
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description, &error);
  if (!pipeline || error) {
    std::fprintf(stderr, "cannot build \"%s\": %s\n", description, error ? error->message : "?");
    return false;
  }
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (!sink) {
    std::fprintf(stderr, "no element named sink in \"%s\"\n", description);
    gst_object_unref(pipeline);
    return false;
  }
  Handoffs h;
  g_object_set(sink, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &h);

  const gint64 start = g_get_monotonic_time();
  const double cpu_start = cpu_time_ms();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg =
      gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const gint64 end = g_get_monotonic_time();
  const double cpu_end = cpu_time_ms();
  bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (!ok) {
    std::fprintf(stderr, "\"%s\" ended with an error\n", description);
  } else if (h.count != buffers) {
    std::fprintf(stderr, "\"%s\" pushed %u buffers, not %u\n", description, h.count.load(), buffers);
    ok = false;
  }
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  if (ok) {
    out->steady = (buffers - 1) / ((h.last - h.first) / 1e6);
    out->whole = buffers / ((end - start) / 1e6);
    out->cpu_ms = (cpu_end - cpu_start) / buffers;
  }
  return ok;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <buffers> <runs> <label 1> <pipeline 1> <label 2> <pipeline 2>\n", argv[0]);
    return 2;
  }
  const guint buffers = static_cast<guint>(std::atoi(argv[1]));
  const int runs = std::atoi(argv[2]);
  const char *labels[2] = {argv[3], argv[5]};
  const char *pipelines[2] = {argv[4], argv[6]};
  if (buffers < 2 || runs < 1)
    return 2;

  std::vector<double> steady[2], whole[2], cpu[2];
  for (int r = 0; r < runs; ++r)
    for (int p = 0; p < 2; ++p) {
      Run run;
      if (!run_once(pipelines[p], buffers, &run))
        return 1;
      steady[p].push_back(run.steady);
      whole[p].push_back(run.whole);
      cpu[p].push_back(run.cpu_ms);
    }

  if (bench_figures_wanted()) {
    /* Figures by position: first_* and second_* (labels are free text). */
    const char *names[2] = {"first", "second"};
    for (int p = 0; p < 2; ++p) {
      bench_figure((std::string(names[p]) + "_steady").c_str(), median(steady[p]));
      bench_figure((std::string(names[p]) + "_whole").c_str(), median(whole[p]));
      bench_figure((std::string(names[p]) + "_cpu_ms").c_str(), median(cpu[p]));
    }
    gst_deinit();
    return 0;
  }
  std::printf("%d runs each; buffers per second, median (every run)\n", runs);
  for (int p = 0; p < 2; ++p) {
    std::printf("%-32s steady %7.1f  whole run %7.1f   (steady:", labels[p], median(steady[p]), median(whole[p]));
    for (double s : steady[p])
      std::printf(" %.1f", s);
    std::printf(")\n");
    std::printf("%-32s CPU time %.2f ms per buffer (every run:", "", median(cpu[p]));
    for (double c : cpu[p])
      std::printf(" %.2f", c);
    std::printf(")\n");
  }
  std::printf("ratio %s / %s: steady %.2f, whole run %.2f\n", labels[0], labels[1],
              median(steady[0]) / median(steady[1]), median(whole[0]) / median(whole[1]));
  std::printf("CPU time per buffer %s / %s: %.2f\n", labels[0], labels[1], median(cpu[0]) / median(cpu[1]));
  gst_deinit();
  return 0;
}
