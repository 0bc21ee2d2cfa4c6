/* Reader of the analytics configuration file.
 *
 * The file is written by hand, so every mistake in it must end the read with
 * FALSE (and the message the user expects), never with an exception: jsoncpp
 * throws on member access of the wrong kind, so every value is type-tested
 * before it is read, and anything else it throws is caught. */
#include "analytics_config.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>

#include "json_file.h"

namespace {

/* Where the reader is and why it stopped: the element's error says so. */
struct Where {
  std::string *why;
  std::string group;  /* JSON name of the group */
  std::string member; /* name of the stream member */

  bool fail(const std::string &what) const
  {
    if (why)
      *why = (member.empty() ? group.empty() ? what : "\"" + group + "\": " + what
                             : "\"" + group + "\" member \"" + member + "\": " + what);
    return false;
  }
};

/* Keys of the "property" group, in the order they are read. */
enum class PropertyKind { Bool, UInt };
struct PropertyKey {
  const char *key;
  PropertyKind kind;
  gboolean GstQvAnalyticsParams::*bool_field;
  guint GstQvAnalyticsParams::*uint_field;
};
const PropertyKey kPropertyKeys[] = {
  {"enable", PropertyKind::Bool, &GstQvAnalyticsParams::enable, nullptr},
  {"osd-mode", PropertyKind::UInt, nullptr, &GstQvAnalyticsParams::osd_mode},
  {"display-obj-cnt", PropertyKind::Bool, &GstQvAnalyticsParams::display_obj_cnt, nullptr},
  {"display-font-size", PropertyKind::UInt, nullptr, &GstQvAnalyticsParams::font_size},
  {"config-width", PropertyKind::UInt, nullptr, &GstQvAnalyticsParams::config_width},
  {"config-height", PropertyKind::UInt, nullptr, &GstQvAnalyticsParams::config_height},
};

/* Settings of one stream member, shared by all of its rules. */
struct MemberSettings {
  bool enable = false;
  std::vector<int> operate_on_class_vec;
  bool inverse_roi = false;
  int object_threshold = 1;
  bool extended = true;
  DIRECTION_MODE mode = balanced;
};

struct LabelledPoints {
  std::string label;
  std::vector<cv::Point> pts;
};

/* What tells the four groups apart when a stream member is read. */
struct GroupSyntax {
  const char *title;          /* in the unknown-key line */
  const char *prefix;         /* of the label keys */
  size_t min_integers;        /* per label key */
  size_t points_kept;         /* 0: all */
  const char *bool_key;       /* the group's own boolean setting, or NULL */
  bool MemberSettings::*bool_setting;
  bool has_threshold;         /* "object-threshold" */
  bool has_mode;              /* "mode" */
  DIRECTION_MODE default_mode;
  const char *default_mode_text;
  const char *points_message; /* a label with a bad point list */
  const char *empty_message;  /* a member without labels */
};

const GroupSyntax kRoiFiltering = {
  "Roi Filter", "roi-", 6, 0, "inverse-roi", &MemberSettings::inverse_roi, false, false, balanced, nullptr,
  "Error:Please check points info in Roi Filter!!!",
  "Error:Roi Filter can't parse points info of roi, please check!\n"};
const GroupSyntax kOvercrowding = {
  "Over Crowding", "roi-", 6, 0, nullptr, nullptr, true, false, balanced, nullptr,
  "Error:Please check points info in Over Crowding!!!",
  "Error:Over Crowding can't parse points info of oc roi, please check!\n"};
const GroupSyntax kDirectionDetection = {
  "Direction Detection", "direction-", 4, 2, nullptr, nullptr, false, true, balanced, "balanced",
  "Error:Please check direction point info in Direction Dection!!!",
  "Error:Direction Detection can't parse points info of direction, please check!\n"};
const GroupSyntax kLineCrossing = {
  "Line Crossing", "line-crossing-", 8, 4, "extended", &MemberSettings::extended, false, true, loose, "loose",
  "Error:Please check point info in Line Crossing!!!",
  "Error:Line Crossing can't parse points info of direction and line, please check!\n"};

/* A boolean setting; an empty value leaves it as it is. */
bool read_bool(const Json::Value &v, bool &out)
{
  if (v.empty())
    return true;
  if (!v.isBool())
    return false;
  out = v.asBool();
  return true;
}

/* An unsigned integer, kept in the rule's signed field. */
bool read_threshold(const Json::Value &v, int &out)
{
  if (v.empty())
    return true;
  if (!v.isUInt())
    return false;
  out = static_cast<int>(v.asUInt());
  return true;
}

/* An array of integers. Null, [] and {} elements are refused too: they
 * carry no number to take. */
bool read_integers(const Json::Value &v, std::vector<int> &out)
{
  if (!v.isArray())
    return false;
  out.clear();
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    if (!v[i].isInt())
      return false;
    out.push_back(v[i].asInt());
  }
  return true;
}

