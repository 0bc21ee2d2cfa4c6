/* Reader of the inference configuration file.
 *
 * The file is written by hand: every mistake in it ends the read with FALSE,
 * never with an exception. jsoncpp throws on member access of a value of the
 * wrong kind, so every value's type is tested before it is read. */
#include "infer_params.h"

#include <json/json.h>

#include <cstdint>
#include <type_traits>

#include "json_file.h"

namespace {

// How a key's JSON value is tested and converted. The enumerator order also indexes kMustBe.
enum class Kind { UInt8, UInt, Int, Float, Bool, String, IntList, Vec3f, Vec3i };

// Maps each Kind to the C++ type of its QvInferParams member, so QV_KEY's static_assert rejects a
// table entry whose member has another type.
template <Kind K> struct FieldOf;
template <> struct FieldOf<Kind::UInt8> { using type = guint8; };
template <> struct FieldOf<Kind::UInt> { using type = guint; };
template <> struct FieldOf<Kind::Int> { using type = gint; };
template <> struct FieldOf<Kind::Float> { using type = gfloat; };
template <> struct FieldOf<Kind::Bool> { using type = gboolean; };
template <> struct FieldOf<Kind::String> { using type = gchar *; };
template <> struct FieldOf<Kind::IntList> { using type = std::vector<int>; };
template <> struct FieldOf<Kind::Vec3f> { using type = QVGVector3_f; };
template <> struct FieldOf<Kind::Vec3i> { using type = QVGVector3_i; };

// One configuration key. field returns the member's address inside whichever QvInferParams it is
// given, so one static table serves every params object.
struct Key {
  const char *key;
  Kind kind;
  void *(*field)(QvInferParams &);
  /* Printed when the key is missing from a present group; NULL: optional. */
  const char *required;
};

/* A table entry whose field type is checked against its kind. */
#define QV_KEY(name, kind, member, required)                                                                    \
  Key                                                                                                           \
  {                                                                                                             \
    name, Kind::kind,                                                                                           \
        [](QvInferParams &p) -> void * {                                                                        \
          static_assert(std::is_same<decltype(p.member), FieldOf<Kind::kind>::type>::value, #member);           \
          return &p.member;                                                                                     \
        },                                                                                                      \
        required                                                                                                \
  }

// Built by string-literal concatenation. read_group prints it with g_printerr before setting the
// structured reason.
#define QV_REQUIRED(name) "Error: Please set the value of " name " in the confige-file of Gst-QvQvInfer"

/* In the order they are read. */
const Key kPropertyKeys[] = {
    QV_KEY("num-detected-classes", UInt8, property.num_detected_classes, QV_REQUIRED("num-detected-classes")),
    QV_KEY("net-scale-factor", Float, property.net_scale_factor, nullptr),
    QV_KEY("batch-size", UInt, property.batch_size, QV_REQUIRED("batch_size")),
    QV_KEY("input-tensor-from-meta", Bool, property.input_tensor_from_meta, nullptr),
    QV_KEY("tensor-meta-pool-size", UInt, property.tensor_meta_pool_size, nullptr),
    QV_KEY("model-engine-file", String, property.model_engine_file, QV_REQUIRED("model-engine-file")),
    QV_KEY("enable-dbscan", Bool, property.enable_dbscan, nullptr),
    QV_KEY("labelfile-path", String, property.labelfile_path, nullptr),
    QV_KEY("mean-file", String, property.mean_file, nullptr),
    QV_KEY("gie-unique-id", UInt, property.gie_unique_id, nullptr),
    QV_KEY("operate-on-gie-id", UInt, property.operate_on_gie_id, nullptr),
    QV_KEY("operate-on-class-ids", IntList, property.operate_on_class_ids, nullptr),
    QV_KEY("interval", UInt, property.interval, nullptr),
    QV_KEY("input-object-min-width", UInt, property.input_object_min_width, nullptr),
    QV_KEY("input-object-min-height", UInt, property.input_object_min_height, nullptr),
    QV_KEY("input-object-max-width", UInt, property.input_object_max_width, nullptr),
    QV_KEY("input-object-max-height", UInt, property.input_object_max_height, nullptr),
    QV_KEY("offsets", Vec3f, property.offsets, nullptr),
    QV_KEY("output-blob-names", String, property.output_blob_names, nullptr),
    QV_KEY("parse-bbox-func-name", String, property.parse_bbox_func_name, nullptr),
    QV_KEY("parse-bbox-instance-mask-func-name", String, property.parse_bbox_instance_mask_func_name, nullptr),
    QV_KEY("custom-lib-path", String, property.custom_lib_path, nullptr),
    QV_KEY("model-color-format", UInt8, property.model_color_format, nullptr),
    QV_KEY("classifier-async-mode", Bool, property.classifier_async_mode, nullptr),
    QV_KEY("process-mode", UInt8, property.process_mode, nullptr),
    QV_KEY("classifier-threshold", Float, property.classifier_threshold, nullptr),
    QV_KEY("input-blob-name", String, property.input_blob_name, nullptr),
    QV_KEY("secondary-reinfer-interval", UInt, property.secondary_reinfer_interval, nullptr),
    QV_KEY("output-tensor-meta", Bool, property.output_tensor_meta, nullptr),
    QV_KEY("output-instance-mask", Bool, property.output_instance_mask, nullptr),
    QV_KEY("network-type", UInt8, property.network_type, nullptr),
    QV_KEY("maintain-aspect-ratio", Bool, property.maintain_aspect_ratio, nullptr),
    QV_KEY("symmetric-padding", Bool, property.symmetric_padding, nullptr),
    QV_KEY("parse-classifier-func-name", String, property.parse_classifier_func_name, nullptr),
    QV_KEY("segmentation-threshold", Float, property.segmentation_threshold, nullptr),
    QV_KEY("segmentation-output-order", UInt8, property.segmentation_output_order, nullptr),
    QV_KEY("workspace-size", UInt, property.workspace_size, nullptr),
    QV_KEY("force-implicit-batch-dim", Bool, property.force_implicit_batch_dim, nullptr),
    QV_KEY("infer-dims", Vec3i, property.infer_dims, QV_REQUIRED("infer-dims")),
    QV_KEY("cluster-mode", UInt8, property.cluster_mode, nullptr),
    QV_KEY("filter-out-class-ids", IntList, property.filter_out_class_ids, nullptr),
    QV_KEY("network-input-order", UInt8, property.network_input_order, nullptr),
    QV_KEY("classifier-type", String, property.classifier_type, nullptr),
    QV_KEY("normalization-std", Vec3f, property.pixel_normalization_std, nullptr),
};

// All optional; read in this order from the class-attrs-all group.
const Key kClassAttrsKeys[] = {
    QV_KEY("threshold", Float, classAttrsAll.threshold, nullptr),
    QV_KEY("pre-cluster-threshold", Float, classAttrsAll.pre_cluster_threshold, nullptr),
    QV_KEY("post-cluster-threshold", Float, classAttrsAll.post_cluster_threshold, nullptr),
    QV_KEY("eps", Float, classAttrsAll.eps, nullptr),
    QV_KEY("group-threshold", UInt, classAttrsAll.group_threshold, nullptr),
    QV_KEY("minBoxes", UInt, classAttrsAll.minBoxes, nullptr),
    QV_KEY("dbscan-min-score", Float, classAttrsAll.dbscan_min_score, nullptr),
    QV_KEY("nms-iou-threshold", Float, classAttrsAll.nms_iou_threshold, nullptr),
    QV_KEY("roi-top-offset", UInt, classAttrsAll.roi_top_offset, nullptr),
    QV_KEY("roi-bottom-offset", UInt, classAttrsAll.roi_bottom_offset, nullptr),
    QV_KEY("detected-min-w", UInt, classAttrsAll.detected_min_w, nullptr),
    QV_KEY("detected-min-h", UInt, classAttrsAll.detected_min_h, nullptr),
    QV_KEY("detected-max-w", UInt, classAttrsAll.detected_max_w, nullptr),
    QV_KEY("detected-max-h", UInt, classAttrsAll.detected_max_h, nullptr),
    QV_KEY("topk", Int, classAttrsAll.topk, nullptr),
};

/* Null, [] and {} count as absent. */
bool present(const Json::Value &v)
{
  // An empty string, 0 or false is present and is read as a value.
  return !v.empty();
}

bool is_object(const Json::Value &v)
{
  // An exact type test, unlike Json::Value::isObject, which also accepts null.
  return v.type() == Json::objectValue;
}

/* "integer": integral and within int32 (an integral real too). */
bool read_integer(const Json::Value &v, gint &out)
{
  // isInt accepts an int, an unsigned value up to 2147483647, or a real with an integral value in
  // range. For example, 3.0 passes, while 3.5 and 2147483648 fail.
  if (!v.isInt())
    return false;
  out = v.asInt();
  return true;
}

/* What a value of each kind must be, in the order of Kind, for the reason
 * of a failed read. */
const char *const kMustBe[] = {
    "an integer from -2147483648 to 2147483647",
    "an integer from -2147483648 to 2147483647",
    "an integer from -2147483648 to 2147483647",
    "a number",
    "true or false",
    "a string",
    "an array of integers from -2147483648 to 2147483647",
    "an array of exactly 3 numbers",
    "an array of exactly 3 integers",
};
// Keeps one text per Kind, because Vec3i is the last enumerator; must_be can then index by any
// Kind.
static_assert(sizeof kMustBe / sizeof kMustBe[0] == static_cast<size_t>(Kind::Vec3i) + 1, "one text a kind");

const char *must_be(Kind kind)
{
  return kMustBe[static_cast<size_t>(kind)];
}

/* The value as it stands in the file, cut short. */
std::string shown(const Json::Value &v)
{
  // Empty indentation makes the writer put the whole value on one line.
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  std::string text = Json::writeString(compact, v);
  // A 50-character value, for example, becomes its first 37 characters plus "...", 40 in all.
  if (text.size() > 40)
    text = text.substr(0, 37) + "...";
  return text;
}

// Needs an array of exactly 3 elements. An absent element (null, [] or {}) leaves its component
// untouched, so [1, null, 3] sets only x and z. Components written before a failing element keep
// their new values.
template <class Component, bool Integer> bool read_vec3(const Json::Value &v, Component *xyz[3])
{
  if (v.type() != Json::arrayValue || v.size() != 3)
    return false;
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    const Json::Value &e = v[i];
    if (!present(e))
      continue;
    if (Integer) {
      gint n;
      if (!read_integer(e, n))
        return false;
      *xyz[i] = static_cast<Component>(n);
    } else {
      // Integers are accepted too; asFloat narrows a double to gfloat.
      if (!e.isNumeric())
        return false;
      *xyz[i] = static_cast<Component>(e.asFloat());
    }
  }
  return true;
}

// Returns false when the value has the wrong kind. Scalars are then left unchanged; list and
// vector reads may already have written earlier entries.
bool read_value(const Key &k, const Json::Value &v, QvInferParams &params)
{
  void *field = k.field(params);
  gint n;
  switch (k.kind) {
  // For example, 300 is stored as 300 & 0xff = 44, and -1 is stored as 255.
  case Kind::UInt8:
    if (!read_integer(v, n))
      return false;
    /* The low 8 bits, as the field's width keeps them. */
    *static_cast<guint8 *>(field) = static_cast<guint8>(static_cast<guint>(n) & 0xffu);
    return true;
  case Kind::UInt:
    // A negative value keeps its 32-bit pattern, so -1 becomes 4294967295.
    // gst_qvinfer_params_check relies on this to report a negative batch-size.
    if (!read_integer(v, n))
      return false;
    *static_cast<guint *>(field) = static_cast<guint>(n);
    return true;
  case Kind::Int:
    return read_integer(v, *static_cast<gint *>(field));
  case Kind::Float:
    if (!v.isNumeric())
      return false;
    *static_cast<gfloat *>(field) = v.asFloat();
    return true;
  case Kind::Bool:
    // Only JSON true or false; 0 and 1 are refused.
    if (!v.isBool())
      return false;
    *static_cast<gboolean *>(field) = v.asBool() ? TRUE : FALSE;
    return true;
  case Kind::String: {
    if (!v.isString())
      return false;
    auto *text = static_cast<gchar **>(field);
    // The old string is freed first, so a key read twice does not leak. The copy belongs to params
    // until gst_qvinfer_params_free.
    g_free(*text);
    *text = g_strdup(v.asCString());
    return true;
  }
  case Kind::IntList: {
    // Entries are appended to whatever the vector already holds. A failing element leaves the
    // entries before it in place.
    if (v.type() != Json::arrayValue)
      return false;
    auto *list = static_cast<std::vector<int> *>(field);
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      const Json::Value &e = v[i];
      /* An absent element still counts as an entry: class 0's flag off. */
      gint value = 0;
      if (present(e) && !read_integer(e, value))
        return false;
      list->push_back(value);
    }
    return true;
  }
  case Kind::Vec3f: {
    auto *vec = static_cast<QVGVector3_f *>(field);
    gfloat *xyz[3] = {&vec->x, &vec->y, &vec->z};
    return read_vec3<gfloat, false>(v, xyz);
  }
  case Kind::Vec3i: {
    auto *vec = static_cast<QVGVector3_i *>(field);
    gint *xyz[3] = {&vec->x, &vec->y, &vec->z};
    return read_vec3<gint, true>(v, xyz);
  }
  }
  // Reached only for a kind value outside the enum.
  return false;
}

