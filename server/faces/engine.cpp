#include "server/faces/engine.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/diag.hpp"

namespace zelvora_server::faces {

namespace fs = std::filesystem;
using image::Image;
using image::Layout;

namespace {

constexpr size_t kPlane = size_t(kDetInput) * kDetInput;  // 409,600
constexpr size_t kRecPlane = size_t(kRecInput) * kRecInput;
constexpr float kPixelScale = 0.0078125f;  // 1 / 128

// (v - 127.5) / 128 for every 8-bit value, computed once in 32-bit floats.
const std::array<float, 256>& pixel_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = (float(v) - 127.5f) * kPixelScale;
    return t;
  }();
  return table;
}

// IEEE 754 totalOrder as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}

// The alignment template (crop coordinates, keypoint order) and its mean point.
constexpr double kTemplate[5][2] = {{38.2946, 51.6963},
                                    {73.5318, 51.5014},
                                    {56.0252, 71.7366},
                                    {41.5493, 92.3655},
                                    {70.7299, 92.2041}};
constexpr double kTemplateMeanX = 56.02616;
constexpr double kTemplateMeanY = 71.90078;

// Nearest integer with halves away from zero, clamped to 0..255, for a value that is not negative.
// Exact like std::round (the fraction x - trunc(x) is exact below 2^52) without its library call,
// which dominated the crop's cost.
uint8_t round_to_byte(double x) {
  if (!(x < 255)) return 255;
  const auto whole = int(x);
  return uint8_t(whole + (x - whole >= 0.5 ? 1 : 0));
}

}  // namespace

// ---- detection steps

Fit fit_into_input(uint32_t w, uint32_t h) {
  Fit f;
  if (w == 0 || h == 0) return f;
  f.scale = std::min(float(kDetInput) / float(std::max(w, h)), 1.0f);
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, uint32_t(std::round(f.scale * float(v)))); };
  f.width = side(w);
  f.height = side(h);
  return f;
}

void fill_det_input(const Image& rgb8, std::span<float> input) {
  const auto& t = pixel_table();
  const uint32_t w = std::min<uint32_t>(rgb8.width, kDetInput);
  const uint32_t h = std::min<uint32_t>(rgb8.height, kDetInput);
  float* blue = input.data();
  float* green = blue + kPlane;
  float* red = green + kPlane;
  const size_t stride = rgb8.row_bytes();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* px = rgb8.data.data() + y * stride;
    const size_t row = size_t(y) * kDetInput;
    for (uint32_t x = 0; x < w; ++x, px += 3) {
      red[row + x] = t[px[0]];
      green[row + x] = t[px[1]];
      blue[row + x] = t[px[2]];
    }
  }
}

GridLayout grid_layout(uint64_t rows) {
  auto root = uint64_t(std::llround(std::sqrt(double(rows))));
  if (root * root == rows) return {};
  // Several rows per cell: the finest grid of a power-of-two stride whose cell count divides the
  // row count with at least two rows per cell. Real detectors put few anchors on fine grids, so
  // the finest match is the right one (12,800 rows are 80 x 80 cells of 2, not 40 x 40 of 8).
  for (uint32_t stride = 1; stride <= 128; stride *= 2) {
    const uint64_t side = kDetInput / stride;
    const uint64_t cells = side * side;
    if (rows % cells == 0 && rows / cells >= 2) {
      return GridLayout{false, uint32_t(rows / cells), uint32_t(side)};
    }
  }
  return {};  // no grid fits: decode as one row per cell, as for any other row count
}

