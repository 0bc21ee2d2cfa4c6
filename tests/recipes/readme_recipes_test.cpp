/* The recipes of the README, run exactly as they stand there: each command
 * is taken from the README, split into words by /bin/sh and built by
 * gst-launch-1.0's parser, in a folder where build/ and data/ lead to this
 * build and checkout as they do in a checkout. Probes then check that each
 * recipe does what the README says it does. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gst_vorel_meta.h"
#include "launch_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 300;
constexpr guint64 kClipFrames = 50; /* the clip recipe's num-buffers */

/* The blocks after "<!-- recipe: NAME -->" (commands) and "<!-- recipe
 * file: NAME -->" (files) of the README: the indented lines that follow,
 * without their indent. */
struct Recipes {
  std::map<std::string, std::string> commands, files;
};

Recipes read_recipes()
{
  Recipes r;
  std::ifstream in(VOREL_README);
  std::string line, *block = nullptr;
  bool started = false;
  while (std::getline(in, line)) {
    const std::string command = "<!-- recipe: ", file = "<!-- recipe file: ";
    if (line.rfind(command, 0) == 0 || line.rfind(file, 0) == 0) {
      const bool is_file = line.rfind(file, 0) == 0;
      const size_t from = (is_file ? file : command).size();
      const std::string name = line.substr(from, line.find(" -->") - from);
      block = &(is_file ? r.files : r.commands)[name];
      started = false;
      continue;
    }
    if (!block)
      continue;
    if (line.rfind("    ", 0) == 0) {
      *block += line.substr(4) + "\n";
      started = true;
    } else if (started || !line.empty()) {
      block = nullptr;
    }
  }
  return r;
}

/* The folder the recipes run in, made once: the README's files written, the
 * clip made by its recipe. */
class Workspace {
public:
  static Workspace &get()
  {
    static Workspace w;
    return w;
  }
  const Recipes &recipes() const { return recipes_; }
  bool ready() const { return ready_; }

private:
  Workspace() : recipes_(read_recipes())
  {
    const fs::path dir = VOREL_RECIPES_DIR;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directory_symlink(VOREL_BUILD_DIR, dir / "build");
    fs::create_directory_symlink(fs::path(VOREL_SOURCE_DIR) / "data", dir / "data");
    if (chdir(dir.c_str()) != 0) {
      ADD_FAILURE() << "cannot enter " << dir;
      return;
    }
    for (const auto &[name, text] : recipes_.files)
      std::ofstream(name) << text;
    const auto clip = recipes_.commands.find("clip");
    if (clip == recipes_.commands.end()) {
      ADD_FAILURE() << "the README has no clip recipe";
      return;
    }
    const qvtest::LaunchEnd end = qvtest::run_launch(qvtest::gst_launch_words(qvtest::shell_words(clip->second)),
                                                     kSeconds);
    ready_ = end.eos && fs::file_size("ball.mp4") > 0;
    if (!ready_)
      ADD_FAILURE() << "the clip recipe failed: " << end.error;
  }

  Recipes recipes_;
  bool ready_ = false;
};

/* What passed a pad: buffers, and from the batch metadata frames, objects
 * and the labels of classifier results. */
struct Seen {
  std::atomic<guint64> buffers{0}, frames{0}, objects{0}, classified{0};
  std::mutex lock;
  std::set<std::string> labels;
};

GstPadProbeReturn look(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *seen = static_cast<Seen *>(data);
  ++seen->buffers;
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(GST_PAD_PROBE_INFO_BUFFER(info));
  if (!batch)
    return GST_PAD_PROBE_OK;
  qv_acquire_meta_lock(batch);
  for (QvFrameMetaList *f = batch->frame_meta_list; f; f = f->next) {
    ++seen->frames;
    for (QvObjectMetaList *o = static_cast<QvFrameMeta *>(f->data)->obj_meta_list; o; o = o->next) {
      ++seen->objects;
      auto *object = static_cast<QvObjectMeta *>(o->data);
      for (QvClassifierMetaList *c = object->classifier_meta_list; c; c = c->next) {
        ++seen->classified;
        for (QvLabelInfoList *l = static_cast<QvClassifierMeta *>(c->data)->label_info_list; l; l = l->next) {
          std::lock_guard<std::mutex> guard(seen->lock);
          seen->labels.insert(static_cast<QvLabelInfo *>(l->data)->result_label);
        }
      }
    }
  }
  qv_release_meta_lock(batch);
  return GST_PAD_PROBE_OK;
}

/* A probe on the sink pad of the first element of the factory. */
struct Watch {
  const char *factory;
  Seen *seen;
};

