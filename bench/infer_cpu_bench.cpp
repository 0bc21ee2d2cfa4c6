/* CPU time per frame of one detector configuration (by default the main
 * job's), four ways, each in a process of its own:
 *
 *   opencv-one      bare cv::dnn forward of the configured batch, one thread
 *                   (cv::setNumThreads(1));
 *   opencv-default  the same with OpenCV's default threads;
 *   element         N sources of videotestsrc pattern=ball 640x360 ->
 *                   Gst-QvConverter upload -> Gst-QvStreamMux 1920x1080 (batch
 *                   N, as in the main job) -> Gst-QvInfer -> fakesink: the
 *                   whole process, nothing subtracted;
 *   no-infer        the same pipeline without Gst-QvInfer;
 *   engine-one      Gst-QvInfer's work alone on one thread: the muxer's
 *                   batches of that pipeline (taken at an appsink) run
 *                   through the element's engine on the calling thread, its
 *                   three stages one inside the other, the kernel-launch
 *                   pool without workers and OpenCV on one thread; the
 *                   thread's CPU time of each stage (input: planning and
 *                   pre-processing; model: executeV2 with libhollin's input
 *                   and output handling; post: output copy, parsing,
 *                   clustering, metadata) is kept apart.
 *
 * The element's share (element minus no-infer) less the engine's one-thread
 * total is what the stages' threads and hand-offs cost in the pipeline.
 *
 * The bare rows feed the network the ball pictures of videotestsrc at the
 * network's size, scaled by "net-scale-factor". CPU is user + system time of
 * the process (getrusage) over at least --seconds of steady running, after
 * a warm-up; rows run interleaved, --runs times, and medians are shown.
 *
 * Usage: infer_cpu_bench [--config FILE] [--sources N] [--seconds S]
 *                        [--runs R] [--rows opencv-one,opencv-default,element,no-infer,engine-one]
 * The element row also reports the threads named "qvinfer-thread", read
 * from /proc/self/task: the element's model thread, whose batches' parts
 * run on the kernel-launch pool and are not counted there.
 *
 * VOREL_BENCH_FORMAT=tsv prints one name<TAB>value line per figure:
 * <row>_cpu_ms_per_frame, <row>_fps and <row>_involuntary_switches_per_s
 * (row names with '_' for '-'); element_model_threads,
 * element_model_threads_cpu_ms_per_frame and
 * element_model_threads_involuntary_switches_per_s;
 * element_share_cpu_ms_per_frame (element minus no-infer) and the ratios
 * element_share_over_opencv_one and element_model_threads_over_opencv_one;
 * engine_one_{input,model,post}_cpu_ms_per_frame and their ratios to
 * opencv_one (<stage>_over_opencv_one), and
 * element_share_handoffs_cpu_ms_per_frame (the share less engine-one). */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <json/json.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "gst_vorel_meta.h"
#include "infer_engine.h"

namespace {

struct Options {
  std::string config = VOREL_DEMO_INFER_CONFIG;
  unsigned sources = 16;
  double seconds = 10;
  unsigned runs = 3;
  std::vector<std::string> rows = {"opencv-one", "opencv-default", "element", "no-infer", "engine-one"};
};

struct Detector {
  std::string model;
  int batch = 1;
  int channels = 0, height = 0, width = 0;
  float scale = 1.0f;
  std::vector<std::string> outputs;
};

/* One row's figures; plain data so a child can write it into a pipe. */
struct Figures {
  double cpu_ms_per_frame = 0;
  double fps = 0;
  double involuntary_per_s = 0;
  /* The element's model threads; element row only. */
  double model_threads = 0;
  double model_cpu_ms_per_frame = 0;
  double model_involuntary_per_s = 0;
  /* The engine's stages on one thread; engine-one row only. */
  double stage_ms_per_frame[3] = {0, 0, 0};
};

const double kWarmupSeconds = 2.0;
const char *const kModelThread = "qvinfer-thread";

double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Usage {
  double cpu_s;
  long involuntary;
};

Usage usage()
{
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return Usage{u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6,
               u.ru_nivcsw};
}

Usage operator-(const Usage &b, const Usage &a)
{
  return Usage{b.cpu_s - a.cpu_s, b.involuntary - a.involuntary};
}

/* CPU time and involuntary switches of this process's threads of one name. */
Usage named_threads(const char *name, int *count)
{
  Usage u{0, 0};
  *count = 0;
  DIR *dir = opendir("/proc/self/task");
  if (!dir)
    return u;
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
      continue;
    /* After the name: state, then 10 fields up to utime and stime. */
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
      fields >> skip;
    unsigned long utime = 0, stime = 0;
    fields >> utime >> stime;
    u.cpu_s += tick * static_cast<double>(utime + stime);
    std::ifstream status(task + "/status");
    while (std::getline(status, line))
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.involuntary += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    ++*count;
  }
  closedir(dir);
  return u;
}