std::vector<Detection> decode_candidates(std::span<const Output> outputs, float scale, float score_threshold) {
  // Outputs grouped by row count; within a group one slot per kind (scores, boxes, keypoints), the
  // later output of the same kind replacing the earlier one.
  std::map<uint64_t, std::array<const Output*, 3>> groups;
  for (const auto& out : outputs) {
    int64_t k = 0;
    if (out.shape.size() == 2) k = out.shape[1];
    if (out.shape.size() == 3) k = out.shape[2];
    int slot = k == 1 ? 0 : k == 4 ? 1 : k == 10 ? 2 : -1;
    if (slot < 0) continue;
    const uint64_t n = out.data.size() / uint64_t(k);
    auto [it, fresh] = groups.try_emplace(n, std::array<const Output*, 3>{nullptr, nullptr, nullptr});
    it->second[slot] = &out;
  }

  std::vector<Detection> cands;
  for (const auto& [n, slots] : groups) {
    if (n == 0 || !slots[0] || !slots[1] || !slots[2]) continue;
    const float* scores = slots[0]->data.data();
    const float* boxes = slots[1]->data.data();
    const float* kps = slots[2]->data.data();
    const GridLayout layout = grid_layout(n);
    const float g = std::sqrt(float(n));
    const float s = layout.one_per_cell ? float(kDetInput) / g : float(kDetInput / layout.side);
    for (uint64_t j = 0; j < n; ++j) {
      const float score = scores[j];
      if (score < score_threshold) continue;
      float cx, cy;
      if (layout.one_per_cell) {
        const float col = std::fmod(float(j), g);
        const float row = std::floor(float(j) / g);
        cx = (col + 0.5f) * s;
        cy = (row + 0.5f) * s;
      } else {
        // Row j is anchor j mod A of cell j / A; the anchor sits on the cell's top-left corner.
        const uint64_t cell = j / layout.anchors;
        cx = float(cell % layout.side) * s;
        cy = float(cell / layout.side) * s;
      }
      const float* b = boxes + 4 * j;
      const float* k = kps + 10 * j;
      Detection d;
      for (int i = 0; i < 5; ++i) {
        d[2 * i] = (cx + s * k[2 * i]) / scale;
        d[2 * i + 1] = (cy + s * k[2 * i + 1]) / scale;
      }
      d[10] = (cx - s * b[0]) / scale;
      d[11] = (cy - s * b[1]) / scale;
      d[12] = (cx + s * b[2]) / scale;
      d[13] = (cy + s * b[3]) / scale;
      d[14] = score;
      cands.push_back(d);
    }
  }
  return cands;
}

float box_area(const Detection& d) {
  return std::fmax(d[12] - d[10], 0.0f) * std::fmax(d[13] - d[11], 0.0f);
}

float box_iou(const Detection& a, const Detection& b) {
  // fmax/fmin return the other operand when one is NaN.
  const float iw = std::fmax(std::fmin(a[12], b[12]) - std::fmax(a[10], b[10]), 0.0f);
  const float ih = std::fmax(std::fmin(a[13], b[13]) - std::fmax(a[11], b[11]), 0.0f);
  const float inter = iw * ih;
  return inter / (((box_area(a) + box_area(b)) - inter) + 1e-9f);
}

std::vector<Detection> non_max_suppression(std::vector<Detection> cands) {
  std::stable_sort(cands.begin(), cands.end(), [](const Detection& x, const Detection& y) {
    return total_order_key(x[14]) > total_order_key(y[14]);
  });
  std::vector<Detection> kept;
  std::vector<bool> gone(cands.size(), false);
  for (size_t i = 0; i < cands.size(); ++i) {
    if (gone[i]) continue;
    kept.push_back(cands[i]);
    for (size_t j = i + 1; j < cands.size(); ++j) {
      // Written as "not at most" so that a NaN overlap drops the candidate too.
      if (!gone[j] && !(box_iou(cands[i], cands[j]) <= kNmsIou)) gone[j] = true;
    }
  }
  return kept;
}

void sort_by_area(std::vector<Detection>& dets) {
  std::stable_sort(dets.begin(), dets.end(), [](const Detection& x, const Detection& y) {
    return total_order_key(box_area(x)) > total_order_key(box_area(y));
  });
}

std::vector<Detection> decode_detections(std::span<const Output> outputs, float scale, float score_threshold) {
  auto kept = non_max_suppression(decode_candidates(outputs, scale, score_threshold));
  sort_by_area(kept);
  return kept;
}

// ---- alignment and embedding steps

