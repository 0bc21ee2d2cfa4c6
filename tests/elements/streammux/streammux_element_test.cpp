/* Gst-QvStreamMux as an element: its pad table, its start, and what its
 * chain function accepts. Runs with two stand-in devices so that a surface
 * can live on GPU 1. */
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "cuda_runtime.h"
#include "pipeline_fixture.h"
#include "streammux_fixture.h"
#include "surface_fixture.h"

using muxtest::frame;
using muxtest::MuxPipeline;

namespace {

const char GPU_MISMATCH[] = "Input buffer doesnot come from the same GPU as which is disignated by Gst-QvStreamMux!";

GstElement *new_mux()
{
  GstElement *mux = gst_element_factory_make("Gst-QvStreamMux", nullptr);
  EXPECT_NE(mux, nullptr);
  return GST_ELEMENT(gst_object_ref_sink(mux));
}

/* Requests through the element's own template, named or not. Requesting a
 * name already present makes GStreamer itself print a critical first. */
std::string request(GstElement *mux, const char *name)
{
  GstPadTemplate *templ = gst_element_get_pad_template(mux, "sink_%u");
  GstPad *pad = gst_element_request_pad(mux, templ, name, nullptr);
  if (!pad)
    return "(refused)";
  std::string got = GST_PAD_NAME(pad);
  gst_object_unref(pad);
  return got;
}

guint sink_pads(GstElement *mux)
{
  return mux->numsinkpads;
}

struct PadCase {
  const char *name;
  std::vector<const char *> requests; /* nullptr: no name */
  std::vector<std::string> expected;
};

class PadRequests : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadRequests, NamesAndTable)
{
  const PadCase &c = GetParam();
  GstElement *mux = new_mux();
  std::vector<std::string> got;
  for (const char *name : c.requests)
    got.push_back(request(mux, name));
  EXPECT_EQ(got, c.expected);
  guint accepted = 0;
  for (const std::string &g : got)
    accepted += g != "(refused)";
  EXPECT_EQ(sink_pads(mux), accepted);
  gst_object_unref(mux);
}

INSTANTIATE_TEST_SUITE_P(
    Element, PadRequests,
    ::testing::Values(PadCase{"unnamed", {nullptr, nullptr, nullptr}, {"sink_0", "sink_1", "sink_2"}},
                      PadCase{"named_then_unnamed", {"sink_7", nullptr, nullptr}, {"sink_7", "sink_1", "sink_2"}},
                      PadCase{"name_in_use", {"sink_0", "sink_0", nullptr}, {"sink_0", "(refused)", "sink_1"}},
                      PadCase{"unnamed_skips_used", {"sink_1", nullptr}, {"sink_1", "sink_2"}}),
    [](const ::testing::TestParamInfo<PadCase> &i) { return std::string(i.param.name); });

TEST(Element, RefusesThe256thPad)
{
  GstElement *mux = new_mux();
  for (int i = 0; i < 255; ++i)
    ASSERT_NE(request(mux, nullptr), "(refused)") << i;
  EXPECT_EQ(request(mux, nullptr), "(refused)");
  EXPECT_EQ(request(mux, "sink_300"), "(refused)");
  EXPECT_EQ(sink_pads(mux), 255u);
  gst_object_unref(mux);
}

