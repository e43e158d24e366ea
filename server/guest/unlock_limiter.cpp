#include "server/guest/unlock_limiter.hpp"

namespace zelvora_server::guest {

std::string UnlockLimiter::key_of(std::string_view client, std::string_view event) {
  std::string key;
  key.reserve(client.size() + 1 + event.size());
  key.append(client);
  key.push_back('\n');  // in neither an address nor an event id
  key.append(event);
  return key;
}

std::optional<std::chrono::seconds> UnlockLimiter::admit(std::string_view client, std::string_view event,
                                                         Clock::time_point now) {
  std::lock_guard lk(m_);
  std::string key = key_of(client, event);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    const auto until = it->second->since + limits_.window;
    if (now >= until) {
      // A new window: it goes to the back, among the latest.
      order_.erase(it->second);
      by_key_.erase(it);
      it = by_key_.end();
    } else if (it->second->failures >= limits_.failures) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(until - now);
      return std::max(wait, std::chrono::seconds(1));
    }
  }
  if (it == by_key_.end()) {
    forget_expired(now);
    if (order_.size() >= limits_.max_keys && !order_.empty()) {
      by_key_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Count{key, now, 0});
    it = by_key_.emplace(std::move(key), std::prev(order_.end())).first;
  }
  ++it->second->failures;
  return std::nullopt;
}

void UnlockLimiter::right(std::string_view client, std::string_view event, Clock::time_point admitted_at) {
  std::lock_guard lk(m_);
  auto it = by_key_.find(key_of(client, event));
  if (it == by_key_.end()) return;
  Count& c = *it->second;
  // A window that began after the try is a later one, which the try was never counted in.
  if (admitted_at < c.since || admitted_at >= c.since + limits_.window || c.failures == 0) return;
  --c.failures;
}

void UnlockLimiter::forget_expired(Clock::time_point now) {
  while (!order_.empty() && now >= order_.front().since + limits_.window) {
    by_key_.erase(order_.front().key);
    order_.pop_front();
  }
}

size_t UnlockLimiter::size() const {
  std::lock_guard lk(m_);
  return order_.size();
}

UnlockLimiter& unlock_limiter() {
  // Never destroyed: a request may still be answered while the process ends.
  static auto* limiter = new UnlockLimiter();
  return *limiter;
}

}  // namespace zelvora_server::guest
