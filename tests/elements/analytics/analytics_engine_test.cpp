/* The engine and its output on batches built through the metadata library. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics_config.h"
#include "analytics_engine.h"
#include "analytics_output.h"
#include "batch_meta_fixture.h"
#include "temp_config.h"
#include "vorel_analytics_meta.h"

namespace {

using qvtest::add_frame;
using qvtest::add_object;
using qvtest::find_user_meta;

// Fixture shared by every case below. configure fills streams_ with rules, each run hands those
// rules and one batch to an engine, and the batches made by new_batch stay alive until the fixture
// is destroyed. Frame and object pointers taken from a batch therefore stay usable for the whole
// test body.
class AnalyticsEngine : public ::testing::Test {
protected:
  // Destroys every batch from new_batch only after the test body has finished, so results can be
  // read after the engine that wrote them has gone out of scope.
  ~AnalyticsEngine() override
  {
    for (QvBatchMeta *b : batches_)
      qv_destroy_batch_meta(b);
  }

  // Pool capacities follow the batch size. ExhaustedPoolsLeaveRecordsOut relies on size 1 to run
  // out of records quickly.
  QvBatchMeta *new_batch(guint size = 4)
  {
    batches_.push_back(qv_create_batch_meta(size));
    return batches_.back();
  }

  /* Rules from a configuration text, through the reader. */
  void configure(const std::string &json)
  {
    // Starts each configuration from an empty map, so a second configure in one test does not keep
    // the first one's rules.
    streams_.clear();
    GstQvAnalyticsParams params;
    // The reader writes the parsed rules into streams_ through this pointer. It is the only
    // parameter field the helper sets.
    params.stream_analytics_info = &streams_;
    // The temporary file object lives only inside configure, so parsing has to happen before the
    // helper returns.
    qvtest::TempConfig file(json);
    // A failed fatal assertion here leaves only configure, not the calling test, which then runs
    // on with whatever the map holds.
    ASSERT_TRUE(gst_qv_analytics_parse_json_config_file(&params, file.path()));
  }

  // The default id 15 is what ObjectsWithOnlyOneKindOfResult expects to find in an object payload.
  void run(Analytics &engine, QvBatchMeta *batch, int unique_id = 15)
  {
    // Every case expects processing to succeed, even those with broken boxes, unknown pads or
    // exhausted pools.
    EXPECT_TRUE(engine.process_object(batch, &streams_, unique_id));
  }

  /* One frame of stream 0 holding one object of class 0 inside the "door"
   * region of kEveryKind, analysed by a fresh engine. */
  struct OneObject {
    QvFrameMeta *frame;
    QvObjectMeta *obj;
  };
  // Defined after kEveryKind, which it configures.
  OneObject analyse_one_object();

  QvAnalyticsStreamMap streams_;

private:
  std::vector<QvBatchMeta *> batches_;
};

// Returns null when the frame carries no analytics record. Callers that dereference the result
// directly assume the engine attached one.
const QvAnalyticsFrameMeta *frame_result(QvFrameMeta *frame)
{
  QvUserMeta *um = find_user_meta(frame->frame_user_meta_list, QV_ANALYTICS_FRAME_USER_META_DESCRIPTOR);
  return um ? static_cast<const QvAnalyticsFrameMeta *>(um->user_meta_data) : nullptr;
}

// Same lookup for an object's analytics record, found by its descriptor.
const QvAnalyticsObjInfo *object_result(QvObjectMeta *obj)
{
  QvUserMeta *um = find_user_meta(obj->obj_user_meta_list, QV_ANALYTICS_OBJ_USER_META_DESCRIPTOR);
  return um ? static_cast<const QvAnalyticsObjInfo *>(um->user_meta_data) : nullptr;
}

// Only the first display record of the frame is examined. Later ones are ignored.
QvDisplayMeta *display_of(QvFrameMeta *frame)
{
  return frame->display_meta_list ? static_cast<QvDisplayMeta *>(frame->display_meta_list->data) : nullptr;
}

// Collects the texts of the first num_labels entries. d must not be null.
std::vector<std::string> texts(const QvDisplayMeta *d)
{
  std::vector<std::string> out;
  for (guint i = 0; i < d->num_labels; ++i)
    out.push_back(d->text_params[i].display_text);
  return out;
}

