/* Gst-QvInfer on its TensorRT-interface back-end (libhollin, ONNX fixtures):
 * the layers described by "output-blob-names", outputs of types the element
 * does not parse, and set-up failures that post an error while buffers flow
 * on. */
#include <cuda_runtime.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "analytics_test_support.h"
#include "gst_vorel_meta.h"
#include "gstqvinfer.h"
#include "onnx_fixture.h"
#include "surface_fixture.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

constexpr guint kW = 320, kH = 180;

/* A configuration of an ONNX fixture; property_extra and attrs_extra are
 * appended to the two groups. */
std::string onnx_config(const std::string &engine, guint batch, const std::string &dims,
                        const std::string &property_extra, const std::string &attrs_extra = "")
{
  return R"({"property": {"num-detected-classes": 1, "batch-size": )" + std::to_string(batch) +
         R"(, "model-engine-file": ")" + engine + R"(", "infer-dims": )" + dims + property_extra +
         R"(}, "class-attrs-all": {"pre-cluster-threshold": 0.5, "nms-iou-threshold": 0.2)" + attrs_extra + "}}";
}

/* The fixture detector on 0..255 pixels, clustering per class. */
std::string detector_config(guint batch, const std::string &names = R"(, "output-blob-names": "output_cov,output_bbox")",
                            const std::string &engine = onnx_fixture_path("detector.onnx"))
{
  return onnx_config(engine, batch, "[3, 180, 320]", R"(, "net-scale-factor": 0.00392156862745098)" + names);
}

struct Square {
  guint x, y, size;
};

/* An NV12 batch buffer of frames kW x kH with batch metadata: black, with a
 * white square in frame i at squares[i]. */
GstBuffer *frames_with_squares(guint slots, const std::vector<Square> &squares, guint w = kW, guint h = kH)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, slots, w, h, QVBUF_COLOR_FORMAT_NV12);
  QvBatchMeta *batch = qv_create_batch_meta(slots);
  for (guint i = 0; i < squares.size(); ++i) {
    std::vector<guint8> frame = qvtest::flat_yuv420(w, h, 16, 128, 128, true);
    for (guint y = squares[i].y; y < squares[i].y + squares[i].size; ++y)
      std::fill_n(frame.begin() + y * w + squares[i].x, squares[i].size, 235);
    qvtest::write_slot(buf, i, frame);
    QvFrameMeta *frame_meta = qvtest::add_frame(batch, i, w, h);
    frame_meta->batch_id = i;
  }
  qvtest::surface_of(buf)->numFilled = static_cast<guint>(squares.size());
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

struct Box {
  float left, top, width, height;
};

/* The object boxes of each frame of buf, in frame order. */
std::vector<std::vector<Box>> objects_of(GstBuffer *buf)
{
  std::vector<std::vector<Box>> out;
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  if (!batch)
    return out;
  for (QvFrameMetaList *f = batch->frame_meta_list; f; f = f->next) {
    auto *frame = static_cast<QvFrameMeta *>(f->data);
    std::vector<Box> boxes;
    for (QvObjectMetaList *o = frame->obj_meta_list; o; o = o->next) {
      const QvOSD_RectParams &r = static_cast<QvObjectMeta *>(o->data)->rect_params;
      boxes.push_back({r.left, r.top, r.width, r.height});
    }
    out.push_back(boxes);
  }
  return out;
}

/* Gst-QvInfer in a harness with a bus of its own. */
class HollinElement {
public:
  explicit HollinElement(const std::string &config) : config_(config)
  {
    h_ = gst_harness_new_parse((std::string("Gst-QvInfer config-file-path=") + config_.path()).c_str());
    bus_ = gst_bus_new();
    gst_element_set_bus(h_->element, bus_);
    gst_harness_play(h_);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h_, gst_event_new_stream_start("hollin-test"));
    gst_harness_push_event(h_, gst_event_new_segment(&segment));
  }
  ~HollinElement()
  {
    gst_harness_teardown(h_);
    gst_object_unref(bus_);
  }
  GstHarness *h() { return h_; }
  GstQvInfer *infer() { return reinterpret_cast<GstQvInfer *>(gst_harness_find_element(h_, "Gst-QvInfer")); }
  /* The error messages posted so far: text and debug text. */
  std::vector<std::pair<std::string, std::string>> errors()
  {
    std::vector<std::pair<std::string, std::string>> out;
    while (GstMessage *msg = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR)) {
      GError *error = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error(msg, &error, &debug);
      EXPECT_EQ(error->domain, GST_RESOURCE_ERROR);
      out.emplace_back(error->message, debug ? debug : "");
      g_error_free(error);
      g_free(debug);
      gst_message_unref(msg);
    }
    return out;
  }

