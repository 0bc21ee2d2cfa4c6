/*
 * Checks CQvPreprocess, which turns RGB, NV12 and I420 source slots into float network tensors on
 * the GPU, against host reference computations compared with exact equality. Source slots live in
 * exactly sized host vectors and outputs in DeviceFloats, whose guard words catch writes past the
 * tensor. run_frames and run_objects build a fresh preprocessor from a Net description, run the
 * frame or the object path and copy the result back. expected_frame_value is the reference for one
 * sample, and qv_frame_geometry, qv_crop_geometry and qv_crop_mapping are checked directly where a
 * test also depends on them.
 */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "colour_formulas.h"
#include "infer_preprocess.h"

namespace {

/* Source slots in exactly sized host memory, so that a read past a slot run
 * shows up under AddressSanitizer (the kernels read plain pointers). */
typedef std::vector<uint8_t> Bytes;

// The same seed gives the same bytes within one build, so failures repeat; each test passes its
// own seed.
Bytes random_bytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (uint8_t &b : out)
    b = static_cast<uint8_t>(byte(gen));
  return out;
}

// Sizes come from the library, so host buffers are exactly as large as the kernels may read; 4:2:0
// slots are 1.5 * w * h rounded down, 13 bytes for 3 x 3.
size_t slot_bytes(QvBufSurfaceColorFormat f, guint w, guint h)
{
  return static_cast<size_t>(qv_preprocess_slot_bytes(f, w, h));
}

/* Output slots in device memory, followed by guard values that must stay
 * untouched. */
class DeviceFloats {
public:
  // Floats after the tensor that no kernel may touch.
  static constexpr size_t kGuard = 64;
  explicit DeviceFloats(size_t n) : n_(n)
  {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void **>(&data_), (n + kGuard) * sizeof(float)), cudaSuccess);
    /* 0xff bytes: a NaN pattern no kernel writes. */
    cudaMemset(data_, 0xff, (n + kGuard) * sizeof(float));
  }
  // The guard is checked when the object leaves scope, after the run and read(); each changed word
  // fails on its own.
  ~DeviceFloats()
  {
    std::vector<uint32_t> guard(kGuard);
    cudaMemcpy(guard.data(), data_ + n_, kGuard * sizeof(float), cudaMemcpyDeviceToHost);
    for (uint32_t g : guard)
      EXPECT_EQ(g, 0xffffffffu) << "written past the output";
    cudaFree(data_);
  }
  float *get() { return data_; }
  // Copies only the n tensor floats, not the guard.
  std::vector<float> read() const
  {
    std::vector<float> out(n_);
    cudaMemcpy(out.data(), data_, n_ * sizeof(float), cudaMemcpyDeviceToHost);
    return out;
  }

private:
  size_t n_;
  float *data_ = nullptr;
};

// What a test asks of the network input: order 0 lays channels out as planes and 1 interleaves
// them per pixel, keep preserves the source aspect ratio, pad centres the picture in the free
// space, and scale, offsets and std give (v * scale - offset) / std per channel.
struct Net {
  guint w, h;
  guint8 model = 0; /* 0 RGB, 1 BGR, 2 GRAY */
  guint8 order = 0;
  bool keep = true;
  bool pad = false;
  float scale = 1.0f;
  QVGVector3_f offsets = {0.0f, 0.0f, 0.0f};
  QVGVector3_f std = {1.0f, 1.0f, 1.0f};
  // GRAY models have one channel, so slot() is w * h floats for them and 3 * w * h otherwise.
  guint channels() const { return model == 2 ? 1 : 3; }
  size_t slot() const { return static_cast<size_t>(w) * h * channels(); }
};

InputParams input_of(QvBufSurfaceColorFormat f, guint w, guint h)
{
  InputParams in;
  in.width = w;
  in.height = h;
  in.color_format = f;
  in.slot_size = slot_bytes(f, w, h);
  return in;
}

OutputParams output_of(const Net &n)
{
  OutputParams out;
  out.width = n.w;
  out.height = n.h;
  out.order = n.order;
  out.model_color_format = n.model;
  out.keep_aspect = n.keep;
  out.net_scale_factor = n.scale;
  out.offsets = n.offsets;
  out.normalization_std = n.std;
  out.symmetric_padding = n.pad;
  return out;
}

/* numFrames consecutive slots of slots through the frame path. */
std::vector<float> run_frames(const Bytes &slots, QvBufSurfaceColorFormat f, guint sw, guint sh, guint numFrames,
                              const Net &net)
{
  CQvPreprocess pre;
  pre.set_preprocess_params(input_of(f, sw, sh), output_of(net), 1, 0);
  DeviceFloats out(net.slot() * numFrames);
  // Reads numFrames slots placed back to back in slots and writes as many tensors back to back in
  // out.
  pre.qv_preprocess_frame(slots.data(), out.get(), numFrames);
  return out.read();
}