/* Rules of every kind on stream 0, labelled door, zone, east and gate. */
const char *kEveryKind = R"({
  "roi-filtering": {"stream-0": {"enable": true, "class-id": [-1], "roi-door": [0, 0, 400, 0, 400, 400, 0, 400]}},
  "overcrowding": {"stream-0": {"enable": true, "class-id": [-1], "roi-zone": [500, 0, 900, 0, 900, 400, 500, 400]}},
  "direction-detection": {"stream-0": {"enable": true, "class-id": [-1], "direction-east": [100, 700, 300, 700]}},
  "line-crossing": {"stream-0": {"enable": true, "class-id": [-1], "extended": false,
                                 "line-crossing-gate": [1000, 600, 1200, 600, 1100, 500, 1100, 900]}}
})";

// The object spans left 100, top 100, 20 by 20, so its bottom centre (100+10, 100+20) = (110, 120)
// lies inside door (0..400) and outside zone (500..900). The engine is local, but the returned
// pointers belong to a batch the fixture keeps.
AnalyticsEngine::OneObject AnalyticsEngine::analyse_one_object()
{
  configure(kEveryKind);
  // As OsdModeTexts and DrawingRecordsFollowTheRules show, the first argument is the drawing mode
  // and the second the font size. TRUE as the third argument adds a per-class count label in front
  // of the rule labels.
  Analytics engine(2, 12, FALSE);
  QvBatchMeta *batch = new_batch();
  OneObject one;
  one.frame = add_frame(batch, 0);
  one.obj = add_object(batch, one.frame, 0, 100, 100, 20, 20);
  run(engine, batch);
  return one;
}

// Stream 1 has no rules, so neither its frame nor its object may receive any analytics or display
// record, while stream 0 receives both.
TEST_F(AnalyticsEngine, OnlyConfiguredStreamsGetRecords)
{
  configure(kEveryKind);
  Analytics engine(2, 12, TRUE);
  QvBatchMeta *batch = new_batch();
  QvFrameMeta *configured = add_frame(batch, 0);
  QvFrameMeta *other = add_frame(batch, 1);
  add_object(batch, configured, 0, 100, 100, 20, 20);
  QvObjectMeta *other_obj = add_object(batch, other, 0, 100, 100, 20, 20);
  run(engine, batch);

  EXPECT_NE(frame_result(configured), nullptr);
  EXPECT_NE(display_of(configured), nullptr);
  EXPECT_EQ(other->frame_user_meta_list, nullptr);
  EXPECT_EQ(other->display_meta_list, nullptr);
  EXPECT_EQ(other_obj->obj_user_meta_list, nullptr);
}

// The left edge is xs-10 and the width 20, so the centre x is xs itself, with the bottom at y 700,
// between the line's ends at y 500 and 900. The track moves 1080 to 1120 between the second and
// third frames, crossing x 1100 at i 2.
TEST_F(AnalyticsEngine, ThirdTrackPointStartsDirectionAndCrossing)
{
  configure(kEveryKind);
  Analytics engine(2, 12, FALSE);
  /* One untracked object walking east across the gate at x = 1100. */
  const float xs[] = {1060, 1080, 1120, 1140};
  const char *expected_dir[] = {"", "", " DIR:east ", " DIR:east "};
  const size_t expected_crossings[] = {0, 0, 1, 0};
  for (int i = 0; i < 4; ++i) {
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    QvObjectMeta *obj = add_object(batch, frame, 0, xs[i] - 10, 600, 20, 100);
    run(engine, batch);
    const QvAnalyticsObjInfo *r = object_result(obj);
    SCOPED_TRACE(i);
    // The object lies outside door and zone, so without a direction or a crossing it gets no
    // record at all.
    if (expected_dir[i][0] == '\0' && expected_crossings[i] == 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->dirStatus, expected_dir[i]);
      EXPECT_EQ(r->lcStatus.size(), expected_crossings[i]);
    }
    // The cumulative count turns 1 at the crossing and stays there, while the current count is 1
    // only in that frame.
    EXPECT_EQ(frame_result(frame)->objLCCumCnt.at("gate"), i >= 2 ? 1u : 0u);
    EXPECT_EQ(frame_result(frame)->objLCCurrCnt.at("gate"), expected_crossings[i]);
  }
}

// Clipping the box to the 1920 by 1080 frame moves its bottom centre to about x 1910 on the
// frame's lower edge, inside the first square and left of the second. The track keeps the
// unclipped point (1900+100/2, 1000+200) = (1950, 1200).
TEST_F(AnalyticsEngine, RegionTestUsesTheClippedBoxTrackTheWholeBox)
{
  QvObjInfo obj;
  obj.left = 1900;
  obj.top = 1000;
  obj.width = 100;
  obj.height = 200;
  const std::vector<cv::Point> around_clipped = {{1905, 1075}, {1915, 1075}, {1915, 1079}, {1905, 1079}};
  EXPECT_TRUE(checkRoiFilter(around_clipped, obj, 1920, 1080));
  const std::vector<cv::Point> elsewhere = {{1915, 1075}, {1919, 1075}, {1919, 1079}, {1915, 1079}};
  EXPECT_FALSE(checkRoiFilter(elsewhere, obj, 1920, 1080));
  QvTrackMap tracks;
  EXPECT_EQ(insert_obj(tracks, obj), 1u);
  EXPECT_EQ(tracks[0].track_end, cv::Point(1950, 1200));
}

