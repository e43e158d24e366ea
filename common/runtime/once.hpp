// A slot that is set at most once and then read by many. The first set wins; later sets are
// ignored. Readers get a copy of the value or nothing, without waiting.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <mutex>
#include <optional>

namespace zelvora::rt {

template <class T>
class OnceCell {
 public:
  // Returns true when this call set the value.
  bool set(T value) {
    std::lock_guard lk(m_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lk(m_);
    return value_.has_value();
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
};

}  // namespace zelvora::rt
