/*
 * Draws synthetic faces and works out what the test detector should report for them. A face is
 * placed in model input coordinates on a stride's grid, and place_face() divides by the fitting
 * scale to get image pixels; expected_detection() starts from the same grid corner and scale, so
 * drawing and expectation agree as long as both use the same size, stride, column and row.
 * test_models_dir() supplies the matching models and reruns their generator when they are missing
 * or older than the script.
 */
#include "server/tests/support/faces_fixture.hpp"

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelvora_server::faces::testing {

namespace fs = std::filesystem;
using image::Image;
using image::Layout;

namespace {

constexpr Rgb kRed{230, 30, 30}, kYellow{230, 230, 30}, kGreen{30, 230, 30}, kCyan{30, 230, 230},
    kBlue{30, 30, 230};
constexpr Rgb kDot{20, 20, 20};

// Quarter colours chosen so that every pair of persons averages to a colour correlation of zero
// or less over the four quarters (opposite or orthogonal hues).
const Person kPersons[kPersonCount] = {
    {{kRed, kRed, kRed, kRed}},          {{kGreen, kGreen, kGreen, kGreen}},
    {{kBlue, kBlue, kBlue, kBlue}},      {{kRed, kCyan, kCyan, kRed}},
    {{kCyan, kRed, kRed, kCyan}},        {{kYellow, kBlue, kYellow, kBlue}},
};

// The alignment template in units of the disc radius, as the test detector's keypoint offsets.
constexpr double kTemplate[5][2] = {{38.2946, 51.6963},
                                    {73.5318, 51.5014},
                                    {56.0252, 71.7366},
                                    {41.5493, 92.3655},
                                    {70.7299, 92.2041}};
// Maps a template coordinate to an offset from the disc centre, where 56 becomes 0 and 112 becomes
// 1. The first keypoint's x, 38.2946, gives about -0.316, so it lies left of the centre by a third
// of the radius.
double unit(int k, int axis) { return (kTemplate[k][axis] - 56.0) / 56.0; }

constexpr int kRadiusInStrides = 2;

fs::path source_dir() {
  if (const char* s = std::getenv("ZV_SOURCE_DIR"); s && *s) return s;
  // Four steps up from this source file: support, tests, server, then the root that holds scripts.
  // An environment variable that is set but empty counts as unset.
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

fs::path models_dir_location() {
  if (const char* b = std::getenv("ZV_BINARY_DIR"); b && *b) return fs::path(b) / "test-models";
  return fs::temp_directory_path() / "zelvora-test-models";
}

// A missing model is stale. When the script's time cannot be read, an existing model is kept, and
// equal times count as fresh.
bool fresh(const fs::path& model, const fs::path& script) {
  std::error_code ec;
  auto m = fs::last_write_time(model, ec);
  if (ec) return false;
  auto s = fs::last_write_time(script, ec);
  return ec || m >= s;
}

// Does no bounds check of its own: x and y must lie inside the image, which fill_disc() ensures by
// clipping.
void paint(Image& img, int x, int y, const Rgb& c) {
  uint8_t* p = img.data.data() + size_t(y) * img.row_bytes() + size_t(x) * 3;
  p[0] = c[0];
  p[1] = c[1];
  p[2] = c[2];
}

// Fills every pixel whose centre lies inside the disc with colour(dx, dy).
template <class ColourOf>
void fill_disc(Image& img, double cx, double cy, double r, ColourOf colour_of) {
  // Clipping to the image lets a disc hang over an edge; one wholly outside leaves an empty range
  // and paints nothing.
  const int x0 = std::max(0, int(std::floor(cx - r))), x1 = std::min(int(img.width) - 1, int(std::ceil(cx + r)));
  const int y0 = std::max(0, int(std::floor(cy - r))), y1 = std::min(int(img.height) - 1, int(std::ceil(cy + r)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      if (dx * dx + dy * dy <= r * r) paint(img, x, y, colour_of(dx, dy));
    }
  }
}

}  // namespace

const Person& person(int index) {
  if (index < 0 || index >= kPersonCount) throw std::out_of_range("no such test person");
  return kPersons[index];
}

fs::path test_models_dir() {
  static std::mutex m;
  // Holds back other threads of this process, so that none starts a second generation or loads a
  // file that is half written.
  std::lock_guard lk(m);
  const fs::path dir = models_dir_location();
  const fs::path script = source_dir() / "scripts" / "make_test_models.py";
  if (fresh(dir / kDetModelFile, script) && fresh(dir / kRecModelFile, script)) return dir;
  // The quotes keep paths with spaces whole. Just standard output is dropped, so the script's
  // error messages still reach the test log.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' >/dev/null";
  const int rc = std::system(cmd.c_str());
  // Three ways to fail: no child could be started, a signal ended it, or it exited with a nonzero
  // code.
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    throw std::runtime_error("generating the test face models failed: " + cmd);
  }
  return dir;
}

Image background_image(uint32_t width, uint32_t height, uint32_t seed) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = Layout::RGB8;
  img.data.resize(size_t(width) * height * 3);
  // A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same image
  // on every platform.
  uint32_t state = seed * 2654435761u + 12345u;
  for (size_t p = 0; p < size_t(width) * height; ++p) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, as the low bits of such a generator repeat quickly. The result lies in
    // 90..149: a top byte of 200 gives 90 + 20 = 110.
    const uint8_t v = uint8_t(90 + (state >> 24) % 60);
    img.data[3 * p] = img.data[3 * p + 1] = img.data[3 * p + 2] = v;
  }
  return img;
}