Figures figures(const Usage &used, double seconds, double frames)
{
  Figures f;
  f.cpu_ms_per_frame = 1e3 * used.cpu_s / frames;
  f.fps = frames / seconds;
  f.involuntary_per_s = static_cast<double>(used.involuntary) / seconds;
  return f;
}

[[noreturn]] void die(const std::string &why)
{
  std::fprintf(stderr, "infer_cpu_bench: %s\n", why.c_str());
  std::exit(2);
}

Detector read_detector(const std::string &path)
{
  std::ifstream in(path);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &root, &errors))
    die("cannot read " + path + " " + errors);
  const Json::Value &p = root["property"];
  Detector d;
  d.model = p["model-engine-file"].asString();
  d.batch = p.get("batch-size", 1).asInt();
  const Json::Value &dims = p["infer-dims"];
  if (dims.size() != 3 || p.get("network-input-order", 0).asInt() != 0)
    die(path + ": only \"infer-dims\" [c, h, w] in NCHW order is supported");
  d.channels = dims[0].asInt();
  d.height = dims[1].asInt();
  d.width = dims[2].asInt();
  d.scale = p.get("net-scale-factor", 1.0).asFloat();
  std::string names = p["output-blob-names"].asString();
  for (size_t start = 0; start <= names.size();) {
    const size_t comma = std::min(names.find(',', start), names.size());
    d.outputs.push_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  return d;
}