std::vector<float> run_objects(const Bytes &frame, QvBufSurfaceColorFormat f, guint sw, guint sh,
                               const std::vector<Qv_BboxInfo> &boxes, const Net &net)
{
  CQvPreprocess pre;
  pre.set_preprocess_params(input_of(f, sw, sh), output_of(net), 0, static_cast<guint>(boxes.size()));
  // The metas live in a vector sized once, so the pointers the GList holds stay valid through the
  // run; each box is read from detector_bbox_info of a zeroed meta.
  std::vector<QvObjectMeta> objects(boxes.size());
  GList *list = nullptr;
  for (size_t i = 0; i < boxes.size(); ++i) {
    objects[i] = QvObjectMeta{};
    objects[i].detector_bbox_info = boxes[i];
    list = g_list_append(list, &objects[i]);
  }
  DeviceFloats out(net.slot() * boxes.size());
  pre.qv_preprocess_object(frame.data(), out.get(), list);
  // Frees only the list nodes; the metas belong to the vector.
  g_list_free(list);
  return out.read();
}

/* The frame kernels' sampling of one byte plane at network pixel (x, y):
 * bilinear with truncated corners, clamped, normalised; outside the source
 * the value is -offset/std. */
float expected_frame_value(const uint8_t *plane, int sw, int sh, float rw, float rh, unsigned x, unsigned y,
                           float scale, float offset, float std_dev)
{
  // Pixel-centre mapping: network x reads source (x + 0.5) * rw - 0.5, so rw 2 and x 0 give 0.5,
  // halfway between source pixels 0 and 1. static_cast truncates toward zero, so a sample in (-1,
  // 0), as upscaling gives at the first pixel, still reads pixel 0 with a negative fraction rather
  // than counting as outside.
  const float sx = (x + 0.5f) * rw - 0.5f, sy = (y + 0.5f) * rh - 0.5f;
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  if (x0 < 0 || x0 > sw - 1 || y0 < 0 || y0 > sh - 1)
    return -offset / std_dev;
  // The right and bottom neighbours clamp to the last column and row, so the last sample inside
  // reads its own pixel in place of the missing neighbour.
  const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
  const float fx = sx - x0, fy = sy - y0;
  auto p = [&](int px, int py) { return static_cast<float>(plane[py * sw + px]); };
  // The sum keeps this grouping because results are compared exactly, and another order of
  // additions can round differently.
  float v = (((1 - fx) * (1 - fy) * p(x0, y0) + fx * (1 - fy) * p(x1, y0)) + fy * (1 - fx) * p(x0, y1)) +
            fx * fy * p(x1, y1);
  v = std::min(255.0f, std::max(0.0f, v));
  return (v * scale - offset) / std_dev;
}

// 1920 x 1080 into 960 x 544 keeping aspect: ratio 2 both ways, picture 960 x 540, and symmetric
// padding puts (544 - 540) / 2 = 2 empty rows above it. Rows 0 and 1 are cleared to 0, while rows
// 542 and 543 map to picture rows 540 and 541, whose source rows from 540.5 * 2 - 0.5 = 1080.5 lie
// past row 1079 and so hold the outside value.
TEST(InferPreprocess, FullHdIntoDetectorInputKeepingAspect)
{
  const guint sw = 1920, sh = 1080;
  const Bytes rgb = random_bytes(slot_bytes(QVBUF_COLOR_FORMAT_RGB, sw, sh), 1);
  Net net{960, 544};
  net.pad = true;
  net.scale = 1.0f / 255.0f;
  net.offsets = {0.25f, 0.5f, 0.75f};
  net.std = {2.0f, 4.0f, 0.5f};
  const QvFrameGeometry g = qv_frame_geometry(sw, sh, 960, 544, true, true);
  EXPECT_FLOAT_EQ(g.resize_ratio_w, 2.0f);
  EXPECT_FLOAT_EQ(g.resize_ratio_h, 2.0f);
  EXPECT_EQ(g.resize_width, 960u);
  EXPECT_EQ(g.resize_height, 540u);
  EXPECT_EQ(g.offset_left, 0u);
  EXPECT_EQ(g.offset_top, 2u);
  EXPECT_DOUBLE_EQ(g.scale_ratio_x, 0.5);

  const std::vector<float> out = run_frames(rgb, QVBUF_COLOR_FORMAT_RGB, sw, sh, 1, net);
  const float offs[3] = {0.25f, 0.5f, 0.75f}, stds[3] = {2.0f, 4.0f, 0.5f};
  for (unsigned c = 0; c < 3; ++c) {
    const uint8_t *plane = rgb.data() + static_cast<size_t>(c) * sw * sh;
    for (unsigned y = 0; y < 544; ++y) {
      for (unsigned x = 0; x < 960; ++x) {
        const float got = out[(static_cast<size_t>(c) * 544 + y) * 960 + x];
        float want;
        if (y < 2)
          want = 0.0f; /* cleared, above the moved picture */
        else if (y >= 542)
          want = -offs[c] / stds[c];
        else
          want = expected_frame_value(plane, sw, sh, 2.0f, 2.0f, x, y - 2, net.scale, offs[c], stds[c]);
        ASSERT_EQ(got, want) << "c " << c << " x " << x << " y " << y;
      }
    }
  }
}

