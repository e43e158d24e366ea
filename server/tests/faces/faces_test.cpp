// Face detection and embedding: the pure steps around inference, then the engine end to end with
// the generated test models.
#include "server/faces/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/diag.hpp"
#include "common/runtime/runtime.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "common/testing/temp_dir.hpp"

namespace zelvora_server::faces {
namespace {

namespace fs = std::filesystem;
using image::Image;
using image::Layout;

Detection box(float x1, float y1, float x2, float y2, float score) {
  Detection d{};
  d[10] = x1;
  d[11] = y1;
  d[12] = x2;
  d[13] = y2;
  d[14] = score;
  return d;
}

// ---- fitting into the model input

TEST(FitIntoInput, ShrinksOnlyLargeImages) {
  struct Case {
    uint32_t w, h;
    float scale;
    uint32_t nw, nh;
  } cases[] = {
      {500, 300, 1.0f, 500, 300},    // small: untouched
      {640, 640, 1.0f, 640, 640},    //
      {1280, 960, 0.5f, 640, 480},   // halves
      {4000, 3, 0.16f, 640, 1},      // round(0.48) = 0 is raised to 1
      {2048, 1365, 0.3125f, 640, 427},  // 426.5625 rounds up
      {1, 1000, 0.64f, 1, 640},      // round(0.64) = 1
  };
  for (const auto& c : cases) {
    Fit f = fit_into_input(c.w, c.h);
    EXPECT_FLOAT_EQ(f.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(f.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.nh) << c.w << "x" << c.h;
  }
}

TEST(FillDetInput, BgrPlanesScaledAndZeroPadded) {
  Image img;
  img.width = 2;
  img.height = 1;
  img.layout = Layout::RGB8;
  img.data = {255, 0, 10, 128, 127, 1};
  std::vector<float> input(3 * 640 * 640, 0.0f);
  fill_det_input(img, input);
  const size_t plane = 640 * 640;
  EXPECT_FLOAT_EQ(input[0], (10 - 127.5f) / 128);         // blue first
  EXPECT_FLOAT_EQ(input[plane + 0], (0 - 127.5f) / 128);  // green
  EXPECT_FLOAT_EQ(input[2 * plane + 0], 0.99609375f);     // red 255
  EXPECT_FLOAT_EQ(input[2 * plane + 1], 0.00390625f);     // red 128
  EXPECT_FLOAT_EQ(input[plane + 1], -0.00390625f);        // green 127
  EXPECT_EQ(input[2], 0.0f);                              // outside the image
  EXPECT_EQ(input[640], 0.0f);
}

// ---- decoding the detector's outputs

Output out(std::string name, std::vector<int64_t> shape, std::vector<float> data) {
  return Output{std::move(name), std::move(shape), std::move(data)};
}

// One group of n rows in which only row `hit` scores; boxes b and keypoints k on every row.
std::vector<Output> group(size_t n, size_t hit, float score, std::array<float, 4> b, std::array<float, 10> k) {
  std::vector<float> scores(n, 0.0f), boxes, kps;
  scores[hit] = score;
  for (size_t j = 0; j < n; ++j) {
    boxes.insert(boxes.end(), b.begin(), b.end());
    kps.insert(kps.end(), k.begin(), k.end());
  }
  const auto rows = int64_t(n);
  return {out("score", {rows, 1}, scores), out("bbox", {rows, 4}, boxes), out("kps", {rows, 10}, kps)};
}

const std::array<float, 10> kKps = {-1, -1, 1, -1, 0, 0, -1, 1, 1, 1};

TEST(GridLayout, SquareCountsAreOneRowPerCellOthersFindTheirGrid) {
  struct Case {
    uint64_t rows;
    bool one;
    uint32_t anchors, side;
  } cases[] = {
      {6400, true, 1, 0},    {1600, true, 1, 0},  {12800, false, 2, 80}, {3200, false, 2, 40},
      {800, false, 2, 20},   {19200, false, 3, 80}, {25600, true, 1, 0},  // 160 x 160 stays one per cell
      {7, true, 1, 0},       // fits no grid: decoded as written for one row per cell
  };
  for (const auto& c : cases) {
    GridLayout l = grid_layout(c.rows);
    EXPECT_EQ(l.one_per_cell, c.one) << c.rows;
    if (!c.one) {
      EXPECT_EQ(l.anchors, c.anchors) << c.rows;
      EXPECT_EQ(l.side, c.side) << c.rows;
    }
  }
}

TEST(DecodeCandidates, OneRowPerCellUsesCellCentres) {
  // 40 x 40 cells of stride 16; row 3 * 40 + 5 is column 5, row 3: centre (88, 56).
  auto outs = group(1600, 3 * 40 + 5, 0.9f, {1, 2, 3, 4}, kKps);
  auto c = decode_candidates(outs, 0.5f, 0.5f);
  ASSERT_EQ(c.size(), 1u);
  const Detection want = {(88 - 16) / 0.5f, (56 - 16) / 0.5f, (88 + 16) / 0.5f, (56 - 16) / 0.5f,
                          88 / 0.5f,        56 / 0.5f,        (88 - 16) / 0.5f, (56 + 16) / 0.5f,
                          (88 + 16) / 0.5f, (56 + 16) / 0.5f, (88 - 16) / 0.5f, (56 - 32) / 0.5f,
                          (88 + 48) / 0.5f, (56 + 64) / 0.5f, 0.9f};
  for (int i = 0; i < 15; ++i) EXPECT_FLOAT_EQ(c[0][i], want[i]) << i;
}

TEST(DecodeCandidates, TwoRowsPerCellUseCellCorners) {
  // 2 x 40 x 40 rows: row 2 * (3 * 40 + 5) + 1 is the second anchor of column 5, row 3: (80, 48).
  // Decoded as one row per cell it would land near (49.5, 90.5) instead.
  auto outs = group(3200, 2 * (3 * 40 + 5) + 1, 0.9f, {1, 2, 3, 4}, kKps);
  auto c = decode_candidates(outs, 1.0f, 0.5f);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FLOAT_EQ(c[0][4], 80);  // keypoint 2 has offset (0, 0): the anchor itself
  EXPECT_FLOAT_EQ(c[0][5], 48);
  EXPECT_FLOAT_EQ(c[0][10], 80 - 16);
  EXPECT_FLOAT_EQ(c[0][11], 48 - 32);
  EXPECT_FLOAT_EQ(c[0][12], 80 + 48);
  EXPECT_FLOAT_EQ(c[0][13], 48 + 64);

  // The first anchor of the first cell sits on the origin.
  auto first = decode_candidates(group(3200, 0, 0.9f, {0, 0, 0, 0}, kKps), 1.0f, 0.5f);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FLOAT_EQ(first[0][4], 0);
  EXPECT_FLOAT_EQ(first[0][5], 0);
}

TEST(DecodeCandidates, ThresholdIsInclusive) {
  auto outs = group(1600, 7, 0.35f, {1, 1, 1, 1}, kKps);
  EXPECT_EQ(decode_candidates(outs, 1.0f, 0.35f).size(), 1u);
  EXPECT_EQ(decode_candidates(outs, 1.0f, std::nextafter(0.35f, 1.0f)).size(), 0u);
}

TEST(DecodeCandidates, GroupingByKindAndRowCount) {
  auto outs = group(12800, 10, 0.9f, {1, 1, 1, 1}, kKps);
  // A later [1, 12800, 1] output is the same kind and row count as [12800, 1] and replaces it.
  std::vector<float> later(12800, 0.0f);
  later[20] = 0.8f;
  outs.push_back(out("score_again", {1, 12800, 1}, later));
  auto c = decode_candidates(outs, 1.0f, 0.5f);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FLOAT_EQ(c[0][14], 0.8f);
  EXPECT_FLOAT_EQ(c[0][4], 80);  // row 20: cell 10 of the 80 x 80 grid of stride 8

  // An output of another rank or width belongs to no group.
  outs.push_back(out("odd", {12800}, std::vector<float>(12800, 1.0f)));
  outs.push_back(out("wide", {12800, 5}, std::vector<float>(64000, 1.0f)));
  EXPECT_EQ(decode_candidates(outs, 1.0f, 0.5f).size(), 1u);

  // Without its keypoints the group yields nothing.
  auto no_kps = group(1600, 10, 0.9f, {1, 1, 1, 1}, kKps);
  no_kps.pop_back();
  EXPECT_TRUE(decode_candidates(no_kps, 1.0f, 0.1f).empty());

  // Groups of different row counts decode independently.
  auto two = group(1600, 10, 0.9f, {1, 1, 1, 1}, kKps);
  auto other = group(400, 3, 0.7f, {1, 1, 1, 1}, kKps);
  two.insert(two.end(), other.begin(), other.end());
  EXPECT_EQ(decode_candidates(two, 1.0f, 0.5f).size(), 2u);
}

// ---- suppression and ordering

TEST(BoxIou, EdgeCases) {
  EXPECT_FLOAT_EQ(box_iou(box(0, 0, 10, 10, 1), box(0, 0, 10, 10, 1)), 1.0f);
  EXPECT_EQ(box_iou(box(0, 0, 10, 10, 1), box(20, 20, 30, 30, 1)), 0.0f);
  EXPECT_EQ(box_iou(box(0, 0, 10, 10, 1), box(0, 0, 10, 4, 1)), 0.4f);
  // Inverted boxes have no area; zero areas give 0, not NaN, thanks to the 1e-9.
  EXPECT_EQ(box_iou(box(10, 10, 0, 0, 1), box(10, 10, 0, 0, 1)), 0.0f);
  // A NaN coordinate is ignored by max/min: the overlap uses the other box's edge while the NaN
  // box's own area counts as 0, so the overlap is huge and suppresses.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FLOAT_EQ(box_iou(box(nan, 0, 10, 10, 1), box(0, 0, 10, 10, 1)), 100 / 1e-9f);
  // Infinite overlaps give inf - inf: not a number.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(box_iou(box(0, 0, inf, 10, 1), box(0, 0, inf, 10, 1))));
}

TEST(NonMaxSuppression, KeepsAndDrops) {
  // Identical boxes: the lower score goes, whatever the input order.
  auto same = non_max_suppression({box(0, 0, 10, 10, 0.5f), box(0, 0, 10, 10, 0.9f)});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0][14], 0.9f);