/* The ball pictures of videotestsrc, as the network's batch tensor. */
cv::Mat ball_tensor(const Detector &d)
{
  if (d.channels != 3)
    die("the bare rows need a 3-channel network input");
  const int step = 10;  // frames apart, so that each slot shows the ball elsewhere
  const std::string desc = "videotestsrc pattern=ball num-buffers=" + std::to_string(d.batch * step) +
                           " ! video/x-raw,format=RGB,width=" + std::to_string(d.width) +
                           ",height=" + std::to_string(d.height) + " ! appsink name=sink sync=false";
  GstElement *pipeline = gst_parse_launch(desc.c_str(), nullptr);
  if (!pipeline)
    die("cannot make the pictures");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const int shape[] = {d.batch, d.channels, d.height, d.width};
  cv::Mat tensor(4, shape, CV_32F);
  const size_t plane = static_cast<size_t>(d.height) * d.width;
  for (int i = 0; i < d.batch * step; ++i) {
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
      die("videotestsrc ended early");
    if (i % step == 0) {
      GstVideoInfo info;
      gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
      GstMapInfo map;
      gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ);
      float *slot = tensor.ptr<float>() + static_cast<size_t>(i / step) * 3 * plane;
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          for (int c = 0; c < 3; ++c)
            slot[c * plane + static_cast<size_t>(y) * d.width + x] =
                d.scale * map.data[y * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + 3 * x + c];
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return tensor;
}

Figures run_opencv(const Detector &d, bool one_thread, double seconds)
{
  const cv::Mat input = ball_tensor(d);
  if (one_thread)
    cv::setNumThreads(1);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(d.model);
  std::vector<cv::Mat> outs;
  auto forward = [&] {
    net.setInput(input);
    net.forward(outs, d.outputs);
  };
  for (double start = now_s(); now_s() - start < kWarmupSeconds;)
    forward();
  const Usage before = usage();
  const double start = now_s();
  long batches = 0;
  for (; now_s() - start < seconds; ++batches)
    forward();
  return figures(usage() - before, now_s() - start, static_cast<double>(batches) * d.batch);
}

/* What the sink's probe shares with the main thread. */
struct Span {
  GstElement *pipeline;
  double seconds;
  double first = 0, start = 0, end = 0;
  Usage before{}, after{};
  Usage model_before{}, model_after{};
  int model_threads = 0;
  guint64 frames = 0;
  bool timing = false, done = false;
};

GstPadProbeReturn count_frames(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *s = static_cast<Span *>(data);
  if (s->done)
    return GST_PAD_PROBE_OK;
  const double t = now_s();
  if (s->first == 0)
    s->first = t;
  if (!s->timing) {
    if (t - s->first < kWarmupSeconds)
      return GST_PAD_PROBE_OK;
    s->timing = true;
    s->start = t;
    s->before = usage();
    s->model_before = named_threads(kModelThread, &s->model_threads);
    return GST_PAD_PROBE_OK;
  }
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(GST_PAD_PROBE_INFO_BUFFER(info));
  s->frames += batch ? batch->num_frames_in_batch : 0;
  if (t - s->start >= s->seconds) {
    s->end = t;
    s->after = usage();
    s->model_after = named_threads(kModelThread, &s->model_threads);
    s->done = true;
    gst_element_post_message(s->pipeline,
                             gst_message_new_application(GST_OBJECT(s->pipeline), gst_structure_new_empty("done")));
  }
  return GST_PAD_PROBE_OK;
}

/* The sources of both pipelines, each linked to the muxer named m. */
std::string sources_desc(const Options &o)
{
  std::string desc;
  for (unsigned i = 0; i < o.sources; ++i)
    desc += "videotestsrc pattern=ball is-live=false ! video/x-raw,format=I420,width=640,height=360,framerate=25/1"
            " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_" +
            std::to_string(i) + " ";
  return desc;
}

Figures run_pipeline(const Options &o, bool with_infer)
{
  std::string desc = sources_desc(o);
  desc += "Gst-QvStreamMux name=m width=1920 height=1080 live-source=false ! ";
  if (with_infer)
    desc += "Gst-QvInfer config-file-path=\"" + o.config + "\" ! ";
  desc += "fakesink name=sink sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  if (!pipeline)
    die(std::string("pipeline: ") + (error ? error->message : "?"));
  Span span;
  span.pipeline = pipeline;
  span.seconds = o.seconds;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_frames, &span, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE,
      static_cast<GstMessageType>(GST_MESSAGE_APPLICATION | GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    die(std::string("pipeline error: ") + err->message + " (" + (debug ? debug : "") + ")");
  }
  gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!span.done)
    die("the pipeline ended before the run was timed");
  const double seconds = span.end - span.start, frames = static_cast<double>(span.frames);
  Figures f = figures(span.after - span.before, seconds, frames);
  const Figures model = figures(span.model_after - span.model_before, seconds, frames);
  f.model_threads = span.model_threads;
  f.model_cpu_ms_per_frame = model.cpu_ms_per_frame;
  f.model_involuntary_per_s = model.involuntary_per_s;
  return f;
}

double thread_cpu_s()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/* Gst-QvInfer's engine on the calling thread: each stage runs the next one
 * inside it, and each stage's own CPU time (less the stages it called) is
 * kept. */
