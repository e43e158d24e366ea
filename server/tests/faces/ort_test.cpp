// The ONNX Runtime binding against the real library and the generated test models.
#include "server/faces/ort.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "server/tests/support/faces_fixture.hpp"
#include "common/testing/temp_dir.hpp"

namespace zelvora_server::faces::ort {
namespace {

namespace fs = std::filesystem;

// These tests drive the binding end to end: a session is opened from a generated model,
// caller-owned floats are wrapped as a tensor, the model runs, and the outputs are read back as
// views. This helper and the next build the configured sessions that the model tests share, so a
// bad option shows up here first. Buffers handed to a tensor are borrowed, not copied, and must
// outlive every value and run that uses them. The failure tests match fragments of the error text,
// which ties them to the wording of the linked library.
SessionOptions options(int level = kOptimizeAll, int threads = 4) {
  auto o = SessionOptions::create();
  EXPECT_TRUE(o.ok()) << (o ? "" : o.error().full());
  EXPECT_TRUE(o->set_graph_optimization_level(level).ok());
  EXPECT_TRUE(o->set_intra_op_threads(threads).ok());
  return std::move(*o);
}

// Throws rather than asserting, because gtest's ASSERT macros only work in functions returning
// void. GoogleTest reports the escaping exception as a failure of the calling test.
Session open(const char* file) {
  auto s = Session::create(testing::test_models_dir() / file, options());
  if (!s) throw std::runtime_error(s.error().full());
  return std::move(*s);
}

TEST(OrtBinding, LoadsTheLibraryOfVersion122) {
  auto v = version();
  ASSERT_TRUE(v.ok()) << "configure with -DZV_ORT_DIR=$(scripts/onnxruntime.sh): " << v.error().full();
  EXPECT_EQ(*v, "1.22.0");
}

TEST(OrtBinding, SessionsReportNamesInModelOrder) {
  Session det = open("det_10g.onnx");
  EXPECT_EQ(det.input_names(), std::vector<std::string>{"input.1"});
  EXPECT_EQ(det.output_names(), (std::vector<std::string>{"score_8", "score_16", "score_32", "bbox_8", "bbox_16",
                                                          "bbox_32", "kps_8", "kps_16", "kps_32"}));
  Session rec = open("w600k_r50.onnx");
  EXPECT_EQ(rec.input_names(), std::vector<std::string>{"input.1"});
  EXPECT_EQ(rec.output_names(), std::vector<std::string>{"683"});
}

TEST(OrtBinding, RunReturnsRequestedOutputsInRequestedOrder) {
  Session det = open("det_10g.onnx");
  std::vector<float> input(3 * 640 * 640, 0.0f);
  const int64_t shape[] = {1, 3, 640, 640};
  auto x = Value::tensor_over(input, shape);
  ASSERT_TRUE(x.ok()) << x.error().full();

  // A wrapped input reads back as our own buffer, not a copy.
  auto in = x->read_floats();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->data.data(), input.data());
  EXPECT_EQ(in->shape, (std::vector<int64_t>{1, 3, 640, 640}));