  // IoU exactly 0.4 is not "greater than 0.4": both stay.
  EXPECT_EQ(non_max_suppression({box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 4, 0.8f)}).size(), 2u);

  // A NaN overlap drops the later candidate.
  const float inf = std::numeric_limits<float>::infinity();
  auto nan_iou = non_max_suppression({box(0, 0, inf, 10, 0.9f), box(5, 0, inf, 10, 0.8f)});
  ASSERT_EQ(nan_iou.size(), 1u);
  EXPECT_EQ(nan_iou[0][14], 0.9f);

  // Only overlaps with kept boxes count: c overlaps b, which a removed, so c stays.
  auto chain = non_max_suppression(
      {box(0, 0, 10, 10, 0.9f), box(2, 0, 12, 10, 0.8f), box(7, 0, 17, 10, 0.7f)});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1][14], 0.7f);
}

TEST(SortByArea, LargestFirstStableOnTies) {
  auto kept = non_max_suppression(
      {box(0, 0, 10, 10, 0.9f), box(100, 100, 130, 130, 0.5f), box(50, 50, 60, 60, 0.8f)});
  sort_by_area(kept);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0][14], 0.5f);  // the largest box, despite the lowest score
  EXPECT_EQ(kept[1][14], 0.9f);  // equal areas stay in score order
  EXPECT_EQ(kept[2][14], 0.8f);
}