Similarity fit_similarity(const Detection& det) {
  double xs[5], ys[5];
  double mx = 0, my = 0;
  for (int k = 0; k < 5; ++k) {
    xs[k] = double(det[2 * k]);
    ys[k] = double(det[2 * k + 1]);
    mx += xs[k];
    my += ys[k];
  }
  mx /= 5;
  my /= 5;
  double s = 0, p = 0, q = 0;
  for (int k = 0; k < 5; ++k) {
    const double sx = xs[k] - mx, sy = ys[k] - my;
    const double tx = kTemplate[k][0] - kTemplateMeanX, ty = kTemplate[k][1] - kTemplateMeanY;
    s += sx * sx + sy * sy;
    p += tx * sx + ty * sy;
    q += ty * sx - tx * sy;
  }
  Similarity sim;
  // `!(s >= 1e-9)` also treats NaN keypoints as coinciding: nothing sensible can be sampled.
  if (!(s >= 1e-9)) {
    sim.degenerate = true;
    return sim;
  }
  sim.a = p / s;
  sim.b = q / s;
  sim.cx = kTemplateMeanX - (sim.a * mx - sim.b * my);
  sim.cy = kTemplateMeanY - (sim.b * mx + sim.a * my);
  return sim;
}

std::vector<uint8_t> align_crop(const Image& rgb8, const Detection& det) {
  std::vector<uint8_t> crop(kRecPlane * 3, 0);
  const Similarity t = fit_similarity(det);
  if (t.degenerate) return crop;
  const double w = rgb8.width, h = rgb8.height;
  const double d = t.a * t.a + t.b * t.b;
  const size_t stride = rgb8.row_bytes();
  const uint8_t* src = rgb8.data.data();
  for (int j = 0; j < kRecInput; ++j) {
    for (int i = 0; i < kRecInput; ++i) {
      const double dx = i + 0.5 - t.cx, dy = j + 0.5 - t.cy;
      const double u = (t.a * dx + t.b * dy) / d - 0.5;
      const double v = (-t.b * dx + t.a * dy) / d - 0.5;
      // Needs both neighbours inside the image; NaN fails every comparison and stays black.
      if (!(u >= 0 && u < w - 1 && v >= 0 && v < h - 1)) continue;
      // u and v are not negative here, so truncation is floor.
      const auto x0 = size_t(u), y0 = size_t(v);
      const double fx = u - double(x0), fy = v - double(y0);
      const uint8_t* p00 = src + y0 * stride + x0 * 3;
      const uint8_t* p01 = p00 + stride;
      uint8_t* out = crop.data() + (size_t(j) * kRecInput + i) * 3;
      for (int c = 0; c < 3; ++c) {
        const double top = (1 - fx) * p00[c] + fx * p00[c + 3];
        const double bottom = (1 - fx) * p01[c] + fx * p01[c + 3];
        out[c] = round_to_byte((1 - fy) * top + fy * bottom);
      }
    }
  }
  return crop;
}

std::vector<float> rec_input(std::span<const uint8_t> crop) {
  const auto& t = pixel_table();
  std::vector<float> input(kRecPlane * 3);
  for (size_t p = 0; p < kRecPlane; ++p) {
    input[p] = t[crop[3 * p]];
    input[kRecPlane + p] = t[crop[3 * p + 1]];
    input[2 * kRecPlane + p] = t[crop[3 * p + 2]];
  }
  return input;
}

void l2_normalize(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float n = std::fmax(std::sqrt(sum), 1e-9f);
  for (float& x : v) x /= n;
}

std::vector<uint8_t> embedding_to_bytes(std::span<const float> embedding) {
  std::vector<uint8_t> out;
  out.reserve(embedding.size() * 4);
  for (float f : embedding) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(u >> (8 * i)));
  }
  return out;
}

std::vector<float> embedding_from_bytes(std::span<const uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const uint32_t u = uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                       uint32_t(bytes[i + 3]) << 24;
    out.push_back(std::bit_cast<float>(u));
  }
  return out;
}

// ---- the lock

SessionLock::Guard::Guard(SessionLock& owner)
    : owner_(owner), lk_(owner.m_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (owner_.poisoned_) throw std::runtime_error(owner_.message_);
}

SessionLock::Guard::~Guard() {
  // Leaving by an exception means the holder failed halfway: the session's state is unknown.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
}

SessionLock::Guard SessionLock::lock() { return Guard(*this); }