bool read_mode(const GroupSyntax &g, const std::string &key, const Json::Value &v, DIRECTION_MODE &mode)
{
  if (!v.isString())
    return false; /* the caller says why */
  const std::string text = v.asString();
  if (text == "strict") {
    mode = strict;
  } else if (text == "balanced") {
    mode = balanced;
  } else if (text == "loose") {
    mode = loose;
  } else {
    g_print("Unknown value '%s' in for key '%s' using '%s'\n", text.c_str(), key.c_str(), g.default_mode_text);
    mode = g.default_mode;
  }
  return true;
}

/* The label key's point list: all pairs, or the first points_kept. */
bool read_label(const GroupSyntax &g, const Where &at, const std::string &key, const Json::Value &v,
                std::vector<cv::Point> &pts)
{
  std::vector<int> ints;
  /* An empty value is a list without integers: too few points. */
  if (!v.empty() && !read_integers(v, ints))
    return at.fail("\"" + key + "\" must be an array of integers");
  if (ints.size() < g.min_integers || ints.size() % 2 != 0) {
    g_print("%s", g.points_message);
    return at.fail("\"" + key + "\" holds " + std::to_string(ints.size()) + " integers, not an even number of at least " +
                   std::to_string(g.min_integers));
  }
  size_t n = ints.size() / 2;
  if (g.points_kept != 0)
    n = g.points_kept;
  for (size_t i = 0; i < n; ++i)
    pts.emplace_back(ints[2 * i], ints[2 * i + 1]);
  return true;
}

/* What a key of a stream member is, tested in the group's order: the exact
 * names, the label prefix, then "mode". */
enum class MemberKey { Enable, ClassId, OwnBool, Threshold, Label, Mode, Unknown };

MemberKey member_key(const GroupSyntax &g, const std::string &key)
{
  if (key == "enable")
    return MemberKey::Enable;
  if (key == "class-id")
    return MemberKey::ClassId;
  if (g.bool_key && key == g.bool_key)
    return MemberKey::OwnBool;
  if (g.has_threshold && key == "object-threshold")
    return MemberKey::Threshold;
  if (key.compare(0, std::strlen(g.prefix), g.prefix) == 0)
    return MemberKey::Label;
  if (g.has_mode && key == "mode")
    return MemberKey::Mode;
  return MemberKey::Unknown;
}

/* The shape all four group readers share: settings and labelled point
 * lists of one stream member, keys visited in byte order. */
bool read_member(const GroupSyntax &g, const Where &at, const Json::Value &member, MemberSettings &settings,
                 std::vector<LabelledPoints> &labels)
{
  settings.mode = g.default_mode;
  const std::string prefix = g.prefix;
  for (const std::string &key : member.getMemberNames()) {
    const Json::Value &v = member[key];
    switch (member_key(g, key)) {
    case MemberKey::Enable:
      if (!read_bool(v, settings.enable))
        return at.fail("\"enable\" must be a boolean");
      break;
    case MemberKey::ClassId:
      if (!v.empty() && !read_integers(v, settings.operate_on_class_vec))
        return at.fail("\"class-id\" must be an array of integers");
      break;
    case MemberKey::OwnBool:
      if (!read_bool(v, settings.*g.bool_setting))
        return at.fail("\"" + key + "\" must be a boolean");
      break;
    case MemberKey::Threshold:
      if (!read_threshold(v, settings.object_threshold))
        return at.fail("\"object-threshold\" must be an unsigned integer");
      break;
    case MemberKey::Label: {
      LabelledPoints lp;
      lp.label = key.substr(prefix.size());
      if (!read_label(g, at, key, v, lp.pts))
        return false;
      labels.push_back(std::move(lp));
      break;
    }
    case MemberKey::Mode:
      /* An empty mode says nothing: the default stays. */
      if (!v.empty() && !read_mode(g, key, v, settings.mode))
        return at.fail("\"mode\" must be a string");
      break;
    case MemberKey::Unknown:
      g_print("Error:Unknown key '%s' in group in '%s'\n", key.c_str(), g.title);
      break;
    }
  }
  if (labels.empty()) {
    g_print("%s", g.empty_message);
    return at.fail("no \"" + prefix + "\" key with points");
  }
  return true;
}

