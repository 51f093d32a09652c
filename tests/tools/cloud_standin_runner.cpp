// The cloud stand-in as a program of its own, for tests that drive the real program or the
// browser, or that need a paired instance in a process apart: prints one JSON line with where
// it listens and what it trusts, then one line per request it saw and per host link it
// accepted, and stops when its standard input closes.
//
// With --pair [instance id] it also runs an instance linked to it in this process and pairs
// controllers' client links with it; it then also prints {"clientLink": id} and
// {"clientLeft": id}.
//
// Each line on standard input is one JSON command, answered by {"done":N,"command":name}
// (N counts from 1; "error" instead of "command" for a line that changed nothing):
//   {"code":C,"instanceId":I,"email":E}      a device sign-in code (e-mail optional)
//   {"controllerCode":C,"deviceId":D}        a controller sign-in code
//   {"controllerKey":thumbprint,"deviceId":D} registers a controller key
//   {"stepUpCode":C}                         a step-up code
//   {"profile":value}                        the body of GET /api/me
//   {"instances":value}                      the body of GET /api/instances
//   {"reply":{"method","path","status","body"}}  that route answers this
//   {"script":{"method","path","status","body","action":"answer"|"stall"|"drop"}}
//   {"closeClients":true}                    every open client link gets a close frame
//   {"governance":{"rotations","controllers","members","policy","audit","auditCount","org"}}
//                                            the governance records given (org null: the profile's)
//   {"report":"governance"}                  prints {"governance":{...}} with the records and
//                                            the decisions taken, before its done line
// A request line also carries its body (when there is one) and "stepUp": true when the request
// came with the step-up header.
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
// Kept in the order written, as the cloud keeps its records.
using json = nlohmann::ordered_json;

namespace {

std::string text(const json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string body_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

Reply scripted(const json& s) {
  Reply r = Reply::json(s.value("status", 200), s.contains("body") ? body_text(s["body"]) : "");
  std::string action = text(s, "action", "answer");
  if (action == "stall") r.action = Reply::Action::NoAnswer;
  if (action == "drop") r.action = Reply::Action::Drop;
  return r;
}

struct Applied {
  std::string command; // empty: nothing changed
  std::string error;
};

void set_governance(GovernanceRecords& gov, const json& g) {
  if (g.contains("rotations")) gov.set_rotations(g["rotations"]);
  if (g.contains("controllers")) gov.set_controllers(g["controllers"]);
  if (g.contains("members")) gov.set_members(g["members"]);
  if (g.contains("policy")) gov.set_policy(g["policy"]);
  if (g.contains("audit")) gov.set_audit(g["audit"]);
  if (g.contains("auditCount") && g["auditCount"].is_number_unsigned())
    gov.generate_audit(g["auditCount"].get<size_t>());
  if (g.contains("org"))
    gov.set_org(g["org"].is_null() ? std::nullopt
                                   : std::optional<GovernanceRecords::Json>(g["org"]));
}

json governance_report(const GovernanceRecords& gov) {
  return json{{"governance",
               {{"rotations", gov.rotations()},
                {"controllers", gov.controllers()},
                {"policy", gov.policy()},
                {"decisions", gov.decisions()}}}};
}

// A malformed line is reported and changes nothing.
Applied apply_command(CloudStandIn& cloud, const std::string& line) {
  json cmd = json::parse(line, nullptr, false);
  if (!cmd.is_object()) return {{}, "not a JSON object"};
  std::string device = text(cmd, "deviceId", "ctl-1");
  if (cmd.contains("code")) {
    std::optional<std::string> email = "user@example.com";
    if (cmd.contains("email")) email = text(cmd, "email");
    cloud.add_code(text(cmd, "code"), text(cmd, "instanceId", "inst-window"), email);
    return {"code", {}};
  }
  if (cmd.contains("governance") && cmd["governance"].is_object()) {
    set_governance(cloud.governance(), cmd["governance"]);
    return {"governance", {}};
  }
  if (cmd.value("report", "") == "governance") {
    std::cout << governance_report(cloud.governance()).dump() << std::endl;
    return {"report", {}};
  }
  if (cmd.contains("controllerCode")) {
    cloud.add_controller_code(text(cmd, "controllerCode"), device);
    return {"controllerCode", {}};
  }
  if (cmd.contains("controllerKey")) {
    cloud.register_controller_key(text(cmd, "controllerKey"), device);
    return {"controllerKey", {}};
  }
  if (cmd.contains("stepUpCode")) {
    cloud.add_step_up_code(text(cmd, "stepUpCode"));
    return {"stepUpCode", {}};
  }
  if (cmd.contains("profile")) {
    cloud.set_profile(body_text(cmd["profile"]));
    return {"profile", {}};
  }
  if (cmd.contains("instances")) {
    cloud.set_instances(body_text(cmd["instances"]));
    return {"instances", {}};
  }
  if (cmd.contains("closeClients")) {
    for (auto& link : cloud.client_links())
      if (!link->closed()) link->close(1000, "relay closed");
    return {"closeClients", {}};
  }
  for (const char* key : {"reply", "script"}) {
    if (cmd.contains(key) && cmd[key].is_object()) {
      const json& s = cmd[key];
      cloud.script(text(s, "method", "GET"), text(s, "path"), scripted(s));
      return {key, {}};
    }
  }
  return {{}, "unknown command"};
}

json default_instances(const std::string& id) {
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
    if (a == "--pair") {
      paired = (i + 1 < argc && argv[i + 1][0] != '-') ? argv[++i] : "inst-paired";
    } else {
      positional.push_back(a);
    }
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
    cloud.set_instances(default_instances(*paired).dump());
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

  size_t reported = 0, links = 0, clients = 0, commands = 0;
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
    for (; reported < seen.size(); ++reported) {
      const RecordedRequest& r = seen[reported];
      json line = {{"request", r.method + " " + r.target}};
      if (!r.body.empty()) line["body"] = r.body;
      if (r.header_count("X-Mirevolt-Step-Up") != 0) line["stepUp"] = true;
      std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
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
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.empty()) continue;
      Applied a = apply_command(cloud, line);
      json done = {{"done", ++commands}};
      if (a.error.empty())
        done["command"] = a.command;
      else
        done["error"] = a.error;
      std::cout << done.dump() << std::endl;
    }
  }
  return 0;
}