// Stretching uses ratios 2 and 1080 / 544, about 1.985, so the last row 543 maps to source row
// about 1078.5 and every sample lies inside; every seventh row is compared exactly.
TEST(InferPreprocess, WithoutKeepAspectEverySampleIsInside)
{
  const guint sw = 1920, sh = 1080;
  const Bytes rgb = random_bytes(slot_bytes(QVBUF_COLOR_FORMAT_RGB, sw, sh), 2);
  Net net{960, 544};
  net.keep = false;
  net.offsets = {100.0f, 100.0f, 100.0f};
  const QvFrameGeometry g = qv_frame_geometry(sw, sh, 960, 544, false, false);
  EXPECT_FLOAT_EQ(g.resize_ratio_w, 2.0f);
  EXPECT_FLOAT_EQ(g.resize_ratio_h, 1080.0f / 544.0f);
  const std::vector<float> out = run_frames(rgb, QVBUF_COLOR_FORMAT_RGB, sw, sh, 1, net);
  for (unsigned c = 0; c < 3; ++c) {
    const uint8_t *plane = rgb.data() + static_cast<size_t>(c) * sw * sh;
    for (unsigned y = 0; y < 544; y += 7)
      for (unsigned x = 0; x < 960; ++x)
        ASSERT_EQ(out[(static_cast<size_t>(c) * 544 + y) * 960 + x],
                  expected_frame_value(plane, sw, sh, g.resize_ratio_w, g.resize_ratio_h, x, y, 1.0f, 100.0f, 1.0f));
    /* Nothing outside: every value is at least -offset. */
    for (size_t i = 0; i < 960 * 544; ++i)
      ASSERT_GE(out[c * 960 * 544 + i], -100.0f);
  }
}

TEST(InferPreprocess, WorkedValues)
{
  /* White at 1/255 becomes 1.0 and outside becomes -0/1. */
  Net white_net{4, 4};
  white_net.scale = 1.0f / 255.0f;
  white_net.pad = true;
  const Bytes white(slot_bytes(QVBUF_COLOR_FORMAT_RGB, 8, 4), 255);
  const std::vector<float> w = run_frames(white, QVBUF_COLOR_FORMAT_RGB, 8, 4, 1, white_net);
  /* 8x4 into 4x4 keeping aspect: picture 4x2 moved down one row; row 3 is
   * sampled outside the source. */
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned x = 0; x < 4; ++x) {
      // Row 0 is the cleared padding and row 3 the outside value -0 / 1; both compare equal to 0.
      EXPECT_EQ(w[c * 16 + 0 * 4 + x], 0.0f);
      EXPECT_FLOAT_EQ(w[c * 16 + 1 * 4 + x], 1.0f);
      EXPECT_FLOAT_EQ(w[c * 16 + 2 * 4 + x], 1.0f);
      EXPECT_EQ(w[c * 16 + 3 * 4 + x], 0.0f);
    }
  }
  /* NV12 black (16, 128, 128) converts to 0 in every channel. */
  Bytes black(slot_bytes(QVBUF_COLOR_FORMAT_NV12, 4, 4), 128);
  // The first 16 bytes are the 4 x 4 Y plane; every chroma byte stays 128.
  std::memset(black.data(), 16, 16);
  Net black_net{4, 4};
  for (float v : run_frames(black, QVBUF_COLOR_FORMAT_NV12, 4, 4, 1, black_net))
    EXPECT_EQ(v, 0.0f);
}

