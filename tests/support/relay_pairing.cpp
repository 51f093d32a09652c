/*
 * Routes frames between each instance's host link and its client links. Each link hands its text
 * and its end to this object through forward_to. Peers are looked up under m_ and sent to after
 * the lock is released. Links are held as weak_ptr, so a freed link is skipped.
 */
#include "support/relay_pairing.hpp"

#include <nlohmann/json.hpp>

namespace mirevolt::testing {

using nlohmann::json;

namespace {

// Invalid JSON or a non-object yields null, so callers only check is_object().
json parse_object(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_object() ? v : json();
}

// Only channel and payload are kept, null when missing, so relay and clientId never reach the
// client.
json channel_frame(const json& v) {
  return {{"channel", v.value("channel", json())}, {"payload", v.value("payload", json())}};
}

} // namespace

// A later host replaces the earlier one in hosts_; the raw pointer lets host_ended tell which host
// ended.
void RelayPairing::add_host(const std::shared_ptr<RelayLink>& host) {
  std::string instance = host->instance_id();
  RelayLink* raw = host.get();
  host->forward_to([this, instance](const std::string& t) { from_host(instance, t); },
                   [this, instance, raw] { host_ended(instance, raw); });
  {
    std::lock_guard g(m_);
    hosts_[instance] = host;
  }
  for (auto& c : clients_of(instance))
    c->send_json({{"relay", "host_status"}, {"online", true}});
}

void RelayPairing::add_client(const std::shared_ptr<RelayLink>& client) {
  std::string instance = client->instance_id();
  std::string id;
  {
    std::lock_guard g(m_);
    // Ids count up from 1 and are never reused, so the third client added is client-3.
    id = "client-" + std::to_string(next_++);
    clients_[id] = {instance, client};
    order_.push_back(id);
  }
  client->forward_to([this, id](const std::string& t) { from_client(id, t); },
                     [this, id] { client_ended(id); });
  client->send_json({{"relay", "welcome"}, {"hostOnline", host_of(instance) != nullptr}});
}

std::vector<std::string> RelayPairing::open_clients() const {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (auto& id : order_)
    if (clients_.contains(id)) out.push_back(id);
  return out;
}

std::vector<std::string> RelayPairing::all_clients() const {
  std::lock_guard g(m_);
  return order_;
}

std::shared_ptr<RelayLink> RelayPairing::host_of(const std::string& instance) const {
  std::lock_guard g(m_);
  auto it = hosts_.find(instance);
  return it == hosts_.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<RelayLink>>
RelayPairing::clients_of(const std::string& instance) const {
  std::lock_guard g(m_);
  std::vector<std::shared_ptr<RelayLink>> out;
  for (auto& [id, c] : clients_)
    if (c.instance == instance)
      if (auto l = c.link.lock()) out.push_back(l);
  return out;
}

// msg reaches the named client only if it belongs to this instance; other relay kinds are ignored.
void RelayPairing::from_host(const std::string& instance, const std::string& text) {
  json v = parse_object(text);
  if (!v.is_object() || !v.contains("relay") || !v["relay"].is_string()) return;
  std::string kind = v["relay"];
  if (kind == "msg") {
    std::string id = v.value("clientId", "");
    std::shared_ptr<RelayLink> target;
    {
      std::lock_guard g(m_);
      auto it = clients_.find(id);
      if (it != clients_.end() && it->second.instance == instance) target = it->second.link.lock();
    }
    if (target) target->send_json(channel_frame(v));
  } else if (kind == "broadcast") {
    for (auto& c : clients_of(instance))
      c->send_json(channel_frame(v));
  }
}

// channel becomes empty when missing or not a string; frames from an ended client, or sent with no
// host, are dropped.
void RelayPairing::from_client(const std::string& id, const std::string& text) {
  json v = parse_object(text);
  if (!v.is_object()) return;
  std::string instance;
  {
    std::lock_guard g(m_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    instance = it->second.instance;
  }
  auto host = host_of(instance);
  if (!host) return;
  std::string channel = v.contains("channel") && v["channel"].is_string() ? v["channel"] : "";
  host->send_msg(id, channel, v.value("payload", json()));
}

// An older host ending after a newer one replaced it leaves the newer entry alone.
void RelayPairing::host_ended(const std::string& instance, const RelayLink* host) {
  {
    std::lock_guard g(m_);
    auto it = hosts_.find(instance);
    if (it == hosts_.end()) return;
    auto current = it->second.lock();
    if (current && current.get() != host) return;
    hosts_.erase(it);
  }
  for (auto& c : clients_of(instance))
    c->send_json({{"relay", "host_status"}, {"online", false}});
}

void RelayPairing::client_ended(const std::string& id) {
  std::string instance;
  {
    std::lock_guard g(m_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    instance = it->second.instance;
    clients_.erase(it);
  }
  if (auto host = host_of(instance)) host->send_json({{"relay", "client_left"}, {"clientId", id}});
}

} // namespace mirevolt::testing
