/*
 * Builds the demo pipeline's gst-launch description as text, one element chain per line, and turns
 * that text into word lists and a shell command. demo_pipeline_text links a decode branch per
 * source into the muxer. The inference and analytics elements feed a tee. One tee branch ends in
 * the JPEG encoder; the other is a demuxer with a converter and fakesink per source.
 * demo_pipeline_words splits the text on blanks outside double quotes and keeps demo_quote's
 * quoting. That way the same words can go to the parser and be printed by demo_shell_command.
 */
#include "demo_pipeline.h"

namespace {

std::string source_branch(const DemoInput &input, guint index, bool loop)
{
  const bool h264 = input.codec == DemoCodec::H264;
  const std::string caps = h264 ? "video/x-h264" : "video/x-h265";
  const std::string i = std::to_string(index);
  std::string s;
  // multifilesrc with loop=true rereads the file from its start; its caps property names the
  // stream for the parser.
  if (loop)
    s = "multifilesrc location=" + demo_quote(input.path) + " loop=true caps=" + caps + " ! ";
  else
    s = "filesrc location=" + demo_quote(input.path) + " ! ";
  if (!input.demuxer.empty())
    s += input.demuxer + " ! ";
  // The parser's output is forced to byte-stream format before the decoder, whose output links to
  // muxer pad sink_<index>.
  s += std::string(h264 ? "h264parse" : "h265parse") + " ! " + caps + ",stream-format=byte-stream ! " +
       "Gst-QvVpuDecode video-format=" + (h264 ? "h264" : "h265") + " frame-width=" + std::to_string(input.width) +
       " frame-height=" + std::to_string(input.height) + " ! m.sink_" + i + "\n";
  return s;
}

} // namespace

std::string demo_quote(const std::string &text)
{
  std::string q = "\"";
  for (char c : text) {
    // Backslash and double quote get a backslash, so the value stays one quoted word: a"b becomes
    // "a\"b".
    if (c == '"' || c == '\\')
      q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string demo_pipeline_text(const DemoPipelineConfig &c)
{
  std::string p;
  for (guint i = 0; i < c.sources; ++i)
    p += source_branch(c.inputs[i % c.inputs.size()], i, c.loop);
  const std::string size = "width=" + std::to_string(c.width) + " height=" + std::to_string(c.height);
  p += "Gst-QvStreamMux name=m " + size + " live-source=false ! Gst-QvInfer config-file-path=" +
       demo_quote(c.infer_config) + " ! Gst-QvAnalytics name=analytics config-file-path=" +
       demo_quote(c.analytics_config) + " ! tee name=t\n";
  /* No sink waits for a preroll: the encoder pushes nothing, and a source
   * may end without a single picture. */
  p += "t. ! queue ! Gst-QvMultiStreamTiler name=tiler width=" + std::to_string(c.mosaic_width) +
       " height=" + std::to_string(c.mosaic_height) +
       " ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=NV12 ! Gst-QvJpuEncode name=encoder save-file-path=" +
       demo_quote(c.out_dir) + " ! fakesink async=false\n";
  p += "t. ! queue ! Gst-QvStreamDemux name=d\n";
  /* The demuxer's pads carry no caps: the caps filter names them. */
  const std::string frame_caps = "video/x-raw(memory:QVMM),format=I420,width=" + std::to_string(c.width) +
                                 ",height=" + std::to_string(c.height) + ",framerate=0/1";
  for (guint i = 0; i < c.sources; ++i) {
    const std::string n = std::to_string(i);
    p += "d.video_" + n + " ! " + frame_caps + " ! Gst-QvConverter ! video/x-raw,format=I420 ! fakesink name=out_" +
         n + " sync=false async=false\n";
  }
  return p;
}

std::vector<std::vector<std::string>> demo_pipeline_words(const std::string &description)
{
  std::vector<std::vector<std::string>> lines(1);
  std::string word;
  bool quoted = false, escaped = false;
  auto end_word = [&]() {
    if (!word.empty())
      lines.back().push_back(word);
    word.clear();
  };
  for (char c : description) {
    if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      // A newline starts a new list only when the current one has words, so blank lines add no
      // empty lists.
      end_word();
      if (c == '\n' && !lines.back().empty())
        lines.emplace_back();
      continue;
    }
    word += c;
    // A backslash escapes the next character, so an escaped quote does not toggle quoting; quotes
    // and backslashes stay in the word.
    if (escaped)
      escaped = false;
    else if (c == '\\')
      escaped = true;
    else if (c == '"')
      quoted = !quoted;
  }
  end_word();
  // Drops the empty list that a final newline leaves behind.
  if (lines.back().empty())
    lines.pop_back();
  return lines;
}

namespace {

/* word, or word in single quotes when a shell would change it. */
std::string shell_word(const std::string &word)
{
  // Only words made entirely of these characters pass as they are; the empty word and any other
  // word go through g_shell_quote.
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./,:=+@%-") == std::string::npos;
  /* A lone "!" links elements; bash expands it only before a word. */
  if (plain || word == "!")
    return word;
  gchar *quoted = g_shell_quote(word.c_str());
  std::string out = quoted;
  g_free(quoted);
  return out;
}

} // namespace

std::string demo_shell_command(const std::string &description, const std::string &plugin_path)
{
  std::string s;
  if (!plugin_path.empty())
    s = "GST_PLUGIN_PATH=" + shell_word(plugin_path) + " ";
  s += "gst-launch-1.0 -e";
  for (const std::vector<std::string> &line : demo_pipeline_words(description)) {
    // Each description line becomes its own continuation line, ending the previous one with a
    // backslash and newline.
    s += " \\\n ";
    for (const std::string &word : line)
      s += " " + shell_word(word);
  }
  return s + "\n";
}
