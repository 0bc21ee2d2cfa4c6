/*
 * Checks the input planning of the inference element without a pipeline. plan_full_frame groups
 * frame metas into runs over adjacent, usable surface slots of at most one batch;
 * should_infer_object chooses Infer, UseCache or Skip for an object from its history and
 * properties; cleanup_history_map purges stale object histories on a frame cadence;
 * plan_tensor_input turns pre-process tensor payloads into batches of copies. Helpers build
 * surfaces, frame lists and user-meta payloads by hand, and reduce plans to plain vectors so whole
 * results compare at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "infer_input_plan.h"

namespace {

/* A descriptor of n contiguous NV12 slots of 4 x 2 over a fake block (the
 * plan reads addresses, never pixels). */
struct Surface {
  // Each slot is 4 x 2 NV12, 8 luma plus 4 chroma bytes, 12 in all, and slot i starts 12 * i bytes
  // into block, which has room for 16. surfaceList points at slots.data(), so a copied Surface
  // would still point at the original slots.
  explicit Surface(guint n) : slots(n)
  {
    surface.batchSize = n;
    surface.surfaceList = slots.data();
    for (guint i = 0; i < n; ++i) {
      slots[i].width = 4;
      slots[i].height = 2;
      slots[i].colorFormat = QVBUF_COLOR_FORMAT_NV12;
      slots[i].dataSize = 12;
      slots[i].dataPtr = block + 12 * i;
    }
  }
  guint8 block[12 * 16] = {};
  std::vector<QvBufSurfaceParams> slots;
  QvBufSurface surface{};
};

// Only batch_id is set; everything else is zero.
std::vector<QvFrameMeta> frames_at(std::initializer_list<guint> batch_ids)
{
  std::vector<QvFrameMeta> frames;
  for (guint id : batch_ids) {
    QvFrameMeta f{};
    f.batch_id = id;
    frames.push_back(f);
  }
  return frames;
}

/* Runs as lists of (first slot, batch ids). */
std::vector<std::vector<guint>> runs_of(std::vector<QvFrameMeta> &frames, const QvBufSurface &surface, guint batch)
{
  // The planner gets pointers into frames, so frames must stay alive and unmoved while the plan is
  // read.
  std::vector<QvFrameMeta *> list;
  for (QvFrameMeta &f : frames)
    list.push_back(&f);
  std::vector<std::vector<guint>> out;
  // Each run becomes its first slot followed by the batch ids of its frames in plan order.
  for (const QvFrameRun &run : plan_full_frame(list, surface, batch)) {
    std::vector<guint> ids = {run.first_slot};
    for (QvFrameMeta *f : run.frames)
      ids.push_back(f->batch_id);
    out.push_back(ids);
  }
  return out;
}

using Runs = std::vector<std::vector<guint>>;

// Six frames at batch 4 split as 4 and 2; a missing id (2) ends a run; ids 8 and 9 are past the 8
// slots and are dropped, yet 1 still joins 0's run; ids going backwards (1 then 0) start a new
// run.
TEST(InferFullFramePlan, Splitting)
{
  Surface s(8);
  auto six = frames_at({0, 1, 2, 3, 4, 5});
  EXPECT_EQ(runs_of(six, s.surface, 4), (Runs{{0, 0, 1, 2, 3}, {4, 4, 5}}));
  auto gap = frames_at({0, 1, 3});
  EXPECT_EQ(runs_of(gap, s.surface, 4), (Runs{{0, 0, 1}, {3, 3}}));
  auto beyond = frames_at({0, 8, 9, 1});
  EXPECT_EQ(runs_of(beyond, s.surface, 4), (Runs{{0, 0, 1}}));
  auto none = frames_at({});
  EXPECT_EQ(runs_of(none, s.surface, 4), Runs{});
  auto backwards = frames_at({1, 0});
  EXPECT_EQ(runs_of(backwards, s.surface, 4), (Runs{{1, 1}, {0, 0}}));
}

