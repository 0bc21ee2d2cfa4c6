/* What every element of the project does the same way, over one table of
 * the ten factories, each in the smallest pipeline it works in: a gpu-id
 * beyond the devices fails the start with the common error and leaves
 * nothing behind, starts and stops in a row leave no threads or device
 * memory, and so do stops that meet the first buffer, a run from NULL to
 * PLAYING to its end and back to NULL posts no error, and its worker
 * threads carry their names; and when the elements whose surface pool
 * cannot be made meet that error. */
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "cuda_runtime.h"
#include "pipeline_fixture.h"
#include "print_capture.h"
#include "temp_config.h"
#include "video_fixture.h"

namespace {

/* Three raw frames; uploaded into surfaces; then batched by the muxer. */
const std::string kRaw = "videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1";
const std::string kUpload = kRaw + " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420";
const std::string kBatch = kUpload + " ! m.sink_0 Gst-QvStreamMux name=m width=64 height=48 live-source=false";

struct ElementCase {
  const char *factory;
  /* The pipeline up to the element under test, named e (a fakesink named
   * out follows it); %s is replaced by the case's file (configuration,
   * stream or folder). */
  std::string pipeline;
  /* The first gpu-id the element refuses with two devices; 0: it has none. */
  guint first_refused_gpu;
  /* What a run leaves at the sink named out (for the encoder, which passes
   * nothing on: the files it writes). */
  guint outputs;
  /* The names its own threads carry while it runs, blank-separated. */
  const char *threads;
};

/* The file each case needs, made for the test and removed after it. */
class CaseFile {
public:
  explicit CaseFile(const std::string &factory)
  {
    if (factory == "Gst-QvAnalytics")
      path_ = VOREL_ANALYTICS_EXAMPLE_CONFIG;
    else if (factory == "Gst-QvInfer")
      path_ = KESA_BALL_CONFIG;
    else if (factory == "Gst-QvVpuDecode")
      path_ = qvtest::video_fixture_path("idr4_320x240.h264");
    else if (factory == "Gst-QvJpuEncode") {
      gchar *dir = g_dir_make_tmp("qvcontract-XXXXXX", nullptr);
      path_ = dir ? dir : "";
      g_free(dir);
      folder_ = true;
    }
  }
  ~CaseFile()
  {
    if (!folder_)
      return;
    files(true);
    g_rmdir(path_.c_str());
  }
  CaseFile(const CaseFile &) = delete;
  CaseFile &operator=(const CaseFile &) = delete;
  const std::string &path() const { return path_; }
  /* The files in the case's folder; with remove, they go. */
  guint files(bool remove = false) const
  {
    guint n = 0;
    if (GDir *dir = folder_ ? g_dir_open(path_.c_str(), 0, nullptr) : nullptr) {
      while (const gchar *name = g_dir_read_name(dir)) {
        ++n;
        if (remove)
          g_unlink((path_ + "/" + name).c_str());
      }
      g_dir_close(dir);
    }
    return n;
  }

private:
  std::string path_;
  bool folder_ = false;
};

std::string with_file(std::string pipeline, const std::string &file)
{
  const size_t at = pipeline.find("%s");
  if (at != std::string::npos)
    pipeline.replace(at, 2, file);
  return pipeline;
}

const ElementCase kCases[] = {
    {"Gst-QvStreamMux", kUpload + " ! e.sink_0 Gst-QvStreamMux name=e width=64 height=48 live-source=false", 2, 3,
     "qvmux-batch qvmux-push"},
    {"Gst-QvConverter", kRaw + " ! Gst-QvConverter name=e ! video/x-raw(memory:QVMM),format=I420", 2, 3,
     "qvconv-convert"},
    {"Gst-QvAnalytics", kBatch + " ! Gst-QvAnalytics name=e config-file-path=%s", 0, 3,
     "qvanalytics"},
    {"Gst-QvInfer", kBatch + " ! Gst-QvInfer name=e config-file-path=%s", 2, 3,
     "qvinfer-input qvinfer-thread qvinfer-post"},
    /* Ten pictures. */
    {"Gst-QvVpuDecode",
     "filesrc location=%s ! video/x-h264,stream-format=byte-stream "
     "! Gst-QvVpuDecode name=e frame-width=320 frame-height=240",
     2, 10,
     "read_file get_video_frame qvcuvid-decode"},
    {"Gst-QvMultiStreamTiler", kBatch + " ! Gst-QvMultiStreamTiler name=e width=128 height=96", 2, 3,
     "qvtiler-tile"},
    {"Gst-QvStreamDemux", kBatch + " ! Gst-QvStreamDemux name=e e.video_0", 2, 3,
     "qvdemux-split"},
    {"Gst-QvSegVisual", kBatch + " ! Gst-QvSegVisual name=e width=64 height=48", 2, 3,
     "qvsegvis-draw"},
    /* The JPEG decoder works on device 0 only. */
    {"Gst-QvJpuDecode", kRaw + " ! jpegenc ! Gst-QvJpuDecode name=e frame-width=64 frame-height=48", 1, 3,
     "process_frame"},
    {"Gst-QvJpuEncode",
     kRaw + " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=NV12 ! Gst-QvJpuEncode name=e save-file-path=%s", 2,
     3,
     "qvjpuenc-encode"},
};

void PrintTo(const ElementCase &c, std::ostream *out)
{
  *out << c.factory;
}

class ElementContract : public ::testing::TestWithParam<ElementCase> {
protected:
  void SetUp() override
  {
    file_ = std::make_unique<CaseFile>(GetParam().factory);
    GError *error = nullptr;
    const std::string desc = with_file(GetParam().pipeline, file_->path()) + " ! fakesink name=out";
    pipeline_ = gst_parse_launch(desc.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message << "\n" << desc;
    element_ = gst_bin_get_by_name(GST_BIN(pipeline_), "e");
    ASSERT_NE(element_, nullptr);
    ASSERT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(element_)), GetParam().factory);
    GstPad *pad = output_pad();
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer count) {
          ++*static_cast<std::atomic<guint> *>(count);
          return GST_PAD_PROBE_OK;
        },
        &outputs_, nullptr);
    gst_object_unref(pad);
    allocations_ = qvcuda_live_device_allocations();
  }

  /* The sink pad of the fakesink named out (a reference). */
  GstPad *output_pad() const
  {
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    GstPad *pad = gst_element_get_static_pad(out, "sink");
    gst_object_unref(out);
    return pad;
  }

  /* The element's first sink pad (a reference). */
  GstPad *sink_pad() const
  {
    GstPad *pad = nullptr;
    GST_OBJECT_LOCK(element_);
    if (element_->sinkpads)
      pad = GST_PAD(gst_object_ref(element_->sinkpads->data));
    GST_OBJECT_UNLOCK(element_);
    return pad;
  }

  void TearDown() override
  {
    if (element_)
      gst_object_unref(element_);
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      EXPECT_TRUE(qvtest::unref_until_gone(pipeline_));
    }
    EXPECT_EQ(qvcuda_live_device_allocations(), allocations_) << "device memory left behind";
  }

  /* A run from PLAYING to its end-of-stream and back to NULL: no error, and
   * every output of the case at the sink (or in its folder). */
  void expect_end_of_stream()
  {
    outputs_ = 0;
    file_->files(true);
    EXPECT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto end =
        qvtest::wait_message(pipeline_, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 60 * GST_SECOND);
    ASSERT_TRUE(end.has_value()) << "no end within a minute";
    EXPECT_EQ(end->type, GST_MESSAGE_EOS) << *end;
    EXPECT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(qvtest::pop_messages(pipeline_).size(), 0u);
    EXPECT_EQ(outputs_ + file_->files(), GetParam().outputs);
  }

  qvtest::PrintCapture quiet_;
  std::unique_ptr<CaseFile> file_;
  GstElement *pipeline_ = nullptr;
  GstElement *element_ = nullptr;
  std::atomic<guint> outputs_{0};
  size_t allocations_ = 0;
};

