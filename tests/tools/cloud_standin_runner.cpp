// The cloud stand-in as a program of its own, for tests that drive the real window: prints
// one JSON line with where it listens and what it trusts, then one line per request it saw and
// per host link it accepted, and stops when its standard input closes.
#include "support/cloud_standin.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

using namespace mirevolt::testing;

int main(int argc, char** argv) {
  std::string code = argc > 1 ? argv[1] : "window-code";
  std::string instance = argc > 2 ? argv[2] : "inst-window";
  CloudStandIn cloud;
  cloud.add_code(code, instance);
  std::cout << nlohmann::json{{"api", cloud.base_url()},
                              {"ca", cloud.ca_file().string()},
                              {"code", code},
                              {"host", cloud.host()},
                              {"instanceId", instance}}
                   .dump()
            << std::endl;
  size_t reported = 0, links = 0;
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 50) > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    auto accepted = cloud.host_links();
    for (; links < accepted.size(); ++links)
      std::cout << nlohmann::json{{"hostLink", accepted[links]->instance_id()}}.dump() << std::endl;
    auto seen = cloud.requests();
    for (; reported < seen.size(); ++reported)
      std::cout
          << nlohmann::json{{"request", seen[reported].method + " " + seen[reported].target}}.dump()
          << std::endl;
  }
  return 0;
}
