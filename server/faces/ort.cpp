/*
 * Turns ONNX Runtime's C function table into the move-only classes of the header. A first call to
 * library() opens the shared object, fetches the table and keeps the outcome, and the objects made
 * here carry a pointer to that one Api. Runtime calls that can fail go through Api::check, which
 * frees the status and hands back a Status, so callers only test and return. The usual path is
 * options, then a Session from a model file, then a Value laid over the caller's floats, then run,
 * and read_floats on the outputs. Raw pointers change hands by exchange with null, which keeps
 * each release single.
 */
#include "server/faces/ort.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace zelvora_server::faces::ort {

using namespace c;

namespace c {
struct OrtStatus;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
}  // namespace c

namespace {

// API version of the 1.22 table. A newer library still answers GetApi(22) with the same layout.
constexpr uint32_t kApiVersion = 22;

// Enum values (every runtime enum is a 4-byte int).
constexpr int kLogWarning = 2;
// These two describe the memory behind a tensor made by tensor_over: plain CPU memory that the
// caller owns.
constexpr int kAllocatorDevice = 0;
constexpr int kMemTypeDefault = 0;
// Used in both directions: tensor_over labels its buffer with it, and read_floats refuses a tensor
// whose element type differs.
constexpr int kElementFloat = 1;

// Layout of what OrtGetApiBase returns. The members are read by offset, so their order and
// signatures must match the library's.
struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

// The allocator struct is read by the runtime's own code; we only need its Free member.
struct OrtAllocatorLayout {
  // Version and Alloc are never used here, but they must stay in front so that Free is read from
  // the right offset.
  uint32_t version;
  void* (*Alloc)(OrtAllocator*, size_t);
  void (*Free)(OrtAllocator*, void*);
};

}  // namespace

// Typed views of the slots we call. The slot numbers are the table's fixed positions in API 22.
struct Api {
  // Points into the library's own memory. It stays valid because the library handle is never
  // closed.
  const void* const* table;
  const char* version_text;