/* One read of a file: where it stops and why, for the element's error. */
struct Reading {
  // path prefixes every reason. why is where the reason goes; it may be NULL, and the read then
  // just returns false.
  const char *path;
  std::string *why;

  // Stores the path, a colon and the text, then returns false so callers can return the result
  // directly.
  bool fail(const std::string &what) const
  {
    if (why)
      *why = std::string(path) + ": " + what;
    return false;
  }
};

// Walks the table in order and stops at the first failing key. Keys in the group that are not in
// the table are ignored here; unknown_keys reports them.
template <size_t N>
bool read_group(const Key (&keys)[N], const char *name, const Json::Value &group, QvInferParams &params,
                const Reading &reading)
{
  if (!is_object(group))
    return reading.fail(qv_json_key_path({name}) + " must be an object, not " + shown(group));
  for (const Key &k : keys) {
    // operator[] on a const value yields null for a missing member, so a missing key reads as
    // absent and nothing is inserted.
    const Json::Value &v = group[k.key];
    const std::string place = qv_json_key_path({name, k.key});
    if (!present(v)) {
      if (k.required) {
        g_printerr("%s", k.required);
        return reading.fail(place + " is required: " + must_be(k.kind));
      }
      continue;
    }
    if (!read_value(k, v, params))
      return reading.fail(place + " must be " + must_be(k.kind) + ", not " + shown(v));
  }
  return true;
}