// The 100 x 50 box fills the 224 x 224 input at ratio r = 100 / 224 on both axes, centred, so row
// y reads box row ((y + 0.5) - 112) * r + 25 - 0.5. Offsets -1, -2, -3 with std 1 make the outside
// value c + 1 and add c + 1 to every inside sample.
TEST(InferPreprocess, ObjectCentredKeepingAspect)
{
  const guint sw = 320, sh = 240;
  const Bytes rgb = random_bytes(slot_bytes(QVBUF_COLOR_FORMAT_RGB, sw, sh), 3);
  Net net{224, 224};
  net.offsets = {-1.0f, -2.0f, -3.0f}; /* outside: 1, 2, 3 */
  const Qv_BboxInfo box = {40.0f, 30.0f, 100.0f, 50.0f};
  const QvCropGeometry crop = qv_crop_geometry(box, sw, sh, 224, 224, true);
  EXPECT_FALSE(crop.empty);
  EXPECT_FLOAT_EQ(crop.rx, 100.0f / 224.0f);
  EXPECT_FLOAT_EQ(crop.ry, 100.0f / 224.0f);
  const std::vector<float> out = run_objects(rgb, QVBUF_COLOR_FORMAT_RGB, sw, sh, {box}, net);
  const float r = 100.0f / 224.0f;
  for (unsigned c = 0; c < 3; ++c) {
    const uint8_t *origin = rgb.data() + c * sw * sh + 30 * sw + 40;
    for (unsigned y = 0; y < 224; ++y) {
      const float sy = ((y + 0.5f) - 112.0f) * r + 25.0f - 0.5f;
      const int y0 = static_cast<int>(sy);
      /* Rows above and below the object hold the outside value. */
      const bool row_inside = y0 >= 0 && y0 < 50;
      EXPECT_EQ(row_inside, y >= 55 && y <= 168) << y;
      for (unsigned x = 0; x < 224; ++x) {
        const float got = out[(c * 224 + y) * 224 + x];
        if (!row_inside) {
          ASSERT_EQ(got, static_cast<float>(c + 1));
          continue;
        }
        const float sx = ((x + 0.5f) - 112.0f) * r + 50.0f - 0.5f;
        const int x0 = static_cast<int>(sx);
        ASSERT_TRUE(x0 >= 0 && x0 < 100) << "the object fills the width";
        // Neighbours clamp to the box's last column 99 and row 49, not the frame's, so the crop
        // never blends in pixels outside its box.
        const int x1 = static_cast<int>(std::min(99.0f, x0 + 1.0f)), y1 = static_cast<int>(std::min(49.0f, y0 + 1.0f));
        const float fx = sx - x0, fy = sy - y0;
        auto p = [&](int px, int py) { return static_cast<float>(origin[py * sw + px]); };
        float v = (((1 - fx) * (1 - fy) * p(x0, y0) + fx * (1 - fy) * p(x1, y0)) + fy * (1 - fx) * p(x0, y1)) +
                  fx * fy * p(x1, y1);
        v = std::min(255.0f, std::max(0.0f, v));
        ASSERT_EQ(got, v + static_cast<float>(c + 1)) << x << "," << y;
      }
    }
  }
}

/* Y, U and V planes of a picture as NV12 and as I420 slots (even size). */
void yuv_slots(guint w, guint h, unsigned seed, Bytes &nv12, Bytes &i420)
{
  const size_t luma = static_cast<size_t>(w) * h;
  const Bytes y = random_bytes(luma, seed), u = random_bytes(luma / 4, seed + 1), v = random_bytes(luma / 4, seed + 2);
  nv12.assign(luma * 3 / 2, 0);
  i420.assign(luma * 3 / 2, 0);
  std::copy(y.begin(), y.end(), nv12.begin());
  std::copy(y.begin(), y.end(), i420.begin());
  for (size_t i = 0; i < luma / 4; ++i) {
    nv12[luma + 2 * i] = u[i];
    nv12[luma + 2 * i + 1] = v[i];
    i420[luma + i] = u[i];
    i420[luma + luma / 4 + i] = v[i];
  }
}