private:
  TempConfig config_;
  GstHarness *h_ = nullptr;
  GstBus *bus_ = nullptr;
};

TEST(HollinElement, OutputTypesTheElementDoesNotParse)
{
  // int8 scores: recorded as type -1 with 0 bytes a unit; the detector parser
  // and the tensor records must not read them.
  HollinElement e(onnx_config(onnx_fixture_path("cast_int8.onnx"), 1, "[3, 8, 8]",
                              R"(, "output-blob-names": "scores,scores_i8", "output-tensor-meta": true)"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(gst_harness_push(e.h(), frames_with_squares(1, {{2, 2, 4}}, 8, 8)), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(e.h()));
  }
  EXPECT_TRUE(e.errors().empty());
  GstQvInfer *infer = e.infer();
  ASSERT_EQ(infer->num_output_layers, 2u);
  EXPECT_EQ(infer->outputLayersInfo[0].dataType, FLOAT);
  EXPECT_EQ(infer->outputLayersInfo[1].dataType, QV_INFER_DATA_TYPE_UNKNOWN);
  EXPECT_EQ(infer->output_unit_bytes, (std::vector<guint>{2 * 8 * 8 * 4, 0}));
  gst_object_unref(infer);
}

/* Every set-up failure posts one error; buffers still pass (without
 * results), end-of-stream and stop complete. */
TEST(HollinElement, SetUpFailuresPostAnErrorAndBuffersFlowOn)
{
  TempConfig junk("this is not an ONNX model");
  const struct {
    const char *what;
    std::string config;
    const char *reason;
  } cases[] = {
      {"missing file", detector_config(2, R"(, "output-blob-names": "output_cov,output_bbox")", "/nonexistent.onnx"),
       "cannot read the engine file"},
      {"junk file", detector_config(2, R"(, "output-blob-names": "output_cov,output_bbox")", junk.path()),
       "not a readable ONNX model"},
      {"unknown name", detector_config(2, R"(, "output-blob-names": "output_cov,boxes")"), "\"boxes\""},
      {"reversed names", detector_config(2, R"(, "output-blob-names": "output_bbox,output_cov")"),
       "is binding 2, not 1"},
      {"no names", detector_config(2, ""), "output-blob-names is not set"},
      {"trailing ','", detector_config(2, R"(, "output-blob-names": "output_cov,output_bbox,")"), "empty name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    HollinElement e(c.config);
    for (int i = 0; i < 3; ++i) {
      GstBuffer *in = frames_with_squares(2, {{40, 30, 24}, {100, 40, 24}});
      ASSERT_EQ(gst_harness_push(e.h(), in), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(e.h());
      ASSERT_NE(out, nullptr);
      const std::vector<std::vector<Box>> objects = objects_of(out);
      for (const auto &frame : objects)
        EXPECT_TRUE(frame.empty());
      gst_buffer_unref(out);
    }
    const auto errors = e.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "Failed to load model engine file");
    EXPECT_NE(errors[0].second.find(c.reason), std::string::npos) << errors[0].second;
    EXPECT_TRUE(gst_harness_push_event(e.h(), gst_event_new_eos()));
    GstEvent *ev = nullptr;
    while ((ev = gst_harness_try_pull_event(e.h())) && GST_EVENT_TYPE(ev) != GST_EVENT_EOS)
      gst_event_unref(ev);
    ASSERT_NE(ev, nullptr) << "end-of-stream went downstream";
    gst_event_unref(ev);
  }
}

} // namespace