TEST(Element, RefusesAForeignTemplate)
{
  GstElement *mux = new_mux();
  GstPadTemplate *foreign =
      gst_pad_template_new("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, gst_caps_new_any());
  GstPad *pad = gst_element_request_pad(mux, foreign, nullptr, nullptr);
  EXPECT_EQ(pad, nullptr);
  EXPECT_EQ(sink_pads(mux), 0u);
  gst_object_unref(foreign);
  gst_object_unref(mux);
}

/* While running no pad may come or go; after a stop, a released pad is gone
 * and the next start batches the pads left. */
TEST(Element, NoPadsAreAddedWhileRunningButOneCanBeReleased)
{
  MuxPipeline p(3, "width=16 height=16");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(request(p.mux, nullptr), "(refused)");
  GstPad *sink_1 = gst_element_get_static_pad(p.mux, "sink_1");
  ASSERT_NE(sink_1, nullptr);
  gst_element_release_request_pad(p.mux, sink_1);
  gst_object_unref(sink_1);
  EXPECT_EQ(sink_pads(p.mux), 2u) << "released while running";
  EXPECT_EQ(gst_element_get_static_pad(p.mux, "sink_1"), nullptr);

  p.stop();

  /* Two pads left: a frame on each completes a batch. */
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(p.push(0, frame(16, 16, 50)), GST_FLOW_OK);
  ASSERT_EQ(p.push(2, frame(16, 16, 60)), GST_FLOW_OK);
  GstSample *s = p.pull();
  ASSERT_NE(s, nullptr);
  muxtest::Batch b(s);
  EXPECT_EQ(b.surface->batchSize, 2u);
  EXPECT_EQ(b.surface->numFilled, 2u);
}

struct StartCase {
  const char *name;
  const char *properties;
  const char *error;
};

class StartFailure : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailure, FailsCleanly)
{
  const StartCase &c = GetParam();
  const size_t allocations = qvcuda_live_device_allocations();
  const int threads = qvtest::thread_count();
  {
    MuxPipeline p(2, c.properties);
    EXPECT_EQ(p.play(), GST_STATE_CHANGE_FAILURE);
    const auto error = qvtest::pop_message(p.pipeline);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)) << *error;
    EXPECT_EQ(error->text, c.error);
    EXPECT_EQ(qvtest::thread_count_settled(threads), threads);
    /* Still startable once the cause is gone, with its two threads. */
    g_object_set(p.mux, "gpu-id", 0u, "width", 16u, "height", 16u, nullptr);
    EXPECT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(qvtest::thread_count_settled(threads + 2), threads + 2);
  }
  EXPECT_EQ(qvtest::thread_count_settled(threads), threads);
  EXPECT_EQ(qvcuda_live_device_allocations(), allocations);
}

INSTANTIATE_TEST_SUITE_P(
    Element, StartFailure,
    ::testing::Values(StartCase{"slot_too_large", "width=65536 height=65536", "Failed to set buffer pool to active"}),
    [](const ::testing::TestParamInfo<StartCase> &i) { return std::string(i.param.name); });

/* A buffer that looks like a surface but whose memory no surface allocator
 * made: the descriptor sits in plain wrapped memory. */
GstBuffer *foreign_surface(std::vector<guint8> &pixels, QvBufSurfaceParams &slot, QvBufSurface &surface)
{
  slot = QvBufSurfaceParams();
  slot.width = 16;
  slot.height = 16;
  slot.colorFormat = QVBUF_COLOR_FORMAT_YUV420;
  slot.dataSize = static_cast<guint>(pixels.size());
  slot.dataPtr = pixels.data();
  surface = QvBufSurface();
  surface.batchSize = 1;
  surface.numFilled = 1;
  surface.isContiguous = TRUE;
  surface.memType = QVBUF_MEM_CUDA_DEVICE;
  surface.surfaceList = &slot;
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, &surface, sizeof(surface), 0, sizeof(surface),
                                     nullptr, nullptr);
}

GstBuffer *short_frame()
{
  GstBuffer *buf = frame(16, 16, 50);
  QvBufSurface *surf = qvtest::surface_of(buf);
  surf->surfaceList[0].dataSize = 16 * 16 * 3 / 2 - 1;
  return buf;
}

struct ChainCase {
  const char *name;
  GstBuffer *(*make)();
  GstFlowReturn flow;
  GQuark domain; /* 0: no error */
  gint code;
  const char *message; /* nullptr: any */
  const char *debug;   /* nullptr: any; else found in the debug text */
};

