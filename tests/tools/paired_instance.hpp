#pragma once
// An instance linked to the stand-in, running in this process: its own configuration directory,
// an in-memory credential store under its own service name, a private HOME, real terminals,
// the remote command dispatcher and the relay host link. The cloud settings, configuration
// search and credential store are process-wide, so this process holds no other application.
#include "app/state.hpp"
#include "support/cloud_standin.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace mirevolt::testing {

class PairedInstance {
public:
  PairedInstance(CloudStandIn& cloud, std::string instance_id);
  ~PairedInstance();
  PairedInstance(const PairedInstance&) = delete;
  PairedInstance& operator=(const PairedInstance&) = delete;

  const std::string& instance_id() const { return instance_id_; }
  // Waits until the host link is up at the stand-in.
  bool wait_linked(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
  CloudStandIn& cloud_;
  std::string instance_id_;
  std::filesystem::path dir_;
  AppStatePtr state_;
  AppHandlePtr app_;
};

} // namespace mirevolt::testing