// A linear search, called once per member name found in the file.
template <size_t N> bool has_key(const Key (&keys)[N], const std::string &name)
{
  for (const Key &k : keys)
    if (name == k.key)
      return true;
  return false;
}

// The only accepted top-level members; any other top-level name is reported as unknown.
const char kProperty[] = "property";
const char kClassAttrsAll[] = "class-attrs-all";

// Collects member names that no table accepts, first at the top level, then inside each group,
// passing the group name as the path.
void unknown_keys(const Json::Value &root, std::vector<std::string> &unknown)
{
  qv_json_unknown_members(
      root, [](const std::string &name) { return name == kProperty || name == kClassAttrsAll; }, {}, unknown);
  // const operator[] on a JSON value that is neither an object nor null throws, so the groups are
  // indexed only when the root is an object.
  if (!is_object(root))
    return;
  qv_json_unknown_members(
      root[kProperty], [](const std::string &name) { return has_key(kPropertyKeys, name); }, {kProperty}, unknown);
  qv_json_unknown_members(
      root[kClassAttrsAll], [](const std::string &name) { return has_key(kClassAttrsKeys, name); },
      {kClassAttrsAll}, unknown);
}

bool read_root(const Json::Value &root, QvInferParams &params, const Reading &reading)
{
  // A null root reads as an empty configuration: every field keeps its value, and
  // gst_qvinfer_params_check judges the result.
  if (root.isNull())
    return true;
  if (!is_object(root))
    return reading.fail("the file must hold a JSON object, not " + shown(root));
  // property is read before class-attrs-all, so a failure in property leaves the class attributes
  // unread.
  const Json::Value &property = root[kProperty];
  if (present(property) && !read_group(kPropertyKeys, kProperty, property, params, reading))
    return false;
  const Json::Value &attrs = root[kClassAttrsAll];
  if (present(attrs) && !read_group(kClassAttrsKeys, kClassAttrsAll, attrs, params, reading))
    return false;
  return true;
}

} // namespace