// ---- alignment

// Source pixel (x, y) of the test image: distinct per channel, so swapped axes or channels show.
Image pattern_image(uint32_t w, uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.layout = Layout::RGB8;
  img.data.resize(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.data.data() + (size_t(y) * w + x) * 3;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t((x * 7 + y * 13) % 251);
    }
  }
  return img;
}

const double kTemplate[5][2] = {{38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366},
                                {41.5493, 92.3655}, {70.7299, 92.2041}};

Detection keypoints(double (*map)(double, double, int)) {
  Detection d{};
  for (int k = 0; k < 5; ++k) {
    d[2 * k] = float(map(kTemplate[k][0], kTemplate[k][1], 0));
    d[2 * k + 1] = float(map(kTemplate[k][0], kTemplate[k][1], 1));
  }
  return d;
}

const uint8_t* crop_px(const std::vector<uint8_t>& crop, int i, int j) { return crop.data() + (j * 112 + i) * 3; }
const uint8_t* img_px(const Image& img, int x, int y) { return img.data.data() + (size_t(y) * img.width + x) * 3; }

TEST(AlignCrop, TemplateKeypointsCopyPixels) {
  const Image img = pattern_image(200, 200);
  auto det = keypoints([](double x, double y, int axis) { return axis ? y : x; });
  Similarity t = fit_similarity(det);
  EXPECT_NEAR(t.a, 1, 1e-6);
  EXPECT_NEAR(t.b, 0, 1e-6);
  EXPECT_NEAR(t.cx, 0, 1e-4);
  EXPECT_NEAR(t.cy, 0, 1e-4);
  auto crop = align_crop(img, det);
  // Column 0 and row 0 sample within 1e-5 of the image edge, on either side of it depending on
  // rounding: they are left out.
  for (int j = 1; j < 112; ++j)
    for (int i = 1; i < 112; ++i)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(crop_px(crop, i, j)[c], img_px(img, i, j)[c]) << i << "," << j;
}

