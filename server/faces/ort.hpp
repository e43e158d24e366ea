// A small binding to ONNX Runtime 1.22 through its C function table, covering only what the face
// engine needs: sessions from model files with an optimisation level and a thread count, the names
// of a session's inputs and outputs, 32-bit float tensors over our own buffers, one run, and
// reading an output's shape and data.
//
// No ONNX Runtime header is used: the table's slots and the few structs we read are declared in
// ort.cpp. The library is opened with dlopen on first use (ZV_ORT_DIR/libonnxruntime.so.1 first,
// then the plain soname), so a server without it still starts; only creating a session needs it.
//
// Every ONNX Runtime object is owned by exactly one of the classes below and released by its
// destructor; every failing status becomes an Error carrying the runtime's own message.
//
// Thread-safety: `library()` may be called from any thread. Objects may be moved between threads,
// but one object must not be used by two threads at the same time (the face engine puts each
// session behind its own lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::faces::ort {

using zelvora::Error;
using zelvora::Result;
using zelvora::Status;

struct Api;  // the function table, declared in ort.cpp

// The runtime's opaque object types; only pointers to them ever cross the boundary.
namespace c {
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
}  // namespace c

// The loaded library's table. Opens the library the first time; the outcome, success or failure,
// is kept for the life of the process (the library is never unloaded).
Result<const Api*> library();
// The library's own version text ("1.22.0"), or the load error.
Result<std::string> version();

inline constexpr int kOptimizeAll = 99;  // GraphOptimizationLevel ORT_ENABLE_ALL

class SessionOptions {
 public:
  static Result<SessionOptions> create();
  SessionOptions(SessionOptions&&) noexcept;
  SessionOptions& operator=(SessionOptions&&) noexcept;
  ~SessionOptions();

  // 0, 1, 2 or kOptimizeAll; the runtime rejects anything else.
  Status set_graph_optimization_level(int level);
  // At least 1: the runtime silently accepts negative counts, so they are refused here.
  Status set_intra_op_threads(int threads);
  // A session setting by its key and value, such as "session.intra_op.allow_spinning" = "0". The
  // runtime checks only the key's form here; what it makes of the value shows when it runs.
  Status add_config_entry(const std::string& key, const std::string& value);

 private:
  friend class Session;
  SessionOptions(const Api* api, c::OrtSessionOptions* raw) : api_(api), raw_(raw) {}
  const Api* api_ = nullptr;
  c::OrtSessionOptions* raw_ = nullptr;
};

// A tensor value. Either wraps a caller's buffer (inputs) or owns what a run produced (outputs).
class Value {
 public:
  // A float tensor over `data` without copying it: the buffer must stay alive and unchanged for as
  // long as the value exists. The runtime checks that the buffer covers the shape.
  static Result<Value> tensor_over(std::span<float> data, std::span<const int64_t> shape);

  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  struct FloatView {
    std::vector<int64_t> shape;
    std::span<const float> data;  // borrowed from the value; valid while it lives
  };
  // The shape and the elements of a float tensor; an error for any other element type.
  Result<FloatView> read_floats() const;

 private:
  friend class Session;
  Value(const Api* api, c::OrtValue* raw, c::OrtMemoryInfo* mem) : api_(api), raw_(raw), mem_(mem) {}
  void release();
  const Api* api_ = nullptr;
  c::OrtValue* raw_ = nullptr;
  c::OrtMemoryInfo* mem_ = nullptr;  // only for values over our buffers; released after the value
};

class Session {
 public:
  // Loads a model file. The options are copied by the runtime and may be dropped afterwards.
  static Result<Session> create(const std::filesystem::path& model, const SessionOptions& options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // In the model's order, read once when the session is created.
  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs with the given named inputs and returns the requested outputs in the requested order.
  Result<std::vector<Value>> run(std::span<const std::string> input_names,
                                 std::span<const Value* const> inputs,
                                 std::span<const std::string> output_names);
  // The common case: one input.
  Result<std::vector<Value>> run(const std::string& input_name, const Value& input,
                                 std::span<const std::string> output_names);

 private:
  Session(const Api* api, c::OrtEnv* env, c::OrtSession* raw) : api_(api), env_(env), raw_(raw) {}
  void release();
  const Api* api_ = nullptr;
  c::OrtEnv* env_ = nullptr;  // one reference on the process-wide environment, dropped after raw_
  c::OrtSession* raw_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace zelvora_server::faces::ort
