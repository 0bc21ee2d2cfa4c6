/* Gst-QvJpuEncode in a GstHarness against the plug-in of this build: files
 * per frame, numbering, input checks, end of stream and the path property
 * changing under the encode thread. */
#include <cuda_runtime.h>
#include <glib/gstdio.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "jpeg_fixture.h"
#include "jpuencode_fixture.h"
#include "surface_allocator.h"
#include "surface_fixture.h"

namespace {

using jpuenctest::Flat;
using jpuenctest::kFlat;
using jpuenctest::TempDir;

/* A batch of surfaces from a surface allocator, every slot filled with
 * kFlat[(first + i) % 4]. */
GstBuffer *flat_batch(QvBufSurfaceColorFormat format, guint batch, guint w, guint h, guint first = 0,
                      guint gpu = 0)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, gpu, batch, w, h, format);
  QvBufSurface *surf = qvtest::surface_of(buf);
  surf->numFilled = batch;
  std::vector<guint8> frame(surf->surfaceList[0].dataSize);
  for (guint i = 0; i < batch; ++i) {
    jpuenctest::write_flat_frame(frame.data(), w, h, format == QVBUF_COLOR_FORMAT_NV12, kFlat[(first + i) % 4]);
    qvtest::write_slot(buf, i, frame);
  }
  return buf;
}

class Encoder {
public:
  explicit Encoder(const std::string &path, guint gpu_id = 0)
  {
    GstElement *e = gst_element_factory_make("Gst-QvJpuEncode", nullptr);
    EXPECT_NE(e, nullptr);
    g_object_set(e, "save-file-path", path.c_str(), "gpu-id", gpu_id, nullptr);
    bus = gst_bus_new();
    gst_element_set_bus(e, bus);
    h = gst_harness_new_with_element(e, "sink", "src");
    gst_object_unref(e);
    set_caps();
  }
  ~Encoder()
  {
    gst_harness_teardown(h);
    gst_object_unref(bus);
  }
  void set_caps(const char *format = "NV12")
  {
    gchar *caps = g_strdup_printf("video/x-raw(memory:QVMM),format=%s,width=16,height=16,framerate=30/1", format);
    gst_harness_set_src_caps_str(h, caps);
    g_free(caps);
  }
  GstElement *element() const { return h->element; }
  /* Stop: every queued buffer is written before this returns. */
  void stop() { ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS); }
  void restart()
  {
    stop();
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    set_caps();
  }
  /* Error messages on the bus: domain and code of each. */
  std::vector<std::pair<GQuark, gint>> errors()
  {
    std::vector<std::pair<GQuark, gint>> out;
    for (const auto &m : qvtest::pop_messages(bus))
      out.emplace_back(m.domain, m.code);
    return out;
  }

  GstHarness *h = nullptr;
  GstBus *bus = nullptr;
};

TEST(JpuEncode, ContiguousBatchThenTheNextBufferNumberOn)
{
  TempDir dir;
  {
    Encoder enc(dir.path);
    EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 4, 32, 16)), GST_FLOW_OK);
    GstBuffer *i420 = flat_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 33, 17, 2);
    qvtest::surface_of(i420)->numFilled = 1;
    EXPECT_EQ(gst_harness_push(enc.h, i420), GST_FLOW_OK);
    enc.stop();
    EXPECT_TRUE(enc.errors().empty());
    EXPECT_EQ(gst_harness_buffers_received(enc.h), 0u) << "nothing goes downstream";
  }
  for (guint i = 0; i < 4; ++i)
    jpuenctest::expect_jpeg_file(dir.file(i + 1), 32, 16, kFlat[i]);
  jpuenctest::expect_jpeg_file(dir.file(5), 33, 17, kFlat[2]);
  EXPECT_EQ(dir.files().size(), 5u);
}

/* Slots in allocations of their own: one encoder call per slot, files in
 * slot order. */
TEST(JpuEncode, SeparateSlotsInSlotOrder)
{
  TempDir dir;
  GstBuffer *buf = flat_batch(QVBUF_COLOR_FORMAT_NV12, 3, 16, 8);
  QvBufSurface *surf = qvtest::surface_of(buf);
  void *own[3] = {};
  for (guint i = 0; i < 3; ++i) {
    QvBufSurfaceParams &p = surf->surfaceList[i];
    ASSERT_EQ(cudaMalloc(&own[i], p.dataSize), cudaSuccess);
    /* Slot 0 moves last, so the slots are not in address order either. */
    ASSERT_EQ(cudaMemcpy(own[i], p.dataPtr, p.dataSize, cudaMemcpyDeviceToDevice), cudaSuccess);
  }
  for (guint i = 0; i < 3; ++i)
    surf->surfaceList[i].dataPtr = own[(i + 1) % 3];
  surf->isContiguous = FALSE;
  {
    Encoder enc(dir.path);
    EXPECT_EQ(gst_harness_push(enc.h, buf), GST_FLOW_OK);
    enc.stop();
  }
  for (guint i = 0; i < 3; ++i) {
    jpuenctest::expect_jpeg_file(dir.file(i + 1), 16, 8, kFlat[(i + 1) % 3]);
    cudaFree(own[i]);
  }
}