// Pair with gst_qvinfer_params_free, which releases the strings the reader stores.
QvInferParams *gst_qvinfer_params_alloc(void)
{
  return new QvInferParams();
}

void gst_qvinfer_params_free(QvInferParams *params)
{
  if (!params)
    return;
  // Frees each of the ten string fields the key table can fill; delete then releases the vectors
  // with the object. A NULL params is accepted.
  Property &p = params->property;
  for (gchar *text : {p.model_engine_file, p.labelfile_path, p.mean_file, p.output_blob_names,
                      p.parse_bbox_func_name, p.parse_bbox_instance_mask_func_name, p.custom_lib_path,
                      p.input_blob_name, p.parse_classifier_func_name, p.classifier_type})
    g_free(text);
  delete params;
}

// Returns TRUE only when every present key was read. On FALSE, params may already hold the keys
// read before the failing one. Unknown names are collected before reading, so they are reported
// even when the read fails.
gboolean gst_qv_infer_parse_config_file(QvInferParams *params, const gchar *path, std::string *reason,
                                        std::vector<std::string> *unknown)
{
  Json::Value root;
  switch (qv_json_read_file(path, root, reason)) {
  case QvJsonFile::Unopened:
    // Printed to stderr in addition to whatever reason qv_json_read_file stored.
    g_printerr("Error: cannnot parsing The confige-file of Gst-QvInfer!\n");
    return FALSE;
  case QvJsonFile::Invalid:
    return FALSE;
  case QvJsonFile::Read:
    break;
  }
  // Catches any std::exception from unknown_keys or read_root and turns it into a reason prefixed
  // with the path.
  try {
    if (unknown)
      unknown_keys(root, *unknown);
    return read_root(root, *params, Reading{path, reason}) ? TRUE : FALSE;
  } catch (const std::exception &e) {
    /* Allocation failures; the type tests leave jsoncpp nothing to throw. */
    if (reason)
      *reason = std::string(path) + ": " + e.what();
    return FALSE;
  }
}