TEST_F(AnalyticsEngine, ExtremeBoxesStayDefined)
{
  const std::vector<cv::Point> square = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  // Values around the frame size and the signed and unsigned 32-bit limits, paired in all
  // combinations as position and size. Only completion without failure is required.
  const guint32 extremes[] = {0, 1, 1919, 1920, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  for (guint32 a : extremes)
    for (guint32 b : extremes) {
      QvObjInfo obj;
      obj.left = a;
      obj.top = b;
      obj.width = b;
      obj.height = a;
      checkRoiFilter(square, obj, 1920, 1080);
      // A zero-size frame is tried as well.
      checkRoiFilter(square, obj, 0, 0);
      QvTrackMap tracks;
      insert_obj(tracks, obj);
    }
  /* Boxes beyond every float limit saturate. */
  configure(kEveryKind);
  Analytics engine(2, 12, TRUE);
  QvBatchMeta *batch = new_batch();
  QvFrameMeta *frame = add_frame(batch, 0);
  // Coordinates that are huge, not a number or infinite, passed through the metadata path rather
  // than straight to the helpers.
  add_object(batch, frame, 0, -1e30f, 1e30f, NAN, INFINITY);
  add_object(batch, frame, 0, 4294967296.0f, -0.5f, 4294967040.0f, 1.0f);
  run(engine, batch);
  EXPECT_NE(frame_result(frame), nullptr);
}

// With inverse-roi the rule selects objects outside the region. An object on the edge then counts
// as inside and is neither reported nor counted.
TEST_F(AnalyticsEngine, EdgePointIsInside)
{
  const struct {
    bool inverse;
    bool reported;
  } cases[] = {{false, true}, {true, false}};
  for (const auto &c : cases) {
    configure(std::string(R"({"roi-filtering": {"stream-0": {"enable": true, "class-id": [-1], "inverse-roi": )") +
              (c.inverse ? "true" : "false") + R"(, "roi-door": [0, 0, 100, 0, 100, 100, 0, 100]}}})");
    Analytics engine(2, 12, FALSE);
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    /* Bottom centre (50, 100): on the region's lower edge. */
    QvObjectMeta *obj = add_object(batch, frame, 0, 40, 50, 20, 50);
    run(engine, batch);
    const QvAnalyticsObjInfo *r = object_result(obj);
    EXPECT_EQ(r != nullptr, c.reported) << "inverse " << c.inverse;
    if (r) {
      EXPECT_EQ(r->roiStatus, std::vector<std::string>{"door"});
      EXPECT_EQ(r->objStatus, " ROI:RF ");
    }
    EXPECT_EQ(frame_result(frame)->objInROIcnt.at("door"), c.reported ? 1u : 0u);
  }
}

// Objects of classes 2, 5, 3 and -1 all lie inside a full-frame region. [-1] alone counts all
// four, but [-1, 3] counts only two, so -1 beside other ids is matched as an ordinary class. null
// selects none.
TEST_F(AnalyticsEngine, ClassListsSelectObjects)
{
  const struct {
    const char *class_id;
    unsigned int counted;
  } cases[] = {{"[-1]", 4}, {"[-1, 3]", 2}, {"[2]", 1}, {"[2, 5]", 2}, {"null", 0}};
  for (const auto &c : cases) {
    configure(std::string(R"({"roi-filtering": {"stream-0": {"enable": true, "class-id": )") + c.class_id +
              R"(, "roi-all": [0, 0, 1919, 0, 1919, 1079, 0, 1079]}}})");
    // Mode 0 draws nothing. The counts are read from the payload only.
    Analytics engine(0, 12, FALSE);
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    for (int cls : {2, 5, 3, -1})
      add_object(batch, frame, cls, 100, 100, 10, 10);
    run(engine, batch);
    EXPECT_EQ(frame_result(frame)->objInROIcnt.at("all"), c.counted) << c.class_id;
    // The per-class count covers all four classes whatever the rule's class filter is.
    EXPECT_EQ(frame_result(frame)->objCnt.size(), 4u);
  }
}

TEST_F(AnalyticsEngine, OvercrowdingThreshold)
{
  const struct {
    int threshold;
    int objects;
    bool overcrowded;
  } cases[] = {{0, 1, false}, {0, 2, true}, {1, 1, false}, {1, 2, true}, {3, 3, false}, {3, 4, true}};
  for (const auto &c : cases) {
    configure(R"({"overcrowding": {"stream-0": {"enable": true, "class-id": [-1], "object-threshold": )" +
              std::to_string(c.threshold) + R"(, "roi-zone": [0, 0, 400, 0, 400, 400, 0, 400]}}})");
    Analytics engine(2, 12, FALSE);
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    for (int i = 0; i < c.objects; ++i)
      add_object(batch, frame, 0, 100 + 10 * i, 100, 10, 10);
    // The object at (1000, 1000) falls outside zone and must not enter the count.
    add_object(batch, frame, 0, 1000, 1000, 10, 10);
    run(engine, batch);
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", " << c.objects << " objects");
    const QvAnalyticsFrameMeta *r = frame_result(frame);
    EXPECT_EQ(r->ocStatus.at("zone"), c.overcrowded);
    EXPECT_EQ(r->objInROIcnt.at("zone"), static_cast<guint32>(c.objects));
    const std::string text = std::string("zone OverCrowding=") + (c.overcrowded ? "True" : "False") +
                             ", Count=" + std::to_string(c.objects);
    EXPECT_EQ(texts(display_of(frame)), std::vector<std::string>{text});
  }
}