  // Neither the model's order nor a sorted one, so outputs returned in declaration order would
  // fail the shape checks below.
  const std::vector<std::string> wanted = {"kps_32", "score_8", "bbox_16"};
  auto outs = det.run("input.1", *x, wanted);
  ASSERT_TRUE(outs.ok()) << outs.error().full();
  ASSERT_EQ(outs->size(), 3u);
  // Row counts follow from the 640-pixel side and the number in each name, with two rows per grid
  // cell: 640/32 = 20 gives 20*20*2 = 800, 640/8 = 80 gives 12800, and 640/16 = 40 gives 3200.
  const std::vector<std::vector<int64_t>> shapes = {{800, 10}, {12800, 1}, {3200, 4}};
  for (size_t i = 0; i < 3; ++i) {
    auto v = (*outs)[i].read_floats();
    ASSERT_TRUE(v.ok()) << v.error().full();
    EXPECT_EQ(v->shape, shapes[i]) << wanted[i];
    EXPECT_EQ(int64_t(v->data.size()), shapes[i][0] * shapes[i][1]);
  }
  // Box distances are the model's constant 2 strides on every side.
  auto boxes = (*outs)[2].read_floats();
  EXPECT_FLOAT_EQ(boxes->data[0], 2.0f);
  // Last element of the 3200 x 4 output: row 3199, column 3, index 12799. Checking both ends shows
  // that the view spans the whole tensor.
  EXPECT_FLOAT_EQ(boxes->data[4 * 3199 + 3], 2.0f);
}

TEST(OrtBinding, RunComputesOnTheGivenData) {
  // The test recogniser is linear in its input: doubling the input doubles the output.
  Session rec = open("w600k_r50.onnx");
  std::vector<float> a(3 * 112 * 112), b(a.size());
  // A repeatable, uneven pattern from -0.5 up to just under 0.5. For i = 1, 7919 % 255 = 14,
  // giving 14/255 - 0.5, about -0.445.
  for (size_t i = 0; i < a.size(); ++i) a[i] = float((i * 7919) % 255) / 255.0f - 0.5f;
  for (size_t i = 0; i < a.size(); ++i) b[i] = 2 * a[i];
  const int64_t shape[] = {1, 3, 112, 112};
  const std::vector<std::string> out = {"683"};
  auto xa = Value::tensor_over(a, shape), xb = Value::tensor_over(b, shape);
  auto ya = rec.run("input.1", *xa, out), yb = rec.run("input.1", *xb, out);
  ASSERT_TRUE(ya.ok() && yb.ok());
  auto va = (*ya)[0].read_floats(), vb = (*yb)[0].read_floats();
  ASSERT_EQ(va->shape, (std::vector<int64_t>{1, 512}));
  float norm = 0;
  for (size_t i = 0; i < 512; ++i) {
    EXPECT_NEAR(vb->data[i], 2 * va->data[i], 1e-4f);
    norm += va->data[i] * va->data[i];
  }
  // An all-zero output would also pass the doubling check, so the squared length must be clearly
  // above zero.
  EXPECT_GT(norm, 1e-3f);
}

TEST(OrtBinding, FailingStatusesCarryTheRuntimeMessage) {
  Session rec = open("w600k_r50.onnx");
  std::vector<float> buf(3 * 112 * 112);
  const int64_t shape[] = {1, 3, 112, 112};
  auto x = Value::tensor_over(buf, shape);
  ASSERT_TRUE(x.ok());

  // The tensor has the shape used for the successful runs, which leaves the name as the only
  // reason to fail.
  auto bad_in = rec.run("nope", *x, std::vector<std::string>{"683"});
  ASSERT_FALSE(bad_in.ok());
  EXPECT_NE(bad_in.error().full().find("Invalid input name: nope"), std::string::npos) << bad_in.error().full();

  auto bad_out = rec.run("input.1", *x, std::vector<std::string>{"missing"});
  ASSERT_FALSE(bad_out.ok());
  EXPECT_NE(bad_out.error().full().find("Invalid output name: missing"), std::string::npos);

  // One float short: the shape needs 1*3*4*4 = 48 floats or 192 bytes, while 47 floats supply 188.
  std::vector<float> small(47);
  const int64_t small_shape[] = {1, 3, 4, 4};
  auto too_small = Value::tensor_over(small, small_shape);
  ASSERT_FALSE(too_small.ok());
  EXPECT_NE(too_small.error().full().find("not enough space: expected 192, got 188"), std::string::npos)
      << too_small.error().full();

  auto o = SessionOptions::create();
  ASSERT_TRUE(o.ok());
  // The runtime's levels jump from 2 to 99, so 3 falls in the gap.
  auto level = o->set_graph_optimization_level(3);
  ASSERT_FALSE(level.ok());
  EXPECT_NE(level.error().full().find("graph_optimization_level is not valid"), std::string::npos);
  EXPECT_FALSE(o->set_intra_op_threads(-1).ok());
  // Zero is refused just like a negative count, so callers must pass an explicit positive number
  // of threads.
  EXPECT_FALSE(o->set_intra_op_threads(0).ok());
  auto no_key = o->add_config_entry("", "0");
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.error().full().find("Config key is empty"), std::string::npos) << no_key.error().full();
}

TEST(OrtBinding, SessionCreationFailures) {
  zelvora_test::TempDir dir;
  auto missing = Session::create(dir.path() / "absent.onnx", options());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find("File doesn't exist"), std::string::npos) << missing.error().full();

  const fs::path junk = dir.path() / "junk.onnx";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the session reads it.
  std::ofstream(junk) << "this is not a model";
  auto not_model = Session::create(junk, options());
  ASSERT_FALSE(not_model.ok());
  EXPECT_NE(not_model.error().full().find("Protobuf parsing failed"), std::string::npos) << not_model.error().full();
}

TEST(OrtBinding, ObjectsMoveWithoutDoubleRelease) {
  // Sanitizer builds turn a double or missing release into a failure of this test.
  Session a = open("w600k_r50.onnx");
  Session b = std::move(a);
  // Assigns into a moved-from session. Now b holds the recogniser and a the detector; after the
  // swap a is the recogniser again, hence the single output "683" below.
  a = open("det_10g.onnx");
  std::swap(a, b);
  EXPECT_EQ(a.output_names(), std::vector<std::string>{"683"});
  std::vector<float> buf(48);
  const int64_t shape[] = {1, 3, 4, 4};
  auto v = Value::tensor_over(buf, shape);
  ASSERT_TRUE(v.ok());
  // Only the handle moves. The floats stay in buf, which has to live until the view has been read.
  Value w = std::move(*v);
  auto view = w.read_floats();
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data.size(), 48u);
}

}  // namespace
}  // namespace zelvora_server::faces::ort