class ChainInput : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainInput, CheckedBeforeQueueing)
{
  const ChainCase &c = GetParam();
  MuxPipeline p(2, "width=16 height=16");
  ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
  GstBuffer *buf = c.make();
  ASSERT_NE(buf, nullptr);
  gst_buffer_ref(buf);
  EXPECT_EQ(p.push(0, buf), c.flow);
  const auto error = qvtest::pop_message(p.pipeline);
  if (c.domain) {
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->matches(c.domain, c.code)) << *error;
    if (c.message) {
      EXPECT_EQ(error->text, c.message);
    }
    if (c.debug) {
      EXPECT_NE(error->debug.find(c.debug), std::string::npos) << error->debug;
    }
    /* Refused buffers are released. */
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), 1);
  } else {
    EXPECT_FALSE(error.has_value()) << *error;
  }
  gst_buffer_unref(buf);
}

/* What the muxer adds for buffers that are no surface at all: a software
 * decoder linked straight to it sends those. */
const char UPLOAD_HINT[] = "system-memory video must be uploaded with Gst-QvConverter first";

std::vector<guint8> g_foreign_pixels(16 * 16 * 3 / 2, 0);
QvBufSurfaceParams g_foreign_slot;
QvBufSurface g_foreign_surface;

INSTANTIATE_TEST_SUITE_P(
    Element, ChainInput,
    ::testing::Values(
        ChainCase{"system_memory", [] { return gst_buffer_new_allocate(nullptr, 4096, nullptr); }, GST_FLOW_ERROR,
                  GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Input buffer is not a usable video surface",
                  UPLOAD_HINT},
        ChainCase{"foreign_allocator",
                  [] { return foreign_surface(g_foreign_pixels, g_foreign_slot, g_foreign_surface); },
                  GST_FLOW_ERROR, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, nullptr, UPLOAD_HINT},
        ChainCase{"rgb_frame", [] { return frame(16, 16, 0, 0, 0, QVBUF_COLOR_FORMAT_RGB); }, GST_FLOW_ERROR,
                  GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, nullptr, nullptr},
        ChainCase{"short_data_size", short_frame, GST_FLOW_ERROR, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                  nullptr, nullptr},
        ChainCase{"other_gpu", [] { return frame(16, 16, 50, 128, 128, QVBUF_COLOR_FORMAT_YUV420, 1); },
                  GST_FLOW_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, GPU_MISMATCH, nullptr},
        ChainCase{"a_batch_of_two",
                  [] {
                    GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 2, 16, 16,
                                                                 QVBUF_COLOR_FORMAT_YUV420);
                    qvtest::surface_of(buf)->numFilled = 2;
                    return buf;
                  },
                  GST_FLOW_ERROR, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, "Input buffer holds more than one frame",
                  nullptr},
        ChainCase{"i420", [] { return frame(16, 16, 50); }, GST_FLOW_OK, 0, 0, nullptr, nullptr},
        ChainCase{"nv12_other_size", [] { return frame(8, 6, 50, 128, 128, QVBUF_COLOR_FORMAT_NV12); },
                  GST_FLOW_OK, 0, 0, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

/* Resident memory of this process, in bytes. */
size_t resident_bytes()
{
  size_t pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%zu %zu", &pages, &resident) != 2)
      resident = 0;
    fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/* Run with QV_CUDA_DEVICE_MEMORY=1G (its own ctest entry): four 16000x16000
 * slots do not fit the device, so the pool cannot be made, and nothing near
 * the memory asked for is ever touched. */
TEST(Element, FramesBeyondTheDeviceBudgetFailTheStart)
{
  if (!g_getenv("QV_CUDA_DEVICE_MEMORY"))
    GTEST_SKIP() << "needs QV_CUDA_DEVICE_MEMORY=1G";
  const size_t before = resident_bytes();
  MuxPipeline p(1, "width=16000 height=16000");
  EXPECT_EQ(p.play(), GST_STATE_CHANGE_FAILURE);
  const auto error = qvtest::pop_message(p.pipeline);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "Failed to set buffer pool to active");
  EXPECT_LT(resident_bytes(), before + (64u << 20));
}

/* From the last end-of-stream until the next start input is released, and
 * the first such buffer of a run says so in one warning. */
TEST(Element, InputAfterTheLastEndOfStreamIsReleasedWithOneWarningARun)
{
  const char late[] = "Buffers after end of stream are dropped: the muxer must be stopped and started again";
  MuxPipeline p(1, "width=16 height=16");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(p.eos(0));
    /* A new stream on the pad lets data through to the chain function. */
    ASSERT_TRUE(gst_pad_push_event(p.sources[0], gst_event_new_stream_start("again")));
    for (int k = 0; k < 2; ++k) {
      GstBuffer *buf = frame(16, 16, 50);
      gst_buffer_ref(buf);
      EXPECT_EQ(p.push(0, buf), GST_FLOW_OK);
      EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), 1);
      gst_buffer_unref(buf);
    }
    const auto told = qvtest::pop_messages(p.pipeline, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].type, GST_MESSAGE_WARNING);
    EXPECT_EQ(told[0].text, late);
    EXPECT_EQ(told[0].source, GST_OBJECT_NAME(p.mux));
    ASSERT_EQ(gst_element_set_state(p.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  }
}