/* A missing nested folder is made when the property is set; a restart
 * numbers from 1 again and overwrites. */
TEST(JpuEncode, NestedFolderAndNumberingAfterARestart)
{
  TempDir dir;
  const std::string nested = dir.path + "/a/b c/d";
  {
    Encoder enc(nested);
    ASSERT_TRUE(g_file_test(nested.c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16, 0)), GST_FLOW_OK);
    enc.restart();
    EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 1, 16, 16, 3)), GST_FLOW_OK);
    enc.stop();
    EXPECT_TRUE(enc.errors().empty());
  }
  jpuenctest::expect_jpeg_file(nested + "/output_1.jpg", 16, 16, kFlat[3]);
  jpuenctest::expect_jpeg_file(nested + "/output_2.jpg", 16, 16, kFlat[1]);
  EXPECT_FALSE(g_file_test((nested + "/output_3.jpg").c_str(), G_FILE_TEST_EXISTS));
}

TEST(JpuEncode, RefusedInputWritesNothing)
{
  struct {
    const char *what;
    GstBuffer *(*make)();
    GstFlowReturn flow;
    GQuark domain;
  } cases[] = {
      {"another GPU", [] { return flat_batch(QVBUF_COLOR_FORMAT_NV12, 1, 16, 16, 0, 1); }, GST_FLOW_ERROR,
       GST_RESOURCE_ERROR},
      {"RGB slot", [] { return flat_batch(QVBUF_COLOR_FORMAT_RGB, 1, 16, 16); }, GST_FLOW_ERROR, GST_STREAM_ERROR},
      {"short slot",
       [] {
         GstBuffer *b = flat_batch(QVBUF_COLOR_FORMAT_YUV420, 2, 16, 16);
         qvtest::surface_of(b)->surfaceList[1].dataSize -= 1;
         return b;
       },
       GST_FLOW_ERROR, GST_STREAM_ERROR},
      {"system memory", [] { return gst_buffer_new_allocate(nullptr, 384, nullptr); }, GST_FLOW_ERROR,
       GST_STREAM_ERROR},
      {"more filled than slots",
       [] {
         GstBuffer *b = flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16);
         qvtest::surface_of(b)->numFilled = 3;
         return b;
       },
       GST_FLOW_ERROR, GST_STREAM_ERROR},
      {"nothing filled",
       [] {
         GstBuffer *b = flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16);
         qvtest::surface_of(b)->numFilled = 0;
         return b;
       },
       GST_FLOW_OK, 0},
  };
  for (const auto &c : cases) {
    TempDir dir;
    Encoder enc(dir.path);
    EXPECT_EQ(gst_harness_push(enc.h, c.make()), c.flow) << c.what;
    enc.stop();
    const auto errors = enc.errors();
    if (c.domain) {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_EQ(errors[0].first, c.domain) << c.what;
    } else {
      EXPECT_TRUE(errors.empty()) << c.what;
    }
    EXPECT_TRUE(dir.files().empty()) << c.what;
  }
}

/* A folder that disappears after start: each buffer's files fail, with one
 * error per buffer, and the thread goes on. */
TEST(JpuEncode, UnwritableFilesPostOneErrorPerBuffer)
{
  TempDir dir;
  const std::string gone = dir.path + "/gone";
  Encoder enc(gone);
  ASSERT_EQ(g_rmdir(gone.c_str()), 0);
  EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 3, 16, 16)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16)), GST_FLOW_OK);
  enc.stop();
  const auto errors = enc.errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto &e : errors) {
    EXPECT_EQ(e.first, GST_RESOURCE_ERROR);
    EXPECT_EQ(e.second, GST_RESOURCE_ERROR_WRITE);
  }
}

/* End of stream passes while the encode thread is held inside a file (a
 * FIFO blocks its open until a reader comes); stop waits for every file. */
TEST(JpuEncode, EndOfStreamPassesAtOnceAndStopWritesEverything)
{
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file(1).c_str(), 0600), 0);
  Encoder enc(dir.path);
  EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16, 2)), GST_FLOW_OK);
  EXPECT_TRUE(gst_harness_push_event(enc.h, gst_event_new_eos()));

  bool eos = false;
  while (GstEvent *ev = gst_harness_try_pull_event(enc.h)) {
    eos = eos || GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_event_unref(ev);
  }
  EXPECT_TRUE(eos) << "end of stream waits for nobody";
  EXPECT_FALSE(g_file_test(dir.file(4).c_str(), G_FILE_TEST_EXISTS));

  /* Reading the FIFO lets the thread go on. */
  const std::vector<unsigned char> first = jpuenctest::read_file(dir.file(1));
  EXPECT_TRUE(qvtest::flat_jpeg(first.data(), first.size(), 16, 16, kFlat[0].y, kFlat[0].u, kFlat[0].v));
  enc.stop();
  for (guint i = 1; i < 4; ++i)
    jpuenctest::expect_jpeg_file(dir.file(i + 1), 16, 16, kFlat[i]);
}

