/* The video decoder in a pipeline of its own for tests:
 * appsrc ! Gst-QvVpuDecode ! appsink, fed chunks of an encoded stream. */
#ifndef VOREL_TEST_VPUDECODE_FIXTURE_H
#define VOREL_TEST_VPUDECODE_FIXTURE_H

#include <gst/gst.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "video_fixture.h"

namespace vpdtest {

using Bytes = std::vector<uint8_t>;

/* Odd chunk sizes: start codes and NAL units cut everywhere. */
extern const std::vector<size_t> kOddChunks;

struct Outcome {
  std::vector<qvtest::Picture> pictures;
  std::vector<GstClockTime> pts;
  std::vector<std::string> warnings, errors;
  /* Those the decoder posted, and the debug texts of its warnings. */
  std::vector<std::string> decoder_warnings, decoder_errors, decoder_warning_debug;
  bool eos = false;
};

class DecoderPipeline {
public:
  /* props: the decoder's properties, as on a gst-launch line; source: what
   * feeds it (push and end need an appsrc named src in it). */
  explicit DecoderPipeline(const std::string &props, const std::string &source = "appsrc name=src");
  ~DecoderPipeline();
  DecoderPipeline(const DecoderPipeline &) = delete;
  DecoderPipeline &operator=(const DecoderPipeline &) = delete;

  GstElement *decoder() { return dec_; }
  /* Does not wait for the sink to preroll. */
  GstStateChangeReturn set_state(GstState state) { return gst_element_set_state(pipeline_, state); }
  bool play() { return set_state(GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }
  void stop() { gst_element_set_state(pipeline_, GST_STATE_NULL); }

  /* Into the appsrc named into. */
  void push(const Bytes &bytes, const std::vector<size_t> &sizes = kOddChunks, const char *into = "src");
  /* The same buffer `times` times over, without copying its bytes. */
  void push_repeated(GstBuffer *buf, size_t times);
  void end(const char *into = "src");
  /* Pictures until end of stream, an error or a stuck stream's limit, then
   * the bus. */
  Outcome collect();
  /* Waits for a warning or error with this text (up to the same limit). */
  bool wait_for(GstMessageType type, const std::string &text);

private:
  GstElement *pipeline_, *src_, *dec_, *sink_;
  GstBus *bus_;
};

void expect_consecutive(const std::vector<GstClockTime> &pts);
std::vector<qvtest::Picture> pick(const std::vector<qvtest::Picture> &all, std::initializer_list<size_t> which);

} // namespace vpdtest

#endif
