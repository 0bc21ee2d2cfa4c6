/* The main job's pipeline as a shell command: pasted into a shell, every
 * word reaches gst-launch-1.0 as the program launches it, whatever the
 * paths hold; and the progress lines' rate. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_counts.h"
#include "demo_pipeline.h"
#include "launch_fixture.h"

namespace {

std::vector<std::string> flat(const std::vector<std::vector<std::string>> &lines)
{
  std::vector<std::string> words;
  for (const auto &line : lines)
    words.insert(words.end(), line.begin(), line.end());
  return words;
}

std::string string_property(GstElement *element, const char *name)
{
  gchar *value = nullptr;
  g_object_get(element, name, &value, nullptr);
  std::string s = value ? value : "";
  g_free(value);
  return s;
}

TEST(DemoShellCommand, AShellHandsGstLaunchTheProgramsWordsAndValues)
{
  /* Paths with everything a shell or gst-launch-1.0 would change. */
  const std::string clip = "/tmp/it's a \"clip\" $HOME `id` \\ (1)!.h264";
  DemoPipelineConfig c;
  c.inputs = {{clip, DemoCodec::H264, "", 320, 240}};
  c.sources = 2;
  c.infer_config = "/conf dir/infer's.json";
  c.analytics_config = "/conf/\"rules\" & more;.json";
  /* The encoder makes its folder when the property is set. */
  gchar *tmp = g_dir_make_tmp("vorel-demo-XXXXXX", nullptr);
  ASSERT_NE(tmp, nullptr);
  const std::string work = tmp;
  g_free(tmp);
  c.out_dir = work + "/out $PATH/!(x) *";
  const std::string text = demo_pipeline_text(c);
  const std::string command = demo_shell_command(text, "/plug ins/it's");
  /* The caps of device memory are quoted, the links are not. */
  EXPECT_NE(command.find(" ! 'video/x-raw(memory:QVMM),format=NV12' ! "), std::string::npos) << command;

  const std::vector<std::string> words = qvtest::shell_words(command);
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(words[0], "GST_PLUGIN_PATH=/plug ins/it's");
  EXPECT_EQ(words[1], "gst-launch-1.0");
  EXPECT_EQ(words[2], "-e");
  const std::vector<std::string> launched = qvtest::gst_launch_words(words);
  EXPECT_EQ(launched, flat(demo_pipeline_words(text)));

  /* gst-launch-1.0 makes of them the values the program was given. */
  std::string error;
  GstElement *pipeline = qvtest::launch_pipeline(launched, &error);
  ASSERT_NE(pipeline, nullptr) << error;
  const std::vector<GstElement *> sources = qvtest::elements_of_factory(pipeline, "filesrc");
  ASSERT_EQ(sources.size(), 2u);
  for (GstElement *source : sources)
    EXPECT_EQ(string_property(source, "location"), clip);
  GstElement *analytics = gst_bin_get_by_name(GST_BIN(pipeline), "analytics");
  GstElement *encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
  const std::vector<GstElement *> infer = qvtest::elements_of_factory(pipeline, "Gst-QvInfer");
  ASSERT_EQ(infer.size(), 1u);
  EXPECT_EQ(string_property(infer[0], "config-file-path"), c.infer_config);
  EXPECT_EQ(string_property(analytics, "config-file-path"), c.analytics_config);
  EXPECT_EQ(string_property(encoder, "save-file-path"), c.out_dir);
  gst_object_unref(analytics);
  gst_object_unref(encoder);
  gst_object_unref(pipeline);
  std::filesystem::remove_all(work);
}

TEST(DemoRate, IsTheRateSinceThePreviousLineNotSinceTheStart)
{
  DemoRate rate(0);
  EXPECT_DOUBLE_EQ(rate.update(1000000, 100), 100.0);
  EXPECT_DOUBLE_EQ(rate.update(2000000, 400), 300.0); /* the run's mean would be 200 */
  EXPECT_DOUBLE_EQ(rate.update(3000000, 400), 0.0);   /* a stall shows at once */
  EXPECT_DOUBLE_EQ(rate.update(3500000, 450), 100.0); /* over the half second since */
}

} // namespace
