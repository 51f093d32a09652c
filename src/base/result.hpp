#pragma once
// One shape for an outcome that can fail: a value, or the error text that says why.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirevolt {

// An error text on its way into a Result; the wrapper keeps Result<std::string> unambiguous.
struct Failure {
  std::string text;
};

inline Failure failure(std::string text) {
  return {std::move(text)};
}

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Failure>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  // The error text; empty when the result holds a value.
  const std::string& error() const& {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).text;
  }
  std::string error() && { return ok() ? std::string() : std::move(std::get<1>(v_).text); }

  // The value, or `fallback` when this is an error (for callers that may ignore a failure).
  T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }

private:
  std::variant<T, Failure> v_;
};

// Success without a value, or an error text.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Failure f) : error_(std::move(f.text)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& {
    static const std::string none;
    return error_ ? *error_ : none;
  }
  std::string error() && { return error_ ? std::move(*error_) : std::string(); }

private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

// The operating system's text for an errno value.
std::string os_error_text(int err);

// Writes a failure that no caller waits for to standard error: "mirevolt: {what}: {error}".
void report_failure(std::string_view what, std::string_view error);
// The same for a Status, when it failed.
inline void report_if_failed(std::string_view what, const Result<void>& status) {
  if (!status) report_failure(what, status.error());
}

} // namespace mirevolt
