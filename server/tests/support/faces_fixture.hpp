// Test faces for the face engine: the generated test models and images with faces they find.
//
// The models come from scripts/make_test_models.py (Debian's python3-onnx, run by
// /usr/bin/python3). `test_models_dir()` generates them on first use into
// $ZV_BINARY_DIR/test-models (CTest sets ZV_BINARY_DIR), again whenever the script is newer than
// the files, so a test only needs:
//
//     auto engine = *FaceEngine::load(faces::testing::test_models_dir());
//
// What the test models see. A face is a disc whose four quarters are filled with strongly saturated
// colours (its "person"), with five dark dots at the keypoints. The detector finds a disc of radius
// 2 x stride (16, 32 or 64 pixels in the 640 x 640 model input, for strides 8, 16, 32) whose centre
// lies on a grid corner (col x stride, row x stride) of the model input, and reports exactly its
// bounding box and the five template keypoints on it. Other sizes and positions are found less
// reliably, so tests place faces with `place_face`, which turns (stride, col, row) into the centre
// and radius in the pixels of an image of the given size (the engine first fits images into
// 640 x 640, never enlarging them). The detector also wants the face's surroundings free of colour
// up to twice its radius: keep the centres of two faces at least 3 radii (of the larger) apart. `expected_detection` is what `detect` returns for that face
// (the score aside: expect more than 0.8).
//
// The recogniser's embedding follows the colours of the face's quarters: the same person drawn
// twice, at any size and place, gives a dot product near 1 (> 0.9); different persons of
// `person(0..kPersonCount-1)` give less than 0.3. The background of `background_image` has no
// colour (grey noise), so neither model reacts to it.
//
// Everything here is plain C++ (no GoogleTest), so the benchmarks can use it too. Failures to
// generate the models throw std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "server/faces/engine.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::faces::testing {

using Rgb = std::array<uint8_t, 3>;

// Colours of the top-left, top-right, bottom-left and bottom-right quarters.
struct Person {
  std::array<Rgb, 4> quarters;
};

inline constexpr int kPersonCount = 6;
const Person& person(int index);  // 0 .. kPersonCount - 1

// The folder holding det_10g.onnx and w600k_r50.onnx, generated when missing or stale.
std::filesystem::path test_models_dir();

// An 8-bit RGB image of grey noise (no colour), reproducible from the seed.
image::Image background_image(uint32_t width, uint32_t height, uint32_t seed = 1);

// Draws a face of the given person (disc centre and radius in image pixels).
void draw_face(image::Image& rgb8, float cx, float cy, float radius, const Person& who);

struct Placement {
  float cx = 0, cy = 0, radius = 0;
};
// Where to draw a face in a width x height image so that the test detector finds it on grid
// corner (col, row) of the given stride (8, 16 or 32).
Placement place_face(uint32_t width, uint32_t height, int stride, int col, int row);
// Draws the person at that placement and returns the placement.
Placement draw_face_at(image::Image& rgb8, int stride, int col, int row, const Person& who);

// The detection (keypoints and box; score set to 1) the test detector reports for that face.
Detection expected_detection(uint32_t width, uint32_t height, int stride, int col, int row);

}  // namespace zelvora_server::faces::testing
