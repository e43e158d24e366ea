// faces/ owns face detection and embedding: the engine (this header), the ONNX Runtime calls
// (ort.hpp) and the loader that fills the state's face slot at start (startup.hpp).
//
// The face engine: a detector and a recogniser model, each in its own ONNX Runtime session.
//
// `detect` finds faces in any decoded image and returns them largest box first; `embed` aligns one
// detected face onto the 112 x 112 template and returns its unit-length embedding. Embeddings are
// compared by dot product and stored in the byte form of `embedding_to_bytes`.
//
// The steps around inference (fitting into the 640 x 640 input, decoding the detector's outputs,
// suppression and ordering, the alignment crop, the tensor fills) are pure functions declared here
// too, so that they can be checked without a model.
//
// Thread-safety: one FaceEngine is shared by every thread. Each session sits behind its own lock,
// held only around inference and the copy of its outputs, so one detection and one embedding can
// run at the same time. The lock remembers a holder that failed fatally (threw) while holding it;
// afterwards every use of that session throws ("det session poisoned" / "rec session poisoned"),
// which fails the blocking job that called it. `load`, `detect` and `embed` block: call them on the
// blocking pool.
//
// The server's callers (the import's face step, the selfie searches) use `detect_in_turn` and
// `embed_in_turn` instead: each session also has a fair gate of one place, and a caller waits for
// its turn there, holding no thread, before its inference goes to the blocking pool, where it
// then finds the lock free. Waiting callers therefore never hold the pool threads that statements
// and file reads need. Turns alternate between the clients that wait, so each caller names the
// client it belongs to: all of the import's face steps one, all selfie searches another, and
// neither takes the sessions from the other.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/runtime/fair_gate.hpp"
#include "server/faces/ort.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::faces {

using zelvora::Error;
using zelvora::Result;

// One face: keypoints kx0, ky0 .. kx4, ky4 (indices 0-9, in template order: eyes, nose, mouth
// corners), box x1, y1, x2, y2 (10-13), score (14). Pixels of the image given to `detect`,
// not clipped to it.
using Detection = std::array<float, 15>;

inline constexpr int kDetInput = 640;
inline constexpr int kRecInput = 112;
inline constexpr float kNmsIou = 0.4f;

inline constexpr const char* kDetModelFile = "det_10g.onnx";
inline constexpr const char* kRecModelFile = "w600k_r50.onnx";

// ---- detection steps

// The size an image is resized to before it is placed in the detector input: never enlarged.
struct Fit {
  float scale = 1;
  uint32_t width = 0;
  uint32_t height = 0;
};
Fit fit_into_input(uint32_t w, uint32_t h);

// Fills the 1 x 3 x 640 x 640 detector input (BGR planes) from an 8-bit RGB image of at most
// 640 x 640 pixels, placed top-left; the rest of `input` must already be zero.
void fill_det_input(const image::Image& rgb8, std::span<float> input);

// One detector output, copied out of the runtime.
struct Output {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Outputs -> candidates -> suppression -> largest box first. `scale` is the fit scale: coordinates
// are divided by it to return to the caller's image.
std::vector<Detection> decode_detections(std::span<const Output> outputs, float scale, float score_threshold);
// Only the grouping and per-row decode, before suppression.
std::vector<Detection> decode_candidates(std::span<const Output> outputs, float scale, float score_threshold);

// How the rows of one output group map onto the input grid.
struct GridLayout {
  bool one_per_cell = true;  // rows = cells of a square grid, anchors at cell centres
  uint32_t anchors = 1;      // rows per cell when not one_per_cell
  uint32_t side = 0;         // grid side (cells per row) when not one_per_cell
};
GridLayout grid_layout(uint64_t rows);

float box_area(const Detection& d);
float box_iou(const Detection& a, const Detection& b);
// Highest score first; drops every later box overlapping a kept one by more than kNmsIou.
std::vector<Detection> non_max_suppression(std::vector<Detection> candidates);
void sort_by_area(std::vector<Detection>& dets);

// ---- alignment and embedding steps

// The image-to-crop similarity fitted to the five keypoints (rotation, uniform scale, shift).
struct Similarity {
  double a = 0, b = 0, cx = 0, cy = 0;
  bool degenerate = false;  // the keypoints coincide: the crop stays black
};
Similarity fit_similarity(const Detection& det);

// The aligned 112 x 112 RGB crop (row-major, interleaved) of an 8-bit RGB image.
std::vector<uint8_t> align_crop(const image::Image& rgb8, const Detection& det);
// The 1 x 3 x 112 x 112 recogniser input (RGB planes) from a crop.
std::vector<float> rec_input(std::span<const uint8_t> crop);
// Divides by the Euclidean length (at least 1e-9), summed in 32-bit floats.
void l2_normalize(std::vector<float>& v);

// 4-byte little-endian IEEE floats, nothing else.
std::vector<uint8_t> embedding_to_bytes(std::span<const float> embedding);
// Trailing 1 to 3 bytes are ignored.
std::vector<float> embedding_from_bytes(std::span<const uint8_t> bytes);

// A mutex that remembers when a holder failed by throwing while it held the lock.
class SessionLock {
 public:
  explicit SessionLock(std::string poisoned_message) : message_(std::move(poisoned_message)) {}

  class Guard {
   public:
    Guard(Guard&&) = delete;
    ~Guard();

   private:
    friend class SessionLock;
    explicit Guard(SessionLock& owner);
    SessionLock& owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_at_entry_;
  };

  // Throws std::runtime_error with the poisoned message when an earlier holder failed.
  Guard lock();
  bool poisoned() const;

 private:
  mutable std::mutex m_;
  bool poisoned_ = false;  // guarded by m_
  std::string message_;
};

class FaceEngine {
 public:
  // No engine (nullopt) when a model file is missing; an error when a session cannot be built.
  static Result<std::optional<std::shared_ptr<FaceEngine>>> load(const std::filesystem::path& models_dir);

  Result<std::vector<Detection>> detect(const image::Image& image, float score_threshold);
  Result<std::vector<float>> embed(const image::Image& image, const Detection& det);

  // `detect` and `embed` for `client`, in its turn of the session (see above). The image is shared
  // with the blocking jobs. A job that fails by throwing (a poisoned session) is an error of kind
  // Join, as from any blocking job.
  zelvora::rt::Task<Result<std::vector<Detection>>> detect_in_turn(std::shared_ptr<const image::Image> image,
                                                                   float score_threshold, std::string client);
  zelvora::rt::Task<Result<std::vector<float>>> embed_in_turn(std::shared_ptr<const image::Image> image,
                                                              Detection det, std::string client);

  FaceEngine(ort::Session det, ort::Session rec);

 private:
  struct Guarded {
    ort::Session session;
    SessionLock lock;
    zelvora::rt::FairGate turns;
  };
  // The detector's input for an image: its fit and the filled 1 x 3 x 640 x 640 tensor.
  struct DetInput {
    Fit fit;
    std::vector<float> input;
  };
  static DetInput prepare_detection(const image::Image& image);
  // Inference and the copy of the outputs, under the session's lock.
  Result<std::vector<Output>> run_detector(std::vector<float>& input);
  Result<std::vector<float>> run_recognizer(std::vector<float>& input);

  Guarded det_;
  Guarded rec_;
};

}  // namespace zelvora_server::faces
