#pragma once
// A value behind its own mutex; `lock()` gives access for as long as the guard lives.
#include <mutex>

namespace mirevolt {

template <class T> class Guarded {
public:
  class Locked {
  public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

  private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  Locked lock() { return Locked(mutex_, value_); }

  T copy() {
    std::lock_guard g(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard g(mutex_);
    value_ = std::move(v);
  }
  // Swaps in `v` and returns the previous value.
  T exchange(T v) {
    std::lock_guard g(mutex_);
    std::swap(value_, v);
    return v;
  }

private:
  std::mutex mutex_;
  T value_{};
};

} // namespace mirevolt