/* Runs the recipe name with the watches; true when it reached its end. */
bool run_recipe(const std::string &name, const std::vector<Watch> &watches)
{
  Workspace &w = Workspace::get();
  if (!w.ready())
    return false;
  const auto recipe = w.recipes().commands.find(name);
  if (recipe == w.recipes().commands.end()) {
    ADD_FAILURE() << "the README has no recipe " << name;
    return false;
  }
  const std::vector<std::string> words = qvtest::shell_words(recipe->second);
  EXPECT_EQ(words.at(0), "GST_PLUGIN_PATH=build/plugins") << recipe->second;
  const qvtest::LaunchEnd end = qvtest::run_launch(qvtest::gst_launch_words(words), kSeconds, [&](GstElement *p) {
    for (const Watch &watch : watches) {
      const std::vector<GstElement *> found = qvtest::elements_of_factory(p, watch.factory);
      ASSERT_FALSE(found.empty()) << watch.factory;
      GstPad *pad = gst_element_get_static_pad(found[0], "sink");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, look, watch.seen, nullptr);
      gst_object_unref(pad);
    }
  });
  EXPECT_TRUE(end.eos) << name << ": " << end.error;
  return end.eos;
}

/* The files of a numbered series that exist, from the first on. */
guint64 series(const std::string &pattern, guint64 first)
{
  guint64 n = 0;
  for (;; ++n) {
    gchar *path = g_strdup_printf(pattern.c_str(), first + n);
    const bool exists = fs::is_regular_file(path);
    g_free(path);
    if (!exists)
      return n;
  }
}

TEST(ReadmeRecipes, FilesToMosaicPictures)
{
  Seen tiled, encoded;
  ASSERT_TRUE(run_recipe("mosaic", {{"Gst-QvMultiStreamTiler", &tiled}, {"Gst-QvJpuEncode", &encoded}}));
  EXPECT_EQ(tiled.frames, 2 * kClipFrames);
  EXPECT_GT(tiled.objects, 0u) << "the detector found nothing";
  EXPECT_GE(encoded.buffers, kClipFrames);
  EXPECT_EQ(series("mosaic/output_%" G_GUINT64_FORMAT ".jpg", 1), encoded.buffers.load());
}

TEST(ReadmeRecipes, FilesToARawVideoFilePerSource)
{
  ASSERT_TRUE(run_recipe("raw", {}));
  /* Every frame of both files, none dropped. */
  for (const char *file : {"source_0.i420", "source_1.i420"})
    EXPECT_EQ(fs::file_size(file), kClipFrames * 640 * 360 * 3 / 2) << file;
}

TEST(ReadmeRecipes, AMosaicAndADemuxerWithAQueuePerBranch)
{
  Seen encoded;
  ASSERT_TRUE(run_recipe("demuxer", {{"Gst-QvJpuEncode", &encoded}}));
  EXPECT_EQ(series("both/output_%" G_GUINT64_FORMAT ".jpg", 1), encoded.buffers.load());
  EXPECT_GE(encoded.buffers, kClipFrames);
  EXPECT_EQ(series("source_0_%03" G_GUINT64_FORMAT ".jpg", 0), kClipFrames);
  EXPECT_EQ(series("source_1_%03" G_GUINT64_FORMAT ".jpg", 0), kClipFrames);
}

TEST(ReadmeRecipes, LiveSources)
{
  Seen tiled;
  ASSERT_TRUE(run_recipe("live", {{"Gst-QvMultiStreamTiler", &tiled}}));
  /* A muxer for live sources drops frames when it falls behind, as on a
   * busy machine: how many arrive depends on the machine. */
  EXPECT_GT(tiled.frames, 0u);
  EXPECT_LE(tiled.frames, 2 * kClipFrames);
  EXPECT_GT(tiled.objects, 0u);
}

TEST(ReadmeRecipes, AClassifierAfterADetector)
{
  Seen classified;
  ASSERT_TRUE(run_recipe("classifier", {{"fakesink", &classified}}));
  EXPECT_EQ(classified.frames, kClipFrames);
  EXPECT_GT(classified.objects, 0u);
  /* Every object the detector found was classified, with a label of the
   * README's labels file. */
  EXPECT_EQ(classified.classified, classified.objects);
  const std::set<std::string> known = {"zero", "one", "two", "three", "four", "five", "six", "seven"};
  EXPECT_FALSE(classified.labels.empty());
  for (const std::string &label : classified.labels)
    EXPECT_TRUE(known.count(label)) << label;
}

} // namespace
