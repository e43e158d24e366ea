#include "server/util/failure_limiter.hpp"

#include <algorithm>

namespace zelvora_server::util {

std::optional<std::chrono::seconds> FailureLimiter::admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(m_);
  auto it = by_key_.find(std::string(key));
  if (it != by_key_.end()) {
    const Count& c = *it->second;
    const auto until = c.since() + limits_.window;
    if (now >= until) {
      // A new window: the old one's tries are forgotten, and the key goes to the back, among the
      // latest.
      order_.erase(it->second);
      by_key_.erase(it);
      it = by_key_.end();
    } else if (c.tries.size() >= limits_.failures) {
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
    order_.push_back(Count{std::string(key), {}});
    it = by_key_.emplace(std::string(key), std::prev(order_.end())).first;
  }
  it->second->tries.push_back(now);
  return std::nullopt;
}

void FailureLimiter::right(std::string_view key, Clock::time_point admitted_at) {
  std::lock_guard lk(m_);
  auto it = by_key_.find(std::string(key));
  if (it == by_key_.end()) return;
  auto pos = it->second;
  auto& tries = pos->tries;
  // A try of a window that has since been replaced is not among these, and takes nothing back.
  auto t = std::find(tries.begin(), tries.end(), admitted_at);
  if (t == tries.end()) return;
  const bool was_first = t == tries.begin();
  tries.erase(t);
  if (tries.empty()) {
    // Nothing wrong is left: no window either.
    order_.erase(pos);
    by_key_.erase(it);
    return;
  }
  if (!was_first) return;
  // The window now begins at the next counted try: the key moves to its place among the windows
  // begun later, which are few and at the back.
  auto at = order_.end();
  while (at != order_.begin() && std::prev(at) != pos && pos->since() < std::prev(at)->since()) --at;
  if (at != std::next(pos)) order_.splice(at, order_, pos);
}

void FailureLimiter::forget_expired(Clock::time_point now) {
  while (!order_.empty() && now >= order_.front().since() + limits_.window) {
    by_key_.erase(order_.front().key);
    order_.pop_front();
  }
}

size_t FailureLimiter::size() const {
  std::lock_guard lk(m_);
  return order_.size();
}

}  // namespace zelvora_server::util
