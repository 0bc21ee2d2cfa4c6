/* The main job as its user meets it: a wrong option is named, a failed
 * start says why, the printed pipeline runs when pasted into a shell, the
 * pictures written are the first batch and every K-th after it, runs that
 * share a new clips folder both make the clips, missing elements are named
 * with their packages, Ctrl-C stops a run of looping clips without playing
 * the clips out (also when it comes during start-up), and a second Ctrl-C
 * ends the program at once. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launch_fixture.h"
#include "video_fixture.h"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

/* One run of the program, its output read as it comes. */
class Program {
public:
  /* env: variables set or replaced in the test's environment. */
  explicit Program(const std::vector<std::string> &args, const Environment &env = {})
  {
    std::vector<gchar *> argv = {const_cast<gchar *>(VOREL_DEMO_PROGRAM)};
    for (const std::string &a : args)
      argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gchar **envp = g_get_environ();
    for (const auto &[name, value] : env)
      envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    GError *error = nullptr;
    const bool spawned = g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                  nullptr, &pid_, nullptr, &fds_[0], &fds_[1], &error);
    g_strfreev(envp);
    if (!spawned) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    started_ = true;
  }
  ~Program()
  {
    if (started_ && !exited_) {
      kill(pid_, SIGKILL);
      wait_exit(60);
    }
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  /* Reads until done() holds or the program has ended and said all; false
   * when seconds pass first. done() is asked at least every check_ms. */
  bool wait_until(const std::function<bool()> &done, int seconds, int check_ms = 100)
  {
    const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!done()) {
      if (exited_ || g_get_monotonic_time() > end)
        return done();
      read_some(check_ms);
    }
    return true;
  }
  bool wait_for_output(const std::string &text, int seconds)
  {
    return wait_until([&] { return out.find(text) != std::string::npos; }, seconds);
  }
  bool wait_exit(int seconds) { return wait_until([&] { return exited_; }, seconds); }
  void interrupt() { kill(pid_, SIGINT); }
  /* Whether the program has a handler of its own for SIGINT. */
  bool catches_interrupt() const
  {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigCgt:", 0) == 0)
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
  }

  bool exited_with(int code) const { return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
  bool killed_by(int sig) const { return exited_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }

  std::string out, err;

private:
  void read_some(int timeout_ms)
  {
    struct pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    poll(p, 2, timeout_ms);
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0)
        continue;
      if (p[i].revents & (POLLIN | POLLHUP)) {
        char chunk[4096];
        const ssize_t n = read(fds_[i], chunk, sizeof chunk);
        if (n > 0)
          (i == 0 ? out : err).append(chunk, static_cast<size_t>(n));
        if (n == 0) {
          close(fds_[i]);
          fds_[i] = -1;
          continue;
        }
      }
      open = true;
    }
    if (!open)
      exited_ = waitpid(pid_, &status_, 0) == pid_;
  }

  GPid pid_ = 0;
  int fds_[2] = {-1, -1};
  bool started_ = false, exited_ = false;
  int status_ = 0;
};

/* A fresh folder of this test in the build tree. */
std::string work_dir(const std::string &name)
{
  const std::string dir = std::string(VOREL_TEST_WORK_DIR) + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

/* The number after label in the summary, -1 when there is none. */
long long summary_number(const std::string &out, const std::string &label)
{
  const size_t at = out.rfind(label);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + label.size());
}

/* The frames count of the progress lines, -1 before the first. */
long long last_progress_frames(const std::string &out)
{
  const size_t at = out.rfind(" s  frames ");
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 11);
}

TEST(DemoProgram, NamesAWrongOption)
{
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--sources", "2", "--bogus"}, "unknown option --bogus"},
      {{"--sources"}, "--sources needs a value"},
      {{"--sources", "0"}, "--sources takes a number from 1 to 64, not 0"},
      {{"--frames", "ten"}, "--frames takes a number from 1 to 100000, not ten"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p(c.args);
    ASSERT_TRUE(p.wait_exit(60));
    EXPECT_TRUE(p.exited_with(2));
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
  }
}