TEST(InferPreprocess, Channels)
{
  /* NV12 and I420 slots of one picture give the same tensor. */
  Bytes nv12, i420;
  yuv_slots(16, 8, 4, nv12, i420);
  Net net{6, 5};
  net.keep = false;
  for (guint8 model : {0, 1, 2}) {
    net.model = model;
    // Both formats must give bit-equal tensors for every model, so the two chroma layouts are read
    // alike.
    EXPECT_EQ(run_frames(nv12, QVBUF_COLOR_FORMAT_NV12, 16, 8, 1, net),
              run_frames(i420, QVBUF_COLOR_FORMAT_YUV420, 16, 8, 1, net))
        << int(model);
  }

  /* Red lands in plane 0 for RGB models and plane 2 for BGR ones, from
   * NV12 (Y 81, U 90, V 240 converts to 254, 0, 0) and from RGB slots. */
  Bytes red_nv12(slot_bytes(QVBUF_COLOR_FORMAT_NV12, 4, 4));
  std::memset(red_nv12.data(), 81, 16);
  for (size_t i = 16; i < red_nv12.size(); i += 2) {
    red_nv12[i] = 90;
    red_nv12[i + 1] = 240;
  }
  Bytes red_rgb(slot_bytes(QVBUF_COLOR_FORMAT_RGB, 4, 4), 0);
  // RGB slots are planar: the first w * h bytes are the R plane, here all 254, with G and B left
  // at 0.
  std::memset(red_rgb.data(), 254, 16);
  for (const auto &[format, slot] : {std::pair{QVBUF_COLOR_FORMAT_NV12, &red_nv12},
                                     std::pair{QVBUF_COLOR_FORMAT_RGB, &red_rgb}}) {
    for (guint8 model : {0, 1}) {
      SCOPED_TRACE(std::to_string(format) + " model " + std::to_string(model));
      // 4 x 4 into 2 x 2 with equal aspect: no padding, and every sample blends four equal pixels.
      Net n{2, 2};
      n.model = model;
      const std::vector<float> out = run_frames(*slot, format, 4, 4, 1, n);
      const unsigned red_plane = model == 0 ? 0 : 2;
      for (unsigned c = 0; c < 3; ++c)
        for (unsigned i = 0; i < 4; ++i)
          EXPECT_NEAR(out[c * 4 + i], c == red_plane ? 254.0f : 0.0f, 1e-3f);
    }
  }
  /* GRAY reads R of RGB slots and Y of 4:2:0 slots, with the x components. */
  Net gray{2, 2};
  gray.model = 2;
  gray.offsets = {1.0f, 50.0f, 50.0f};
  gray.std = {2.0f, 9.0f, 9.0f};
  // GRAY uses offsets.x and std.x only: (254 - 1) / 2 from the R plane and (81 - 1) / 2 from Y.
  for (float v : run_frames(red_rgb, QVBUF_COLOR_FORMAT_RGB, 4, 4, 1, gray))
    EXPECT_FLOAT_EQ(v, (254.0f - 1.0f) / 2.0f);
  for (float v : run_frames(red_nv12, QVBUF_COLOR_FORMAT_NV12, 4, 4, 1, gray))
    EXPECT_FLOAT_EQ(v, (81.0f - 1.0f) / 2.0f);
}

/* 4:2:0 slots: the tensor is what converting the whole frame to R, G, B
 * planes (the per-pixel formula, chroma clamped to the slot) and then
 * sampling those planes gives, for downscaling (by a fraction, and by a
 * whole 6 as 1920x1080 into 320x180, where both sampled rows and columns
 * share their chroma) and upscaling, even and odd sizes, RGB and BGR
 * models. */
