#include "server/auth/auth.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "common/diag.hpp"
#include "common/runtime/memory.hpp"
#include "common/runtime/run_on.hpp"
#include "server/util/crypto.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::auth {

namespace {

constexpr uint32_t kArgonTime = 2;
constexpr uint32_t kArgonMemoryKib = 19456;
constexpr uint32_t kArgonLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Scheduling priority (nice) of the threads that compute Argon2 hashes.
constexpr int kHashNice = 10;

// The threads that compute password hashes, as many as the hashing gate has places, each at a
// lower scheduling priority. An Argon2 hash is tens of milliseconds of pure CPU work; at the lower
// priority a burst of sign-ins takes the idle cores without taking them from request handlers and
// statements, whose latency would otherwise grow with every concurrent sign-in. Jobs come only
// from callers that hold a place of the gate, so none of them waits here for long.
boost::asio::thread_pool& hashing_threads() {
  // Never destroyed: a sign-in may still be answered while the process ends.
  static auto* pool = new boost::asio::thread_pool(core::hashing_threads());
  return *pool;
}

template <class F>
auto at_low_priority(F& fn) -> decltype(fn()) {
  thread_local bool lowered = false;
  if (!lowered) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHashNice);
    lowered = true;
  }
  zelvora::rt::note_activity();
  return fn();
}

// Runs `fn` on a hashing thread once `client` holds a place of the hashing gate (Crowded when the
// queue has no room). The place is given back as soon as the hash is done.
template <class F, class R = std::invoke_result_t<F&>>
zelvora::rt::Task<zelvora::rt::Joined<R>> hash_in_turn(const StatePtr& state, std::string client, F fn) {
  auto pass = co_await state->guards.hashes.enter(std::move(client));
  if (!pass) co_return Error::crowded(kHashingCrowded, kHashingRetryAfter);
  auto job = [fn = std::move(fn)]() mutable { return at_low_priority(fn); };
  auto out = co_await zelvora::rt::run_on(hashing_threads(), std::move(job));
  pass.reset();
  co_return out;
}

}  // namespace