// Both rules use the label hall, so they compete for the same payload entry.
TEST_F(AnalyticsEngine, RoiAndOvercrowdingOfOneLabelShareTheCount)
{
  configure(R"({
    "roi-filtering": {"stream-0": {"enable": true, "class-id": [-1], "roi-hall": [0, 0, 400, 0, 400, 400]}},
    "overcrowding": {"stream-0": {"enable": true, "class-id": [-1], "roi-hall": [0, 0, 1000, 0, 1000, 1000]}}})");
  Analytics engine(2, 12, FALSE);
  QvBatchMeta *batch = new_batch();
  QvFrameMeta *frame = add_frame(batch, 0);
  add_object(batch, frame, 0, 300, 10, 10, 10);  /* in both */
  add_object(batch, frame, 0, 800, 700, 10, 10); /* in the overcrowding region only */
  run(engine, batch);
  /* The overcrowding count wins in the payload; the ROI text shows both. */
  EXPECT_EQ(frame_result(frame)->objInROIcnt.at("hall"), 2u);
  // The text adds the ROI count 1 to the overcrowding count 2.
  EXPECT_EQ(texts(display_of(frame))[0], "hall=3");
}

// Class ids are printed as unsigned numbers in ascending order, so -1 appears as 4294967295 and
// comes last. With no objects only the prefix remains.
TEST_F(AnalyticsEngine, CountText)
{
  const struct {
    std::vector<int> classes;
    const char *text;
  } cases[] = {
    {{0, 0, 2, 0}, "Count for ClassId0=3 ClassId2=1"},
    {{-1, 7, 1}, "Count for ClassId1=1 ClassId7=1 ClassId4294967295=1"},
    {{}, "Count for"},
  };
  // The rule has no enable key, and the case expects it to count as disabled and never be drawn.
  configure(R"({"roi-filtering": {"stream-0": {"roi-off": [0, 0, 9, 0, 9, 9]}}})");
  for (const auto &c : cases) {
    // A new engine per case, so no count carries over from the previous one.
    Analytics engine(2, 12, TRUE);
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    for (int cls : c.classes)
      add_object(batch, frame, cls, 100, 100, 10, 10);
    run(engine, batch);
    const QvDisplayMeta *d = display_of(frame);
    ASSERT_EQ(d->num_labels, 1u);
    EXPECT_STREQ(d->text_params[0].display_text, c.text);
    EXPECT_EQ(d->text_params[0].x_offset, 20u);
    EXPECT_EQ(d->text_params[0].y_offset, 20u);
    EXPECT_EQ(d->num_polygons, 0u) << "a disabled rule was drawn";
  }
}