/* Reads one stream member of a group and appends its rules to the stream's
 * entry (made on first use); fill sets what only this kind of rule has. */
template <typename Rule, typename Fill>
gboolean add_rules(const GroupSyntax &g, const Where &at, GstQvAnalyticsParams *qvanalytics, const Json::Value &member,
                   int stream, std::vector<Rule> QvAnalyticsStreamInfo::*kind, Fill fill)
{
  MemberSettings s;
  std::vector<LabelledPoints> labels;
  if (!read_member(g, at, member, s, labels))
    return FALSE;
  std::vector<Rule> &rules = (*qvanalytics->stream_analytics_info)[stream].*kind;
  for (LabelledPoints &lp : labels) {
    Rule r;
    r.enable = s.enable;
    r.class_id = s.operate_on_class_vec;
    r.stream_id = stream;
    fill(r, s, lp);
    rules.push_back(std::move(r));
  }
  return TRUE;
}

gboolean qvanalytics_parse_roi_filtering(GstQvAnalyticsParams *qvanalytics, const Json::Value &member, int stream,
                                  const Where &at)
{
  return add_rules(kRoiFiltering, at, qvanalytics, member, stream, &QvAnalyticsStreamInfo::roi_info,
                   [](ROIInfo &r, const MemberSettings &s, LabelledPoints &lp) {
                     r.roi_pts = std::move(lp.pts);
                     r.roi_label = std::move(lp.label);
                     r.inverse_roi = s.inverse_roi;
                   });
}

gboolean qvanalytics_parse_overcrowding(GstQvAnalyticsParams *qvanalytics, const Json::Value &member, int stream,
                                  const Where &at)
{
  return add_rules(kOvercrowding, at, qvanalytics, member, stream, &QvAnalyticsStreamInfo::overcrowding_info,
                   [](OverCrowdingInfo &r, const MemberSettings &s, LabelledPoints &lp) {
                     r.roi_pts = std::move(lp.pts);
                     r.oc_label = std::move(lp.label);
                     r.object_threshold = s.object_threshold;
                   });
}

gboolean qvanalytics_parse_direction_detection(GstQvAnalyticsParams *qvanalytics, const Json::Value &member, int stream,
                                  const Where &at)
{
  return add_rules(kDirectionDetection, at, qvanalytics, member, stream, &QvAnalyticsStreamInfo::direction_info,
                   [](DirectionInfo &r, const MemberSettings &s, LabelledPoints &lp) {
                     r.dir_pts = std::move(lp.pts);
                     r.dir_label = std::move(lp.label);
                     r.mode = s.mode;
                   });
}

gboolean qvanalytics_parse_linecrossing(GstQvAnalyticsParams *qvanalytics, const Json::Value &member, int stream,
                                  const Where &at)
{
  return add_rules(kLineCrossing, at, qvanalytics, member, stream, &QvAnalyticsStreamInfo::linecrossing_info,
                   [](LineCrossingInfo &r, const MemberSettings &s, LabelledPoints &lp) {
                     r.lcdir_pts = std::move(lp.pts);
                     r.lc_label = std::move(lp.label);
                     r.extended = s.extended;
                     r.mode = s.mode;
                   });
}

typedef gboolean (*GroupReader)(GstQvAnalyticsParams *, const Json::Value &, int, const Where &);
struct Group {
  const char *name;
  GroupReader read;
  const GroupSyntax &syntax;
};
const Group kGroups[] = {
  {"roi-filtering", qvanalytics_parse_roi_filtering, kRoiFiltering},
  {"overcrowding", qvanalytics_parse_overcrowding, kOvercrowding},
  {"direction-detection", qvanalytics_parse_direction_detection, kDirectionDetection},
  {"line-crossing", qvanalytics_parse_linecrossing, kLineCrossing},
};

const char kProperty[] = "property";

/* Stream members are named with seven characters of free text followed by
 * the stream number, read the way strtol reads it. */
const size_t kFreeNameChars = 7;

int stream_number(const std::string &name)
{
  return static_cast<int>(std::strtol(name.c_str() + kFreeNameChars, nullptr, 10));
}

/* "stream-" and digits: the name the stream number is meant to be read
 * from. Any other name is read too, often as another stream than meant
 * ("stream1" and "strem-1" give 0). */
bool conventional_stream_name(const std::string &name)
{
  static const char kStream[] = "stream-";
  return name.size() > kFreeNameChars && name.compare(0, kFreeNameChars, kStream) == 0 &&
         name.find_first_not_of("0123456789", kFreeNameChars) == std::string::npos;
}

