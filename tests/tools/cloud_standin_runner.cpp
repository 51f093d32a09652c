// The cloud stand-in as a program of its own, for tests that drive the real program: prints
// one JSON line with where it listens and what it trusts, then one line per request it saw and
// per host link it accepted, and stops when its standard input closes.
//
// With --pair [instance id] it also runs an instance linked to it in this process (id
// "inst-paired" unless given) and pairs controllers' client links with it as the relay service
// does; the first line then also holds "pairedInstance" and "controllerCode", and later lines
// {"clientLink":id} and {"clientLeft":id} report the client links.
//
// Each line on standard input is one JSON command, answered by {"done":N} (N counts from 1):
//   {"code":C,"instanceId":I,"email":E}      a device sign-in code (e-mail optional)
//   {"controllerCode":C,"deviceId":D}        a controller sign-in code
//   {"stepUpCode":C}                         a step-up code
//   {"profile":{...}}                        the body of GET /api/me
//   {"controllerKey":T,"deviceId":D}         a controller key by its thumbprint
//   {"instances":[...]}                      the body of GET /api/instances
//   {"reply":{"method","path","status","body","action"}}  the next request on that route gets
//                                            this; "action" "stall" answers never, "drop" ends
//                                            the connection
#include "paired_instance.hpp"
#include "support/cloud_standin.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>

using namespace mirevolt::testing;
using nlohmann::json;

namespace {

std::string text(const json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A malformed line is reported and changes nothing.
std::string apply_command(CloudStandIn& cloud, const std::string& line) {
  json cmd = json::parse(line, nullptr, false);
  if (!cmd.is_object()) return "not a JSON object";
  if (cmd.contains("code")) {
    std::optional<std::string> email = "user@example.com";
    if (cmd.contains("email")) email = text(cmd, "email");
    cloud.add_code(text(cmd, "code"), text(cmd, "instanceId", "inst-window"), email);
  } else if (cmd.contains("controllerCode")) {
    cloud.add_controller_code(text(cmd, "controllerCode"), text(cmd, "deviceId", "ctl-1"));
  } else if (cmd.contains("controllerKey")) {
    cloud.register_controller_key(text(cmd, "controllerKey"), text(cmd, "deviceId", "ctl-1"));
  } else if (cmd.contains("instances") && cmd["instances"].is_array()) {
    cloud.set_instances(cmd["instances"].dump());
  } else if (cmd.contains("stepUpCode")) {
    cloud.add_step_up_code(text(cmd, "stepUpCode"));
  } else if (cmd.contains("profile") && cmd["profile"].is_object()) {
    cloud.set_profile(cmd["profile"].dump());
  } else if (cmd.contains("reply") && cmd["reply"].is_object()) {
    const json& r = cmd["reply"];
    int status = r.value("status", 200);
    Reply reply = Reply::json(status, text(r, "body"));
    if (text(r, "action") == "stall") reply.action = Reply::Action::NoAnswer;
    if (text(r, "action") == "drop") reply.action = Reply::Action::Drop;
    cloud.script(text(r, "method", "GET"), text(r, "path"), reply);
  } else {
    return "unknown command";
  }
  return {};
}

json paired_instances(const std::string& id) {
  return json::array({{{"id", id},
                       {"name", "Paired workstation"},
                       {"os", "linux"},
                       {"appVersion", "0.4.3"},
                       {"status", "online"},
                       {"derivedStatus", "relay_online"},
                       {"lastSeenAt", "2026-01-01T00:00:00Z"},
                       {"activeKeyId", "key-1"}}});
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::optional<std::string> paired;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pair")
      paired = (i + 1 < argc && argv[i + 1][0] != '-') ? argv[++i] : "inst-paired";
    else
      positional.push_back(a);
  }
  std::string code = positional.size() > 0 ? positional[0] : "window-code";
  std::string instance = positional.size() > 1 ? positional[1] : "inst-window";
  CloudStandIn cloud;
  cloud.add_code(code, instance);
  json hello = {{"api", cloud.base_url()},
                {"ca", cloud.ca_file().string()},
                {"code", code},
                {"host", cloud.host()},
                {"instanceId", instance}};
  std::unique_ptr<PairedInstance> peer;
  if (paired) {
    cloud.enable_pairing();
    cloud.set_instances(paired_instances(*paired).dump());
    cloud.add_controller_code("controller-code");
    peer = std::make_unique<PairedInstance>(cloud, *paired);
    if (!peer->wait_linked()) {
      std::cerr << "cloud_standin_runner: the paired instance did not link\n";
      return 1;
    }
    hello["pairedInstance"] = *paired;
    hello["controllerCode"] = "controller-code";
  }
  std::cout << hello.dump() << std::endl;
  size_t reported = 0, links = 0, commands = 0, clients = 0;
  std::set<std::string> left;
  std::string pending;
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      if (pending.size() > (1u << 20)) break;
    }
    auto accepted = cloud.host_links();
    for (; links < accepted.size(); ++links)
      std::cout << json{{"hostLink", accepted[links]->instance_id()}}.dump() << std::endl;
    auto seen = cloud.requests();
    for (; reported < seen.size(); ++reported)
      std::cout << json{{"request", seen[reported].method + " " + seen[reported].target}}.dump()
                << std::endl;
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.empty()) continue;
      std::string error = apply_command(cloud, line);
      json done = {{"done", ++commands}};
      if (!error.empty()) done["error"] = error;
      std::cout << done.dump() << std::endl;
    }
    if (auto pairing = cloud.pairing()) {
      auto all = pairing->all_clients();
      for (; clients < all.size(); ++clients)
        std::cout << json{{"clientLink", all[clients]}}.dump() << std::endl;
      auto open = pairing->open_clients();
      for (auto& id : all)
        if (std::find(open.begin(), open.end(), id) == open.end() && left.insert(id).second)
          std::cout << json{{"clientLeft", id}}.dump() << std::endl;
    }
  }
  return 0;
}