bool SessionLock::poisoned() const {
  std::lock_guard lk(m_);
  return poisoned_;
}

// ---- the engine

namespace {

Result<ort::Session> open_session(const fs::path& path, const std::string& label) {
  auto build = [&]() -> Result<ort::Session> {
    auto opts = ort::SessionOptions::create();
    if (!opts) return opts.error();
    if (auto st = opts->set_graph_optimization_level(ort::kOptimizeAll); !st) return st.error();
    if (auto st = opts->set_intra_op_threads(4); !st) return st.error();
    // Between two parallel steps of a run, and after a run, the runtime's threads would otherwise
    // spin waiting for more work. The cores are shared with the other session and with the copy
    // work of the other worker: a spinning thread takes a core from them and does nothing with it.
    // Measured during an import with faces: the same or better photos per second for about a
    // third less CPU time.
    if (auto st = opts->add_config_entry("session.intra_op.allow_spinning", "0"); !st) return st.error();
    return ort::Session::create(path, *opts);
  };
  auto s = build();
  if (!s) return std::move(s).error().context("loading " + label + " from " + path.string());
  return s;
}

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The image as 8-bit RGB, converted only when it is not already.
const Image& as_rgb8(const Image& image, Image& storage) {
  if (image.layout == Layout::RGB8) return image;
  storage = image::to_rgb8(image);
  return storage;
}

}  // namespace

namespace {
// One inference at a time per session. Its callers are the two workers and the selfie searches
// that hold a place of their own gate: a short queue, never refused.
constexpr zelvora::rt::FairGate::Limits kSessionTurns{.places = 1, .waiting = 256, .waiting_per_client = 256};
}  // namespace

FaceEngine::FaceEngine(ort::Session det, ort::Session rec)
    : det_{std::move(det), SessionLock("det session poisoned"), zelvora::rt::FairGate(kSessionTurns)},
      rec_{std::move(rec), SessionLock("rec session poisoned"), zelvora::rt::FairGate(kSessionTurns)} {}

Result<std::optional<std::shared_ptr<FaceEngine>>> FaceEngine::load(const fs::path& models_dir) {
  const fs::path det_path = models_dir / kDetModelFile;
  const fs::path rec_path = models_dir / kRecModelFile;
  if (!metadata_readable(det_path) || !metadata_readable(rec_path)) {
    return std::optional<std::shared_ptr<FaceEngine>>();
  }
  auto det = open_session(det_path, "face detection model (det_10g.onnx)");
  if (!det) return std::move(det).error();
  auto rec = open_session(rec_path, "face recognition model (w600k_r50.onnx)");
  if (!rec) return std::move(rec).error();
#ifdef __GLIBC__
  // Building a session parses the whole model file and copies its weights; the parsed file is freed
  // afterwards, but the allocator keeps those pages (about 250 MB for the two real models) for the
  // life of the process unless told to hand them back.
  malloc_trim(0);
#endif
  zelvora::diag::emit(zelvora::diag::Level::Info, "zelvora_server::faces",
                      "face models loaded from " + models_dir.string());
  return std::optional(std::make_shared<FaceEngine>(std::move(*det), std::move(*rec)));
}

FaceEngine::DetInput FaceEngine::prepare_detection(const Image& image) {
  DetInput out;
  out.fit = fit_into_input(image.width, image.height);
  Image storage;
  const Image* rgb = nullptr;
  if (out.fit.width == image.width && out.fit.height == image.height) {
    rgb = &as_rgb8(image, storage);
  } else {
    storage = image::to_rgb8(image::resize_exact(image, out.fit.width, out.fit.height, image::Filter::Triangle));
    rgb = &storage;
  }
  out.input.assign(kPlane * 3, 0.0f);
  fill_det_input(*rgb, out.input);
  return out;
}