class OneThreadEngine {
public:
  explicit OneThreadEngine(const std::string &config)
  {
    QvInferCallbacks callbacks;
    callbacks.owner = this;
    callbacks.hand_on = [](gpointer owner, guint stage, GstQvInferBatch *item) {
      auto *self = static_cast<OneThreadEngine *>(owner);
      GstFlowReturn r = GST_FLOW_OK;
      self->timed(stage, [&] { r = stage == QVINFER_STAGE_MODEL ? self->engine_->run(item) : self->engine_->post(item); });
      return r;
    };
    callbacks.push = [](gpointer, GstBuffer *buf) {
      gst_buffer_unref(buf);
      return GST_FLOW_OK;
    };
    callbacks.report = [](gpointer, const QvInferReport &r) {
      if (r.type == GST_MESSAGE_ERROR)
        die("Gst-QvInfer's engine: " + r.text + " (" + r.debug + ")");
    };
    engine_ = std::make_unique<QvInferEngine>(callbacks);
    QvInferSettings settings;
    settings.config_file_path = config.c_str();
    QvInferStatus status = engine_->configure(settings);
    GstBufferPool *pool = gst_buffer_pool_new();
    GstStructure *pool_config = gst_buffer_pool_get_config(pool);
    GstAllocator *allocator = status.ok() ? engine_->input_allocator() : nullptr;
    gst_buffer_pool_config_set_params(pool_config, nullptr, 64, settings.min_buffers, settings.max_buffers);
    gst_buffer_pool_config_set_allocator(pool_config, allocator, nullptr);
    if (allocator)
      gst_object_unref(allocator);
    if (status.ok() && !(gst_buffer_pool_set_config(pool, pool_config) && gst_buffer_pool_set_active(pool, TRUE)))
      status.text = "the input pool does not start";
    if (status.ok())
      status = engine_->start(pool);
    else
      gst_object_unref(pool);
    if (!status.ok())
      die("Gst-QvInfer's engine: " + status.text + " (" + status.reason + ")");
  }
  ~OneThreadEngine()
  {
    engine_->unblock();
    engine_->stop();
  }

  /* Runs buf through the stages (ownership moves). */
  void input(GstBuffer *buf)
  {
    timed(0, [&] { engine_->input(buf); });
  }
  /* Own CPU seconds of stage 0 (input), QVINFER_STAGE_MODEL and
   * QVINFER_STAGE_POST_PROCESS so far. */
  double own_s(guint stage) const { return own_[stage]; }

private:
  template <class Body>
  void timed(guint stage, Body body)
  {
    const double start = thread_cpu_s();
    const double outer_children = children_;
    children_ = 0;
    body();
    const double total = thread_cpu_s() - start;
    own_[stage] += total - children_;
    children_ = outer_children + total;
  }

  std::unique_ptr<QvInferEngine> engine_;
  double own_[3] = {0, 0, 0};
  double children_ = 0;
};