TEST_P(ElementContract, GpuIdBeyondTheDevicesFailsTheStartAndTheNextStartWorks)
{
  const guint first = GetParam().first_refused_gpu;
  if (first == 0) {
    EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(element_), "gpu-id"), nullptr);
    GTEST_SKIP() << "no gpu-id";
  }
  const int threads = qvtest::thread_count();
  for (const guint gpu : {first, 7u}) {
    SCOPED_TRACE(gpu);
    g_object_set(element_, "gpu-id", gpu, nullptr);
    EXPECT_EQ(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto errors = qvtest::pop_messages(pipeline_);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source, "e");
    EXPECT_TRUE(errors[0].matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)) << errors[0];
    EXPECT_EQ(errors[0].text, "Failed to set GPU device");
    EXPECT_LE(qvtest::thread_count_settled(threads), threads) << "no worker";
    EXPECT_EQ(qvcuda_live_device_allocations(), allocations_);
    ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  }
  /* The corrected element runs. */
  g_object_set(element_, "gpu-id", 0u, nullptr);
  expect_end_of_stream();
}

TEST_P(ElementContract, StartsAndStopsInARowLeaveNothingBehind)
{
  /* A first run makes what a process keeps (thread pools of the stand-ins,
   * the clock's thread). */
  expect_end_of_stream();
  const int threads = qvtest::thread_count();
  const size_t allocations = qvcuda_live_device_allocations();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    /* Every other round stops in READY, before its end. */
    if (round % 2) {
      ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    } else {
      ASSERT_NE(gst_element_get_state(pipeline_, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
      ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
  }
  ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(qvtest::pop_messages(pipeline_).size(), 0u);
  /* Fewer is no leak: an idle thread of an earlier run may have ended. */
  EXPECT_LE(qvtest::thread_count_settled(threads), threads) << "a thread left behind";
  EXPECT_EQ(qvcuda_live_device_allocations(), allocations);
  /* Still a working element. */
  expect_end_of_stream();
}

/* A stop that meets the first buffer, while it sets the element up (caps,
 * output pool), returns at once with no error; the element is left whole.
 * The stop lands at a different point of the set-up each round. */
TEST_P(ElementContract, AStopMeetingTheFirstBufferReturnsAndLeavesNothingBehind)
{
  expect_end_of_stream();
  const int threads = qvtest::thread_count();
  const size_t allocations = qvcuda_live_device_allocations();
  struct FirstBuffer {
    std::mutex lock;
    std::condition_variable came;
    bool seen = false;
  } first;
  GstPad *pad = sink_pad();
  ASSERT_NE(pad, nullptr);
  const gulong probe = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad *, GstPadProbeInfo *, gpointer data) {
        auto *f = static_cast<FirstBuffer *>(data);
        std::lock_guard<std::mutex> guard(f->lock);
        f->seen = true;
        f->came.notify_all();
        return GST_PAD_PROBE_OK;
      },
      &first, nullptr);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> guard(first.lock);
      first.seen = false;
    }
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    {
      std::unique_lock<std::mutex> guard(first.lock);
      ASSERT_TRUE(first.came.wait_for(guard, std::chrono::seconds(60), [&] { return first.seen; }))
          << "no buffer reached the element";
    }
    g_usleep(static_cast<gulong>(round % 6) * 200);
    ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  }
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
  for (const auto &m : qvtest::pop_messages(pipeline_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)))
    ADD_FAILURE() << m;
  EXPECT_LE(qvtest::thread_count_settled(threads), threads) << "a thread left behind";
  EXPECT_EQ(qvcuda_live_device_allocations(), allocations) << "device memory left behind";
  expect_end_of_stream();
}