TEST(InferPreprocess, FourTwoZeroIsConvertThenSample)
{
  const struct {
    guint w, h;
  } sizes[] = {{64, 36}, {7, 5}, {6, 3}, {96, 54}};
  for (const auto &size : sizes) {
    for (QvBufSurfaceColorFormat format : {QVBUF_COLOR_FORMAT_NV12, QVBUF_COLOR_FORMAT_YUV420}) {
      const size_t slot = slot_bytes(format, size.w, size.h);
      // The seed changes with width and format, so each combination converts different bytes.
      const Bytes yuv = random_bytes(slot, size.w * 3 + format);
      /* The reference conversion of every pixel into R, G, B planes. */
      const unsigned luma = size.w * size.h;
      Bytes planes(3 * static_cast<size_t>(luma));
      for (unsigned y = 0; y < size.h; ++y)
        for (unsigned x = 0; x < size.w; ++x) {
          const bool nv12 = format == QVBUF_COLOR_FORMAT_NV12;
          // The reference clamps chroma indexes to the slot's last byte, so it reads nothing past
          // a slot that odd sizes round down.
          const unsigned last = static_cast<unsigned>(slot - 1);
          const float ys = qv_luma_scaled(yuv[y * size.w + x]);
          const float u = yuv[std::min(get_index_u(luma, size.w, size.h, x, y, nv12), last)];
          const float v = yuv[std::min(get_index_v(luma, size.w, size.h, x, y, nv12), last)];
          planes[y * size.w + x] = qv_yuv_to_r(ys, u, v);
          planes[luma + y * size.w + x] = qv_yuv_to_g(ys, u, v);
          planes[2 * luma + y * size.w + x] = qv_yuv_to_b(ys, u, v);
        }
      // Network sizes: a fractional downscale to w / 2 + 1, an upscale by 2 and 3, and a whole
      // downscale by 6, at least 1 pixel.
      for (const auto &net_size : {std::pair<guint, guint>{size.w / 2 + 1, size.h / 2 + 1},
                                   std::pair<guint, guint>{size.w * 2, size.h * 3},
                                   std::pair<guint, guint>{std::max(size.w / 6, 1u), std::max(size.h / 6, 1u)}}) {
        /* Divisors of every kind, and powers of two only (which a kernel may
         * turn into exact multiplications). */
        for (const auto &[model, std_dev] : {std::pair<guint8, QVGVector3_f>{0, {2, 3, 4}},
                                             std::pair<guint8, QVGVector3_f>{1, {2, 3, 4}},
                                             std::pair<guint8, QVGVector3_f>{0, {0.5f, 1, 8}},
                                             std::pair<guint8, QVGVector3_f>{1, {0.25f, 4, 1}}}) {
          SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " format " + std::to_string(format) +
                       " network " + std::to_string(net_size.first) + "x" + std::to_string(net_size.second) +
                       " model " + std::to_string(model) + " std " + std::to_string(std_dev.x));
          Net net{net_size.first, net_size.second};
          net.model = model;
          net.keep = false;
          net.scale = 0.5f;
          net.offsets = {1, 2, 3};
          net.std = std_dev;
          const std::vector<float> got = run_frames(yuv, format, size.w, size.h, 1, net);
          const QvFrameGeometry g = qv_frame_geometry(size.w, size.h, net.w, net.h, false, false);
          const float offs[3] = {1, 2, 3}, stds[3] = {std_dev.x, std_dev.y, std_dev.z};
          for (unsigned c = 0; c < 3; ++c) {
            // BGR models fill channel c from plane 2 - c.
            const unsigned plane = model == 0 ? c : 2 - c;
            for (unsigned y = 0; y < net.h; ++y)
              for (unsigned x = 0; x < net.w; ++x)
                ASSERT_EQ(got[(c * net.h + y) * net.w + x],
                          expected_frame_value(planes.data() + plane * luma, size.w, size.h, g.resize_ratio_w,
                                               g.resize_ratio_h, x, y, 0.5f, offs[c], stds[c]))
                    << "c " << c << " x " << x << " y " << y;
          }
          /* Interleaved, the same values pixel by pixel. */
          Net interleaved = net;
          interleaved.order = 1;
          const std::vector<float> mixed = run_frames(yuv, format, size.w, size.h, 1, interleaved);
          const size_t n = static_cast<size_t>(net.w) * net.h;
          for (unsigned c = 0; c < 3; ++c)
            for (size_t i = 0; i < n; ++i)
              ASSERT_EQ(mixed[i * 3 + c], got[c * n + i]);
          /* Crops read the converted pixels of their box, as from RGB planes. */
          const std::vector<Qv_BboxInfo> boxes = {{1.0f, 1.0f, size.w - 2.5f, size.h - 1.5f},
                                                  {size.w / 2.0f, 0.0f, size.w / 2.0f, size.h / 2.0f}};
          // Passing the reference planes as an RGB slot works because RGB slots are planar as
          // well.
          EXPECT_EQ(run_objects(yuv, format, size.w, size.h, boxes, net),
                    run_objects(planes, QVBUF_COLOR_FORMAT_RGB, size.w, size.h, boxes, net));
        }
      }
    }
  }
}