Figures run_engine(const Options &o)
{
  /* Everything on this thread: no workers in the launch pool, none in OpenCV. */
  setenv("QV_CUDA_THREADS", "1", 1);
  cv::setNumThreads(1);
  std::string desc = sources_desc(o);
  desc += "Gst-QvStreamMux name=m width=1920 height=1080 live-source=false ! appsink name=sink sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  if (!pipeline)
    die(std::string("pipeline: ") + (error ? error->message : "?"));
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  OneThreadEngine engine(o.config);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const double first = now_s();
  double start = 0, own[3] = {0, 0, 0};
  guint64 frames = 0;
  for (;;) {
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
      die("the pipeline ended before the run was timed");
    GstBuffer *buf = gst_buffer_ref(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    const double t = now_s();
    if (start == 0 && t - first >= kWarmupSeconds) {
      start = t;
      for (guint s = 0; s < 3; ++s)
        own[s] = engine.own_s(s);
    }
    if (start > 0 && t - start >= o.seconds) {
      gst_buffer_unref(buf);
      break;
    }
    if (start > 0) {
      QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
      frames += batch ? batch->num_frames_in_batch : 0;
    }
    engine.input(buf);
  }
  const double seconds = now_s() - start;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  Figures f;
  double total = 0;
  for (guint s = 0; s < 3; ++s) {
    f.stage_ms_per_frame[s] = 1e3 * (engine.own_s(s) - own[s]) / static_cast<double>(frames);
    total += f.stage_ms_per_frame[s];
  }
  f.cpu_ms_per_frame = total;
  f.fps = static_cast<double>(frames) / seconds;
  return f;
}

/* Runs one row in a child process, so that no row inherits another's
 * threads or OpenCV setting. */
Figures run_row(const Options &o, const Detector &d, const std::string &row)
{
  int fds[2];
  if (pipe(fds) != 0)
    die("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    /* The elements' own prints would mix with the figures. */
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0)
      dup2(quiet, STDOUT_FILENO);
    gst_init(nullptr, nullptr);
    Figures f;
    if (row == "opencv-one" || row == "opencv-default")
      f = run_opencv(d, row == "opencv-one", o.seconds);
    else if (row == "engine-one")
      f = run_engine(o);
    else
      f = run_pipeline(o, row == "element");
    const bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Figures f;
  const bool read_all = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("row " + row + " failed");
  return f;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> split_rows(const std::string &list)
{
  std::vector<std::string> rows;
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string row = list.substr(start, comma - start);
    if (row != "opencv-one" && row != "opencv-default" && row != "element" && row != "no-infer" &&
        row != "engine-one")
      die("unknown row \"" + row + "\"");
    rows.push_back(row);
    start = comma + 1;
  }
  return rows;
}

Options parse(int argc, char **argv)
{
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc)
      die("usage: infer_cpu_bench [--config FILE] [--sources N] [--seconds S] [--runs R] [--rows LIST]");
    const char *v = argv[++i];
    if (a == "--config")
      o.config = v;
    else if (a == "--sources")
      o.sources = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--seconds")
      o.seconds = std::strtod(v, nullptr);
    else if (a == "--runs")
      o.runs = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--rows")
      o.rows = split_rows(v);
    else
      die("unknown option " + a);
  }
  if (o.sources < 1 || o.sources > 64 || o.runs < 1 || o.seconds <= 0)
    die("--sources 1 to 64, --runs and --seconds positive");
  return o;
}

std::string tsv_name(std::string row, const char *figure)
{
  std::replace(row.begin(), row.end(), '-', '_');
  return row + "_" + figure;
}

} // namespace