/* A frame whose pixels no thread can read until thaw(): they lie on a page
 * of a device block with no access, and the fault handler holds the thread
 * that touches them (the muxer's copy) until then. One at a time. */
class FrozenFrame {
public:
  FrozenFrame(guint w, guint h, guint8 y)
  {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(cudaMalloc(&block_, 3 * page), cudaSuccess);
    page_ = reinterpret_cast<char *>((reinterpret_cast<guintptr>(block_) + page - 1) & ~(page - 1));
    bytes_ = page;
    buffer_ = frame(w, h, y);
    QvBufSurfaceParams &slot = qvtest::surface_of(buffer_)->surfaceList[0];
    EXPECT_LE(slot.dataSize, page);
    memcpy(page_, qvtest::read_slot(buffer_, 0).data(), slot.dataSize);
    /* The allocator frees its own block, not the slot's pointer. */
    slot.dataPtr = page_;
    sem_init(&touched_, 0, 0);
    sem_init(&thawed_, 0, 0);
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    current_ = this;
    sigaction(SIGSEGV, &action, &previous_);
    EXPECT_EQ(mprotect(page_, bytes_, PROT_NONE), 0);
  }
  ~FrozenFrame()
  {
    thaw();
    sigaction(SIGSEGV, &previous_, nullptr);
    current_ = nullptr;
    if (buffer_)
      gst_buffer_unref(buffer_);
    cudaFree(block_);
    sem_destroy(&touched_);
    sem_destroy(&thawed_);
  }
  FrozenFrame(const FrozenFrame &) = delete;
  FrozenFrame &operator=(const FrozenFrame &) = delete;

  GstBuffer *take()
  {
    GstBuffer *buf = buffer_;
    buffer_ = nullptr;
    return buf;
  }
  /* TRUE once a thread is held on the pixels. */
  bool wait_touched(int seconds)
  {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    while (sem_timedwait(&touched_, &until) != 0)
      if (errno != EINTR)
        return false;
    return true;
  }
  void thaw()
  {
    if (thawed_once_)
      return;
    thawed_once_ = true;
    EXPECT_EQ(mprotect(page_, bytes_, PROT_READ | PROT_WRITE), 0);
    sem_post(&thawed_);
  }

private:
  static void on_fault(int, siginfo_t *info, void *)
  {
    FrozenFrame *self = current_;
    char *at = static_cast<char *>(info->si_addr);
    if (!self || at < self->page_ || at >= self->page_ + self->bytes_) {
      /* Not ours: the fault comes again, to the handler from before. */
      sigaction(SIGSEGV, &previous_, nullptr);
      return;
    }
    sem_post(&self->touched_);
    while (sem_wait(&self->thawed_) != 0) {
    }
    /* Any other thread held here goes on as well. */
    sem_post(&self->thawed_);
  }

  static FrozenFrame *current_;
  static struct sigaction previous_;
  void *block_ = nullptr;
  char *page_ = nullptr;
  size_t bytes_ = 0;
  GstBuffer *buffer_ = nullptr;
  sem_t touched_, thawed_;
  bool thawed_once_ = false;
};