TEST(AlignCrop, DoubledKeypointsAverageFourPixels) {
  // Every 2 x 2 block averages to a whole number, so rounding cannot hide a misplaced sample.
  Image img = pattern_image(240, 240);
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 240; ++x) {
      uint8_t* p = img.data.data() + (size_t(y) * 240 + x) * 3;
      p[0] = uint8_t(x / 2 + 1 + (x % 2) - (y % 2));
      p[1] = uint8_t(y / 2 + 1 + (y % 2) - (x % 2));
      p[2] = uint8_t(((x / 2) * 3 + (y / 2) * 5) % 200 + 2 * (x % 2) - 2 * (y % 2) + 10);
    }
  auto det = keypoints([](double x, double y, int axis) { return 2 * (axis ? y : x); });
  Similarity t = fit_similarity(det);
  EXPECT_NEAR(t.a, 0.5, 1e-6);
  EXPECT_NEAR(t.b, 0, 1e-6);
  auto crop = align_crop(img, det);
  for (int j = 0; j < 112; ++j)
    for (int i = 0; i < 112; ++i)
      for (int c = 0; c < 3; ++c) {
        const int sum = img_px(img, 2 * i, 2 * j)[c] + img_px(img, 2 * i + 1, 2 * j)[c] +
                        img_px(img, 2 * i, 2 * j + 1)[c] + img_px(img, 2 * i + 1, 2 * j + 1)[c];
        ASSERT_EQ(sum % 4, 0);
        ASSERT_EQ(crop_px(crop, i, j)[c], sum / 4) << i << "," << j << " channel " << c;
      }
}

TEST(AlignCrop, QuarterTurnRotatesWithoutMirroring) {
  const Image img = pattern_image(220, 150);
  auto det = keypoints([](double x, double y, int axis) { return axis ? x : 200 - y; });
  Similarity t = fit_similarity(det);
  EXPECT_NEAR(t.a, 0, 1e-6);
  EXPECT_NEAR(t.b, -1, 1e-6);
  EXPECT_NEAR(t.cx, 0, 1e-4);
  EXPECT_NEAR(t.cy, 200, 1e-4);
  auto crop = align_crop(img, det);
  for (int j = 0; j < 112; ++j)
    for (int i = 0; i < 112; ++i)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(crop_px(crop, i, j)[c], img_px(img, 199 - j, i)[c]) << i << "," << j;
}

TEST(AlignCrop, LastColumnAndRowAndOutsideAreBlack) {
  // Template keypoints on a 100 x 80 image: crop (i, j) samples (i, j), which needs i < 99, j < 79.
  const Image img = pattern_image(100, 80);
  auto crop = align_crop(img, keypoints([](double x, double y, int axis) { return axis ? y : x; }));
  auto black = [&](int i, int j) {
    const uint8_t* p = crop_px(crop, i, j);
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
  };
  EXPECT_FALSE(black(98, 78));
  EXPECT_EQ(crop_px(crop, 98, 78)[0], 98);
  EXPECT_TRUE(black(99, 10));
  EXPECT_TRUE(black(10, 79));
  EXPECT_TRUE(black(111, 111));
}

TEST(AlignCrop, CoincidingKeypointsGiveABlackCropInput) {
  const Image img = pattern_image(200, 200);
  Detection det{};
  det.fill(50.0f);
  EXPECT_TRUE(fit_similarity(det).degenerate);
  auto input = rec_input(align_crop(img, det));
  ASSERT_EQ(input.size(), 3u * 112 * 112);
  for (float v : input) ASSERT_EQ(v, -0.99609375f);
}