TEST(JpuEncode, BatchLargerThanTheInitialRecords)
{
  TempDir dir;
  const guint n = 1025;
  {
    Encoder enc(dir.path);
    EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, n, 2, 2)), GST_FLOW_OK);
    enc.stop();
    EXPECT_TRUE(enc.errors().empty());
  }
  EXPECT_EQ(dir.files().size(), n);
  jpuenctest::expect_jpeg_file(dir.file(n), 2, 2, kFlat[(n - 1) % 4]);
}

/* The path changes again and again while buffers are encoded: every file
 * lands in one of the folders, whole; NULL puts the default back. */
TEST(JpuEncode, PathChangesWhilePlaying)
{
  TempDir dir;
  const std::string folders[3] = {dir.path + "/x", dir.path + "/y", dir.path + "/z"};
  {
    Encoder enc(folders[0]);
    std::atomic<bool> done{false};
    std::thread changer([&] {
      for (guint i = 0; !done; ++i)
        g_object_set(enc.element(), "save-file-path", folders[i % 3].c_str(), nullptr);
    });
    for (guint i = 0; i < 40; ++i)
      EXPECT_EQ(gst_harness_push(enc.h, flat_batch(QVBUF_COLOR_FORMAT_NV12, 2, 16, 16, i)), GST_FLOW_OK);
    enc.stop();
    done = true;
    changer.join();
    EXPECT_TRUE(enc.errors().empty());

    g_object_set(enc.element(), "save-file-path", nullptr, nullptr);
    gchar *path = nullptr;
    g_object_get(enc.element(), "save-file-path", &path, nullptr);
    EXPECT_STREQ(path, "/home");
    g_free(path);
  }
  /* Each number is written once, into whichever folder was current. */
  for (guint n = 1; n <= 80; ++n) {
    const guint frame = n - 1, buffer = frame / 2, slot = frame % 2;
    guint found = 0;
    for (const std::string &f : folders) {
      const std::string file = f + "/output_" + std::to_string(n) + ".jpg";
      if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS))
        continue;
      ++found;
      jpuenctest::expect_jpeg_file(file, 16, 16, kFlat[(buffer + slot) % 4]);
    }
    EXPECT_EQ(found, 1u) << "output_" << n;
  }
}

/* In the child, before it runs the probe: files of 4 KiB at most, no core
 * file, SIGXFSZ ignored (*data) or left to kill the process. */
void limit_file_size(gpointer data)
{
  const struct rlimit file = {4096, 4096}, core = {0, 0};
  setrlimit(RLIMIT_CORE, &core);
  setrlimit(RLIMIT_FSIZE, &file);
  signal(SIGXFSZ, *static_cast<bool *>(data) ? SIG_IGN : SIG_DFL);
}

/* A file-size limit that stops the second picture of a batch part-way
 * (RLIMIT_FSIZE): a process killed by it (SIGXFSZ) leaves the whole first
 * picture and no cut second one under its final name; one that ignores the
 * signal sees the write fail, names the reason, and leaves no temporary
 * file either. */
TEST(JpuEncode, AFileSizeLimitLeavesNoCutPicture)
{
  struct Case {
    const char *what;
    bool ignore_signal;
  } cases[] = {{"killed while writing", false}, {"write refused", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    gchar **env = g_environ_setenv(g_get_environ(), "GST_REGISTRY_UPDATE", "no", TRUE);
    gchar *argv[] = {const_cast<gchar *>(VOREL_JPUENCODE_WRITE_PROBE), const_cast<gchar *>(dir.path.c_str()),
                     nullptr};
    gchar *out = nullptr;
    gint status = 0;
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, limit_file_size,
                             const_cast<bool *>(&c.ignore_signal), &out, nullptr, &status, &error))
        << error->message;
    g_strfreev(env);
    const std::string printed = out;
    g_free(out);

    jpuenctest::expect_jpeg_file(dir.file(1), 128, 128, kFlat[0]);
    EXPECT_FALSE(g_file_test(dir.file(2).c_str(), G_FILE_TEST_EXISTS));
    if (c.ignore_signal) {
      EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << printed;
      EXPECT_EQ(dir.files(), std::vector<std::string>{"output_1.jpg"});
      EXPECT_NE(printed.find("Failed to save jpeg|"), std::string::npos) << printed;
      EXPECT_NE(printed.find("file \"" + dir.file(2) + "\": "), std::string::npos) << printed;
      EXPECT_NE(printed.find(g_strerror(EFBIG)), std::string::npos) << printed;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << printed;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      /* The cut write stays as a hidden temporary beside the files. */
      for (const std::string &name : dir.files())
        EXPECT_TRUE(name == "output_1.jpg" || name.rfind(".output_2.jpg.", 0) == 0) << name;
    }
  }
}

} // namespace
