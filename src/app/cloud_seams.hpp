#pragma once
// What the cloud link will supply once it exists: the two credential tests and the two key
// deletions. Until then no credentials are ever configured and there is no key to delete.
#include "app/config.hpp"

#include <functional>

namespace mirevolt {

struct CloudSeams {
  std::function<bool(const Config&)> instance_credentials = [](const Config&) { return false; };
  std::function<bool(const Config&)> controller_credentials = [](const Config&) { return false; };
  std::function<void()> delete_instance_key = [] {};
  std::function<void()> delete_controller_key = [] {};
};

inline CloudSeams& cloud_seams() {
  static CloudSeams seams;
  return seams;
}

} // namespace mirevolt