TEST(RecInput, RgbPlanes) {
  std::vector<uint8_t> crop(112 * 112 * 3, 0);
  uint8_t* p = crop.data() + (2 * 112 + 1) * 3;  // column 1, row 2
  p[0] = 255;
  p[1] = 128;
  p[2] = 1;
  auto input = rec_input(crop);
  const size_t at = 2 * 112 + 1, plane = 112 * 112;
  EXPECT_EQ(input[at], 0.99609375f);
  EXPECT_EQ(input[plane + at], 0.00390625f);
  EXPECT_EQ(input[2 * plane + at], (1 - 127.5f) * 0.0078125f);
}

// ---- embeddings

TEST(Embedding, NormalisedToUnitLengthZeroStaysZero) {
  std::vector<float> v = {3, 4};
  l2_normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zero(512, 0.0f);
  l2_normalize(zero);
  for (float x : zero) ASSERT_EQ(x, 0.0f);
}

TEST(Embedding, ByteFormIsLittleEndianFloats) {
  const std::vector<float> v = {1.0f, -2.0f};
  EXPECT_EQ(embedding_to_bytes(v), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  std::vector<uint8_t> ten = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0xAA, 0xBB};
  EXPECT_EQ(embedding_from_bytes(ten), v);
  EXPECT_TRUE(embedding_from_bytes({}).empty());
  EXPECT_TRUE(embedding_from_bytes(std::vector<uint8_t>{1, 2, 3}).empty());
  const std::vector<float> odd = {0.1f, -0.0f, std::numeric_limits<float>::denorm_min(), 3.4e38f};
  auto back = embedding_from_bytes(embedding_to_bytes(odd));
  ASSERT_EQ(back.size(), odd.size());
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(odd[i]));
}

// ---- the session lock

TEST(SessionLock, ThrowingHolderPoisonsOrdinaryUseDoesNot) {
  SessionLock lock("det session poisoned");
  { auto g = lock.lock(); }
  { auto g = lock.lock(); }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto g = lock.lock();
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_TRUE(lock.poisoned());
  try {
    auto g = lock.lock();
    FAIL() << "a poisoned lock must not be handed out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "det session poisoned");
  }
  // A failed attempt leaves the mutex free: the next attempt fails the same way instead of hanging.
  EXPECT_THROW(lock.lock(), std::runtime_error);

  // On the blocking pool the throw fails the job, which the awaiting task sees as a Join error.
  auto job = [&lock] { auto g = lock.lock(); };
  auto failed = boost::asio::co_spawn(zelvora::rt::io(), zelvora::rt::spawn_blocking(std::move(job)),
                                      boost::asio::use_future).get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), zelvora::ErrorKind::Join);
  EXPECT_EQ(failed.error().message(), "det session poisoned");
}

// ---- the engine with the test models

struct DiagCapture {
  std::mutex m;
  std::vector<std::tuple<zelvora::diag::Level, std::string, std::string>> events;
  DiagCapture() {
    zelvora::diag::set_sink([this](zelvora::diag::Level l, std::string_view target, const std::string& text) {
      std::lock_guard lk(m);
      events.emplace_back(l, std::string(target), text);
    });
  }
  ~DiagCapture() { zelvora::diag::set_sink({}); }
};

void copy_model(const char* name, const fs::path& to) {
  fs::copy_file(testing::test_models_dir() / name, to / name, fs::copy_options::overwrite_existing);
}

TEST(FaceEngineLoad, MissingModelsMeanNoEngine) {
  zelvora_test::TempDir dir;
  auto none = FaceEngine::load(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  copy_model(kRecModelFile, dir.path());  // the recogniser alone is not enough
  auto rec_only = FaceEngine::load(dir.path());
  ASSERT_TRUE(rec_only.ok());
  EXPECT_FALSE(rec_only->has_value());

  fs::remove(dir / kRecModelFile);
  copy_model(kDetModelFile, dir.path());
  auto det_only = FaceEngine::load(dir.path());
  ASSERT_TRUE(det_only.ok());
  EXPECT_FALSE(det_only->has_value());
}

TEST(FaceEngineLoad, BrokenModelsAreErrorsNamingTheModel) {
  zelvora_test::TempDir dir;
  std::ofstream(dir / kDetModelFile) << "not a model";
  copy_model(kRecModelFile, dir.path());
  auto det = FaceEngine::load(dir.path());
  ASSERT_FALSE(det.ok());
  EXPECT_EQ(det.error().message(), "loading face detection model (det_10g.onnx) from " + (dir / kDetModelFile).string());
  EXPECT_NE(det.error().full().find("Protobuf parsing failed"), std::string::npos) << det.error().full();

  copy_model(kDetModelFile, dir.path());
  std::ofstream(dir / kRecModelFile) << "not a model either";
  auto rec = FaceEngine::load(dir.path());
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(),
            "loading face recognition model (w600k_r50.onnx) from " + (dir / kRecModelFile).string());
}

