/* The built-in grid detector parser with per-class clustering on one unit of
 * a 960 x 544 detector: a 60 x 34 grid (cells of 16 pixels), 4 classes.
 * Dense: 10 objects per class, each seen by the 3 x 3 cells around it (360
 * candidates for suppression). Sparse: 2 objects per class, one cell each. */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "infer_parsers.h"

namespace {

constexpr unsigned kClasses = 4, kGridW = 60, kGridH = 34, kWidth = 960, kHeight = 544;

struct Unit {
  // Class-major layout: class c owns four grid-sized planes starting at c * grid * 4, holding the
  // left, top, right and bottom edge distances from the cell centre, all in pixels divided by 35.
  std::vector<float> boxes = std::vector<float>(4 * kClasses * kGridW * kGridH, 0.0f);
  std::vector<float> coverage = std::vector<float>(kClasses * kGridW * kGridH, 0.0f);
  std::vector<QvInferLayerInfo> layers;

  Unit(unsigned objects_per_class, int spread)
  {
    // A fixed seed makes every run build the same unit.
    std::mt19937 rng(7);
    // Centres stay two cells from each edge, so with spread 1 every col and row lies in 1..58 or
    // 1..32 and the unsigned sums never wrap.
    std::uniform_int_distribution<unsigned> cx(2, kGridW - 3), cy(2, kGridH - 3);
    std::uniform_real_distribution<float> size(24.0f, 96.0f), jitter(-3.0f, 3.0f), score(0.5f, 1.0f);
    const unsigned grid = kGridW * kGridH;
    for (unsigned c = 0; c < kClasses; c++) {
      for (unsigned k = 0; k < objects_per_class; k++) {
        const unsigned gx = cx(rng), gy = cy(rng);
        // The object is centred on its cell; for example, gx = 10 gives x = 10 * 16 + 8 = 168.
        const float w = size(rng), h = size(rng), x = gx * 16.0f + 8.0f, y = gy * 16.0f + 8.0f;
        for (int dy = -spread; dy <= spread; dy++) {
          for (int dx = -spread; dx <= spread; dx++) {
            const unsigned col = gx + dx, row = gy + dy, i = row * kGridW + col;
            // The cell centre in the same scaled units; for example, col 10 gives 160.5 / 35 ≈
            // 4.59.
            const float centre_x = static_cast<float>(16.0 * col + 0.5) / 35.0f;
            const float centre_y = static_cast<float>(16.0 * row + 0.5) / 35.0f;
            float *planes = boxes.data() + c * grid * 4;
            // Each edge gets up to 3 pixels of jitter so that neighbouring candidates differ. A
            // later object landing on the same cell overwrites the earlier one.
            planes[i] = centre_x - (x - w / 2 + jitter(rng)) / 35.0f;
            planes[grid + i] = centre_y - (y - h / 2 + jitter(rng)) / 35.0f;
            planes[2 * grid + i] = (x + w / 2 + jitter(rng)) / 35.0f - centre_x;
            planes[3 * grid + i] = (y + h / 2 + jitter(rng)) / 35.0f - centre_y;
            // Scores of 0.5 to 1.0 all clear the 0.4 pre-cluster threshold, so every written cell
            // is parsed as a candidate.
            coverage[c * grid + i] = score(rng);
          }
        }
      }
    }
    layers.resize(2);
    layers[0].inferDims = QvInferDims{4, {1, 4 * kClasses, kGridH, kGridW}, 4 * kClasses * grid};
    // The layers point into this object's vectors and are valid only while it lives.
    layers[0].buffer = boxes.data();
    layers[1].inferDims = QvInferDims{4, {1, kClasses, kGridH, kGridW}, kClasses * grid};
    layers[1].buffer = coverage.data();
  }
};

void parse_and_cluster(benchmark::State &state, unsigned objects_per_class, int spread)
{
  const Unit unit(objects_per_class, spread);
  QvInferParseDetectionParams params;
  params.numClassesConfigured = kClasses;
  params.perClassPreclusterThreshold = {0.4f};
  params.perClassPostclusterThreshold = {0.0f};
  const QvInferNetworkInfo network{kWidth, kHeight, 3};
  const std::vector<int> no_filter;
  std::vector<QvInferObjectDetectionInfo> objects;
  size_t parsed = 0, kept = 0;
  for (auto _ : state) {
    // The parser appends to the list, so without this clear the candidates would pile up across
    // iterations.
    objects.clear();
    parseBoundingBox(unit.layers, network, params, objects);
    parsed = objects.size();
    const std::vector<int> result = gst_qvinfer_cluster_objects(objects, no_filter, 2, 0.5f);
    kept = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  // Both counters hold the last iteration's counts.
  state.counters["candidates"] = static_cast<double>(parsed);
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_GridParserDense(benchmark::State &state)
{
  // 4 classes x 10 objects x 9 cells gives up to 360 candidates.
  parse_and_cluster(state, 10, 1);
}
void BM_GridParserSparse(benchmark::State &state)
{
  // Spread 0 gives one cell per object: 4 x 2 = 8 candidates.
  parse_and_cluster(state, 2, 0);
}

BENCHMARK(BM_GridParserDense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridParserSparse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