TEST_P(ElementContract, NullToPlayingToNullRunsToTheEndWithoutAnError)
{
  expect_end_of_stream();
  /* And once more, from the same objects. */
  expect_end_of_stream();
}

/* Each worker thread carries a name of its own, short enough for the
 * system to take (15 characters), so top, perf and /proc tell them apart. */
TEST_P(ElementContract, WorkerThreadsCarryTheirNames)
{
  /* Looked at as each input, output and event passes (the element has
   * started, so its workers are there; the end of stream leaves a worker
   * only after its work) and every half millisecond. */
  struct Seen {
    std::mutex lock;
    std::set<std::string> names;
    void look()
    {
      const std::set<std::string> now = qvtest::thread_names();
      std::lock_guard<std::mutex> guard(lock);
      names.insert(now.begin(), now.end());
    }
  } seen;
  GstPad *pad = output_pad();
  const gulong probe = gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      [](GstPad *, GstPadProbeInfo *, gpointer s) {
        static_cast<Seen *>(s)->look();
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  std::vector<std::pair<GstPad *, gulong>> inputs;
  GstIterator *it = gst_element_iterate_sink_pads(element_);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *in = GST_PAD(g_value_dup_object(&item));
    inputs.emplace_back(in, gst_pad_add_probe(
                                in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                                [](GstPad *, GstPadProbeInfo *, gpointer s) {
                                  static_cast<Seen *>(s)->look();
                                  return GST_PAD_PROBE_OK;
                                },
                                &seen, nullptr));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      seen.look();
      g_usleep(500);
    }
  });
  expect_end_of_stream();
  done = true;
  sampler.join();
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
  for (auto &[in, id] : inputs) {
    gst_pad_remove_probe(in, id);
    gst_object_unref(in);
  }
  gchar **expected = g_strsplit(GetParam().threads, " ", -1);
  for (gchar **name = expected; *name; ++name)
    EXPECT_EQ(seen.names.count(*name), 1u) << *name << " not among the threads";
  g_strfreev(expected);
}