TEST(FaceEngineLoad, ReportsWhereTheModelsCameFrom) {
  DiagCapture cap;
  auto dir = testing::test_models_dir();
  auto engine = FaceEngine::load(dir);
  ASSERT_TRUE(engine.ok()) << engine.error().full();
  ASSERT_TRUE(engine->has_value());
  std::lock_guard lk(cap.m);
  ASSERT_EQ(cap.events.size(), 1u);
  EXPECT_EQ(std::get<0>(cap.events[0]), zelvora::diag::Level::Info);
  EXPECT_EQ(std::get<1>(cap.events[0]), "zelvora_server::faces");
  EXPECT_EQ(std::get<2>(cap.events[0]), "face models loaded from " + dir.string());
}

class FaceEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = FaceEngine::load(testing::test_models_dir());
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    ASSERT_TRUE(loaded->has_value());
    engine_ = **loaded;
  }
  static void TearDownTestSuite() { engine_.reset(); }

  static std::vector<Detection> detect(const Image& img, float threshold = 0.35f) {
    auto d = engine_->detect(img, threshold);
    if (!d) throw std::runtime_error(d.error().full());
    return *d;
  }
  static std::vector<float> embed(const Image& img, const Detection& det) {
    auto e = engine_->embed(img, det);
    if (!e) throw std::runtime_error(e.error().full());
    return *e;
  }

  static inline std::shared_ptr<FaceEngine> engine_;
};

void expect_detection(const Detection& got, const Detection& want) {
  for (int i = 0; i < 14; ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "value " << i;
  EXPECT_GT(got[14], 0.8f);
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
  return s;
}

TEST_F(FaceEngineTest, EmptyAndExtremeImages) {
  Image empty;
  empty.width = 0;
  empty.height = 300;
  EXPECT_TRUE(detect(empty).empty());
  // Resized to 640 x 1: runs, finds nothing.
  EXPECT_TRUE(detect(testing::background_image(4000, 3)).empty());
  EXPECT_TRUE(detect(testing::background_image(640, 480)).empty());
}

TEST_F(FaceEngineTest, SmallImageIsNotResized) {
  Image img = testing::background_image(500, 300);
  testing::draw_face_at(img, 16, 15, 9, testing::person(0));
  auto dets = detect(img);
  ASSERT_EQ(dets.size(), 1u);
  expect_detection(dets[0], testing::expected_detection(500, 300, 16, 15, 9));
  EXPECT_FLOAT_EQ(dets[0][10], 240 - 32);  // scale 1: model pixels are image pixels
}

// A 1280 x 960 photo (scale 0.5) with four people at the three strides.
struct Scene {
  Image image;
  struct Face {
    int stride, col, row, person;
  };
  std::vector<Face> faces = {{32, 5, 5, 0}, {16, 24, 8, 1}, {16, 10, 22, 3}, {8, 60, 40, 2}};
  Scene() : image(testing::background_image(1280, 960, 7)) {
    for (const auto& f : faces) testing::draw_face_at(image, f.stride, f.col, f.row, testing::person(f.person));
  }
  Detection expected(const Face& f) const {
    return testing::expected_detection(image.width, image.height, f.stride, f.col, f.row);
  }
};

TEST_F(FaceEngineTest, FindsEveryFaceLargestFirstInImagePixels) {
  Scene scene;
  auto dets = detect(scene.image);
  ASSERT_EQ(dets.size(), 4u);
  expect_detection(dets[0], scene.expected(scene.faces[0]));
  expect_detection(dets[3], scene.expected(scene.faces[3]));
  // The two stride-16 faces have equal boxes; their order follows the score.
  const bool swapped = dets[1][10] != scene.expected(scene.faces[1])[10];
  expect_detection(dets[swapped ? 2 : 1], scene.expected(scene.faces[1]));
  expect_detection(dets[swapped ? 1 : 2], scene.expected(scene.faces[2]));
  EXPECT_GE(dets[1][14], dets[2][14]);
  // Coordinates are divided by the fit scale 0.5: the largest face is 256 pixels wide.
  EXPECT_FLOAT_EQ(dets[0][12] - dets[0][10], 256);
}

TEST_F(FaceEngineTest, AnyPixelLayoutGivesTheSameFaces) {
  Scene scene;
  Image rgba;
  rgba.width = scene.image.width;
  rgba.height = scene.image.height;
  rgba.layout = Layout::RGBA8;
  for (size_t p = 0; p < size_t(rgba.width) * rgba.height; ++p) {
    rgba.data.insert(rgba.data.end(), scene.image.data.begin() + 3 * p, scene.image.data.begin() + 3 * p + 3);
    rgba.data.push_back(200);
  }
  auto a = detect(scene.image), b = detect(rgba);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]);
  auto ea = embed(scene.image, a[0]), eb = embed(rgba, b[0]);
  EXPECT_EQ(ea, eb);
}