// Interleaved order (1) reads infer-dims as height, width, channels; planar order reads them as
// channels, height, width. For example, planar [3, 720, 1280] gives width 1280 and height 720.
void gst_qvinfer_params_input_size(const QvInferParams *params, guint *width, guint *height)
{
  const QVGVector3_i &d = params->property.infer_dims;
  if (params->property.network_input_order == 1) {
    *width = static_cast<guint>(d.y);
    *height = static_cast<guint>(d.x);
  } else {
    *width = static_cast<guint>(d.z);
    *height = static_cast<guint>(d.y);
  }
}

// Checks the rules in order and stores the text of the first rule that fails.
gboolean gst_qvinfer_params_check(const QvInferParams *params, std::string *why)
{
  const Property &p = params->property;
  auto refuse = [why](const std::string &text) {
    if (why)
      *why = text;
    return FALSE;
  };
  /* A negative integer of the file is kept in its 32 bits: above G_MAXINT. */
  if (p.batch_size < 1 || p.batch_size > G_MAXINT)
    return refuse("batch-size must be at least 1, not " + std::to_string(static_cast<gint32>(p.batch_size)));
  // Positive dimensions also make the guint casts in gst_qvinfer_params_input_size exact.
  if (p.infer_dims.x <= 0 || p.infer_dims.y <= 0 || p.infer_dims.z <= 0)
    return refuse("every infer-dims entry must be positive");
  if (p.model_color_format > 2)
    return refuse("model-color-format must be 0 (RGB), 1 (BGR) or 2 (GRAY)");
  if (p.network_input_order > 1)
    return refuse("network-input-order must be 0 (planar) or 1 (interleaved)");
  // Channels come first in planar order and last in interleaved order; a planar GRAY model, for
  // example, has infer-dims [1, 224, 224].
  const gint channels = p.network_input_order == 0 ? p.infer_dims.x : p.infer_dims.z;
  const gint wanted = p.model_color_format == 2 ? 1 : 3;
  if (channels != wanted)
    return refuse(p.model_color_format == 2 ? "a GRAY model takes 1 channel in infer-dims"
                                            : "an RGB or BGR model takes 3 channels in infer-dims");
  guint width, height;
  gst_qvinfer_params_input_size(params, &width, &height);
  // Bytes of one float tensor slot, computed in 64 bits. For example, 1280 x 720 x 3 x 4 =
  // 11059200. A batch of 8 gives 88473600, which fits; a batch of 400 gives 4423680000, above
  // 4294967295, and is refused.
  const uint64_t slot = static_cast<uint64_t>(width) * height * static_cast<uint64_t>(wanted) * sizeof(gfloat);
  // The product cannot overflow 64 bits, because the slot is at most 2^32 and batch-size is at
  // most G_MAXINT.
  if (slot > G_MAXUINT32 || slot * p.batch_size > G_MAXUINT32)
    return refuse("the network input of a batch does not fit 32 bits");
  return TRUE;
}