FrozenFrame *FrozenFrame::current_ = nullptr;
struct sigaction FrozenFrame::previous_;

struct HeldCopyCase {
  const char *name;
  /* Done on another thread while source 0's frame is being copied. */
  void (*act)(MuxPipeline &p, GstSample **kept);
  /* It must return before the copy ends: no lock is held over a copy. */
  bool returns_during_copy;
  /* The batch that comes out once the copy ends: lumas by pad (-1: none);
   * empty: not looked for. */
  std::vector<int> batch;
};

class HeldCopy : public ::testing::TestWithParam<HeldCopyCase> {};

/* The muxer's copy of one frame is held on its pixels while another thread
 * pushes into another pad, gives a batch back (as the demuxer does), stops
 * the pipeline or releases the pad whose frame is being copied. The first
 * two must not wait for the copy; none may touch the batch or the pad's
 * record under it (the sanitizer builds see that). */
TEST_P(HeldCopy, OtherThreadsDuringACopy)
{
  const HeldCopyCase &c = GetParam();
  const size_t allocations = qvcuda_live_device_allocations();
  {
    FrozenFrame frozen(16, 16, 77);
    MuxPipeline p(2, "width=16 height=16");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    /* Two batches out: the sink keeps a reference to the newer one, so
     * the older one can be given back. */
    GstSample *kept = nullptr, *newer = nullptr;
    for (GstSample **s : {&kept, &newer}) {
      ASSERT_EQ(p.push(0, frame(16, 16, 10)), GST_FLOW_OK);
      ASSERT_EQ(p.push(1, frame(16, 16, 20)), GST_FLOW_OK);
      *s = p.pull();
      ASSERT_NE(*s, nullptr);
    }

    ASSERT_EQ(p.push(0, frozen.take()), GST_FLOW_OK);
    ASSERT_TRUE(frozen.wait_touched(20)) << "the copy never started";
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread other([&] {
      c.act(p, &kept);
      done.set_value();
    });
    /* A bound far above what it needs, not a speed target: held behind
     * the copy it would never return. */
    if (c.returns_during_copy) {
      EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "it waited for the copy";
    }
    frozen.thaw();
    other.join();
    if (kept)
      gst_sample_unref(kept);
    gst_sample_unref(newer);

    if (!c.batch.empty()) {
      GstSample *s = p.pull();
      ASSERT_NE(s, nullptr);
      muxtest::Batch b(s);
      std::vector<int> lumas(2, -1);
      for (const QvFrameMeta *f : b.frames)
        lumas.at(f->pad_index) = b.slot(f->batch_id)[0];
      EXPECT_EQ(lumas, c.batch);
    }
  }
  EXPECT_EQ(qvcuda_live_device_allocations(), allocations);
}

INSTANTIATE_TEST_SUITE_P(
    Element, HeldCopy,
    ::testing::Values(
        HeldCopyCase{"push_on_another_pad",
                     [](MuxPipeline &p, GstSample **) { EXPECT_EQ(p.push(1, frame(16, 16, 88)), GST_FLOW_OK); },
                     true, {77, 88}},
        HeldCopyCase{"batch_given_back_then_a_push",
                     [](MuxPipeline &p, GstSample **kept) {
                       gst_sample_unref(*kept);
                       *kept = nullptr;
                       EXPECT_EQ(p.push(1, frame(16, 16, 88)), GST_FLOW_OK);
                     },
                     true, {77, 88}},
        HeldCopyCase{"stop", [](MuxPipeline &p, GstSample **) { p.stop(); }, false, {}},
        HeldCopyCase{"release_the_pad",
                     [](MuxPipeline &p, GstSample **) {
                       GstPad *pad = gst_element_get_static_pad(p.mux, "sink_0");
                       gst_element_release_request_pad(p.mux, pad);
                       gst_object_unref(pad);
                     },
                     false, {77, -1}}),
    [](const ::testing::TestParamInfo<HeldCopyCase> &i) { return std::string(i.param.name); });

} // namespace