// Mode 0 writes an empty display record, mode 1 names only, mode 2 names with counts, and mode 5
// behaves like 1. The gate text ends in a space in the name-only modes.
TEST_F(AnalyticsEngine, OsdModeTexts)
{
  const struct {
    guint osd_mode;
    std::vector<std::string> texts;
    // Expected drawings: polygons for door and zone, one line for gate, and arrows for east and
    // for gate's direction pair.
    guint polygons, lines, arrows;
  } cases[] = {
    {0, {}, 0, 0, 0},
    {1, {"door", "zone", "east", "gate "}, 2, 1, 2},
    {2, {"door=0", "zone OverCrowding=False, Count=0", "east", "gate=0"}, 2, 1, 2},
    {5, {"door", "zone", "east", "gate "}, 2, 1, 2},
  };
  configure(kEveryKind);
  for (const auto &c : cases) {
    Analytics engine(c.osd_mode, 17, FALSE);
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    // The id 99 passed to the engine must reappear in the frame payload.
    run(engine, batch, 99);
    SCOPED_TRACE(c.osd_mode);
    const QvDisplayMeta *d = display_of(frame);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(texts(d), c.texts);
    EXPECT_EQ(d->num_polygons, c.polygons);
    EXPECT_EQ(d->num_lines, c.lines);
    EXPECT_EQ(d->num_arrows, c.arrows);
    /* The payload is complete whatever is drawn. */
    const QvAnalyticsFrameMeta *r = frame_result(frame);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->unique_id, 99u);
    EXPECT_EQ(r->objInROIcnt.size(), 2u);
    EXPECT_EQ(r->ocStatus.at("zone"), false);
    EXPECT_EQ(r->objLCCurrCnt.at("gate"), 0u);
    EXPECT_EQ(r->objLCCumCnt.at("gate"), 0u);
    EXPECT_TRUE(r->objCnt.empty());
  }
}

// With the count label enabled, label 0 is the count and labels 1 to 4 follow the rules door,
// zone, east and gate in that order.
TEST_F(AnalyticsEngine, DrawingRecordsFollowTheRules)
{
  configure(kEveryKind);
  Analytics engine(2, 17, TRUE);
  QvBatchMeta *batch = new_batch();
  QvFrameMeta *frame = add_frame(batch, 0);
  run(engine, batch);
  const QvDisplayMeta *d = display_of(frame);
  ASSERT_EQ(d->num_labels, 5u);
  const QvOSD_TextParams &door = d->text_params[1];
  // The door text sits at the region's first point, (0, 0).
  EXPECT_EQ(door.x_offset, 0u);
  EXPECT_EQ(door.y_offset, 0u);
  EXPECT_STREQ(door.font_params.font_name, "Serif");
  EXPECT_EQ(door.font_params.font_size, 17u);
  EXPECT_EQ(door.font_params.font_color.blue, 0.0);
  EXPECT_EQ(door.set_bg_clr, 1);
  EXPECT_EQ(d->text_params[3].font_params.font_color.green, 0.0) << "direction text is red";
  EXPECT_EQ(d->text_params[4].x_offset, 1100u) << "line text sits at the line's end";
  EXPECT_EQ(d->text_params[4].y_offset, 900u);
  const QvOSD_PolygonParams &zone = d->polygon_params[1];
  ASSERT_EQ(zone.num_pts, 4u);
  // Points are stored as x, y pairs, so index 5 is the y of the third point, (900, 400).
  EXPECT_EQ(zone.point_2d[0], 500);
  EXPECT_EQ(zone.point_2d[5], 400);
  EXPECT_TRUE(zone.isClosed);
  EXPECT_EQ(zone.border_width, 2u);
  const QvOSD_LineParams &gate = d->line_params[0];
  // Of gate's eight values, the last four, (1100, 500) to (1100, 900), form the drawn line. The
  // first four form its arrow.
  EXPECT_EQ(gate.x1, 1100u);
  EXPECT_EQ(gate.y1, 500u);
  EXPECT_EQ(gate.y2, 900u);
  EXPECT_EQ(d->arrow_params[0].x2, 300u) << "direction arrow first";
  EXPECT_EQ(d->arrow_params[1].x1, 1000u);
  EXPECT_EQ(d->arrow_params[1].arrow_head, END_HEAD);
}

