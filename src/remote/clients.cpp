/*
 * Builds the JSON summary of a connected browser's record, makes random client ids, and kicks a
 * client by id. Client records live in the state's locked map, keyed by id.
 */
#include "remote/clients.hpp"

#include <openssl/rand.h>

namespace mirevolt {

ordered_json remote_client_info(const std::string& client_id, const RemoteClient& client) {
  ordered_json j;
  j["clientId"] = client_id;
  j["connectedAt"] = client.connected_at;
  j["deviceName"] = client.device_name;
  j["ip"] = client.ip;
  return j;
}

std::optional<std::string> new_remote_client_id() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

Status kick_client(AppState& state, const std::string& client_id) {
  std::function<void()> kick;
  {
    auto clients = state.remote_clients.lock();
    auto it = clients->find(client_id);
    if (it == clients->end()) return failure("Client not found");
    // The kick is moved out under the lock and run after it is released, and the record is left
    // with an empty kick. A second kick for the same id still finds the record but runs nothing,
    // and reports success.
    kick = std::exchange(it->second->kick, nullptr);
  }
  if (kick) kick();
  return {};
}

} // namespace mirevolt