/* Every name of a group's object is a stream member, so the keys the
 * reader does not know are top-level members, "property" keys and keys of
 * stream members. A stream member read under another name than "stream-N"
 * is named too, with the stream it was read as. */
void unknown_keys(const Json::Value &root, std::vector<std::string> &unknown)
{
  qv_json_unknown_members(
    root,
    [](const std::string &name) {
      if (name == kProperty)
        return true;
      for (const Group &g : kGroups)
        if (name == g.name)
          return true;
      return false;
    },
    {}, unknown);
  if (!root.isObject())
    return;
  qv_json_unknown_members(
    root[kProperty],
    [](const std::string &name) {
      for (const PropertyKey &p : kPropertyKeys)
        if (name == p.key)
          return true;
      return false;
    },
    {kProperty}, unknown);
  for (const Group &g : kGroups) {
    const Json::Value &group = root[g.name];
    if (!group.isObject())
      continue;
    for (const std::string &name : group.getMemberNames()) {
      const Json::Value &member = group[name];
      /* Shorter names and members that are no object fail the read, empty
       * ones are skipped: none of them is read as a stream. */
      if (member.isObject() && !member.empty() && name.size() >= kFreeNameChars && !conventional_stream_name(name))
        unknown.push_back(qv_json_key_path({g.name, name}) + " (read as stream " +
                          std::to_string(stream_number(name)) + ")");
      qv_json_unknown_members(
        member, [&g](const std::string &key) { return member_key(g.syntax, key) != MemberKey::Unknown; },
        {g.name, name}, unknown);
    }
  }
}

bool read_property(GstQvAnalyticsParams *params, const Json::Value &property, const Where &at)
{
  for (const PropertyKey &p : kPropertyKeys) {
    const Json::Value &v = property[p.key];
    if (v.empty())
      continue;
    if (p.kind == PropertyKind::Bool) {
      if (!v.isBool())
        return at.fail(std::string("\"") + p.key + "\" must be a boolean");
      params->*p.bool_field = v.asBool() ? TRUE : FALSE;
    } else {
      if (!v.isUInt())
        return at.fail(std::string("\"") + p.key + "\" must be an unsigned integer");
      params->*p.uint_field = v.asUInt();
    }
  }
  return true;
}

bool read_group(GstQvAnalyticsParams *params, const Json::Value &group, GroupReader read, Where at)
{
  for (const std::string &name : group.getMemberNames()) {
    if (name.size() < kFreeNameChars)
      return at.fail("member name \"" + name + "\" is shorter than seven characters");
    const int stream = stream_number(name);
    const Json::Value &member = group[name];
    if (member.empty())
      continue;
    at.member = name;
    if (!member.isObject())
      return at.fail("not an object");
    if (!read(params, member, stream, at))
      return false;
  }
  return true;
}

bool read_root(GstQvAnalyticsParams *params, const Json::Value &root, std::string *why)
{
  Where at{why, std::string(), std::string()};
  if (root.empty())
    return true;
  if (!root.isObject())
    return at.fail("the file does not hold a JSON object");
  const Json::Value &property = root[kProperty];
  at.group = kProperty;
  if (!property.empty() && !property.isObject())
    return at.fail("not an object");
  if (!property.empty() && !read_property(params, property, at))
    return false;
  for (const Group &g : kGroups) {
    const Json::Value &group = root[g.name];
    if (group.empty())
      continue;
    at.group = g.name;
    if (!group.isObject())
      return at.fail("not an object");
    if (!read_group(params, group, g.read, at))
      return false;
  }
  return true;
}

} // namespace

gboolean gst_qv_analytics_parse_json_config_file(GstQvAnalyticsParams *init_params, const gchar *cfg_file_path,
                                                 std::string *reason, std::vector<std::string> *unknown)
{
  Json::Value root;
  std::string error;
  switch (qv_json_read_file(cfg_file_path, root, &error)) {
  case QvJsonFile::Unopened:
    g_printerr("Error: cannnot parsing The confige-file of Gst-QvAnalytics!\n");
    if (reason)
      *reason = error;
    return FALSE;
  case QvJsonFile::Invalid:
    if (reason)
      *reason = error;
    return FALSE;
  case QvJsonFile::Read:
    break;
  }
  try {
    if (unknown)
      unknown_keys(root, *unknown);
    return read_root(init_params, root, reason) ? TRUE : FALSE;
  } catch (...) {
    /* Allocation failures. */
    return FALSE;
  }
}