Result<std::vector<Output>> FaceEngine::run_detector(std::vector<float>& input) {
  std::vector<Output> outputs;
  auto guard = det_.lock.lock();
  ort::Session& session = det_.session;
  if (session.input_names().empty()) return Error("the detection model has no input");
  const int64_t shape[] = {1, 3, kDetInput, kDetInput};
  auto tensor = ort::Value::tensor_over(input, shape);
  if (!tensor) return tensor.error();
  const auto& names = session.output_names();
  auto values = session.run(session.input_names().front(), *tensor, names);
  if (!values) return std::move(values).error().context("detection inference");
  outputs.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto view = (*values)[i].read_floats();
    if (!view) return std::move(view).error().context("reading det output " + names[i]);
    outputs.push_back(Output{names[i], view->shape, std::vector<float>(view->data.begin(), view->data.end())});
  }
  return outputs;
}

Result<std::vector<float>> FaceEngine::run_recognizer(std::vector<float>& input) {
  std::vector<float> embedding;
  auto guard = rec_.lock.lock();
  ort::Session& session = rec_.session;
  if (session.input_names().empty()) return Error("the recognition model has no input");
  if (session.output_names().empty()) return Error("the recognition model has no output");
  const int64_t shape[] = {1, 3, kRecInput, kRecInput};
  auto tensor = ort::Value::tensor_over(input, shape);
  if (!tensor) return tensor.error();
  const std::string output = session.output_names().front();
  auto values = session.run(session.input_names().front(), *tensor, std::span<const std::string>(&output, 1));
  if (!values) return std::move(values).error().context("recognition inference");
  auto view = values->front().read_floats();
  if (!view) return std::move(view).error().context("reading rec output");
  embedding.assign(view->data.begin(), view->data.end());
  return embedding;
}

Result<std::vector<Detection>> FaceEngine::detect(const Image& image, float score_threshold) {
  if (image.width == 0 || image.height == 0) return std::vector<Detection>{};
  DetInput in = prepare_detection(image);
  auto outputs = run_detector(in.input);
  if (!outputs) return std::move(outputs).error();
  return decode_detections(*outputs, in.fit.scale, score_threshold);
}

Result<std::vector<float>> FaceEngine::embed(const Image& image, const Detection& det) {
  Image storage;
  std::vector<float> input = rec_input(align_crop(as_rgb8(image, storage), det));
  auto embedding = run_recognizer(input);
  if (!embedding) return embedding;
  l2_normalize(*embedding);
  return embedding;
}

zelvora::rt::Task<Result<std::vector<Detection>>> FaceEngine::detect_in_turn(std::shared_ptr<const Image> image,
                                                                             float score_threshold,
                                                                             std::string client) {
  if (image->width == 0 || image->height == 0) co_return std::vector<Detection>{};
  // The fitting and the tensor fill come before the turn: the session waits for nobody's resize.
  auto prepare = [image] { return prepare_detection(*image); };
  auto prepared = co_await zelvora::rt::spawn_blocking(std::move(prepare));
  if (!prepared) co_return std::move(prepared).error();
  auto pass = co_await det_.turns.enter(std::move(client));
  if (!pass) co_return Error::crowded("face detection is busy", std::chrono::seconds(1));
  auto run = [this, in = std::move(*prepared), pass = std::move(pass), score_threshold]() mutable
      -> Result<std::vector<Detection>> {
    auto outputs = run_detector(in.input);
    pass.reset();  // the next caller's inference may start while this one decodes
    if (!outputs) return std::move(outputs).error();
    return decode_detections(*outputs, in.fit.scale, score_threshold);
  };
  co_return co_await zelvora::rt::spawn_blocking(std::move(run));
}

zelvora::rt::Task<Result<std::vector<float>>> FaceEngine::embed_in_turn(std::shared_ptr<const Image> image,
                                                                        Detection det, std::string client) {
  auto pass = co_await rec_.turns.enter(std::move(client));
  if (!pass) co_return Error::crowded("face embedding is busy", std::chrono::seconds(1));
  // The alignment crop is a fraction of a millisecond: it is made in the turn, in the same job.
  auto run = [this, image, det, pass = std::move(pass)]() mutable -> Result<std::vector<float>> {
    Image storage;
    std::vector<float> input = rec_input(align_crop(as_rgb8(*image, storage), det));
    auto embedding = run_recognizer(input);
    pass.reset();
    if (!embedding) return embedding;
    l2_normalize(*embedding);
    return embedding;
  };
  co_return co_await zelvora::rt::spawn_blocking(std::move(run));
}

}  // namespace zelvora_server::faces
