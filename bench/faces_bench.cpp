// The face engine's own work around inference, on a 2048 x 1365 web copy with 24 faces, and the
// inference time of the generated test models for comparison.
//
//   "$(scripts/build.sh bench faces_bench)/bench/faces_bench"
//
// Per photo: fit into 640 (resize + 8-bit RGB), tensor fill, output decode with suppression and
// ordering. Per face: the alignment crop and the recogniser tensor. The target is under 10 ms per
// photo plus 1 ms per face on one core; the summary line after the table adds them up.
// The inference rows use the test models, which are far cheaper than the real ones: they show the
// share of the engine's overhead only relative to these models.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "server/faces/engine.hpp"
#include "server/faces/ort.hpp"
#include "server/image/image.hpp"
#include "server/tests/support/faces_fixture.hpp"

namespace {

using namespace zelvora_server;
using namespace zelvora_server::faces;
using image::Image;

constexpr uint32_t kWidth = 2048, kHeight = 1365;

struct Fixture {
  Image photo;
  std::shared_ptr<FaceEngine> engine;
  std::vector<Output> outputs;  // the detector's raw outputs for the photo
  std::vector<Detection> dets;

  Fixture() {
    photo = testing::background_image(kWidth, kHeight, 5);
    // 24 faces of radius 32 model pixels (102 photo pixels) on a 6 x 4 layout of stride-16 corners,
    // 6 cells (3 radii) apart.
    int n = 0;
    for (int row = 3; row <= 21; row += 6)
      for (int col = 3; col <= 33; col += 6) testing::draw_face_at(photo, 16, col, row, testing::person(n++ % 6));

    const auto dir = testing::test_models_dir();
    auto loaded = FaceEngine::load(dir);
    if (!loaded || !*loaded) {
      std::fprintf(stderr, "cannot load the test models from %s: %s\n", dir.c_str(),
                   loaded ? "missing" : loaded.error().full().c_str());
      std::exit(1);
    }
    engine = **loaded;
    auto found = engine->detect(photo, 0.35f);
    if (!found) std::exit(1);
    dets = *found;

    // The same inference, run here once more to keep its raw outputs for the decode benchmark.
    auto opts = ort::SessionOptions::create();
    (void)opts->set_graph_optimization_level(ort::kOptimizeAll);
    (void)opts->set_intra_op_threads(4);
    auto session = ort::Session::create(dir / kDetModelFile, *opts);
    std::vector<float> input(3 * kDetInput * kDetInput, 0.0f);
    const Fit fit = fit_into_input(kWidth, kHeight);
    fill_det_input(image::to_rgb8(image::resize_exact(photo, fit.width, fit.height, image::Filter::Triangle)),
                   input);
    const int64_t shape[] = {1, 3, kDetInput, kDetInput};
    auto x = ort::Value::tensor_over(input, shape);
    auto values = session->run(session->input_names()[0], *x, session->output_names());
    for (size_t i = 0; i < values->size(); ++i) {
      auto v = (*values)[i].read_floats();
      outputs.push_back(Output{session->output_names()[i], v->shape, {v->data.begin(), v->data.end()}});
    }
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// Fit into 640 and fill the input tensor (a fresh zeroed buffer each time, as detect does).
void BM_DetectPrepare(benchmark::State& st) {
  auto& f = fx();
  const Fit fit = fit_into_input(kWidth, kHeight);
  for (auto _ : st) {
    Image small = image::to_rgb8(image::resize_exact(f.photo, fit.width, fit.height, image::Filter::Triangle));
    std::vector<float> input(3 * kDetInput * kDetInput, 0.0f);
    fill_det_input(small, input);
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_DetectPrepare)->Unit(benchmark::kMillisecond);

void BM_DetectTensorFillOnly(benchmark::State& st) {
  auto& f = fx();
  const Fit fit = fit_into_input(kWidth, kHeight);
  Image small = image::to_rgb8(image::resize_exact(f.photo, fit.width, fit.height, image::Filter::Triangle));
  for (auto _ : st) {
    std::vector<float> input(3 * kDetInput * kDetInput, 0.0f);
    fill_det_input(small, input);
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_DetectTensorFillOnly)->Unit(benchmark::kMillisecond);

// Group, decode, suppress and order the 16,800 rows of the three strides.
void BM_DetectDecode(benchmark::State& st) {
  auto& f = fx();
  const float scale = fit_into_input(kWidth, kHeight).scale;
  size_t n = 0;
  for (auto _ : st) {
    auto d = decode_detections(f.outputs, scale, 0.35f);
    n = d.size();
    benchmark::DoNotOptimize(d.data());
  }
  st.counters["faces"] = double(n);
}
BENCHMARK(BM_DetectDecode)->Unit(benchmark::kMillisecond);

// Per face: alignment crop and recogniser tensor.
void BM_EmbedPrepare(benchmark::State& st) {
  auto& f = fx();
  size_t i = 0;
  for (auto _ : st) {
    auto crop = align_crop(f.photo, f.dets[i++ % f.dets.size()]);
    auto input = rec_input(crop);
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_EmbedPrepare)->Unit(benchmark::kMicrosecond);

// Whole calls, inference included (test models).
void BM_DetectCall(benchmark::State& st) {
  auto& f = fx();
  for (auto _ : st) {
    auto d = f.engine->detect(f.photo, 0.35f);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DetectCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbedCall(benchmark::State& st) {
  auto& f = fx();
  size_t i = 0;
  for (auto _ : st) {
    auto e = f.engine->embed(f.photo, f.dets[i++ % f.dets.size()]);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EmbedCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// A direct per-photo total: detection overhead once plus the 24 faces' alignment and tensors.
double overhead_ms_per_photo() {
  auto& f = fx();
  const Fit fit = fit_into_input(kWidth, kHeight);
  constexpr int kRounds = 20;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    Image small = image::to_rgb8(image::resize_exact(f.photo, fit.width, fit.height, image::Filter::Triangle));
    std::vector<float> input(3 * kDetInput * kDetInput, 0.0f);
    fill_det_input(small, input);
    auto d = decode_detections(f.outputs, fit.scale, 0.35f);
    for (size_t k = 0; k < d.size() && k < 24; ++k) {
      auto in = rec_input(align_crop(f.photo, d[k]));
      benchmark::DoNotOptimize(in.data());
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("photo %ux%u, %zu faces found\n", kWidth, kHeight, fx().dets.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double total = overhead_ms_per_photo();
  const double budget = 10.0 + 1.0 * double(std::min<size_t>(fx().dets.size(), 24));
  std::printf("engine overhead per photo with %zu faces: %.2f ms (target under %.0f ms: %s)\n",
              std::min<size_t>(fx().dets.size(), 24), total, budget, total < budget ? "met" : "MISSED");
  return 0;
}