std::string token_hash(std::string_view token) {
  return util::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

zelvora::rt::Task<std::optional<AdminUser>> session_user(const StatePtr& state, std::string token) {
  std::vector<db::Value> params{token_hash(token), util::now_ms()};
  auto row = co_await state->pool->query_opt(
      "SELECT u.id, u.username FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.token = ?1 AND s.expires_at > ?2",
      std::move(params));
  if (!row || !row->has_value()) co_return std::nullopt;
  auto id = (*row)->text("id");
  auto name = (*row)->text("username");
  if (!id || !name) co_return std::nullopt;
  co_return AdminUser{std::move(id).value(), std::move(name).value()};
}

zelvora::rt::Task<Result<AdminUser>> admin_for_token(const StatePtr& state, std::optional<std::string> token) {
  if (!token) co_return Error::unauthorized("not signed in");
  auto user = co_await session_user(state, std::move(*token));
  if (!user) co_return Error::unauthorized("invalid or expired session");
  co_return std::move(*user);
}

zelvora::rt::Task<Result<std::string>> create_session(const StatePtr& state, std::string user_id, std::string kind,
                                                      int64_t lifetime_ms) {
  std::string token = util::random_token();
  std::vector<db::Value> params{token_hash(token), std::move(user_id), std::move(kind), util::now_ms() + lifetime_ms};
  auto r = co_await state->pool->exec("INSERT INTO sessions(token, user_id, kind, expires_at) VALUES (?1,?2,?3,?4)",
                                      std::move(params));
  if (!r) co_return std::move(r).error().context("creating session");
  co_return token;
}

zelvora::rt::Task<Result<bool>> has_users(const StatePtr& state) {
  auto row = co_await state->pool->query_opt("SELECT COUNT(*) FROM users");
  if (!row) co_return std::move(row).error();
  if (!*row) co_return Error::database("counting users: no row");
  auto n = (*row)->i64(0);
  if (!n) co_return std::move(n).error();
  co_return *n > 0;
}

zelvora::rt::Task<Result<SignedIn>> set_up_first_user(const StatePtr& state, std::string client,
                                                       std::string username, std::string password) {
  static constexpr const char* kExists = "an admin account already exists — sign in instead";
  auto exists = co_await has_users(state);
  if (!exists) co_return std::move(exists).error();
  if (*exists) co_return Error::forbidden(kExists);
  std::string name = util::trim(username);
  if (util::char_count(name) < 3) co_return Error::invalid("username must be at least 3 characters");
  if (util::char_count(password) < 6) co_return Error::invalid("password must be at least 6 characters");

  std::string id = util::new_id();
  auto hash = co_await hash_password_in_turn(state, std::move(client), std::move(password));
  if (!hash) co_return std::move(hash).error();
  // The emptiness check and the insert are one statement: of two first-run requests at the same
  // moment only one creates an account, the other is refused like a late one.
  std::vector<db::Value> params{id, name, std::move(hash).value(), util::now_ms()};
  auto inserted = co_await state->pool->exec(
      "INSERT INTO users(id, username, password_hash, created_at) SELECT ?1,?2,?3,?4 "
      "WHERE NOT EXISTS (SELECT 1 FROM users)",
      std::move(params));
  if (!inserted) co_return std::move(inserted).error();
  if (*inserted == 0) co_return Error::forbidden(kExists);

  auto token = co_await create_session(state, id, "web", kWebSessionMs);
  if (!token) co_return std::move(token).error();
  co_return SignedIn{std::move(*token), std::move(name)};
}

zelvora::rt::Task<Result<std::string>> sign_in(const StatePtr& state, std::string client, std::string username,
                                               std::string password, std::string kind, int64_t lifetime_ms) {
  // Checked and counted in one step, before anything is looked up: past the limit a try costs no
  // statement and no hash. From here on the try counts as wrong until it turns out otherwise.
  auto& failures = state->guards.wrong_passwords;
  const auto tried_at = util::FailureLimiter::Clock::now();
  if (auto wait = failures.admit(client, tried_at)) co_return Error::limited(kTooManyFailures, *wait);

  std::vector<db::Value> params{util::trim(username)};
  auto row = co_await state->pool->query_opt("SELECT id, password_hash FROM users WHERE username = ?1",
                                             std::move(params));
  std::optional<std::string> id, phc;
  Error failed;
  bool read = static_cast<bool>(row);
  if (!row) failed = std::move(row).error();
  if (read && *row) {
    auto found_id = (*row)->text("id");
    auto found_phc = (*row)->text("password_hash");
    if (!found_id || !found_phc) {
      read = false;
      failed = !found_id ? std::move(found_id).error() : std::move(found_phc).error();
    } else {
      id = std::move(*found_id);
      phc = std::move(*found_phc);
    }
  }
  if (!read) {
    failures.right(client, tried_at);  // the password was never looked at
    co_return failed;
  }
  auto ok = co_await verify_password_in_turn(state, client, std::move(phc), std::move(password));
  if (!ok) {
    failures.right(client, tried_at);
    co_return std::move(ok).error();
  }
  if (!*ok || !id) co_return Error::unauthorized("invalid username or password");
  failures.right(client, tried_at);
  co_return co_await create_session(state, std::move(*id), std::move(kind), lifetime_ms);
}

zelvora::rt::Task<zelvora::Status> end_session(const StatePtr& state, std::string token) {
  std::vector<db::Value> params{token_hash(token)};
  auto deleted = co_await state->pool->exec("DELETE FROM sessions WHERE token = ?1", std::move(params));
  if (!deleted) co_return std::move(deleted).error();
  co_return zelvora::Status();
}

Result<std::string> hash_password(std::string_view password) {
  std::array<uint8_t, kSaltBytes> salt{};
  util::fill_random(salt);
  // Room for "$argon2id$v=19$m=19456,t=2,p=1$" plus 22 + 43 Base64 characters, with margin.
  std::array<char, 160> encoded{};
  int rc = argon2id_hash_encoded(kArgonTime, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                                 salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Error(std::string("password hashing failed: ") + argon2_error_message(rc));
  return std::string(encoded.data());
}

bool verify_password(std::string_view phc, std::string_view password) {
  // The variant named in the stored string decides the computation; anything else is no match.
  argon2_type type;
  if (phc.starts_with("$argon2id$")) type = Argon2_id;
  else if (phc.starts_with("$argon2i$")) type = Argon2_i;
  else if (phc.starts_with("$argon2d$")) type = Argon2_d;
  else return false;
  // The library reads a C string; a stored hash with an embedded NUL cannot be a valid PHC string.
  if (phc.find('\0') != std::string_view::npos) return false;
  std::string z(phc);
  return argon2_verify(z.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

zelvora::rt::Task<Result<std::string>> hash_password_in_turn(const StatePtr& state, std::string client,
                                                             std::string password) {
  auto job = [pw = std::move(password)] { return hash_password(pw); };
  auto r = co_await hash_in_turn(state, std::move(client), std::move(job));
  if (!r && r.error().kind() == zelvora::ErrorKind::Join) co_return std::move(r).error().context("password hashing failed");
  co_return r;
}

zelvora::rt::Task<Result<bool>> verify_password_in_turn(const StatePtr& state, std::string client,
                                                        std::optional<std::string> phc, std::string password) {
  auto job = [phc = std::move(phc), pw = std::move(password)] {
    if (phc) return verify_password(*phc, pw);
    // An unknown user name costs the same hash computation as a known one, so that the answer's
    // timing does not tell which user names exist.
    static const std::string decoy = [] {
      auto h = hash_password("decoy password");
      return h ? *h : std::string();
    }();
    if (!decoy.empty()) (void)verify_password(decoy, pw);
    return false;
  };
  auto r = co_await hash_in_turn(state, std::move(client), std::move(job));
  // A verification that failed to run is a wrong password, as before; only a full queue is told.
  if (!r && r.error().kind() != zelvora::ErrorKind::Crowded) co_return false;
  co_return r;
}

zelvora::rt::Task<Result<std::optional<std::string>>> ensure_local_admin(StatePtr state) {
  auto exists = co_await has_users(state);
  if (!exists) co_return std::move(exists).error().context("counting users");
  if (*exists) co_return std::optional<std::string>();

  std::string password = util::random_token().substr(0, 12);
  // Before the server listens: nobody else waits for a hash yet.
  auto hash = co_await hash_password_in_turn(state, "local", password);
  if (!hash) co_return std::move(hash).error();
  // Inserts only into an empty table, so that an account made meanwhile is never joined by a
  // second administrator whose password nobody is told.
  std::vector<db::Value> params{util::new_id(), std::move(hash).value(), util::now_ms()};
  auto inserted = co_await state->pool->exec(
      "INSERT INTO users(id, username, password_hash, created_at) SELECT ?1,'studio',?2,?3 "
      "WHERE NOT EXISTS (SELECT 1 FROM users)",
      std::move(params));
  if (!inserted) co_return std::move(inserted).error().context("creating local admin");
  if (*inserted == 0) co_return std::optional<std::string>();

  // The account exists either way; a data folder that cannot be written only loses the note.
  auto file = state->config.data_dir / "local-admin.txt";
  auto write = [file, content = "studio / " + password + "\n"] { return util::write_file_atomic(file, content, 0600); };
  (void)co_await zelvora::rt::spawn_blocking(std::move(write));

  zelvora::diag::emit(zelvora::diag::Level::Info, "zelvora_server",
                      "auto-created local admin 'studio' (saved to local-admin.txt)");
  co_return std::optional<std::string>("studio");
}

}  // namespace zelvora_server::auth
