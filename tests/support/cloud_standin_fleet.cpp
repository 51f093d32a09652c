// The stand-in's fleet routes: dispatch runs with their targets, target groups, saved snippets
// and instance tags, kept in a small store that answers reads with what was written. All are
// controller routes without step-up: a step-up header on any of them fails the test.
#include "support/cloud_standin.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace mirevolt::testing {
namespace {

using ojson = nlohmann::ordered_json;

// Every fleet handler captures this store through one shared_ptr, so the records live as long as
// the handlers do. m guards every member, and each handler locks it before touching a list.
struct FleetStore {
  std::mutex m;
  // One counter serves every prefix, so numbers are unique across kinds, not within one. On a
  // fresh store, a run posted with two targets gets run-1, target-2 and target-3, and a following
  // group gets group-4.
  int next = 1;
  ojson runs = ojson::array(); // newest first
  ojson groups = ojson::array();
  ojson snippets = ojson::array();
  // Tag lists are keyed by the raw path segment and hold whatever JSON the last PUT sent for it.
  std::map<std::string, ojson> tags;

  std::string id(const char* prefix) { return prefix + std::to_string(next++); }
  // Scans linearly for the first item whose id equals the given text. The pointer points into the
  // list, so handlers use it only while holding the lock and before the list changes.
  ojson* find(ojson& list, const std::string& id) {
    for (auto& item : list)
      if (item.value("id", "") == id) return &item;
    return nullptr;
  }
};

// ordered_json keeps insertion order, so reply members come out in the order the handlers build
// them.
Reply answer(int status, const ojson& v) {
  return Reply::json(status, v.dump());
}

std::optional<ojson> body_of(const RecordedRequest& r) {
  // Parsing without exceptions yields a discarded value on malformed text. Arrays and scalars are
  // refused too, so handlers can index the body as an object.
  auto v = ojson::parse(r.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// Copies the members of `from` that are present and not null.
void apply(ojson& to, const ojson& from, std::initializer_list<const char*> keys) {
  // Keys not named in the list are ignored, so a PATCH cannot change id or createdAt. A null
  // member leaves the stored value as it was.
  for (const char* k : keys)
    if (from.contains(k) && !from[k].is_null()) to[k] = from[k];
}

// Formats Unix seconds in UTC with a trailing Z. For example, 3661 seconds past midnight gives a
// time part of T01:01:01Z.
std::string created_at(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

} // namespace

void CloudStandIn::install_fleet_routes() {
  auto store = std::make_shared<FleetStore>();
  // Makes a GET handler for whichever FleetStore list the member pointer names, answering the
  // whole array as stored.
  auto read_list = [store](ojson FleetStore::*list) {
    return [store, list](const RecordedRequest&, const RouteParams&) {
      std::lock_guard g(store->m);
      return answer(200, (*store).*list);
    };
  };
  // Makes a DELETE handler for the named list. It erases only the first item whose id equals the
  // path segment and returns at once, so the erased iterator is never advanced. It answers 404
  // when nothing matches.
  auto remove_from = [store](ojson FleetStore::*list) {
    return [store, list](const RecordedRequest&, const RouteParams& p) {
      std::lock_guard g(store->m);
      auto& items = (*store).*list;
      for (auto it = items.begin(); it != items.end(); ++it)
        if (it->value("id", "") == p[0]) {
          items.erase(it);
          return answer(200, ojson{{"deleted", true}});
        }
      return answer(404, ojson{{"error", "not_found"}});
    };
  };

  controller_route("GET", "/api/dispatch", read_list(&FleetStore::runs));
  controller_route("POST", "/api/dispatch",
                   [store, this](const RecordedRequest& r, const RouteParams&) {
                     auto body = body_of(r);
                     if (!body) return Reply::refuse(400, "run body");
                     std::lock_guard g(store->m);
                     // operator[] on the non-const body adds absent members as null, so a run
                     // posted without mode, command, promptText or workingDir stores null for
                     // each.
                     ojson run = {{"id", store->id("run-")},
                                  {"status", "queued"},
                                  {"mode", (*body)["mode"]},
                                  {"command", (*body)["command"]},
                                  {"promptText", (*body)["promptText"]},
                                  {"workingDir", (*body)["workingDir"]},
                                  {"createdAt", created_at(now_s())},
                                  {"succeededCount", 0},
                                  {"failedCount", 0},
                                  {"timeoutCount", 0}};
                     ojson targets = ojson::array();
                     // A missing or non-array targets member gives an empty list and a targetCount
                     // of 0. Each target gets its own store id and starts queued, and missing
                     // instance fields become empty strings.
                     if ((*body)["targets"].is_array())
                       for (const auto& t : (*body)["targets"])
                         targets.push_back({{"id", store->id("target-")},
                                            {"instanceId", t.value("instanceId", "")},
                                            {"instanceName", t.value("instanceName", "")},
                                            {"status", "queued"}});
                     run["targets"] = targets;
                     run["targetCount"] = targets.size();
                     // Inserting at the front keeps runs newest first, and GET /api/dispatch
                     // returns them in that order unchanged.
                     store->runs.insert(store->runs.begin(), run);
                     return answer(201, run);
                   });
  controller_route("GET", "/api/dispatch/{}",
                   [store](const RecordedRequest&, const RouteParams& p) {
                     std::lock_guard g(store->m);
                     ojson* run = store->find(store->runs, p[0]);
                     return run ? answer(200, *run) : answer(404, ojson{{"error", "not_found"}});
                   });
  // Only status and the three counters can change; an unknown run id answers 404 before the body
  // is applied.
  controller_route(
      "PATCH", "/api/dispatch/{}", [store](const RecordedRequest& r, const RouteParams& p) {
        auto body = body_of(r);
        if (!body) return Reply::refuse(400, "status body");
        std::lock_guard g(store->m);
        ojson* run = store->find(store->runs, p[0]);
        if (!run) return answer(404, ojson{{"error", "not_found"}});
        apply(*run, *body, {"status", "succeededCount", "failedCount", "timeoutCount"});
        return answer(200, *run);
      });
  controller_route(
      "POST", "/api/dispatch/{}/targets", [store](const RecordedRequest& r, const RouteParams& p) {
        auto body = body_of(r);
        if (!body) return Reply::refuse(400, "target body");
        std::lock_guard g(store->m);
        ojson* run = store->find(store->runs, p[0]);
        if (!run) return answer(404, ojson{{"error", "not_found"}});
        // The target is looked up by the body's targetId inside this run only, so the id of a
        // target in another run answers target_not_found.
        ojson* target = store->find((*run)["targets"], body->value("targetId", ""));
        if (!target) return answer(404, ojson{{"error", "target_not_found"}});
        apply(*target, *body,
              {"status", "exitCode", "outputPreview", "durationMs", "error", "createdSessionId"});
        return answer(200, *target);
      });

  controller_route("GET", "/api/groups", read_list(&FleetStore::groups));
  controller_route("POST", "/api/groups", [store](const RecordedRequest& r, const RouteParams&) {
    auto body = body_of(r);
    if (!body) return Reply::refuse(400, "group body");
    std::lock_guard g(store->m);
    ojson group = {
        {"id", store->id("group-")}, {"name", (*body)["name"]}, {"selector", (*body)["selector"]}};
    // Groups and snippets are appended, so their lists read oldest first, unlike runs.
    store->groups.push_back(group);
    return answer(201, group);
  });
  controller_route("DELETE", "/api/groups/{}", remove_from(&FleetStore::groups));

  controller_route("GET", "/api/snippets", read_list(&FleetStore::snippets));
  controller_route("POST", "/api/snippets", [store](const RecordedRequest& r, const RouteParams&) {
    auto body = body_of(r);
    if (!body) return Reply::refuse(400, "snippet body");
    std::lock_guard g(store->m);
    ojson snippet = {{"id", store->id("snippet-")},
                     {"name", (*body)["name"]},
                     {"command", (*body)["command"]},
                     {"workingDir", (*body)["workingDir"]}};
    store->snippets.push_back(snippet);
    return answer(201, snippet);
  });
  controller_route("DELETE", "/api/snippets/{}", remove_from(&FleetStore::snippets));

  controller_route("GET", "/api/tags/{}", [store](const RecordedRequest&, const RouteParams& p) {
    std::lock_guard g(store->m);
    auto it = store->tags.find(p[0]);
    // An instance that was never PUT answers an empty array rather than 404.
    return answer(200, it == store->tags.end() ? ojson::array() : it->second);
  });
  controller_route("PUT", "/api/tags/{}", [store](const RecordedRequest& r, const RouteParams& p) {
    auto body = body_of(r);
    if (!body) return Reply::refuse(400, "tags body");
    std::lock_guard g(store->m);
    // The new value replaces the previous one whole. A body without tags stores and echoes null.
    store->tags[p[0]] = (*body)["tags"];
    return answer(200, ojson{{"tags", (*body)["tags"]}});
  });
}

} // namespace mirevolt::testing
