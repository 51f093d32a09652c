// The cloud stand-in as a program of its own, for tests that drive the real program: prints
// one JSON line with where it listens and what it trusts, then one line per request it saw and
// per host link it accepted, and stops when its standard input closes.
//
// Each line on standard input is one JSON command, answered by {"done":N} (N counts from 1):
//   {"code":C,"instanceId":I,"email":E}      a device sign-in code (e-mail optional)
//   {"controllerCode":C,"deviceId":D}        a controller sign-in code
//   {"stepUpCode":C}                         a step-up code
//   {"profile":{...}}                        the body of GET /api/me
//   {"reply":{"method","path","status","body"}}  the next request on that route gets this
//   {"governance":{"rotations","controllers","members","policy","audit","auditCount","org"}}
//                                            the governance records given (org null: the profile's)
//   {"report":"governance"}                  prints {"governance":{...}} with the records and
//                                            the decisions taken, before its done line
#include "support/cloud_standin.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

using namespace mirevolt::testing;
// Kept in the order written, as the cloud keeps its records.
using json = nlohmann::ordered_json;

namespace {

std::string text(const json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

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
std::string apply_command(CloudStandIn& cloud, const std::string& line) {
  json cmd = json::parse(line, nullptr, false);
  if (!cmd.is_object()) return "not a JSON object";
  if (cmd.contains("code")) {
    std::optional<std::string> email = "user@example.com";
    if (cmd.contains("email")) email = text(cmd, "email");
    cloud.add_code(text(cmd, "code"), text(cmd, "instanceId", "inst-window"), email);
  } else if (cmd.contains("controllerCode")) {
    cloud.add_controller_code(text(cmd, "controllerCode"), text(cmd, "deviceId", "ctl-1"));
  } else if (cmd.contains("stepUpCode")) {
    cloud.add_step_up_code(text(cmd, "stepUpCode"));
  } else if (cmd.contains("profile") && cmd["profile"].is_object()) {
    cloud.set_profile(cmd["profile"].dump());
  } else if (cmd.contains("reply") && cmd["reply"].is_object()) {
    const json& r = cmd["reply"];
    int status = r.value("status", 200);
    cloud.script(text(r, "method", "GET"), text(r, "path"), Reply::json(status, text(r, "body")));
  } else if (cmd.contains("governance") && cmd["governance"].is_object()) {
    set_governance(cloud.governance(), cmd["governance"]);
  } else if (cmd.value("report", "") == "governance") {
    std::cout << governance_report(cloud.governance()).dump() << std::endl;
  } else {
    return "unknown command";
  }
  return {};
}

} // namespace

int main(int argc, char** argv) {
  std::string code = argc > 1 ? argv[1] : "window-code";
  std::string instance = argc > 2 ? argv[2] : "inst-window";
  CloudStandIn cloud;
  cloud.add_code(code, instance);
  std::cout << json{{"api", cloud.base_url()},
                    {"ca", cloud.ca_file().string()},
                    {"code", code},
                    {"host", cloud.host()},
                    {"instanceId", instance}}
                   .dump()
            << std::endl;
  size_t reported = 0, links = 0, commands = 0;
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
  }
  return 0;
}