TEST_F(FaceEngineTest, SelfieMatchesTheSamePersonOnly) {
  Scene scene;
  auto dets = detect(scene.image);
  ASSERT_EQ(dets.size(), 4u);

  // A portrait selfie of person 3, fitted by 0.8, larger and elsewhere than in the photo.
  Image selfie = testing::background_image(600, 800, 3);
  testing::draw_face_at(selfie, 32, 10, 12, testing::person(3));
  auto found = detect(selfie, 0.3f);
  ASSERT_EQ(found.size(), 1u);
  expect_detection(found[0], testing::expected_detection(600, 800, 32, 10, 12));
  auto me = embed(selfie, found[0]);
  float norm = dot(me, me);
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
  EXPECT_EQ(me.size(), 512u);

  for (const auto& d : dets) {
    auto e = embed(scene.image, d);
    // Which drawn face is this detection?
    const Scene::Face* face = nullptr;
    for (const auto& f : scene.faces)
      if (scene.expected(f)[10] == d[10] && scene.expected(f)[11] == d[11]) face = &f;
    ASSERT_NE(face, nullptr);
    if (face->person == 3) {
      EXPECT_GT(dot(me, e), 0.9f);
    } else {
      EXPECT_LT(dot(me, e), 0.3f) << "person " << face->person;
    }
  }
}

TEST_F(FaceEngineTest, DistinctPersonsScoreLow) {
  // Each person alone, then every pair compared.
  std::vector<std::vector<float>> emb;
  for (int p = 0; p < testing::kPersonCount; ++p) {
    Image img = testing::background_image(640, 640, 10 + p);
    testing::draw_face_at(img, 16, 20, 20, testing::person(p));
    auto dets = detect(img);
    ASSERT_EQ(dets.size(), 1u) << "person " << p;
    emb.push_back(embed(img, dets[0]));
  }
  for (int a = 0; a < testing::kPersonCount; ++a)
    for (int b = a + 1; b < testing::kPersonCount; ++b) EXPECT_LT(dot(emb[a], emb[b]), 0.3f) << a << " vs " << b;
}

TEST_F(FaceEngineTest, DegenerateKeypointsEmbedTheBlackCrop) {
  Image img = testing::background_image(300, 300);
  Detection det{};
  det.fill(100.0f);
  auto e = embed(img, det);
  // The test recogniser sees no colour in a black crop: all zeros, kept as zeros.
  ASSERT_EQ(e.size(), 512u);
  for (float v : e) ASSERT_EQ(v, 0.0f);
}

TEST_F(FaceEngineTest, ConcurrentDetectionsAndEmbeddingsAgree) {
  Scene scene;
  auto want = detect(scene.image);
  auto want_e = embed(scene.image, want[0]);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (t % 2 == 0) {
          auto d = engine_->detect(scene.image, 0.35f);
          if (!d || *d != want) ++mismatches;
        } else {
          auto e = engine_->embed(scene.image, want[0]);
          if (!e || *e != want_e) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zelvora_server::faces