// Spoiling slot 2 of four must give runs {0, 1} and {3} for each kind of unusable slot.
TEST(InferFullFramePlan, UnusableSlotsAreSkipped)
{
  const struct {
    const char *what;
    void (*spoil)(QvBufSurfaceParams &);
  } cases[] = {
      {"another width", [](QvBufSurfaceParams &p) { p.width = 6; }},
      {"another format", [](QvBufSurfaceParams &p) { p.colorFormat = QVBUF_COLOR_FORMAT_YUV420; }},
      {"too short", [](QvBufSurfaceParams &p) { p.dataSize = 11; }},
      {"no data", [](QvBufSurfaceParams &p) { p.dataPtr = nullptr; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Surface s(4);
    c.spoil(s.slots[2]);
    auto frames = frames_at({0, 1, 2, 3});
    EXPECT_EQ(runs_of(frames, s.surface, 4), (Runs{{0, 0, 1}, {3, 3}}));
  }
  /* Slot 0 unusable: nothing. */
  Surface rgb(2);
  // Every slot here is BGRx, so no frame can be planned.
  for (QvBufSurfaceParams &p : rgb.slots)
    p.colorFormat = QVBUF_COLOR_FORMAT_BGRx;
  auto frames = frames_at({0, 1});
  EXPECT_EQ(runs_of(frames, rgb.surface, 4), Runs{});
  /* Slots that do not lie one after another start a new run. */
  Surface apart(3);
  // Slot 1 moved to offset 100 is adjacent to neither slot 0 nor slot 2, so each slot is its own
  // run.
  apart.slots[1].dataPtr = apart.block + 100;
  auto three = frames_at({0, 1, 2});
  EXPECT_EQ(runs_of(three, apart.surface, 4), (Runs{{0, 0}, {1, 1}, {2, 2}}));
}

QvObjectMeta object(float w, float h, int class_id = 0)
{
  QvObjectMeta o{};
  o.rect_params.width = w;
  o.rect_params.height = h;
  o.class_id = class_id;
  return o;
}

// Only the fields the decision reads are set: frame and size of the last inference.
std::unique_ptr<GstQvInferObjectHistory> history(gulong inferred_at, float w, float h)
{
  auto hist = std::make_unique<GstQvInferObjectHistory>();
  hist->last_inferred_frame_num = inferred_at;
  hist->last_inferred_coords.width = w;
  hist->last_inferred_coords.height = h;
  return hist;
}

// network_type 0 acts as a detector, 1 as a classifier. A detector reinfers when more frames than
// the interval have passed (100 to 105 at interval 5 caches, 106 infers) or when the counter went
// back; with the default interval it infers on the next frame. A classifier keeps its cache at any
// distance unless it grew: 20 x 20 to 20 x 24 still caches, 24.1 infers.
TEST(InferObjectDecision, Table)
{
  using D = QvObjectDecision;
  Property detector;
  Property classifier;
  classifier.network_type = 1;
  Property det5 = detector;
  det5.secondary_reinfer_interval = 5;
  Property cls5 = classifier;
  cls5.secondary_reinfer_interval = 5;
  // Min width 10 and height 8 skip objects below them, max width 100 gives the cache to an object
  // with history, and max height 0 sets no limit.
  Property limits;
  limits.input_object_min_width = 10;
  limits.input_object_min_height = 8;
  limits.input_object_max_width = 100;
  limits.input_object_max_height = 0;
  Property classes;
  // The list is read as one flag per class id: class 0's flag is 0 (off), class 1's is 1 (on), and
  // ids past the end or negative are skipped.
  classes.operate_on_class_ids = {0, 1};
  Property segmenter;
  segmenter.network_type = 2;

  const auto seen = history(100, 20, 20);
  const struct {
    const char *what;
    QvObjectMeta obj;
    const GstQvInferObjectHistory *hist;
    gulong frame;
    const Property *params;
    bool in_frame;
    D want;
  } cases[] = {
      {"new object", object(20, 20), nullptr, 100, &detector, true, D::Infer},
      {"detector, default interval: again", object(20, 20), seen.get(), 101, &detector, true, D::Infer},
      {"detector, within interval", object(20, 20), seen.get(), 105, &det5, true, D::UseCache},
      {"detector, past interval", object(20, 20), seen.get(), 106, &det5, true, D::Infer},
      {"detector, frame counter went back", object(20, 20), seen.get(), 99, &det5, true, D::Infer},
      {"classifier, same size", object(20, 20), seen.get(), 5000, &classifier, true, D::UseCache},
      {"classifier, grown 20 %", object(20, 24), seen.get(), 5000, &classifier, true, D::UseCache},
      {"classifier, grown more", object(20, 24.1f), seen.get(), 5000, &classifier, true, D::Infer},
      {"classifier, past interval", object(20, 20), seen.get(), 106, &cls5, true, D::Infer},
      {"other network types", object(20, 20), seen.get(), 101, &segmenter, true, D::Infer},
      {"too narrow", object(9, 20), nullptr, 100, &limits, true, D::Skip},
      {"too low", object(20, 7), nullptr, 100, &limits, true, D::Skip},
      {"too wide, with history", object(101, 20), seen.get(), 101, &limits, true, D::UseCache},
      {"no height limit", object(50, 5000), nullptr, 100, &limits, true, D::Infer},
      {"class flag off", object(20, 20, 0), nullptr, 100, &classes, true, D::Skip},
      {"class flag on", object(20, 20, 1), nullptr, 100, &classes, true, D::Infer},
      {"class beyond the flags", object(20, 20, 2), nullptr, 100, &classes, true, D::Skip},
      {"negative class", object(20, 20, -1), nullptr, 100, &classes, true, D::Skip},
      {"box outside its frame", object(20, 20), nullptr, 100, &detector, false, D::Skip},
      {"box outside, with history", object(20, 20), seen.get(), 100, &detector, false, D::UseCache},
  };
  for (const auto &c : cases)
    EXPECT_EQ(should_infer_object(c.obj, c.hist, c.frame, *c.params, c.in_frame), c.want) << c.what;
}

// A purge runs only when more than 1800 frames have passed since last: 2000 - 200 = 1800 does
// nothing, 2001 purges and sets last to 2001. Within it, only sources not purged for 1800 frames
// are visited, and their histories older than 150 frames go unless under inference.
TEST(InferHistoryPurge, Cadence)
{
  GstQvInferSourceMap sources;
  auto add = [&](gint pad, gulong seen, gulong cleaned) {
    auto s = std::make_unique<GstQvInferSourceInfo>();
    s->last_seen_frame_num = seen;
    s->last_cleanup_frame_num = cleaned;
    GstQvInferSourceInfo *raw = s.get();
    sources[pad] = std::move(s);
    return raw;
  };
  auto hist = [](GstQvInferSourceInfo *s, guint64 id, gulong accessed, gboolean busy = FALSE) {
    auto h = std::make_shared<GstQvInferObjectHistory>();
    h->last_accessed_frame_num = accessed;
    h->under_inference = busy;
    s->object_history_map[id] = h;
  };
  // Purged source: history 1 is 151 frames old and goes, 2 is 150 and stays, 3 is old but under
  // inference and stays.
  GstQvInferSourceInfo *due = add(0, 2000, 100);
  hist(due, 1, 2000 - 151);
  hist(due, 2, 2000 - 150);
  hist(due, 3, 10, TRUE);
  // Purged 1700 frames before 2000, so it is passed over and even its history from frame 0 stays.
  GstQvInferSourceInfo *recent = add(1, 2000, 300);
  hist(recent, 4, 0);

  gulong last = 200;
  cleanup_history_map(sources, 2000, last);
  EXPECT_EQ(last, 200u) << "not more than 1800 buffers since the last purge";
  EXPECT_EQ(due->object_history_map.size(), 3u);

  cleanup_history_map(sources, 2001, last);
  EXPECT_EQ(last, 2001u);
  EXPECT_EQ(due->object_history_map.count(1), 0u);
  EXPECT_EQ(due->object_history_map.count(2), 1u);
  EXPECT_EQ(due->object_history_map.count(3), 1u) << "under inference";
  // Set from last_seen_frame_num (2000), not from the purge frame 2001.
  EXPECT_EQ(due->last_cleanup_frame_num, 2000u);
  EXPECT_EQ(recent->object_history_map.size(), 1u) << "source purged less than 1800 frames ago";
  EXPECT_EQ(recent->last_cleanup_frame_num, 300u);
}

/* Pre-process payloads on a batch's user list, built without a batch. */
class Payloads {
public:
  // Owns the list nodes, user metas, batch metas and their tensor metas; g_list_free releases only
  // the nodes.
  ~Payloads()
  {
    g_list_free(list_);
    for (QvUserMeta *u : users_)
      delete u;
    for (GstQvPreProcessBatchMeta *m : metas_) {
      delete m->tensor_meta;
      delete m;
    }
  }
  // Defaults: target unique id 7, FP32, GPU 0. Every tensor's raw buffer is the same 1-byte array,
  // so copy sources in a plan read as offsets from tensor(), even across payloads.
  GstQvPreProcessBatchMeta *add(std::vector<int> shape, size_t regions, std::vector<guint64> targets = {7},
                                QvDataType type = QvDataType_FP32, guint gpu = 0)
  {
    auto *tensor = new QvPreProcessTensorMeta();
    tensor->raw_tensor_buffer = tensor_bytes_;
    tensor->tensor_shape = std::move(shape);
    tensor->data_type = type;
    tensor->gpu_id = gpu;
    auto *meta = new GstQvPreProcessBatchMeta();
    meta->target_unique_ids = std::move(targets);
    meta->tensor_meta = tensor;
    meta->roi_vector.resize(regions);
    auto *user = new QvUserMeta();
    user->base_meta.meta_type = QV_PREPROCESS_BATCH_META;
    user->user_meta_data = meta;
    metas_.push_back(meta);
    users_.push_back(user);
    list_ = g_list_append(list_, user);
    return meta;
  }
  GList *list() const { return list_; }
  const guint8 *tensor() const { return tensor_bytes_; }

private:
  GList *list_ = nullptr;
  std::vector<QvUserMeta *> users_;
  std::vector<GstQvPreProcessBatchMeta *> metas_;
  guint8 tensor_bytes_[1] = {};
};

// Per-unit dimensions {3, 2, 2}; a unit of FP32 is 3 * 2 * 2 * 4 = 48 bytes.
const QVGVector3_i kDims = {3, 2, 2};
/* One FP32 unit of {3, 2, 2}. */
constexpr size_t kUnit = 48;

/* Batches as (copy offsets from the tensor start, copy sizes in units, unit count). */
struct Shape {
  std::vector<std::pair<long, size_t>> copies;
  size_t units;
  bool operator==(const Shape &o) const { return copies == o.copies && units == o.units; }
};

// Each batch becomes its copies as (source minus tensor start, bytes / kUnit) plus its region
// count as units.
std::vector<Shape> shape_of(const QvTensorPlan &plan, const guint8 *tensor)
{
  std::vector<Shape> out;
  for (const QvTensorBatch &b : plan.batches) {
    Shape s{{}, b.regions.size()};
    for (const QvTensorBatch::Copy &c : b.copies)
      s.copies.emplace_back(static_cast<long>(c.source - tensor), c.bytes / kUnit);
    out.push_back(s);
  }
  return out;
}

TEST(InferTensorPlan, RegionsIntoBatches)
{
  Payloads p;
  p.add({10, 3, 2, 2}, 10);
  // Target id 7, dims kDims, batch 4, GPU 0, unit size kUnit: 10 regions give batches of 4, 4 and
  // 2 at offsets 0, 4 * 48 and 8 * 48.
  const QvTensorPlan plan = plan_tensor_input(p.list(), 7, kDims, 4, 0, kUnit);
  EXPECT_EQ(plan.error, "");
  EXPECT_EQ(shape_of(plan, p.tensor()), (std::vector<Shape>{{{{0, 4}}, 4}, {{{4 * kUnit, 4}}, 4}, {{{8 * kUnit, 2}}, 2}}));

  /* Units of two tensors share a batch; other targets are ignored. */
  Payloads two;
  two.add({3, 3, 2, 2}, 3);
  two.add({2, 3, 2, 2}, 2, {1, 2});
  two.add({2, 3, 2, 2}, 2, {5, 7});
  // The first payload's 3 units plus the first unit of the third (targets 5 and 7) fill a batch of
  // 4; the second payload targets neither and is skipped; the third payload's other unit, at
  // offset kUnit, is left for a batch of 1.
  const QvTensorPlan joined = plan_tensor_input(two.list(), 7, kDims, 4, 0, kUnit);
  EXPECT_EQ(shape_of(joined, two.tensor()), (std::vector<Shape>{{{{0, 3}, {0, 1}}, 4}, {{{kUnit, 1}}, 1}}));
}

// A 4-entry shape must match the unit count then kDims exactly; extra entries pass only while
// their bytes fit a 48-byte slot: {1, 3, 2, 2, 2} in FP32 is 96 bytes and {1, 3, 2, 2, 3} in FP16
// is 72. Regions beyond the unit count and negative entries are refused, and an out-of-range type
// stops the plan with no error text.
TEST(InferTensorPlan, Refusals)
{
  const std::string shape = "the shape of input tensor does not match the requirement";
  const struct {
    const char *what;
    std::vector<int> dims;
    size_t regions;
    QvDataType type;
    guint gpu;
    std::string error;
  } cases[] = {
      {"another device", {1, 3, 2, 2}, 1, QvDataType_FP32, 1,
       "qvinfer configured with gpu-id 0 but received input tensor allocated on gpu 1"},
      {"three entries", {1, 3, 2}, 1, QvDataType_FP32, 0, shape},
      {"other dimensions", {1, 3, 4, 2}, 1, QvDataType_FP32, 0, shape},
      {"type out of range: silent", {1, 3, 2, 2}, 1, static_cast<QvDataType>(6), 0, ""},
      {"unit larger than a slot", {1, 3, 2, 2, 2}, 1, QvDataType_FP32, 0, shape},
      {"wider type than a slot holds", {1, 3, 2, 2, 3}, 1, QvDataType_FP16, 0, shape},
      {"more regions than units", {2, 3, 2, 2}, 3, QvDataType_FP32, 0, shape},
      {"negative entry", {1, 3, 2, 2, -1}, 1, QvDataType_FP32, 0, shape},
      {"negative unit count", {-1, 3, 2, 2}, 0, QvDataType_FP32, 0, shape},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Payloads p;
    /* A full batch before the refused tensor is kept, the one being filled
     * is dropped. */
    p.add({5, 3, 2, 2}, 5);
    p.add(c.dims, c.regions, {7}, c.type, c.gpu);
    p.add({1, 3, 2, 2}, 1);
    // The 5-unit payload fills one batch of 4; its fifth unit, the refused payload and the 1-unit
    // payload after it are all dropped.
    const QvTensorPlan plan = plan_tensor_input(p.list(), 7, kDims, 4, 0, kUnit);
    EXPECT_EQ(plan.error, c.error);
    EXPECT_EQ(shape_of(plan, p.tensor()), (std::vector<Shape>{{{{0, 4}}, 4}}));
  }
  /* Types other than FP32 are copied raw when they fit. */
  Payloads bytes;
  // 2 units of 3 * 2 * 2 one-byte elements are copied as 24 bytes, not widened to 2 * kUnit.
  bytes.add({2, 3, 2, 2}, 2, {7}, QvDataType_UINT8);
  const QvTensorPlan raw = plan_tensor_input(bytes.list(), 7, kDims, 4, 0, kUnit);
  ASSERT_EQ(raw.batches.size(), 1u);
  EXPECT_EQ(raw.batches[0].copies[0].bytes, 24u);
  /* Without a tensor or its memory the payload is skipped. */
  Payloads empty;
  // One payload loses its tensor memory, the next its tensor meta; both are skipped with no error.
  empty.add({2, 3, 2, 2}, 2)->tensor_meta->raw_tensor_buffer = nullptr;
  GstQvPreProcessBatchMeta *no_tensor = empty.add({2, 3, 2, 2}, 2);
  // The destructor deletes tensor_meta, so it is freed here and set to null to avoid deleting it
  // twice.
  delete no_tensor->tensor_meta;
  no_tensor->tensor_meta = nullptr;
  const QvTensorPlan skipped = plan_tensor_input(empty.list(), 7, kDims, 4, 0, kUnit);
  EXPECT_TRUE(skipped.batches.empty());
  EXPECT_EQ(skipped.error, "");
}

// Fractions truncate toward zero, negatives and NaN give 0, and values past the guint range give
// G_MAXUINT.
TEST(InferTensorPlan, SaturatingOffsets)
{
  EXPECT_EQ(qv_saturate_guint(12.9), 12u);
  EXPECT_EQ(qv_saturate_guint(-3.0), 0u);
  EXPECT_EQ(qv_saturate_guint(std::nan("")), 0u);
  EXPECT_EQ(qv_saturate_guint(1e12), G_MAXUINT);
}

} // namespace
