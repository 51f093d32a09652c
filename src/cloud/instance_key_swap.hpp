#pragma once
// A new instance key put in place for the length of an exchange: on every way out that does
// not keep it, the previous key comes back (or the entry goes when there was none), but only
// while the entry still holds this key, so a sign-out's delete or a later sign-in's key is
// never undone. A linked machine is never left without its key.
#include "base/result.hpp"

#include <optional>
#include <string>

namespace mirevolt {

class InstanceKeySwap {
public:
  // Reads the entry, then stores `stored_key`; the error is the store's text.
  static Result<InstanceKeySwap> put(std::string stored_key);
  InstanceKeySwap(InstanceKeySwap&& other) noexcept;
  InstanceKeySwap& operator=(InstanceKeySwap&&) = delete;
  ~InstanceKeySwap();

  // The new key stays.
  void keep();
  // Puts the previous value back now.
  void restore();

private:
  InstanceKeySwap(std::string key, std::optional<std::string> previous)
      : key_(std::move(key)), previous_(std::move(previous)) {}
  std::string key_;
  std::optional<std::string> previous_;
  bool active_ = true;
};

} // namespace mirevolt