// Without ROI rules objStatus stays empty. The zone object's bottom centre is (610, 120).
TEST_F(AnalyticsEngine, ObjectsWithOnlyOneKindOfResult)
{
  configure(R"({
    "overcrowding": {"stream-0": {"enable": true, "class-id": [-1], "roi-zone": [500, 0, 900, 0, 900, 400, 500, 400]}},
    "line-crossing": {"stream-0": {"enable": true, "class-id": [-1], "extended": false,
                                   "line-crossing-gate": [1000, 600, 1200, 600, 1100, 500, 1100, 900]}}})");
  Analytics engine(2, 12, FALSE);
  QvObjectMeta *zone_obj = nullptr, *gate_obj = nullptr, *nothing_obj = nullptr;
  /* Three frames: the untracked objects' shared track makes the third one
   * cross the gate. */
  const float gate_x[] = {1000, 1050, 1150};
  for (int i = 0; i < 3; ++i) {
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    // Height 0 puts the bottom centre at (gate_x+10, 700): 1010, 1060, 1160, so the x 1100 line is
    // crossed only in the third frame.
    gate_obj = add_object(batch, frame, 0, gate_x[i], 700, 20, 0);
    if (i == 2) {
      zone_obj = add_object(batch, frame, 0, 600, 100, 20, 20);
      nothing_obj = add_object(batch, frame, 0, 1500, 1000, 20, 20);
      // Classifier results are added only in the last frame, so labels can appear only there.
      for (QvObjectMeta *obj : {zone_obj, gate_obj, nothing_obj}) {
        QvClassifierMeta *cls = qv_acquire_classifier_meta_from_pool(batch);
        qv_add_classifier_meta_to_obj(obj, cls);
      }
    }
    run(engine, batch);
  }
  const QvAnalyticsObjInfo *zone = object_result(zone_obj);
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->objStatus, "");
  EXPECT_EQ(zone->ocStatus, std::vector<std::string>{"zone"});

  const QvAnalyticsObjInfo *gate = object_result(gate_obj);
  ASSERT_NE(gate, nullptr) << "a crossing-only object got no payload";
  EXPECT_EQ(gate->objStatus, "");
  EXPECT_EQ(gate->lcStatus, std::vector<std::string>{"gate"});
  EXPECT_EQ(gate->unique_id, 15u);

  EXPECT_EQ(object_result(nothing_obj), nullptr);
  // An object without analytics results gets no label.
  EXPECT_EQ(static_cast<QvClassifierMeta *>(nothing_obj->classifier_meta_list->data)->label_info_list, nullptr);

  for (QvObjectMeta *obj : {zone_obj, gate_obj}) {
    auto *cls = static_cast<QvClassifierMeta *>(obj->classifier_meta_list->data);
    // Each object with a result gets exactly one empty label from the batch's pool. num_labels
    // stays 0.
    ASSERT_EQ(g_list_length(cls->label_info_list), 1u);
    auto *label = static_cast<QvLabelInfo *>(cls->label_info_list->data);
    EXPECT_STREQ(label->pResult_label, "");
    EXPECT_EQ(label->base_meta.meta_type, QV_LABEL_INFO_META);
    EXPECT_EQ(label->base_meta.batch_meta, obj->base_meta.batch_meta) << "label not from the batch's pool";
    EXPECT_EQ(label->result_class_id, 0u);
    EXPECT_EQ(label->label_id, 0u);
    EXPECT_EQ(cls->num_labels, 0u);
  }
}

// The status text is copied into a label on each of the object's classifier results.
TEST_F(AnalyticsEngine, StatusTextBecomesALabelOfEveryClassifierResult)
{
  configure(kEveryKind);
  Analytics engine(2, 12, FALSE);
  QvBatchMeta *batch = new_batch();
  QvFrameMeta *frame = add_frame(batch, 0);
  QvObjectMeta *obj = add_object(batch, frame, 0, 100, 100, 20, 20);
  for (int i = 0; i < 2; ++i)
    qv_add_classifier_meta_to_obj(obj, qv_acquire_classifier_meta_from_pool(batch));
  run(engine, batch);
  for (GList *c = obj->classifier_meta_list; c; c = c->next) {
    auto *cls = static_cast<QvClassifierMeta *>(c->data);
    ASSERT_NE(cls->label_info_list, nullptr);
    EXPECT_STREQ(static_cast<QvLabelInfo *>(cls->label_info_list->data)->pResult_label, " ROI:RF ");
  }
}

TEST_F(AnalyticsEngine, UntrackedObjectsCountOncePerLine)
{
  configure(kEveryKind);
  Analytics engine(2, 12, FALSE);
  /* Two crossings of the shared track; only the first is counted. */
  const float xs[] = {1060, 1080, 1120, 1060, 1120, 1060};
  guint64 last_cumulative = 0;
  guint64 crossings = 0;
  for (float x : xs) {
    QvBatchMeta *batch = new_batch();
    QvFrameMeta *frame = add_frame(batch, 0);
    add_object(batch, frame, 0, x, 700, 0, 0);
    run(engine, batch);
    crossings += frame_result(frame)->objLCCurrCnt.at("gate");
    last_cumulative = frame_result(frame)->objLCCumCnt.at("gate");
  }
  EXPECT_EQ(crossings, 1u);
  EXPECT_EQ(last_cumulative, 1u);
}