void draw_face(Image& img, float cx, float cy, float radius, const Person& who) {
  fill_disc(img, cx, cy, radius, [&](double dx, double dy) {
    // Rows grow downwards, so dx >= 0 is the right half and dy >= 0 the lower one: right and upper
    // gives index 1, left and lower gives 2.
    return who.quarters[(dx >= 0 ? 1 : 0) + (dy >= 0 ? 2 : 0)];
  });
  // The dots come after the disc, which would otherwise paint over them.
  for (int k = 0; k < 5; ++k) {
    fill_disc(img, cx + unit(k, 0) * radius, cy + unit(k, 1) * radius, 0.1 * radius,
              [](double, double) { return kDot; });
  }
}

Placement place_face(uint32_t width, uint32_t height, int stride, int col, int row) {
  // For a scale of 0.5, stride 16, column 10 and row 5, the input centre (160, 80) and radius 32
  // become (320, 160) and 64 in the image.
  const float scale = fit_into_input(width, height).scale;
  return Placement{float(col * stride) / scale, float(row * stride) / scale,
                   float(kRadiusInStrides * stride) / scale};
}

Placement draw_face_at(Image& img, int stride, int col, int row, const Person& who) {
  Placement p = place_face(img.width, img.height, stride, col, row);
  draw_face(img, p.cx, p.cy, p.radius, who);
  return p;
}

Detection expected_detection(uint32_t width, uint32_t height, int stride, int col, int row) {
  // The same 32-bit arithmetic as the engine's decode, with the model's constant rows.
  const float scale = fit_into_input(width, height).scale;
  const float s = float(stride);
  const float cx = float(col) * s, cy = float(row) * s;
  Detection d;
  for (int k = 0; k < 5; ++k) {
    // The offset is narrowed to float before it is multiplied by the stride. Regrouping these
    // terms can change the last bits and upset exact comparisons.
    d[2 * k] = (cx + s * float(unit(k, 0) * kRadiusInStrides)) / scale;
    d[2 * k + 1] = (cy + s * float(unit(k, 1) * kRadiusInStrides)) / scale;
  }
  const float m = float(kRadiusInStrides);
  // Left, top, right, bottom. With scale 0.5, stride 16, column 10 and row 5 the box is 256, 96,
  // 384, 224, which is the disc that place_face() describes.
  d[10] = (cx - s * m) / scale;
  d[11] = (cy - s * m) / scale;
  d[12] = (cx + s * m) / scale;
  d[13] = (cy + s * m) / scale;
  d[14] = 1;
  return d;
}

}  // namespace zelvora_server::faces::testing
