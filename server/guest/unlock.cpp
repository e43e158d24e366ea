// A gallery's PIN exchanged for its cookie, and the limit on wrong PINs.
#include "server/guest/guest.hpp"
#include "server/util/crypto.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::guest {

namespace {

// The count of wrong PINs is kept per address and event.
std::string unlock_key(std::string_view client, std::string_view event_id) {
  std::string key;
  key.reserve(client.size() + 1 + event_id.size());
  key.append(client);
  key.push_back('\n');  // in neither an address nor an event id
  key.append(event_id);
  return key;
}

}  // namespace

Result<std::optional<std::string>> unlock(const StatePtr& state, std::string_view client,
                                          const events::EventRow& event, std::string_view pin) {
  if (event.pin.empty()) return std::optional<std::string>();
  // Past the limit the PIN is not even looked at. A try let through counts as wrong until its
  // PIN turns out right.
  auto& failures = state->guards.wrong_pins;
  const std::string key = unlock_key(client, event.id);
  const auto tried_at = util::FailureLimiter::Clock::now();
  if (auto wait = failures.admit(key, tried_at)) return Error::limited(kTooManyPins, *wait);
  std::string value = util::keyed_hash(state->config.secret, util::trim(pin));
  std::string expected = util::keyed_hash(state->config.secret, event.pin);
  if (!util::constant_time_equal(value, expected)) return Error::forbidden("PIN ไม่ถูกต้อง");
  failures.right(key, tried_at);
  return std::optional<std::string>(std::move(value));
}

}  // namespace zelvora_server::guest