  // Reads entry n of the table as a function of type Fn. For example, slot<Fn>(2) takes the third
  // pointer, since numbering starts at zero. The compiler cannot check the number or the
  // signature: a wrong one still builds and then calls another function or passes garbage, so
  // change a slot and its type only together.
  template <class Fn>
  Fn slot(int n) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table[n]));
  }

  // The returned text belongs to the status and dies with it, so copy it before calling
  // ReleaseStatus.
  const char* GetErrorMessage(const OrtStatus* s) const {
    return slot<const char* (*)(const OrtStatus*)>(2)(s);
  }
  OrtStatus* CreateEnv(int level, const char* id, OrtEnv** out) const {
    return slot<OrtStatus* (*)(int, const char*, OrtEnv**)>(3)(level, id, out);
  }
  OrtStatus* CreateSession(const OrtEnv* env, const char* path, const OrtSessionOptions* opt,
                           OrtSession** out) const {
    return slot<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(7)(
        env, path, opt, out);
  }
  // One count covers both in_names and in, so the two arrays must be equally long. An entry of out
  // that is null on entry is allocated by the runtime and then belongs to the caller.
  OrtStatus* Run(OrtSession* s, const OrtRunOptions* ro, const char* const* in_names,
                 const OrtValue* const* in, size_t n_in, const char* const* out_names, size_t n_out,
                 OrtValue** out) const {
    return slot<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*,
                               const OrtValue* const*, size_t, const char* const*, size_t,
                               OrtValue**)>(9)(s, ro, in_names, in, n_in, out_names, n_out, out);
  }
  OrtStatus* CreateSessionOptions(OrtSessionOptions** out) const {
    return slot<OrtStatus* (*)(OrtSessionOptions**)>(10)(out);
  }
  OrtStatus* SetSessionGraphOptimizationLevel(OrtSessionOptions* o, int level) const {
    return slot<OrtStatus* (*)(OrtSessionOptions*, int)>(23)(o, level);
  }
  OrtStatus* SetIntraOpNumThreads(OrtSessionOptions* o, int n) const {
    return slot<OrtStatus* (*)(OrtSessionOptions*, int)>(24)(o, n);
  }
  OrtStatus* AddSessionConfigEntry(OrtSessionOptions* o, const char* key, const char* value) const {
    return slot<OrtStatus* (*)(OrtSessionOptions*, const char*, const char*)>(130)(o, key, value);
  }
  OrtStatus* SessionGetInputCount(const OrtSession* s, size_t* out) const {
    return slot<OrtStatus* (*)(const OrtSession*, size_t*)>(30)(s, out);
  }
  OrtStatus* SessionGetOutputCount(const OrtSession* s, size_t* out) const {
    return slot<OrtStatus* (*)(const OrtSession*, size_t*)>(31)(s, out);
  }
  // The name is allocated with the given allocator and must be freed through the same one;
  // take_name does this.
  OrtStatus* SessionGetInputName(const OrtSession* s, size_t i, OrtAllocator* a, char** out) const {
    return slot<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>(36)(s, i, a, out);
  }
  OrtStatus* SessionGetOutputName(const OrtSession* s, size_t i, OrtAllocator* a, char** out) const {
    return slot<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>(37)(s, i, a, out);
  }
  // Takes the size in bytes, not in elements, and borrows the data rather than copying it.
  OrtStatus* CreateTensorWithDataAsOrtValue(const OrtMemoryInfo* m, void* data, size_t bytes,
                                            const int64_t* shape, size_t rank, int type,
                                            OrtValue** out) const {
    return slot<OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, int,
                               OrtValue**)>(49)(m, data, bytes, shape, rank, type, out);
  }
  OrtStatus* GetTensorMutableData(OrtValue* v, void** out) const {
    return slot<OrtStatus* (*)(OrtValue*, void**)>(51)(v, out);
  }
  OrtStatus* GetTensorElementType(const OrtTensorTypeAndShapeInfo* i, int* out) const {
    return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(60)(i, out);
  }
  OrtStatus* GetDimensionsCount(const OrtTensorTypeAndShapeInfo* i, size_t* out) const {
    return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>(61)(i, out);
  }
  // Writes n entries into dims, so the caller must have sized the buffer to the rank beforehand.
  OrtStatus* GetDimensions(const OrtTensorTypeAndShapeInfo* i, int64_t* dims, size_t n) const {
    return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t)>(62)(i, dims, n);
  }
  OrtStatus* GetTensorShapeElementCount(const OrtTensorTypeAndShapeInfo* i, size_t* out) const {
    return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>(64)(i, out);
  }
  OrtStatus* GetTensorTypeAndShape(const OrtValue* v, OrtTensorTypeAndShapeInfo** out) const {
    return slot<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(65)(v, out);
  }
  OrtStatus* CreateCpuMemoryInfo(int alloc_type, int mem_type, OrtMemoryInfo** out) const {
    return slot<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(69)(alloc_type, mem_type, out);
  }
  OrtStatus* GetAllocatorWithDefaultOptions(OrtAllocator** out) const {
    return slot<OrtStatus* (*)(OrtAllocator**)>(78)(out);
  }
  void ReleaseEnv(OrtEnv* p) const { slot<void (*)(OrtEnv*)>(92)(p); }
  void ReleaseStatus(OrtStatus* p) const { slot<void (*)(OrtStatus*)>(93)(p); }
  void ReleaseMemoryInfo(OrtMemoryInfo* p) const { slot<void (*)(OrtMemoryInfo*)>(94)(p); }
  void ReleaseSession(OrtSession* p) const { slot<void (*)(OrtSession*)>(95)(p); }
  void ReleaseValue(OrtValue* p) const { slot<void (*)(OrtValue*)>(96)(p); }
  void ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p) const {
    slot<void (*)(OrtTensorTypeAndShapeInfo*)>(99)(p);
  }
  void ReleaseSessionOptions(OrtSessionOptions* p) const { slot<void (*)(OrtSessionOptions*)>(100)(p); }

  // Turns a status into nothing (success) or our error with the runtime's message, releasing it.
  Status check(OrtStatus* s) const {
    // The runtime reports success as a null status, so there is nothing to release on this path.
    if (!s) return {};
    const char* text = GetErrorMessage(s);
    Error e(text ? text : "ONNX Runtime failed without a message");  // copied before the release
    ReleaseStatus(s);
    return e;
  }
};