// Rules exist for pads 7 and -1 while the batch size is 1. A frame whose pad index is all ones
// must not be matched to the -1 rules.
TEST_F(AnalyticsEngine, PadIndexBeyondTheBatchSizeAndAllOnes)
{
  configure(R"({"roi-filtering": {
                  "stream-7": {"enable": true, "class-id": [-1], "roi-a": [0, 0, 1919, 0, 1919, 1079, 0, 1079]},
                  "stream--1": {"enable": true, "class-id": [-1], "roi-b": [0, 0, 1919, 0, 1919, 1079, 0, 1079]}},
                "line-crossing": {"stream-7": {"enable": true, "class-id": [-1],
                                               "line-crossing-l": [0, 0, 10, 0, 500, 0, 500, 1079]}}})");
  Analytics engine(2, 12, FALSE);
  for (int i = 0; i < 4; ++i) {
    QvBatchMeta *batch = new_batch(1);
    QvFrameMeta *seven = add_frame(batch, 7);
    QvFrameMeta *none = add_frame(batch, G_MAXUINT);
    // The bottom centre x moves 405, 455, 505, 555, crossing line l at x 500 between i 1 and 2.
    QvObjectMeta *obj = add_object(batch, seven, 0, 400 + 50 * i, 500, 10, 10);
    add_object(batch, none, 0, 400, 500, 10, 10);
    run(engine, batch);
    ASSERT_NE(object_result(obj), nullptr);
    EXPECT_EQ(frame_result(seven)->objInROIcnt.at("a"), 1u);
    EXPECT_EQ(frame_result(seven)->objLCCumCnt.at("l"), i >= 2 ? 1u : 0u);
    EXPECT_EQ(none->frame_user_meta_list, nullptr) << "a frame of no pad was analysed";
  }
}

// The record kinds are the ones registered under these names, and the frame kind differs from the
// object kind.
TEST_F(AnalyticsEngine, PayloadKindsComeFromTheRegistry)
{
  const OneObject one = analyse_one_object();
  auto *frame_um = static_cast<QvUserMeta *>(one.frame->frame_user_meta_list->data);
  auto *obj_um = static_cast<QvUserMeta *>(one.obj->obj_user_meta_list->data);
  EXPECT_EQ(frame_um->base_meta.meta_type, qv_get_user_meta_type("TARVENN.QVANALYTICSFRAME.USER_META"));
  EXPECT_EQ(obj_um->base_meta.meta_type, qv_get_user_meta_type("TARVENN.QVANALYTICSOBJ.USER_META"));
  EXPECT_GE(obj_um->base_meta.meta_type, 8195);
  EXPECT_NE(frame_um->base_meta.meta_type, obj_um->base_meta.meta_type);
}

// Each copy must be a new payload. Release clears the pointer, after which a second release on the
// same record is called again.
TEST_F(AnalyticsEngine, CopiedPayloadsAreReleasedOnceEach)
{
  const OneObject one = analyse_one_object();
  QvObjectMeta *obj = one.obj;
  for (QvUserMeta *um : {static_cast<QvUserMeta *>(one.frame->frame_user_meta_list->data),
                         static_cast<QvUserMeta *>(obj->obj_user_meta_list->data)}) {
    QvUserMeta copy = *um;
    copy.user_meta_data = um->base_meta.copy_func(um, nullptr);
    ASSERT_NE(copy.user_meta_data, nullptr);
    ASSERT_NE(copy.user_meta_data, um->user_meta_data);
    copy.base_meta.release_func(&copy, nullptr);
    EXPECT_EQ(copy.user_meta_data, nullptr);
    copy.base_meta.release_func(&copy, nullptr);
  }
  // A direct copy keeps roiStatus and is freed through a holder whose other fields are zero.
  const auto *r = static_cast<const QvAnalyticsObjInfo *>(
    copy_obj_qvanalytics_meta(obj->obj_user_meta_list->data, nullptr));
  EXPECT_EQ(r->roiStatus, std::vector<std::string>{"door"});
  QvUserMeta holder{};
  holder.user_meta_data = const_cast<QvAnalyticsObjInfo *>(r);
  release_obj_qvanalytics_meta(&holder, nullptr);
}

// Counts releases of the int payloads below. Reset before each use.
int released_payloads = 0;
// Frees the int and clears the pointer, the same contract the engine's own release functions are
// checked for.
void count_release(gpointer data, gpointer)
{
  auto *um = static_cast<QvUserMeta *>(data);
  delete static_cast<int *>(um->user_meta_data);
  um->user_meta_data = nullptr;
  ++released_payloads;
}

