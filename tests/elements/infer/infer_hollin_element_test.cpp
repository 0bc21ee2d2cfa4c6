/* Gst-QvInfer on its TensorRT-interface back-end (libhollin, ONNX fixtures):
 * in GstHarness, the layers described by "output-blob-names", objects found
 * in each unit of a partial batch, outputs of types the built-in parsers do
 * not read, and set-up failures that refuse the start; in a real pipeline,
 * the fixture detector finding the ball of videotestsrc. */
#include <cuda_runtime.h>
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "batch_meta_fixture.h"
#include "bus_fixture.h"
#include "gst_vorel_meta.h"
#include "gst_vorel_infer.h"
#include "gstqvinfer.h"
#include "onnx_fixture.h"
#include "print_capture.h"
#include "surface_fixture.h"
#include "temp_config.h"

namespace {

using qvtest::PrintCapture;
using qvtest::TempConfig;

// The default frame size matches the detector's infer-dims of [3, 180, 320].
constexpr guint kW = 320, kH = 180;

/* A configuration of an ONNX fixture; property_extra and attrs_extra are
 * appended to the two groups. */
std::string onnx_config(const std::string &engine, guint batch, const std::string &dims,
                        const std::string &property_extra, const std::string &attrs_extra = "")
{
  // property_extra and attrs_extra are spliced just before the closing brace of their groups, so
  // each must begin with a comma.
  return R"({"property": {"num-detected-classes": 1, "batch-size": )" + std::to_string(batch) +
         R"(, "model-engine-file": ")" + engine + R"(", "infer-dims": )" + dims + property_extra +
         R"(}, "class-attrs-all": {"pre-cluster-threshold": 0.5, "nms-iou-threshold": 0.2)" + attrs_extra + "}}";
}

/* The fixture detector on 0..255 pixels, clustering per class. */
std::string detector_config(guint batch, const std::string &names = R"(, "output-blob-names": "output_cov,output_bbox")",
                            const std::string &engine = onnx_fixture_path("detector.onnx"))
{
  // The infer-dims match kW x kH, and the default names list the detector's two layers.
  return onnx_config(engine, batch, "[3, 180, 320]", R"(, "net-scale-factor": 0.00392156862745098)" + names);
}

/* A white disc: what the fixture detector looks for. */
struct Disc {
  // Centre and radius in pixels.
  gint cx, cy, r;
};

/* An NV12 batch buffer of frames kW x kH with batch metadata: black, with
 * discs[i] in frame i. */
GstBuffer *frames_with_discs(guint slots, const std::vector<Disc> &discs, guint w = kW, guint h = kH)
{
  // The buffer has room for slots frames, but only the first discs.size() are filled.
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, slots, w, h, QVBUF_COLOR_FORMAT_NV12);
  QvBatchMeta *batch = qv_create_batch_meta(slots);
  for (guint i = 0; i < discs.size(); ++i) {
    // The frame starts black; its first w * h bytes, indexed y * w + x, are where the disc is
    // painted.
    std::vector<guint8> frame = qvtest::flat_yuv420(w, h, 16, 128, 128, true);
    const Disc &d = discs[i];
    for (gint y = 0; y < gint(h); ++y)
      for (gint x = 0; x < gint(w); ++x)
        if ((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy) <= d.r * d.r)
          frame[static_cast<size_t>(y) * w + x] = 235;
    qvtest::write_slot(buf, i, frame);
    QvFrameMeta *frame_meta = qvtest::add_frame(batch, i, w, h);
    // batch_id is set to the slot so the results return to the frame they came from.
    frame_meta->batch_id = i;
  }
  // numFilled counts only the painted frames, so fewer discs than slots make a partial batch.
  qvtest::surface_of(buf)->numFilled = static_cast<guint>(discs.size());
  // The release function lets the batch metadata be freed together with the buffer.
  gst_buffer_add_qv_meta(buf, batch, nullptr, nullptr, qv_batch_meta_release_func);
  return buf;
}

