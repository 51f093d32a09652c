/*
 * Builds the JSON bodies of the fleet drafts and sends each fleet call as one controller request
 * whose answer is handed back as it comes. The list reads and the run detail first ask for an
 * end-to-end fixture, and make no request when one is set. Calls that name a record go through
 * with_path, which encodes the id into its path and returns the path error without sending
 * anything.
 */
#include "cloud/controller/fleet.hpp"

#include "app/e2e.hpp"
#include "cloud/controller/client.hpp"

namespace mirevolt {

// The keys and their order come from the matching field table in fleet.hpp; the four overloads
// below work the same way with their own tables.
ordered_json to_json(const DispatchRunDraft& r) {
  return fields_to_json(r, kDispatchRunDraftFields);
}
ordered_json to_json(const DispatchRunStatus& r) {
  return fields_to_json(r, kDispatchRunStatusFields);
}
ordered_json to_json(const DispatchTargetResult& r) {
  return fields_to_json(r, kDispatchTargetResultFields);
}
ordered_json to_json(const TargetGroupDraft& r) {
  return fields_to_json(r, kTargetGroupDraftFields);
}
ordered_json to_json(const SavedSnippetDraft& r) {
  return fields_to_json(r, kSavedSnippetDraftFields);
}

namespace {

// The fixture, converted to ordered_json, wins over `path`, which is only requested when no
// fixture is set.
Result<ordered_json> fixture_or_get(AppState& state, std::string_view fixture_key,
                                    std::string_view path) {
  if (auto fixture = get_e2e_fixture(state, fixture_key)) return ordered_json(*fixture);
  return controller_get(state, path);
}

// Fills the one "{}" of `pattern` with `id` as a single encoded segment, then runs `verb`.
template <class Verb>
Result<ordered_json> with_path(std::string_view pattern, std::string_view id, Verb&& verb) {
  auto path = controller_path(pattern, {id});
  // A path that cannot be built ends here with its error, so `verb` never runs and no request is
  // made.
  if (!path) return failure(std::move(path).error());
  return verb(*path);
}

} // namespace

Result<ordered_json> list_dispatch_runs(AppState& state) {
  return fixture_or_get(state, "dispatch_runs", "/api/dispatch");
}

Result<ordered_json> create_dispatch_run(AppState& state, const DispatchRunDraft& draft) {
  return controller_post(state, "/api/dispatch", to_json(draft));
}

Result<ordered_json> get_dispatch_run(AppState& state, std::string_view run_id) {
  // The fixture is checked before the path is built, so in end-to-end mode even an id that would
  // fail encoding gets the fixture back.
  if (auto fixture = get_e2e_fixture(state, "dispatch_run_detail")) return ordered_json(*fixture);
  return with_path("/api/dispatch/{}", run_id,
                   [&](const std::string& path) { return controller_get(state, path); });
}

Result<ordered_json> update_dispatch_run_status(AppState& state, std::string_view run_id,
                                                const DispatchRunStatus& update) {
  return with_path("/api/dispatch/{}", run_id, [&](const std::string& path) {
    // Passes step_up as false, unlike the security policy patch in governance.cpp, which passes
    // true.
    return controller_patch(state, path, to_json(update), /*step_up=*/false);
  });
}

Result<ordered_json> update_dispatch_target_run(AppState& state, std::string_view run_id,
                                                const DispatchTargetResult& update) {
  // A target's result goes to the run's targets path by POST, not by the PATCH used for the run's
  // own status.
  return with_path("/api/dispatch/{}/targets", run_id, [&](const std::string& path) {
    return controller_post(state, path, to_json(update));
  });
}

Result<ordered_json> list_target_groups(AppState& state) {
  return fixture_or_get(state, "target_groups", "/api/groups");
}

Result<ordered_json> create_target_group(AppState& state, const TargetGroupDraft& draft) {
  return controller_post(state, "/api/groups", to_json(draft));
}

Result<ordered_json> delete_target_group(AppState& state, std::string_view group_id) {
  return with_path("/api/groups/{}", group_id,
                   [&](const std::string& path) { return controller_delete(state, path); });
}

Result<ordered_json> list_saved_snippets(AppState& state) {
  return fixture_or_get(state, "saved_snippets", "/api/snippets");
}

Result<ordered_json> create_saved_snippet(AppState& state, const SavedSnippetDraft& draft) {
  return controller_post(state, "/api/snippets", to_json(draft));
}

Result<ordered_json> delete_saved_snippet(AppState& state, std::string_view snippet_id) {
  return with_path("/api/snippets/{}", snippet_id,
                   [&](const std::string& path) { return controller_delete(state, path); });
}

Result<ordered_json> get_instance_tags(AppState& state, std::string_view instance_id) {
  return with_path("/api/tags/{}", instance_id,
                   [&](const std::string& path) { return controller_get(state, path); });
}

Result<ordered_json> update_instance_tags(AppState& state, std::string_view instance_id,
                                          const json& tags) {
  // The tags are wrapped under the one key "tags"; null tags send {"tags": null}.
  ordered_json body = ordered_json::object();
  body["tags"] = ordered_json(tags);
  // `body` is captured by reference; with_path calls the lambda before it returns, so `body` is
  // still alive when controller_put reads it.
  return with_path("/api/tags/{}", instance_id,
                   [&](const std::string& path) { return controller_put(state, path, body); });
}

} // namespace mirevolt