TEST_F(AnalyticsEngine, ReusedUserRecordReleasesItsOldPayload)
{
  configure(kEveryKind);
  Analytics engine(2, 12, FALSE);
  QvBatchMeta *batch = new_batch(1);
  QvFrameMeta *frame = add_frame(batch, 0);
  /* Another producer's record, detached again: its payload stays. */
  QvUserMeta *old = qv_acquire_user_meta_from_pool(batch);
  old->user_meta_data = new int(5);
  old->base_meta.release_func = count_release;
  qv_add_user_meta_to_frame(frame, old);
  qv_remove_user_meta_from_frame(frame, old);
  // Reset after the setup, so only releases during processing are counted.
  released_payloads = 0;
  run(engine, batch);
  EXPECT_EQ(released_payloads, 1);
  EXPECT_EQ(frame_result(frame)->objInROIcnt.at("door"), 0u);
}

// 18 regions and 17 lines are configured, and drawing keeps 16 of each kind. Each line draws one
// line and one arrow, hence 16 arrows.
TEST_F(AnalyticsEngine, RulesBeyondTheDisplayLimitsAreLeftOut)
{
  std::string json = R"({"roi-filtering": {"stream-0": {"enable": true, "class-id": [-1])";
  for (int i = 0; i < 17; ++i)
    json += ", \"roi-r" + std::to_string(100 + i) + "\": [0, 0, 10, 0, 10, 10]";
  json += ", \"roi-big\": [";
  // Point i is (i, 500) for even i and (i, 0) for odd i.
  for (int i = 0; i < 300; ++i)
    json += (i ? ", " : "") + std::to_string(i) + ", " + std::to_string(i % 2 ? 0 : 500);
  json += R"(]}}, "line-crossing": {"stream-0": {"enable": true, "class-id": [-1])";
  for (int i = 0; i < 17; ++i)
    json += ", \"line-crossing-l" + std::to_string(100 + i) + "\": [0, 0, 10, 10, 100, 100, 200, 200]";
  json += "}}}";
  configure(json);
  Analytics engine(2, 12, TRUE);
  QvBatchMeta *batch = new_batch();
  QvFrameMeta *frame = add_frame(batch, 0);
  run(engine, batch);
  const QvDisplayMeta *d = display_of(frame);
  EXPECT_EQ(d->num_labels, 16u);
  EXPECT_EQ(d->num_polygons, 16u);
  EXPECT_EQ(d->num_lines, 16u);
  EXPECT_EQ(d->num_arrows, 16u);
  const QvAnalyticsFrameMeta *r = frame_result(frame);
  EXPECT_EQ(r->objInROIcnt.size(), 18u) << "the payload keeps every rule";
  EXPECT_EQ(r->objLCCumCnt.size(), 17u);

  /* The big region alone: its first 256 points are drawn. */
  configure(json.substr(0, json.find("\"roi-r100\"")) + json.substr(json.find("\"roi-big\"")));
  Analytics engine2(2, 12, FALSE);
  QvBatchMeta *batch2 = new_batch();
  QvFrameMeta *frame2 = add_frame(batch2, 0);
  run(engine2, batch2);
  const QvDisplayMeta *d2 = display_of(frame2);
  ASSERT_EQ(d2->num_polygons, 1u);
  EXPECT_EQ(d2->polygon_params[0].num_pts, 256u);
  // The last drawn point is index 255, odd, so (255, 0) sits at indices 510 and 511.
  EXPECT_EQ(d2->polygon_params[0].point_2d[511], 0);
  EXPECT_EQ(d2->polygon_params[0].point_2d[510], 255);
}

TEST_F(AnalyticsEngine, ExhaustedPoolsLeaveRecordsOut)
{
  configure(kEveryKind);
  Analytics engine(2, 12, FALSE);
  /* Batch size 1: 100 objects, 20 display records, 2040 user records. */
  QvBatchMeta *batch = new_batch(1);
  QvFrameMeta *frame = add_frame(batch, 0);
  for (int i = 0; i < 100; ++i) {
    QvObjectMeta *obj = add_object(batch, frame, 0, 100, 100, 20, 20);
    qv_add_classifier_meta_to_obj(obj, qv_acquire_classifier_meta_from_pool(batch));
  }
  // 25 runs of the same batch use up the pools. Processing still succeeds, but records beyond the
  // pool sizes are left out.
  for (int i = 0; i < 25; ++i)
    run(engine, batch);
  EXPECT_EQ(g_list_length(frame->display_meta_list), 20u);
  EXPECT_LE(g_list_length(frame->frame_user_meta_list), 25u);
  // The user record pool is empty afterwards.
  EXPECT_EQ(qv_acquire_user_meta_from_pool(batch), nullptr);
}

} // namespace