namespace {

#ifndef ZV_ORT_DIR
#define ZV_ORT_DIR ""
#endif

// Tries the candidates in order, then goes from the handle to OrtGetApiBase to the version 22
// table. Called only through library(), whose static keeps this to one run per process.
Result<const Api*> open_library() {
  std::string reasons;
  void* handle = nullptr;
  std::string dir = ZV_ORT_DIR;
  std::vector<std::string> candidates;
  // A configured directory goes first, so its copy wins over one the system's loader would find by
  // the plain name.
  if (!dir.empty()) candidates.push_back(dir + "/libonnxruntime.so.1");
  candidates.push_back("libonnxruntime.so.1");
  for (const auto& name : candidates) {
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, instead of in the
    // middle of a later call. RTLD_LOCAL keeps the library's symbols out of the global scope, so
    // they are looked up through the handle.
    handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    // Must be read straight after the failed dlopen, because a later dl call replaces the message.
    // Reasons from several candidates are joined with "; ", so the final error explains each
    // attempt.
    const char* why = dlerror();
    if (!reasons.empty()) reasons += "; ";
    reasons += why ? why : name + ": cannot be opened";
  }
  if (!handle) return Error(reasons).context("loading the ONNX Runtime library");
  // The handle is kept for the life of the process: sessions may outlive any owner of it.
  auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    return Error("the library does not export OrtGetApiBase").context("loading the ONNX Runtime library");
  }
  const OrtApiBase* base = get_base();
  // The runtime answers null for an API version it does not know, which is how a library older
  // than 1.22 shows up.
  const void* table = base->GetApi(kApiVersion);
  if (!table) {
    return Error(std::string("version ") + base->GetVersionString() + " does not offer API 22")
        .context("loading the ONNX Runtime library");
  }
  // Static, so the address handed out stays valid for the life of the process and objects can keep
  // it as a bare pointer.
  static Api api{static_cast<const void* const*>(table), base->GetVersionString()};
  return &api;
}

}  // namespace

// The static is initialised once, even when several threads arrive together; the others wait for
// the first. A failure is kept as well, so installing the library later has no effect until the
// process restarts.
Result<const Api*> library() {
  static const Result<const Api*> loaded = open_library();
  return loaded;
}

Result<std::string> version() {
  auto api = library();
  if (!api) return api.error();
  return std::string((*api)->version_text);
}

// ---- SessionOptions

Result<SessionOptions> SessionOptions::create() {
  auto api = library();
  if (!api) return api.error();
  OrtSessionOptions* raw = nullptr;
  if (auto st = (*api)->check((*api)->CreateSessionOptions(&raw)); !st) return st.error();
  return SessionOptions(*api, raw);
}

// The source keeps its api_ but loses raw_, so its destructor releases nothing. After a move it is
// fit only for destruction or for being assigned to.
SessionOptions::SessionOptions(SessionOptions&& o) noexcept
    : api_(o.api_), raw_(std::exchange(o.raw_, nullptr)) {}

SessionOptions& SessionOptions::operator=(SessionOptions&& o) noexcept {
  // Without this test, assigning an object to itself would release the handle and then keep the
  // dead pointer.
  if (this != &o) {
    if (raw_) api_->ReleaseSessionOptions(raw_);
    api_ = o.api_;
    raw_ = std::exchange(o.raw_, nullptr);
  }
  return *this;
}

SessionOptions::~SessionOptions() {
  if (raw_) api_->ReleaseSessionOptions(raw_);
}

Status SessionOptions::set_graph_optimization_level(int level) {
  return api_->check(api_->SetSessionGraphOptimizationLevel(raw_, level));
}

Status SessionOptions::set_intra_op_threads(int threads) {
  // Refused before the runtime is called, so the options keep their earlier setting.
  if (threads < 1) return Error("intra-op thread count must be at least 1, got " + std::to_string(threads));
  return api_->check(api_->SetIntraOpNumThreads(raw_, threads));
}

Status SessionOptions::add_config_entry(const std::string& key, const std::string& value) {
  return api_->check(api_->AddSessionConfigEntry(raw_, key.c_str(), value.c_str()));
}

// ---- Value