TEST(DemoProgram, SaysWhyThePipelineCouldNotStart)
{
  const std::string dir = work_dir("start");
  std::ofstream(dir + "/bad.json") << "{ \"a\": \n";
  const std::string input = qvtest::video_fixture_path("idr4_320x240.h264");
  /* Without the plug-ins: a search path that holds none, and a registry of
   * this test's own, so that the shared one keeps them. */
  std::filesystem::create_directories(dir + "/no-plugins");
  std::error_code ignored;
  std::filesystem::copy_file(g_getenv("GST_REGISTRY_1_0") ? g_getenv("GST_REGISTRY_1_0") : "",
                             dir + "/registry.bin", ignored);
  const std::string plugins = std::filesystem::weakly_canonical(VOREL_PLUGIN_DIR).string();
  const struct {
    std::vector<std::string> args;
    Environment env;
    std::vector<std::string> says;
  } cases[] = {
      /* The debug text in full, each of its lines, without the line that
       * says where in the code the error was made. */
      {{"--analytics-config", dir + "/bad.json"},
       {},
       {"error from analytics (Gst-QvAnalytics): Failed to read config file", "not valid JSON",
        "\n    Syntax error: value, object or array expected."}},
      {{"--infer-config", dir + "/missing.json"}, {}, {"(Gst-QvInfer): Failed to read config file"}},
      {{},
       {{"GST_PLUGIN_PATH", dir + "/no-plugins"}, {"GST_REGISTRY_1_0", dir + "/registry.bin"}},
       {"cannot build the pipeline: no element \"Gst-QvVpuDecode\"\n(are the Vorel plug-ins on GST_PLUGIN_PATH?",
        "GST_PLUGIN_PATH=" + plugins + ")"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says[0]);
    std::vector<std::string> args = {"--input", input, "--sources", "1", "--out", dir + "/out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(args, c.env);
    ASSERT_TRUE(p.wait_exit(120));
    EXPECT_TRUE(p.exited_with(1)) << p.out << p.err;
    for (const std::string &text : c.says)
      EXPECT_NE(p.err.find(text), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("/GstPipeline:"), std::string::npos) << p.err;
    /* No summary of a run that never started. */
    EXPECT_EQ(p.out.find("Frames:"), std::string::npos) << p.out;
  }
}

TEST(DemoProgram, PrintsAPipelineThatRunsWhenPastedIntoAShell)
{
  const std::string dir = work_dir("shell");
  const std::string out_dir = dir + "/pictures of 'both' sources";
  Program p({"--input", qvtest::video_fixture_path("idr4_320x240.h264"), "--input",
             qvtest::video_fixture_path("idr4_320x240.h265"), "--sources", "2", "--every", "1", "--out", out_dir});
  ASSERT_TRUE(p.wait_exit(300));
  ASSERT_TRUE(p.exited_with(0)) << p.out << p.err;

  const std::string heading = "Pipeline (a shell command):\n";
  const size_t begin = p.out.find(heading);
  ASSERT_NE(begin, std::string::npos) << p.out;
  const size_t end = p.out.find("\n\n", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string command = p.out.substr(begin + heading.size(), end + 1 - begin - heading.size());
  /* At once after the pipeline, before anything has run. */
  EXPECT_EQ(p.out.compare(end + 2, 20, "starting 2 sources.."), 0) << p.out;

  const std::vector<std::string> words = qvtest::shell_words(command);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words[0], std::string("GST_PLUGIN_PATH=") + g_getenv("GST_PLUGIN_PATH"));
  std::filesystem::remove_all(out_dir);
  const qvtest::LaunchEnd run = qvtest::run_launch(qvtest::gst_launch_words(words), 120);
  EXPECT_TRUE(run.eos) << run.error;
  EXPECT_TRUE(std::filesystem::is_regular_file(out_dir + "/output_1.jpg"));
}

std::string file_bytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/* The JPEG files of a folder, by name. */
std::set<std::string> pictures_in(const std::string &dir)
{
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".jpg")
      names.insert(entry.path().filename().string());
  return names;
}

/* One source, so a batch is one picture of the clip (10, all different):
 * with --every 3 the pictures are those of batches 1, 4, 7 and 10, written
 * as output_1.jpg to output_4.jpg, byte for byte the mosaics that --every
 * 1 writes for these batches. */
TEST(DemoProgram, WritesTheFirstBatchThenEveryKth)
{
  const std::string dir = work_dir("every");
  const auto run = [&](const char *every) {
    Program p({"--input", qvtest::video_fixture_path("idr4_320x240.h264"), "--sources", "1", "--width", "320",
               "--height", "240", "--every", every, "--out", dir + "/every-" + every});
    EXPECT_TRUE(p.wait_exit(300));
    EXPECT_TRUE(p.exited_with(0)) << p.out << p.err;
    return p.out;
  };
  const std::string all = run("1"), some = run("3");
  ASSERT_NE(all.find("Frames:          10 in 10 batches"), std::string::npos) << all;
  EXPECT_EQ(summary_number(all, "Pictures:"), 10) << all;
  EXPECT_EQ(summary_number(some, "Pictures:"), 4) << some;
  EXPECT_EQ(pictures_in(dir + "/every-3"),
            (std::set<std::string>{"output_1.jpg", "output_2.jpg", "output_3.jpg", "output_4.jpg"}));
  for (int n = 1; n <= 4; ++n) {
    const std::string picture = "output_" + std::to_string(n) + ".jpg";
    const std::string same = "output_" + std::to_string(3 * n - 2) + ".jpg";
    const std::string bytes = file_bytes(dir + "/every-3/" + picture);
    EXPECT_TRUE(!bytes.empty() && bytes == file_bytes(dir + "/every-1/" + same))
        << picture << " of --every 3 is not " << same << " of --every 1";
  }
}

/* The encoder cannot write its first file (a folder has its name). */
TEST(DemoProgram, SaysSoWhenNoPictureWasWritten)
{
  const std::string dir = work_dir("no-picture");
  std::filesystem::create_directories(dir + "/out/output_1.jpg");
  Program p({"--input", qvtest::video_fixture_path("idr4_320x240.h264"), "--sources", "1", "--width", "320",
             "--height", "240", "--out", dir + "/out"});
  ASSERT_TRUE(p.wait_exit(300));
  EXPECT_TRUE(p.exited_with(1)) << p.out << p.err;
  EXPECT_NE(p.out.find("Pictures:        0 mosaics (every 10-th batch): no picture was written to " + dir + "/out\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(p.out.find("output_0"), std::string::npos) << p.out;
}

/* Two runs started together in one new folder both make the clips: each
 * writes its own file and renames it into place, so either may finish
 * first, and the folder ends with the two clips alone. */
TEST(DemoProgram, TwoRunsMakeTheClipsOfOneNewFolderTogether)
{
  const std::string dir = work_dir("clips-together");
  std::vector<std::unique_ptr<Program>> runs;
  for (int i = 0; i < 2; ++i)
    runs.push_back(std::make_unique<Program>(std::vector<std::string>{
        "--sources", "2", "--frames", "40", "--out", dir + "/out-" + std::to_string(i), "--clips", dir + "/clips"}));
  for (const auto &p : runs) {
    ASSERT_TRUE(p->wait_exit(600));
    EXPECT_TRUE(p->exited_with(0)) << p->out << p->err;
    EXPECT_NE(p->out.find("Making "), std::string::npos) << "the run found the clips made: " << p->out;
  }
  std::set<std::string> clips;
  for (const auto &entry : std::filesystem::directory_iterator(dir + "/clips"))
    clips.insert(entry.path().filename().string());
  EXPECT_EQ(clips, (std::set<std::string>{"ball-white-640x360-40.mp4", "ball-yellow-640x360-40.h265"}));
}

/* A folder of links to the plug-ins the demo's clips are made with, less
 * the withheld ones: a machine without their packages. */
std::string clip_plugins_without(const std::string &dir, const std::set<std::string> &withheld)
{
  std::filesystem::create_directories(dir);
  for (const char *name :
       {"coreelements", "videotestsrc", "videofilter", "videobox", "isomp4", "videoparsersbad", "x264", "x265"}) {
    if (withheld.count(name))
      continue;
    GstPlugin *plugin = gst_registry_find_plugin(gst_registry_get(), name);
    if (!plugin) {
      ADD_FAILURE() << "no plug-in " << name;
      continue;
    }
    const std::filesystem::path file = gst_plugin_get_filename(plugin);
    std::filesystem::create_symlink(file, dir + "/" + file.filename().string());
    gst_object_unref(plugin);
  }
  return dir;
}

/* The package hint comes only for elements that are really missing, and
 * names each of them with its package; a clip that fails for another reason
 * says that reason alone. */
TEST(DemoProgram, NamesThePackagesOfMissingElementsOnly)
{
  const std::string dir = work_dir("missing-elements");
  const struct {
    const char *name;
    std::set<std::string> withheld; /* plug-ins; none: the test's own registry */
    std::vector<std::string> says, never;
  } cases[] = {
      {"x264",
       {"x264"},
       {"cannot make the clips: GStreamer has no element \"x264enc\"\n(install gstreamer1.0-plugins-ugly for "
        "x264enc)\n"},
       {"x265enc", "Making"}},
      {"x265",
       {"x265"},
       {"cannot make the clips: GStreamer has no element \"x265enc\"\n(install gstreamer1.0-plugins-bad for "
        "x265enc)\n"},
       {"x264enc", "Making"}},
      {"both encoders",
       {"x264", "x265"},
       {"GStreamer has no element \"x264enc\", \"x265enc\"\n(install gstreamer1.0-plugins-ugly for x264enc, "
        "gstreamer1.0-plugins-bad for x265enc)\n"},
       {"Making"}},
      {"one package, three elements",
       {"videoparsersbad", "x265"},
       {"GStreamer has no element \"h264parse\", \"x265enc\", \"h265parse\"\n(install gstreamer1.0-plugins-bad "
        "for h264parse, x265enc and h265parse)\n"},
       {"ugly"}},
      {"every element there, the clip's name taken by a folder",
       {},
       {"cannot make the clips: ", "ball-white-640x360-40.mp4: cannot rename ", "Is a directory"},
       {"install", "no element"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_dir = dir + "/" + std::to_string(&c - cases);
    Environment env;
    if (c.withheld.empty()) {
      std::filesystem::create_directories(run_dir + "/clips/ball-white-640x360-40.mp4");
    } else {
      const std::string plugins = clip_plugins_without(run_dir + "/plugins", c.withheld);
      env = {{"GST_PLUGIN_SYSTEM_PATH_1_0", plugins},
             {"GST_PLUGIN_PATH", plugins},
             {"GST_REGISTRY_1_0", run_dir + "/registry.bin"}};
    }
    Program p({"--sources", "1", "--frames", "40", "--out", run_dir + "/out", "--clips", run_dir + "/clips"}, env);
    ASSERT_TRUE(p.wait_exit(300));
    EXPECT_TRUE(p.exited_with(1)) << p.out << p.err;
    for (const std::string &text : c.says)
      EXPECT_NE(p.err.find(text), std::string::npos) << p.err;
    for (const std::string &text : c.never)
      EXPECT_EQ((p.out + p.err).find(text), std::string::npos) << p.out << p.err;
  }
}

/* A Ctrl-C while the elements start is not lost: it is seen once they
 * have all started, and the run stops with its summary. */
TEST(DemoProgram, CtrlCDuringStartUpStopsTheRunOnceEveryElementHasStarted)
{
  const std::string dir = work_dir("ctrl-c-start");
  Program p({"--input", qvtest::video_fixture_path("idr4_320x240.h264"), "--sources", "8", "--seconds", "3600",
             "--out", dir + "/out"});
  ASSERT_TRUE(p.wait_for_output("starting 8 sources...", 300)) << p.out << p.err;
  p.interrupt();
  ASSERT_TRUE(p.wait_exit(300)) << p.out;
  EXPECT_TRUE(p.exited_with(0)) << p.out << p.err;
  EXPECT_NE(p.out.find("stopping"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("Frames:"), std::string::npos) << p.out;
}

/* The end after --seconds comes at the decoders' inputs, and everything
 * already decoded is still analysed and demuxed (the program checks that
 * no frame was lost). */
TEST(DemoProgram, EndsAfterTheSecondsWithEveryFrameAccountedFor)
{
  const std::string dir = work_dir("seconds");
  Program p({"--input", qvtest::video_fixture_path("idr4_320x240.h264"), "--input",
             qvtest::video_fixture_path("idr4_320x240.h265"), "--sources", "2", "--seconds", "2", "--out",
             dir + "/out"});
  ASSERT_TRUE(p.wait_exit(300));
  EXPECT_TRUE(p.exited_with(0)) << p.out << p.err;
  EXPECT_EQ(p.err.find("error"), std::string::npos) << p.err;
  EXPECT_GT(summary_number(p.out, "Frames:"), 0) << p.out;
}

/* Looping clips of 3000 pictures: an end that waited for each source to
 * play its clip out would analyse at least 6000 frames. */
TEST(DemoProgram, CtrlCStopsWithoutPlayingTheClipsOut)
{
  const std::string dir = work_dir("ctrl-c");
  constexpr long long kFrames = 3000;
  Program p({"--sources", "2", "--frames", std::to_string(kFrames), "--clip-width", "160", "--clip-height", "96",
             "--width", "320", "--height", "192", "--seconds", "3600", "--out", dir + "/out", "--clips",
             std::string(VOREL_TEST_WORK_DIR) + "/ctrl-c-clips"});
  ASSERT_TRUE(p.wait_until([&] { return last_progress_frames(p.out) > 0; }, 600)) << p.out << p.err;
  p.interrupt();
  ASSERT_TRUE(p.wait_exit(120)) << p.out;
  EXPECT_TRUE(p.exited_with(0)) << p.out << p.err;
  EXPECT_NE(p.out.find("stopping"), std::string::npos);
  const long long frames = summary_number(p.out, "Frames:");
  EXPECT_GT(frames, 0) << p.out;
  EXPECT_LT(frames, 2 * kFrames) << p.out;
}

TEST(DemoProgram, ASecondCtrlCEndsTheProgramAtOnce)
{
  const std::string dir = work_dir("second-ctrl-c");
  Program p({"--input", qvtest::video_fixture_path("idr4_320x240.h264"), "--sources", "2", "--seconds", "3600",
             "--out", dir + "/out"});
  ASSERT_TRUE(p.wait_until([&] { return last_progress_frames(p.out) > 0; }, 300)) << p.out << p.err;
  ASSERT_TRUE(p.catches_interrupt());
  p.interrupt();
  /* The first Ctrl-C gives SIGINT back its default action: the second one
   * ends the program whatever it is doing, here while it stops. */
  ASSERT_TRUE(p.wait_until([&] { return !p.catches_interrupt(); }, 60, 1));
  p.interrupt();
  ASSERT_TRUE(p.wait_exit(60));
  EXPECT_TRUE(p.killed_by(SIGINT)) << p.out << p.err;
}

} // namespace