int main(int argc, char **argv)
{
  const Options o = parse(argc, argv);
  setenv("GST_PLUGIN_PATH", VOREL_PLUGIN_DIR, 0);
  const Detector d = read_detector(o.config);

  std::map<std::string, std::vector<Figures>> runs;
  for (unsigned r = 0; r < o.runs; ++r)
    for (const std::string &row : o.rows)
      runs[row].push_back(run_row(o, d, row));

  /* Medians, figure by figure. */
  std::map<std::string, Figures> med;
  for (const auto &[row, list] : runs) {
    auto of = [&list](double Figures::*figure) {
      std::vector<double> v;
      for (const Figures &f : list)
        v.push_back(f.*figure);
      return median(v);
    };
    med[row] = Figures{of(&Figures::cpu_ms_per_frame),   of(&Figures::fps),
                       of(&Figures::involuntary_per_s),  of(&Figures::model_threads),
                       of(&Figures::model_cpu_ms_per_frame), of(&Figures::model_involuntary_per_s)};
    for (guint s = 0; s < 3; ++s) {
      std::vector<double> v;
      for (const Figures &f : list)
        v.push_back(f.stage_ms_per_frame[s]);
      med[row].stage_ms_per_frame[s] = median(v);
    }
  }
  const bool engine = med.count("engine-one");
  const char *const stage_names[3] = {"input", "model", "post"};
  const bool element = med.count("element"), share = element && med.count("no-infer");
  const bool one = med.count("opencv-one");
  const double element_share = share ? med["element"].cpu_ms_per_frame - med["no-infer"].cpu_ms_per_frame : 0;
  const double one_ms = one ? med["opencv-one"].cpu_ms_per_frame : 0;

  if (bench_figures_wanted()) {
    for (const std::string &row : o.rows) {
      bench_figure(tsv_name(row, "cpu_ms_per_frame").c_str(), med[row].cpu_ms_per_frame);
      bench_figure(tsv_name(row, "fps").c_str(), med[row].fps);
      bench_figure(tsv_name(row, "involuntary_switches_per_s").c_str(), med[row].involuntary_per_s);
    }
    if (element) {
      bench_figure("element_model_threads", med["element"].model_threads);
      bench_figure("element_model_threads_cpu_ms_per_frame", med["element"].model_cpu_ms_per_frame);
      bench_figure("element_model_threads_involuntary_switches_per_s", med["element"].model_involuntary_per_s);
    }
    if (share)
      bench_figure("element_share_cpu_ms_per_frame", element_share);
    if (share && one)
      bench_figure("element_share_over_opencv_one", element_share / one_ms);
    if (element && one)
      bench_figure("element_model_threads_over_opencv_one", med["element"].model_cpu_ms_per_frame / one_ms);
    for (guint s = 0; engine && s < 3; ++s) {
      const double ms = med["engine-one"].stage_ms_per_frame[s];
      bench_figure(("engine_one_" + std::string(stage_names[s]) + "_cpu_ms_per_frame").c_str(), ms);
      if (one)
        bench_figure(("engine_one_" + std::string(stage_names[s]) + "_over_opencv_one").c_str(), ms / one_ms);
    }
    if (engine && share)
      bench_figure("element_share_handoffs_cpu_ms_per_frame", element_share - med["engine-one"].cpu_ms_per_frame);
    return 0;
  }
  std::printf("%s: batch %d of %dx%dx%d; pipelines at %u sources; medians of %u runs of %.0f s\n",
              d.model.c_str(), d.batch, d.channels, d.height, d.width, o.sources, o.runs, o.seconds);
  std::printf("%-16s %16s %10s %22s\n", "row", "CPU ms a frame", "frames/s", "involuntary switches/s");
  for (const std::string &row : o.rows)
    std::printf("%-16s %16.3f %10.1f %22.0f\n", row.c_str(), med[row].cpu_ms_per_frame, med[row].fps,
                med[row].involuntary_per_s);
  if (element)
    std::printf("element's model threads (%.0f named %s): %.3f ms a frame, %.0f involuntary switches/s\n",
                med["element"].model_threads, kModelThread, med["element"].model_cpu_ms_per_frame,
                med["element"].model_involuntary_per_s);
  if (share)
    std::printf("Gst-QvInfer's share (element - no-infer): %.3f ms a frame\n", element_share);
  if (one && element)
    std::printf("model threads / opencv-one: %.2f\n", med["element"].model_cpu_ms_per_frame / one_ms);
  if (one && share)
    std::printf("share / opencv-one: %.2f\n", element_share / one_ms);
  if (engine) {
    const char *const what[3] = {"input stage (planning, pre-processing)",
                                 "model stage (executeV2: forward, libhollin's input and outputs)",
                                 "post-process (output copy, parsing, clustering, metadata)"};
    std::printf("Gst-QvInfer's engine on one thread, CPU ms a frame%s:\n", one ? " (and over opencv-one)" : "");
    for (guint s = 0; s < 3; ++s) {
      const double ms = med["engine-one"].stage_ms_per_frame[s];
      std::printf("  %-66s %7.3f", what[s], ms);
      if (one)
        std::printf(" (%.2f)", ms / one_ms);
      std::printf("\n");
    }
    if (share)
      std::printf("  %-66s %7.3f\n", "threads and hand-offs in the pipeline (share less the above)",
                  element_share - med["engine-one"].cpu_ms_per_frame);
  }
  return 0;
}