Result<Value> Value::tensor_over(std::span<float> data, std::span<const int64_t> shape) {
  auto api = library();
  if (!api) return api.error();
  const Api* a = *api;
  OrtMemoryInfo* mem = nullptr;
  if (auto st = a->check(a->CreateCpuMemoryInfo(kAllocatorDevice, kMemTypeDefault, &mem)); !st) {
    return st.error();
  }
  OrtValue* raw = nullptr;
  auto st = a->check(a->CreateTensorWithDataAsOrtValue(mem, data.data(), data.size_bytes(), shape.data(),
                                                       shape.size(), kElementFloat, &raw));
  if (!st) {
    // No Value owns these two handles yet, so this path has to release them itself.
    a->ReleaseValue(raw);
    a->ReleaseMemoryInfo(mem);
    return st.error();
  }
  return Value(a, raw, mem);
}

// Both handles move together, because the memory description must be released by whoever releases
// the tensor.
Value::Value(Value&& o) noexcept
    : api_(o.api_), raw_(std::exchange(o.raw_, nullptr)), mem_(std::exchange(o.mem_, nullptr)) {}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    raw_ = std::exchange(o.raw_, nullptr);
    mem_ = std::exchange(o.mem_, nullptr);
  }
  return *this;
}

Value::~Value() { release(); }

// Skips handles that are null, which covers moved-from values and run outputs, whose mem_ is null.
// Clearing both afterwards makes a second call harmless.
void Value::release() {
  if (raw_) api_->ReleaseValue(raw_);
  if (mem_) api_->ReleaseMemoryInfo(mem_);
  raw_ = nullptr;
  mem_ = nullptr;
}

// Checks the element type before touching the data, then copies the shape and borrows the
// elements. An output of shape {2, 512} gives a span of 1024 floats in row order.
Result<Value::FloatView> Value::read_floats() const {
  const Api* a = api_;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto st = a->check(a->GetTensorTypeAndShape(raw_, &info)); !st) return st.error();
  // The info is released on every path below, before we return.
  struct InfoGuard {
    const Api* a;
    OrtTensorTypeAndShapeInfo* p;
    ~InfoGuard() { a->ReleaseTensorTypeAndShapeInfo(p); }
  } guard{a, info};

  int type = 0;
  if (auto st = a->check(a->GetTensorElementType(info, &type)); !st) return st.error();
  // Without this stop, the cast below would read integers or doubles as floats, and the count
  // could run past the buffer.
  if (type != kElementFloat) {
    return Error("tensor holds element type " + std::to_string(type) + ", not 32-bit float");
  }
  size_t rank = 0;
  if (auto st = a->check(a->GetDimensionsCount(info, &rank)); !st) return st.error();
  FloatView view;
  // Sized before the call below, which writes rank entries into it. A scalar has rank 0 and leaves
  // the shape empty, yet its element count is 1.
  view.shape.resize(rank);
  if (auto st = a->check(a->GetDimensions(info, view.shape.data(), rank)); !st) return st.error();
  size_t count = 0;
  if (auto st = a->check(a->GetTensorShapeElementCount(info, &count)); !st) return st.error();
  void* data = nullptr;
  if (auto st = a->check(a->GetTensorMutableData(raw_, &data)); !st) return st.error();
  // An empty tensor, such as one of shape {0, 4}, may have a null pointer and is returned as an
  // empty span. Null is an error only when elements are expected.
  if (count > 0 && !data) return Error("tensor has no data");
  view.data = std::span<const float>(static_cast<const float*>(data), count);
  return view;
}

// ---- Session

namespace {

// Reads one name and frees the runtime's copy at once with the allocator that made it.
template <class Getter>
Result<std::string> take_name(const Api* a, OrtAllocator* alloc, Getter get) {
  char* raw = nullptr;
  if (auto st = a->check(get(&raw)); !st) return st.error();
  // The text is copied into our string before the runtime's buffer is freed on the next line. A
  // null name becomes an empty string.
  std::string name = raw ? raw : "";
  reinterpret_cast<OrtAllocatorLayout*>(alloc)->Free(alloc, raw);
  return name;
}

}  // namespace

