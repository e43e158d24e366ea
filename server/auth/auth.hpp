// auth/ owns the `users` and `sessions` tables: administrator accounts, the first-run set-up,
// sign-in, sessions and their end, and password hashing.
//
// Session tokens handed to clients are 64 hexadecimal characters; the `sessions.token` column
// holds only their BLAKE3 hash, so a copy of the database yields no live session. How a request
// carries its token (a bearer token or the session cookie) is the HTTP layer's business
// (api/session.hpp); here a token is a value.
//
// Password hashing and verification (Argon2id) run on threads of their own at a lower priority,
// as many as ServerState's `guards.hashes` gate has places. A sign-in waits for a place without
// holding any thread, in turn among client addresses, so a crowd of sign-ins from one address
// delays another address's by about one hash and never holds the threads that statements and file
// reads need; a queue without room refuses the sign-in (kind Crowded). Wrong passwords are limited
// per address (`guards.wrong_passwords`, kind Limited); the account itself is never locked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/state.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::auth {

inline constexpr int64_t kWebSessionMs = 604800000;     // 7 days
inline constexpr int64_t kAgentSessionMs = 7776000000;  // 90 days

// What the sessions table stores for a client's token: its BLAKE3 hash, 64 lowercase hex digits.
std::string token_hash(std::string_view token);

struct AdminUser {
  std::string id;
  std::string username;
};

// The administrator signed in with `token`, or an error of kind Unauthorized: "not signed in"
// without a token, "invalid or expired session" when it names no live session.
zelvora::rt::Task<Result<AdminUser>> admin_for_token(const StatePtr& state, std::optional<std::string> token);
// The user of a live session, or nothing (a failing statement counts as nothing).
zelvora::rt::Task<std::optional<AdminUser>> session_user(const StatePtr& state, std::string token);
// Inserts a session and returns the client's token.
zelvora::rt::Task<Result<std::string>> create_session(const StatePtr& state, std::string user_id, std::string kind,
                                                      int64_t lifetime_ms);

// Whether any administrator account exists.
zelvora::rt::Task<Result<bool>> has_users(const StatePtr& state);

// A client signed in: its session token and the account's name.
struct SignedIn {
  std::string token;
  std::string username;
};

// What a client is told when it must wait before its next sign-in, and when the hashing queue has
// no room for its sign-in now.
inline constexpr const char* kTooManyFailures = "too many failed sign-ins from this address — try again later";
inline constexpr const char* kHashingCrowded = "too many sign-ins at once — try again in a moment";
inline constexpr std::chrono::seconds kHashingRetryAfter{1};

// The first-run set-up: creates the first administrator account and signs it in with a web
// session (kWebSessionMs). `client` is the address the request came from (its hash waits its
// turn, or is refused with kind Crowded). The name is stored trimmed. Refused with kind Forbidden ("an admin
// account already exists — sign in instead") once an account exists, also when another set-up
// created one meanwhile, and with kind Invalid when the trimmed name has fewer than 3 characters
// or the password (as sent) fewer than 6.
zelvora::rt::Task<Result<SignedIn>> set_up_first_user(const StatePtr& state, std::string client,
                                                       std::string username, std::string password);
// Signs in with a name (trimmed) and a password (as sent) from the address `client` and returns a
// new session's token of the given kind ("web", "agent") and lifetime. Kind Unauthorized ("invalid
// username or password") when they do not match; an unknown name costs as much time as a wrong
// password. Kind Limited (kTooManyFailures, with the wait) once the address has failed too often:
// neither the name nor the password is then looked at. Kind Crowded (kHashingCrowded) when the
// hashing queue has no room for it; such a try does not count as a failure.
zelvora::rt::Task<Result<std::string>> sign_in(const StatePtr& state, std::string client, std::string username,
                                               std::string password, std::string kind, int64_t lifetime_ms);
// Ends the session of the token; an unknown token ends nothing.
zelvora::rt::Task<zelvora::Status> end_session(const StatePtr& state, std::string token);

// Argon2id (m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte output) as a PHC string, or the error
// "password hashing failed: <cause>". Blocking: about 20 MiB and tens of milliseconds.
Result<std::string> hash_password(std::string_view password);
// Recomputes the hash with the variant, parameters and salt of the stored PHC string and compares
// in constant time. A string that does not parse is no match. Blocking, like hash_password.
bool verify_password(std::string_view phc, std::string_view password);
// The two above in turn for `client` on the hashing threads. Kind Crowded when the queue has no
// room. Without a stored hash (unknown user) the verification still costs one hash computation
// and answers false.
zelvora::rt::Task<Result<std::string>> hash_password_in_turn(const StatePtr& state, std::string client,
                                                             std::string password);
zelvora::rt::Task<Result<bool>> verify_password_in_turn(const StatePtr& state, std::string client,
                                                        std::optional<std::string> phc, std::string password);

// Creates the local administrator `studio` with a random password saved to local-admin.txt when
// no account exists. Returns the created user name, nothing when an account exists, or an error.
zelvora::rt::Task<Result<std::optional<std::string>>> ensure_local_admin(StatePtr state);

}  // namespace zelvora_server::auth
