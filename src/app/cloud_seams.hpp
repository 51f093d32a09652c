#pragma once
// What the controller side will supply once it exists: its credential test and its key
// deletion. Until then no controller credentials are ever configured and there is no key to
// delete. The instance's own test and deletion are the cloud link's functions.
#include "app/config.hpp"

#include <functional>

namespace mirevolt {

struct CloudSeams {
  std::function<bool(const Config&)> controller_credentials = [](const Config&) { return false; };
  std::function<void()> delete_controller_key = [] {};
};

inline CloudSeams& cloud_seams() {
  static CloudSeams seams;
  return seams;
}

} // namespace mirevolt