// Planar 2 x 2 RGB: R = 1..4, G = 11..14, B = 21..24; interleaved output is R, G, B per pixel, or
// B, G, R for model 1, and a crop of the whole frame gives the same tensor.
TEST(InferPreprocess, InterleavedLayouts)
{
  /* 2x2 RGB picture into a 2x2 network: every sample is one source pixel. */
  const Bytes rgb = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  Net net{2, 2};
  net.order = 1;
  const std::vector<float> frame = run_frames(rgb, QVBUF_COLOR_FORMAT_RGB, 2, 2, 1, net);
  const std::vector<float> want = {1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24};
  EXPECT_EQ(frame, want);
  const std::vector<float> crop = run_objects(rgb, QVBUF_COLOR_FORMAT_RGB, 2, 2, {{0, 0, 2, 2}}, net);
  EXPECT_EQ(crop, want);
  net.model = 1;
  const std::vector<float> bgr = {21, 11, 1, 22, 12, 2, 23, 13, 3, 24, 14, 4};
  EXPECT_EQ(run_frames(rgb, QVBUF_COLOR_FORMAT_RGB, 2, 2, 1, net), bgr);
  EXPECT_EQ(run_objects(rgb, QVBUF_COLOR_FORMAT_RGB, 2, 2, {{0, 0, 2, 2}}, net), bgr);

  /* Symmetric padding moves interleaved pixels as it moves planar ones. */
  const Bytes big = random_bytes(slot_bytes(QVBUF_COLOR_FORMAT_RGB, 8, 4), 5);
  Net planar{4, 4};
  planar.pad = true;
  planar.offsets = {3, 4, 5};
  Net interleaved = planar;
  interleaved.order = 1;
  // 8 x 4 into 4 x 4 with padding puts a 4 x 2 picture one row down; both layouts must place it
  // alike.
  const std::vector<float> p = run_frames(big, QVBUF_COLOR_FORMAT_RGB, 8, 4, 1, planar);
  const std::vector<float> q = run_frames(big, QVBUF_COLOR_FORMAT_RGB, 8, 4, 1, interleaved);
  for (unsigned c = 0; c < 3; ++c)
    for (unsigned i = 0; i < 16; ++i)
      EXPECT_EQ(q[i * 3 + c], p[c * 16 + i]) << c << " " << i;
}

/* Frame k of a batch is what slot k gives alone, for every source format
 * and odd sizes (slots of 4:2:0 frames are 1.5 w h bytes, rounded down). */
TEST(InferPreprocess, BatchesReadEachSlotAtItsOwnOffset)
{
  const struct {
    guint w, h;
  } sizes[] = {{3, 3}, {5, 4}};
  for (const auto &s : sizes) {
    for (QvBufSurfaceColorFormat format :
         {QVBUF_COLOR_FORMAT_NV12, QVBUF_COLOR_FORMAT_YUV420, QVBUF_COLOR_FORMAT_RGB}) {
      for (guint8 model : {0, 1, 2}) {
        for (bool pad : {false, true}) {
          SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " format " + std::to_string(format) +
                       " model " + std::to_string(model) + (pad ? " padded" : ""));
          Net net{4, 3};
          net.model = model;
          net.pad = pad;
          net.offsets = {7, 8, 9};
          const size_t slot = slot_bytes(format, s.w, s.h);
          const Bytes batch = random_bytes(3 * slot, 10 + s.w);
          const std::vector<float> all = run_frames(batch, format, s.w, s.h, 3, net);
          ASSERT_EQ(all.size(), 3 * net.slot());
          for (unsigned k = 0; k < 3; ++k) {
            const Bytes alone(batch.begin() + k * slot, batch.begin() + (k + 1) * slot);
            const std::vector<float> one = run_frames(alone, format, s.w, s.h, 1, net);
            EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + k * net.slot())) << "frame " << k;
          }
          /* A crop of the whole frame reads the same slot bounds. */
          const Bytes first(batch.begin(), batch.begin() + slot);
          // The result is discarded: the crop runs against a slot-sized vector so that a read past
          // it shows up under the sanitizer, and DeviceFloats still checks its guard.
          run_objects(first, format, s.w, s.h, {{0, 0, float(s.w), float(s.h)}}, net);
        }
      }
    }
  }
}

TEST(InferPreprocess, BoxesOutsideTheFrame)
{
  const guint sw = 7, sh = 5;
  const Bytes rgb = random_bytes(slot_bytes(QVBUF_COLOR_FORMAT_RGB, sw, sh), 6);
  const Bytes nv12 = random_bytes(slot_bytes(QVBUF_COLOR_FORMAT_NV12, sw, sh), 7);
  Net net{6, 6};
  // With std 1 the outside value is 1.
  net.offsets = {-1, -1, -1};
  const float nan = std::nanf("");
  /* Partly outside crops as its part inside. */
  const std::vector<std::pair<Qv_BboxInfo, Qv_BboxInfo>> partly = {
      {{-3.0f, -2.0f, 6.0f, 4.0f}, {0.0f, 0.0f, 3.0f, 2.0f}},
      {{4.5f, 3.0f, 10.0f, 10.0f}, {4.5f, 3.0f, 2.5f, 2.0f}},
  };
  // (-3, -2, 6, 4) keeps x 0..3 and y 0..2; (4.5, 3, 10, 10) keeps x 4.5..7 and y 3..5 of the 7 x
  // 5 frame; each crop must equal that of its clipped box.
  for (const auto &[box, inside] : partly) {
    for (const Bytes *frame : {&rgb, &nv12}) {
      const auto format = frame == &rgb ? QVBUF_COLOR_FORMAT_RGB : QVBUF_COLOR_FORMAT_NV12;
      EXPECT_EQ(run_objects(*frame, format, sw, sh, {box}, net), run_objects(*frame, format, sw, sh, {inside}, net));
    }
  }
  /* Wholly outside, negative or not a number: nothing is sampled. */
  const std::vector<Qv_BboxInfo> none = {
      {10.0f, 1.0f, 3.0f, 3.0f}, {-9.0f, -9.0f, 4.0f, 4.0f}, {1.0f, 1.0f, -3.0f, 2.0f},
      {nan, 1.0f, 2.0f, 2.0f},   {1.0f, 1.0f, 2.0f, INFINITY}};
  // Left 10 lies right of the frame, -9 + 4 = -5 ends before it, and a negative width, a NaN left
  // or an infinite height is refused too: each crop is empty and the output is the outside value
  // throughout.
  for (const Qv_BboxInfo &box : none) {
    EXPECT_TRUE(qv_crop_geometry(box, sw, sh, 6, 6, true).empty);
    for (float v : run_objects(rgb, QVBUF_COLOR_FORMAT_RGB, sw, sh, {box}, net))
      EXPECT_EQ(v, 1.0f);
    for (float v : run_objects(nv12, QVBUF_COLOR_FORMAT_NV12, sw, sh, {box}, net))
      EXPECT_EQ(v, 1.0f);
  }
}