struct Box {
  float left, top, width, height;
};

/* The object boxes of each frame of buf, in frame order. */
std::vector<std::vector<Box>> objects_of(GstBuffer *buf)
{
  // A buffer without batch metadata yields an empty list.
  std::vector<std::vector<Box>> out;
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  if (!batch)
    return out;
  // There is one entry per frame meta, even for a frame without objects.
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

float iou(const Box &a, const Box &b)
{
  // The overlap extents; a non-positive extent means the boxes do not meet and the IoU is 0.
  const float w = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
  const float h = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
  if (w <= 0 || h <= 0)
    return 0;
  const float inter = w * h;
  // Union = area A + area B - intersection; two identical boxes give 1.
  return inter / (a.width * a.height + b.width * b.height - inter);
}

/* Gst-QvInfer in a harness with a bus of its own. */
class HollinElement {
public:
  // config_ is built in the initializer list, so its path is ready for the body to hand to the
  // element.
  explicit HollinElement(const std::string &config) : config_(config)
  {
    // The bus comes first: start posts its warnings.
    element_ = gst_element_factory_make("Gst-QvInfer", nullptr);
    g_object_set(element_, "config-file-path", config_.path(), nullptr);
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
    // The harness drives the element through its "sink" and "src" pads.
    h_ = gst_harness_new_with_element(element_, "sink", "src");
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // Stream-start and segment events precede any buffer, as GStreamer's data flow requires.
    gst_harness_push_event(h_, gst_event_new_stream_start("hollin-test"));
    gst_harness_push_event(h_, gst_event_new_segment(&segment));
  }
  ~HollinElement()
  {
    // The harness is torn down before the element and bus references this object holds are
    // dropped.
    gst_harness_teardown(h_);
    gst_object_unref(element_);
    gst_object_unref(bus_);
  }
  GstHarness *h() { return h_; }
  // Returns a new reference that the caller must unref; it assumes the element is a GstQvInfer.
  GstQvInfer *infer() { return reinterpret_cast<GstQvInfer *>(gst_object_ref(element_)); }
  /* The engine's state record, while infer() is held. */
  static const QvInferState &state(GstQvInfer *infer) { return infer->engine->state(); }
  /* The errors and warnings posted so far: text and debug text. */
  std::vector<std::pair<std::string, std::string>> errors() { return taken(GST_MESSAGE_ERROR); }
  std::vector<std::pair<std::string, std::string>> warnings() { return taken(GST_MESSAGE_WARNING); }

private:
  using Texts = std::vector<std::pair<std::string, std::string>>;

  /* Popping discards other kinds: both are collected at once. */
  Texts taken(GstMessageType type)
  {
    // Both kinds are popped at once and each is filed in its own list, so a later call for the
    // other kind still finds its messages. Every error must be in the resource domain.
    for (const auto &m : qvtest::pop_messages(bus_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
      const bool is_error = m.type == GST_MESSAGE_ERROR;
      if (is_error) {
        EXPECT_EQ(m.domain, GST_RESOURCE_ERROR);
      }
      (is_error ? errors_ : warnings_).emplace_back(m.text, m.debug);
    }
    Texts out;
    // Swapping empties the stored list, so each message is returned only once.
    out.swap(type == GST_MESSAGE_ERROR ? errors_ : warnings_);
    return out;
  }

  Texts errors_, warnings_;
  TempConfig config_;
  GstElement *element_ = nullptr;
  GstHarness *h_ = nullptr;
  GstBus *bus_ = nullptr;
};

// Four slots with three discs: the named layers are bound in order, and each filled frame gets one
// box at its own disc.
TEST(HollinElement, NamedLayersAndObjectsOfAPartialBatch)
{
  HollinElement e(detector_config(4));
  const std::vector<Disc> discs = {{50, 40, 12}, {165, 75, 16}, {270, 130, 9}};
  GstBuffer *in = frames_with_discs(4, discs);
  // A reference is pushed so that in stays valid for the identity check and its own unref.
  ASSERT_EQ(gst_harness_push(e.h(), gst_buffer_ref(in)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(e.h());
  ASSERT_EQ(out, in);
  EXPECT_TRUE(e.errors().empty());

  GstQvInfer *infer = e.infer();
  const QvInferState &state = HollinElement::state(infer);
  ASSERT_EQ(state.num_output_layers, 2u);
  EXPECT_STREQ(state.outputLayersInfo[0].layerName, "output_cov");
  EXPECT_STREQ(state.outputLayersInfo[1].layerName, "output_bbox");
  // The box layer's first four dimensions are compared.
  EXPECT_EQ(std::vector<guint32>(state.outputLayersInfo[1].inferDims.d, state.outputLayersInfo[1].inferDims.d + 4),
            (std::vector<guint32>{4, 4, 45, 80}));
  // Bytes per unit of each layer: 45 * 80 floats of 4 bytes is 14400, and 4 * 45 * 80 * 4 is
  // 57600.
  EXPECT_EQ(state.output_unit_bytes, (std::vector<guint>{45 * 80 * 4, 4 * 45 * 80 * 4}));
  EXPECT_TRUE(state.ouput_buffer_is_device);
  gst_object_unref(infer);

  // Three units of a batch of four: each frame gets the box of its own disc.
  const std::vector<std::vector<Box>> objects = objects_of(out);
  // Three frame metas for three filled slots, not four.
  ASSERT_EQ(objects.size(), 3u);
  for (size_t i = 0; i < discs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(objects[i].size(), 1u);
    const Disc &d = discs[i];
    // The disc covers cx - r to cx + r, so {50, 40, 12} wants a box at 38, 28 of 25 x 25.
    const Box want{float(d.cx - d.r), float(d.cy - d.r), float(2 * d.r + 1), float(2 * d.r + 1)};
    // Overlap above 0.8 is required rather than exact equality.
    EXPECT_GT(iou(objects[i][0], want), 0.8f) << objects[i][0].left << "," << objects[i][0].top << " "
                                                << objects[i][0].width << "x" << objects[i][0].height;
  }
  gst_buffer_unref(out);
  gst_buffer_unref(in);
}

TEST(HollinElement, OutputTypesTheElementDoesNotParse)
{
  // int8 scores: recorded as type -1 with 0 bytes a unit; the detector parser
  // and the tensor records must not read them.
  HollinElement e(onnx_config(onnx_fixture_path("cast_int8.onnx"), 1, "[3, 8, 8]",
                              R"(, "output-blob-names": "scores,scores_i8", "output-tensor-meta": true)"));
  // Three buffers, so repeated passes must also keep clear of the int8 layer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(gst_harness_push(e.h(), frames_with_discs(1, {{4, 4, 2}}, 8, 8)), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(e.h()));
  }
  EXPECT_TRUE(e.errors().empty());
  GstQvInfer *infer = e.infer();
  const QvInferState &state = HollinElement::state(infer);
  ASSERT_EQ(state.num_output_layers, 2u);
  EXPECT_EQ(state.outputLayersInfo[0].dataType, FLOAT);
  // The int8 layer is recorded with the unknown type, -1.
  EXPECT_EQ(state.outputLayersInfo[1].dataType, QV_INFER_DATA_TYPE_UNKNOWN);
  // The float layer takes 2 * 8 * 8 * 4 = 512 bytes a unit; the unknown layer takes 0.
  EXPECT_EQ(state.output_unit_bytes, (std::vector<guint>{2 * 8 * 8 * 4, 0}));
  gst_object_unref(infer);
}

/* Side outputs of other types leave the built-in parsers working on the
 * float layers they read: one warning names the layers skipped. */
TEST(HollinElement, BuiltInParsersReadTheFloatLayers)
{
  TempConfig labels("a;b;c;d\n");
  // A 32 x 32 classifier whose dims come height, width, channels, with network-input-order 1.
  const std::string classifier =
      onnx_config(onnx_fixture_path("classifier_nhwc.onnx"), 1, "[32, 32, 3]",
                  R"(, "network-type": 1, "network-input-order": 1, "output-blob-names": "prob,prob_half",
                  "labelfile-path": ")" + std::string(labels.path()) + "\"");
  const struct {
    const char *what;
    std::string config;
    bool detector;
    const char *skipped; /* NULL: no warning */
  } cases[] = {
      {"detector", detector_config(1), true, nullptr},
      {"detector with an int64 side output",
       detector_config(1, R"(, "output-blob-names": "output_cov,output_bbox,cov_class")",
                       onnx_fixture_path("detector_argmax.onnx")),
       true, "\"cov_class\""},
      {"detector with a float16 side output",
       detector_config(1, R"(, "output-blob-names": "output_cov,output_bbox,cov_half")",
                       onnx_fixture_path("detector_half.onnx")),
       true, "\"cov_half\""},
      {"classifier with a float16 side output", classifier, false, "\"prob_half\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    HollinElement e(c.config);
    // Two buffers, with the disc at 100 and then 140; the warning must still be posted only once
    // in all.
    for (int i = 0; i < 2; ++i) {
      const Disc disc = {100 + 40 * i, 80, 12};
      // The classifier gets a 32 x 32 frame to match its input.
      GstBuffer *in = c.detector ? frames_with_discs(1, {disc}) : frames_with_discs(1, {{16, 16, 6}}, 32, 32);
      ASSERT_EQ(gst_harness_push(e.h(), in), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull(e.h());
      const std::vector<std::vector<Box>> objects = objects_of(out);
      ASSERT_EQ(objects.size(), 1u);
      ASSERT_EQ(objects[0].size(), 1u);
      QvFrameMeta *frame = static_cast<QvFrameMeta *>(gst_buffer_get_qv_batch_meta(out)->frame_meta_list->data);
      auto *obj = static_cast<QvObjectMeta *>(frame->obj_meta_list->data);
      if (c.detector) {
        const Box want{float(disc.cx - disc.r), float(disc.cy - disc.r), float(2 * disc.r + 1), float(2 * disc.r + 1)};
        EXPECT_GT(iou(objects[0][0], want), 0.8f);
      } else {
        // The whole-frame object carries the label of the float layer.
        ASSERT_EQ(g_list_length(obj->classifier_meta_list), 1u);
        auto *cls = static_cast<QvClassifierMeta *>(obj->classifier_meta_list->data);
        ASSERT_EQ(cls->num_labels, 1u);
        auto *label = static_cast<QvLabelInfo *>(cls->label_info_list->data);
        EXPECT_EQ(label->label_id, 0u);
        // The result label must be one of a to d, and its position in the labels file must equal
        // result_class_id.
        EXPECT_EQ(std::string("abcd").find(label->result_label), static_cast<size_t>(label->result_class_id));
      }
      gst_buffer_unref(out);
    }
    EXPECT_TRUE(e.errors().empty());
    const auto warnings = e.warnings();
    // One warning where a side layer is skipped, none for the plain detector.
    ASSERT_EQ(warnings.size(), c.skipped ? 1u : 0u);
    if (c.skipped) {
      // The text is the same for every case; the skipped layer is named only in the debug text.
      EXPECT_EQ(warnings[0].first, "The built-in parser reads 32-bit float outputs only: others are skipped");
      EXPECT_NE(warnings[0].second.find(c.skipped), std::string::npos) << warnings[0].second;
    }
  }
}

/* Each frame's raw outputs (float layers), the layers one after another. */
std::vector<std::string> tensor_outputs_of(GstBuffer *buf)
{
  // One string per frame, the bytes of every layer of every tensor-output entry laid end to end.
  std::vector<std::string> out;
  QvBatchMeta *batch = gst_buffer_get_qv_batch_meta(buf);
  for (QvFrameMetaList *f = batch ? batch->frame_meta_list : nullptr; f; f = f->next) {
    std::string bytes;
    for (GList *l = static_cast<QvFrameMeta *>(f->data)->frame_user_meta_list; l; l = l->next) {
      auto *user = static_cast<QvUserMeta *>(l->data);
      if (user->base_meta.meta_type != QVINFER_TENSOR_OUTPUT_META)
        continue;
      auto *tensors = static_cast<QvInferTensorMeta *>(user->user_meta_data);
      for (guint i = 0; i < tensors->num_output_layers; ++i) {
        const QvInferLayerInfo &layer = tensors->output_layers_info[i];
        EXPECT_EQ(layer.dataType, FLOAT);
        // numElements * 4 bytes, since each layer is checked to be float.
        bytes.append(static_cast<const char *>(tensors->out_buf_ptrs_host[i]), layer.inferDims.numElements * 4);
      }
    }
    out.push_back(bytes);
  }
  return out;
}

/* Networks whose samples do not each stand alone, fed more frames a buffer
 * than their batch: every frame gets the outputs of whole passes
 * (VOREL_HOLLIN_OPENCV_THREADS=1), to the byte. */
TEST(HollinElement, BatchBoundNetworksGiveTheOutputsOfWholePasses)
{
  const struct {
    const char *what;
    const char *file;
    guint frames;  // a whole number of batches where samples mix: the rest of a batch is stale
  } cases[] = {
      {"a fixed batch the graph reshapes to", "fixed_batch4.onnx", 6},
      {"a symbolic batch whose samples mix", "batch_mixer.onnx", 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config = onnx_config(onnx_fixture_path(c.file), 4, "[3, 16, 16]",
                                           R"(, "network-type": 1, "output-blob-names": "prob", "output-tensor-meta": true)");
    // outputs[0] comes from the pass without the variable and outputs[1] from the pass with it set
    // to 1.
    std::vector<std::string> outputs[2];  // in parts where allowed, whole
    for (int whole = 0; whole < 2; ++whole) {
      // The variable is set before this pass's element is made and unset once that element is
      // destroyed.
      if (whole)
        setenv("VOREL_HOLLIN_OPENCV_THREADS", "1", 1);
      {
        PrintCapture quiet;
        HollinElement e(config);
        // Three buffers whose discs shift with b, so each pass sees different input.
        for (guint b = 0; b < 3; ++b) {
          std::vector<Disc> discs;
          for (gint i = 0; i < gint(c.frames); ++i)
            discs.push_back({8 + 6 * i + gint(b), 12 + 5 * (i % 4), 4 + (i + gint(b)) % 5});
          ASSERT_EQ(gst_harness_push(e.h(), frames_with_discs(c.frames, discs, 64, 48)), GST_FLOW_OK);
          GstBuffer *out = gst_harness_pull(e.h());
          ASSERT_NE(out, nullptr);
          for (const std::string &frame : tensor_outputs_of(out)) {
            // Each frame carries 5 floats for fixed_batch4.onnx and 4 for batch_mixer.onnx.
            EXPECT_EQ(frame.size(), c.file == std::string("fixed_batch4.onnx") ? 5 * 4u : 4 * 4u);
            outputs[whole].push_back(frame);
          }
          gst_buffer_unref(out);
        }
        EXPECT_TRUE(e.errors().empty());
      }
      unsetenv("VOREL_HOLLIN_OPENCV_THREADS");
    }
    // Every frame of all three buffers yields one output string.
    EXPECT_EQ(outputs[0].size(), 3 * c.frames);
    // Both passes must agree byte for byte, frame by frame.
    EXPECT_TRUE(outputs[0] == outputs[1]);
  }
}

/* Every set-up failure refuses the start with one error that says why. */
TEST(HollinElement, SetUpFailuresRefuseTheStart)
{
  // A file whose contents are not an ONNX model.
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
      {"a node input nothing defines",
       onnx_config(onnx_fixture_path("dangling_input.onnx"), 2, "[1, 8, 8]",
                   R"(, "model-color-format": 2, "output-blob-names": "y")"),
       "node 1 (Conv) takes \"conv_w\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrintCapture quiet;
    TempConfig config(c.config);
    GstElement *element = gst_element_factory_make("Gst-QvInfer", nullptr);
    g_object_set(element, "config-file-path", config.path(), nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(element, bus);
    // Going to PAUSED runs start, which must fail for every case.
    EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    const auto errors = qvtest::pop_messages(bus);
    // Exactly one error is posted for each failure.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)) << errors[0];
    EXPECT_EQ(errors[0].text, "Failed to load model engine file");
    // The shared text is fixed; only the debug text carries the reason, matched as a substring.
    EXPECT_NE(errors[0].debug.find(c.reason), std::string::npos) << errors[0].debug;
    // The element returns to NULL before its bus is detached and released.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_element_set_bus(element, nullptr);
    gst_object_unref(bus);
    gst_object_unref(element);
  }
}

/* The bounding box of the bright pixels of a planar RGB slot (R plane). */
bool bright_box(GstBuffer *buf, guint slot, guint w, guint h, Box *box)
{
  // The first w * h bytes of the slot are read as the R plane, indexed y * w + x.
  const std::vector<guint8> rgb = qvtest::read_slot(buf, slot);
  // x0 starts above x1, so if no pixel is brighter than 128 the check below returns false.
  guint x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (guint y = 0; y < h; ++y)
    for (guint x = 0; x < w; ++x)
      if (rgb[static_cast<size_t>(y) * w + x] > 128) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x0 > x1)
    return false;
  *box = {float(x0), float(y0), float(x1 - x0 + 1), float(y1 - y0 + 1)};
  return true;
}

TEST(HollinPipeline, DetectorFindsTheBall)
{
  TempConfig config(detector_config(1));
  constexpr guint kMuxW = 320, kMuxH = 240;
  // videotestsrc's ball in 30 I420 frames, converted into QVMM memory, batched by the mux at 320 x
  // 240, converted to RGB, then inferred and pulled from an appsink.
  const std::string desc =
      "videotestsrc pattern=ball num-buffers=30 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 "
      "! Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_0 "
      "Gst-QvStreamMux name=m width=320 height=240 live-source=false "
      "! Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB "
      "! Gst-QvInfer config-file-path=" +
      std::string(config.path()) + " ! appsink name=out sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  PrintCapture quiet;
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  int frames = 0, found = 0;
  // The loop ends when pull_sample returns null.
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer *buf = gst_sample_get_buffer(sample);
    const std::vector<std::vector<Box>> objects = objects_of(buf);
    ASSERT_EQ(objects.size(), 1u);
    Box ball{};
    // The ball's true box is found from the RGB pixels in the buffer itself.
    ASSERT_TRUE(bright_box(buf, 0, kMuxW, kMuxH, &ball));
    ++frames;
    // Each frame must hold exactly one object overlapping the ball by more than 0.8; any other
    // frame is reported with its details.
    if (objects[0].size() == 1 && iou(objects[0][0], ball) > 0.8f)
      ++found;
    else
      ADD_FAILURE() << "frame " << frames << ": " << objects[0].size() << " objects, ball at " << ball.left << ","
                    << ball.top << " " << ball.width << "x" << ball.height;
    gst_sample_unref(sample);
  }
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(found, frames);
  // The loop must have ended at EOS, and no error may be left on the bus.
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
  GstBus *bus = gst_element_get_bus(pipeline);
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
  gst_object_unref(bus);
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

} // namespace