// Builds the environment, then the session, then reads the names. Once the local Session holds
// both handles, the early returns below need no cleanup of their own, since its destructor does
// it.
Result<Session> Session::create(const std::filesystem::path& model, const SessionOptions& options) {
  auto api = library();
  if (!api) return api.error();
  const Api* a = *api;
  OrtEnv* env = nullptr;
  if (auto st = a->check(a->CreateEnv(kLogWarning, "zelvora", &env)); !st) return st.error();
  OrtSession* raw = nullptr;
  if (auto st = a->check(a->CreateSession(env, model.c_str(), options.raw_, &raw)); !st) {
    // The Session object does not exist yet, so the environment made above would leak without this
    // cleanup.
    a->ReleaseSession(raw);
    a->ReleaseEnv(env);
    return st.error();
  }
  Session s(a, env, raw);  // owns both from here on

  // This is the runtime's shared default allocator. It is borrowed, so it is not released here.
  OrtAllocator* alloc = nullptr;
  if (auto st = a->check(a->GetAllocatorWithDefaultOptions(&alloc)); !st) return st.error();
  size_t n_in = 0, n_out = 0;
  if (auto st = a->check(a->SessionGetInputCount(raw, &n_in)); !st) return st.error();
  if (auto st = a->check(a->SessionGetOutputCount(raw, &n_out)); !st) return st.error();
  for (size_t i = 0; i < n_in; ++i) {
    // The lambda fixes the session, index and allocator, leaving take_name only the output pointer
    // to supply. It passes the same allocator that take_name later frees with.
    auto name = take_name(a, alloc, [&](char** out) { return a->SessionGetInputName(raw, i, alloc, out); });
    if (!name) return name.error();
    s.inputs_.push_back(std::move(*name));
  }
  for (size_t i = 0; i < n_out; ++i) {
    auto name = take_name(a, alloc, [&](char** out) { return a->SessionGetOutputName(raw, i, alloc, out); });
    if (!name) return name.error();
    s.outputs_.push_back(std::move(*name));
  }
  return s;
}

Session::Session(Session&& o) noexcept
    : api_(o.api_),
      env_(std::exchange(o.env_, nullptr)),
      raw_(std::exchange(o.raw_, nullptr)),
      inputs_(std::move(o.inputs_)),
      outputs_(std::move(o.outputs_)) {}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    // The old session and environment go before the new handles are taken over; otherwise their
    // pointers would be overwritten and lost.
    release();
    api_ = o.api_;
    env_ = std::exchange(o.env_, nullptr);
    raw_ = std::exchange(o.raw_, nullptr);
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
  }
  return *this;
}

Session::~Session() { release(); }

void Session::release() {
  // The session first: it belongs to the environment.
  if (raw_) api_->ReleaseSession(raw_);
  if (env_) api_->ReleaseEnv(env_);
  raw_ = nullptr;
  env_ = nullptr;
}

Result<std::vector<Value>> Session::run(std::span<const std::string> input_names,
                                        std::span<const Value* const> inputs,
                                        std::span<const std::string> output_names) {
  // Run receives a single input count for both arrays, so a shorter name list would be read past
  // its end.
  if (input_names.size() != inputs.size()) return Error("input names and input values differ in number");
  // These arrays hold borrowed pointers into the caller's strings and values, which must stay
  // alive until Run returns. Pointers in inputs must not be null, as they are followed here.
  std::vector<const char*> in_names, out_names;
  std::vector<const OrtValue*> in_values;
  for (const auto& n : input_names) in_names.push_back(n.c_str());
  for (const auto* v : inputs) in_values.push_back(v->raw_);
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  // Null entries ask the runtime to allocate the outputs itself, one for each requested name and
  // in the same order.
  std::vector<OrtValue*> outs(output_names.size(), nullptr);
  auto st = api_->check(api_->Run(raw_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                  out_names.data(), out_names.size(), outs.data()));
  // Wrap whatever came back first, so that a failing run leaks nothing it may have produced.
  std::vector<Value> values;
  values.reserve(outs.size());
  // The null third argument marks a value without a memory description of ours. An output still
  // null after a failed run is wrapped too, and its destructor skips it.
  for (auto* o : outs) values.push_back(Value(api_, o, nullptr));
  if (!st) return st.error();
  return values;
}

Result<std::vector<Value>> Session::run(const std::string& input_name, const Value& input,
                                        std::span<const std::string> output_names) {
  // Builds one-element views over the arguments without copying them, then hands over to the
  // general overload.
  const Value* in[] = {&input};
  return run(std::span<const std::string>(&input_name, 1), in, output_names);
}

}  // namespace zelvora_server::faces::ort