/* Where the crop puts an object in the network picture maps back onto the
 * object's box through the result-metadata formula
 * frame x = (net x - offset_left) / scale_ratio_x + roi_left + object left. */
TEST(InferPreprocess, ObjectUnitsMapBackToTheirBox)
{
  // A white frame makes the object's samples 255 - 1 = 254 and the rest -1, so values above 100
  // mark the picture; its bounding rectangle in the network input, right and bottom exclusive,
  // must map back onto the box clipped to the frame to within a pixel. Only channel 0 is scanned.
  const guint sw = 640, sh = 480;
  const Bytes white(slot_bytes(QVBUF_COLOR_FORMAT_RGB, sw, sh), 255);
  const struct {
    const char *name;
    Qv_BboxInfo box;
    bool keep;
  } cases[] = {
      {"wide box keeping aspect", {100.0f, 50.0f, 120.0f, 40.0f}, true},
      {"tall box keeping aspect", {300.5f, 200.25f, 31.0f, 90.0f}, true},
      {"box stretched", {10.0f, 20.0f, 150.0f, 60.0f}, false},
      {"box clipped by the frame", {-40.0f, 430.0f, 100.0f, 100.0f}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Net net{224, 160};
    net.keep = c.keep;
    net.offsets = {1, 1, 1}; /* the outside value is -1, the object's 254 */
    const std::vector<float> out = run_objects(white, QVBUF_COLOR_FORMAT_RGB, sw, sh, {c.box}, net);
    int left = 224, right = -1, top = 160, bottom = -1;
    for (int y = 0; y < 160; ++y)
      for (int x = 0; x < 224; ++x)
        if (out[y * 224 + x] > 100.0f) {
          left = std::min(left, x);
          right = std::max(right, x + 1);
          top = std::min(top, y);
          bottom = std::max(bottom, y + 1);
        }
    // right stays -1 if no sample exceeded 100, which would leave nothing to map.
    ASSERT_GE(right, 0);
    const QvCropGeometry crop = qv_crop_geometry(c.box, sw, sh, 224, 160, c.keep);
    QvOSD_RectParams rect{};
    rect.left = c.box.left;
    rect.top = c.box.top;
    rect.width = c.box.width;
    rect.height = c.box.height;
    const QvCropMapping m = qv_crop_mapping(crop, rect, 224, 160);
    auto frame_x = [&](double nx) { return (nx - m.offset_left) / m.scale_ratio_x + m.roi_left + rect.left; };
    auto frame_y = [&](double ny) { return (ny - m.offset_top) / m.scale_ratio_y + m.roi_top + rect.top; };
    // The last case's box (-40, 430, 100, 100) clips to x 0..60 and y 430..480 of the 640 x 480
    // frame.
    const double box_left = std::max(0.0f, c.box.left), box_top = std::max(0.0f, c.box.top);
    const double box_right = std::min<double>(sw, c.box.left + c.box.width);
    const double box_bottom = std::min<double>(sh, c.box.top + c.box.height);
    EXPECT_NEAR(frame_x(left), box_left, 1.0);
    EXPECT_NEAR(frame_x(right), box_right, 1.0);
    EXPECT_NEAR(frame_y(top), box_top, 1.0);
    EXPECT_NEAR(frame_y(bottom), box_bottom, 1.0);
  }
}

} // namespace
