#pragma once
// The relay service's pairing, for tests: client links of an instance meet its host link.
// Each client gets an id; its frames reach the host as "msg"; the host's "msg" frames reach the
// named client and its "broadcast" frames every client of that host, both without "relay";
// a client's end is announced with "client_left"; clients hear "welcome" and "host_status".
#include "support/relay_link.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirevolt::testing {

class RelayPairing {
public:
  // Both before the link runs.
  void add_host(const std::shared_ptr<RelayLink>& host);
  void add_client(const std::shared_ptr<RelayLink>& client);

  // Client ids of the links still open, oldest first.
  std::vector<std::string> open_clients() const;
  // Every client id that ever connected, in order.
  std::vector<std::string> all_clients() const;

private:
  struct Client {
    std::string instance;
    std::weak_ptr<RelayLink> link;
  };
  void from_host(const std::string& instance, const std::string& text);
  void from_client(const std::string& id, const std::string& text);
  void host_ended(const std::string& instance, const RelayLink* host);
  void client_ended(const std::string& id);
  std::shared_ptr<RelayLink> host_of(const std::string& instance) const;
  std::vector<std::shared_ptr<RelayLink>> clients_of(const std::string& instance) const;

  mutable std::mutex m_;
  std::map<std::string, std::weak_ptr<RelayLink>> hosts_;
  std::map<std::string, Client> clients_;
  std::vector<std::string> order_;
  size_t next_ = 1;
};

} // namespace mirevolt::testing
