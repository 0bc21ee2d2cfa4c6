/* Gst-QvStreamDemux as an element, without data: its request pads and its
 * start. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "streamdemux_fixture.h"

namespace {

GstElement *new_demux()
{
  GstElement *demux = gst_element_factory_make("Gst-QvStreamDemux", nullptr);
  EXPECT_NE(demux, nullptr);
  return GST_ELEMENT(gst_object_ref_sink(demux));
}

/* Requests through the element's template, named or not ("-" releases the
 * last pad handed out). Requesting a name already present makes GStreamer
 * itself print a critical first. GStreamer refuses names that do not fit
 * the template before the element sees them: "~name" hands name to the
 * element's request function itself. */
std::vector<std::string> requests(GstElement *demux, const std::vector<const char *> &names)
{
  std::vector<std::string> got;
  GstPad *last = nullptr;
  for (const char *name : names) {
    if (name && std::string(name) == "-") {
      gst_element_release_request_pad(demux, last);
      got.push_back("released");
      continue;
    }
    GstPadTemplate *templ = gst_element_get_pad_template(demux, "video_%u");
    GstPad *pad = nullptr;
    if (name && name[0] == '~') {
      pad = GST_ELEMENT_GET_CLASS(demux)->request_new_pad(demux, templ, name + 1, nullptr);
      if (pad)
        gst_object_ref(pad);
    } else {
      pad = gst_element_request_pad(demux, templ, name, nullptr);
    }
    got.push_back(pad ? GST_PAD_NAME(pad) : "(refused)");
    if (pad) {
      last = pad;
      gst_object_unref(pad);
    }
  }
  return got;
}

struct PadCase {
  const char *name;
  std::vector<const char *> requests; /* nullptr: no name */
  std::vector<std::string> expected;
};

TEST(StreamDemuxPads, NamesNumbersAndRefusals)
{
  const std::vector<PadCase> cases = {
      {"a name gives its number", {"video_7"}, {"video_7"}},
      {"no name or an unparsable one takes the count", {nullptr, "~foo", "~video_x"}, {"video_0", "video_1", "video_2"}},
      {"a name in use is refused", {"video_0", "video_0"}, {"video_0", "(refused)"}},
      {"unnamed after an explicit video_1 counts past it", {"video_1", nullptr, nullptr},
       {"video_1", "video_2", "video_3"}},
      {"the count skips a named pad", {nullptr, "video_1", nullptr}, {"video_0", "video_1", "video_2"}},
      {"released names can be requested again", {"video_3", "-", "video_3"}, {"video_3", "released", "video_3"}},
  };
  for (const PadCase &c : cases) {
    SCOPED_TRACE(c.name);
    GstElement *demux = new_demux();
    const std::vector<std::string> got = requests(demux, c.requests);
    EXPECT_EQ(got, c.expected);
    guint present = 0;
    for (const std::string &g : got)
      present += g.rfind("video_", 0) == 0 ? 1 : (g == "released" ? -1 : 0);
    EXPECT_EQ(demux->numsrcpads, present);
    gst_object_unref(demux);
  }
}

TEST(StreamDemuxPads, RefusesThe256thPadAndForeignTemplates)
{
  GstElement *demux = new_demux();
  for (int i = 0; i < 255; ++i)
    ASSERT_NE(requests(demux, {nullptr})[0], "(refused)") << i;
  EXPECT_EQ(requests(demux, {nullptr})[0], "(refused)");
  EXPECT_EQ(requests(demux, {"video_300"})[0], "(refused)");
  EXPECT_EQ(demux->numsrcpads, 255u);

  GstPadTemplate *foreign = gst_pad_template_new("video_%u", GST_PAD_SRC, GST_PAD_REQUEST, GST_CAPS_ANY);
  GstElement *other = new_demux();
  EXPECT_EQ(gst_element_request_pad(other, foreign, nullptr, nullptr), nullptr);
  EXPECT_EQ(other->numsrcpads, 0u);
  gst_object_unref(foreign);
  gst_object_unref(other);
  gst_object_unref(demux);
}

/* Requests and releases from several threads while the element exists:
 * every pad handed out has its own name, and all of them go again. */
TEST(StreamDemuxPads, ConcurrentRequestsAndReleases)
{
  GstElement *demux = new_demux();
  std::vector<GThread *> threads;
  for (int t = 0; t < 4; ++t)
    threads.push_back(g_thread_new("requester", [](gpointer d) -> gpointer {
      GstElement *e = GST_ELEMENT(d);
      for (int i = 0; i < 50; ++i) {
        GstPad *pad = gst_element_request_pad_simple(e, "video_%u");
        if (pad) {
          gst_element_release_request_pad(e, pad);
          gst_object_unref(pad);
        }
      }
      return nullptr;
    }, demux));
  for (GThread *t : threads)
    g_thread_join(t);
  EXPECT_EQ(demux->numsrcpads, 0u);
  EXPECT_EQ(requests(demux, {nullptr})[0], "video_0");
  gst_object_unref(demux);
}

} // namespace