/* A surface pool that cannot be made (here: slots too large for a surface)
 * is an error of one text. The elements that size their pools from their
 * properties meet it at start; the tiler sizes its own from the first
 * buffer, so it starts and meets it with that buffer. */
TEST(SurfacePoolFailure, AtStartOrAtTheFirstBuffer)
{
  const std::string clip = qvtest::video_fixture_path("idr4_320x240.h264");
  const struct {
    const char *factory;
    std::string pipeline;
    bool at_start;
    const char *text;
  } cases[] = {
      {"Gst-QvStreamMux", kUpload + " ! e.sink_0 Gst-QvStreamMux name=e width=70000 height=70000 live-source=false",
       true, "Failed to set buffer pool to active"},
      {"Gst-QvVpuDecode",
       "filesrc location=" + clip +
           " ! video/x-h264,stream-format=byte-stream ! Gst-QvVpuDecode name=e frame-width=70000 frame-height=70000",
       true, "Failed to set buffer pool to active"},
      {"Gst-QvJpuDecode", kRaw + " ! jpegenc ! Gst-QvJpuDecode name=e frame-width=70000 frame-height=70000", true,
       "Failed to set buffer pool to active"},
      {"Gst-QvSegVisual", kBatch + " ! Gst-QvSegVisual name=e width=70000 height=70000", true,
       "Failed to set buffer pool to active"},
      {"Gst-QvMultiStreamTiler", kBatch + " ! Gst-QvMultiStreamTiler name=e width=70000 height=70000", false,
       "Failed to set buffer pool to active 1111"},
  };
  qvtest::PrintCapture quiet;
  const size_t allocations = qvcuda_live_device_allocations();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.factory);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch((c.pipeline + " ! fakesink name=out").c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    const GstStateChangeReturn started = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    EXPECT_EQ(started == GST_STATE_CHANGE_FAILURE, c.at_start);
    const auto first = qvtest::wait_message(pipeline, GST_MESSAGE_ERROR, 60 * GST_SECOND);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->source, "e");
    EXPECT_EQ(first->text, c.text);
    EXPECT_NE(first->debug.find("more than a surface slot can hold"), std::string::npos) << first->debug;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    EXPECT_TRUE(qvtest::unref_until_gone(pipeline));
    EXPECT_EQ(qvcuda_live_device_allocations(), allocations);
  }
}

INSTANTIATE_TEST_SUITE_P(Factories, ElementContract, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ElementCase> &i) {
                           std::string name = i.param.factory;
                           name.erase(0, name.find('-') + 1);
                           return name;
                         });

} // namespace
