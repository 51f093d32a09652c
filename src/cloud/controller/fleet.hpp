#pragma once
// The fleet records the cloud keeps for the organisation: dispatch runs and their targets'
// results, target groups, saved snippets and instance tags. Each call is one request of the
// controller client whose JSON answer comes back unchanged; nothing is kept, read or retried.
// Bodies list every member in ascending name order, an absent value as null.
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/record_json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace mirevolt {

struct DispatchRunDraft {
  std::optional<std::string> command;
  std::string mode;
  std::optional<std::string> promptText;
  json targets;
  std::optional<std::string> workingDir;
};

struct DispatchRunStatus {
  std::optional<int32_t> failedCount;
  std::string status;
  std::optional<int32_t> succeededCount;
  std::optional<int32_t> timeoutCount;
};

struct DispatchTargetResult {
  std::optional<std::string> createdSessionId;
  std::optional<int32_t> durationMs;
  std::optional<std::string> error;
  std::optional<int32_t> exitCode;
  std::optional<std::string> outputPreview;
  std::string status;
  std::string targetId;
};

struct TargetGroupDraft {
  std::string name;
  json selector;
};

struct SavedSnippetDraft {
  std::string command;
  std::string name;
  std::optional<std::string> workingDir;
};

inline constexpr auto kDispatchRunDraftFields =
    std::tuple{field("command", &DispatchRunDraft::command), field("mode", &DispatchRunDraft::mode),
               field("promptText", &DispatchRunDraft::promptText),
               field("targets", &DispatchRunDraft::targets),
               field("workingDir", &DispatchRunDraft::workingDir)};
inline constexpr auto kDispatchRunStatusFields =
    std::tuple{field("failedCount", &DispatchRunStatus::failedCount),
               field("status", &DispatchRunStatus::status),
               field("succeededCount", &DispatchRunStatus::succeededCount),
               field("timeoutCount", &DispatchRunStatus::timeoutCount)};
inline constexpr auto kDispatchTargetResultFields =
    std::tuple{field("createdSessionId", &DispatchTargetResult::createdSessionId),
               field("durationMs", &DispatchTargetResult::durationMs),
               field("error", &DispatchTargetResult::error),
               field("exitCode", &DispatchTargetResult::exitCode),
               field("outputPreview", &DispatchTargetResult::outputPreview),
               field("status", &DispatchTargetResult::status),
               field("targetId", &DispatchTargetResult::targetId)};
inline constexpr auto kTargetGroupDraftFields = std::tuple{
    field("name", &TargetGroupDraft::name), field("selector", &TargetGroupDraft::selector)};
inline constexpr auto kSavedSnippetDraftFields = std::tuple{
    field("command", &SavedSnippetDraft::command), field("name", &SavedSnippetDraft::name),
    field("workingDir", &SavedSnippetDraft::workingDir)};

ordered_json to_json(const DispatchRunDraft& r);
ordered_json to_json(const DispatchRunStatus& r);
ordered_json to_json(const DispatchTargetResult& r);
ordered_json to_json(const TargetGroupDraft& r);
ordered_json to_json(const SavedSnippetDraft& r);

// The two list reads and the run detail answer the end-to-end fixture when one is set; the
// detail's fixture stands for every run id.
Result<ordered_json> list_dispatch_runs(AppState& state);
Result<ordered_json> create_dispatch_run(AppState& state, const DispatchRunDraft& draft);
Result<ordered_json> get_dispatch_run(AppState& state, std::string_view run_id);
// Not step-up guarded: progress reports must not depend on a recent re-authentication.
Result<ordered_json> update_dispatch_run_status(AppState& state, std::string_view run_id,
                                                const DispatchRunStatus& update);
Result<ordered_json> update_dispatch_target_run(AppState& state, std::string_view run_id,
                                                const DispatchTargetResult& update);

Result<ordered_json> list_target_groups(AppState& state);
Result<ordered_json> create_target_group(AppState& state, const TargetGroupDraft& draft);
Result<ordered_json> delete_target_group(AppState& state, std::string_view group_id);
Result<ordered_json> list_saved_snippets(AppState& state);
Result<ordered_json> create_saved_snippet(AppState& state, const SavedSnippetDraft& draft);
Result<ordered_json> delete_saved_snippet(AppState& state, std::string_view snippet_id);
// Always asks the cloud; there is no fixture for tags.
Result<ordered_json> get_instance_tags(AppState& state, std::string_view instance_id);
Result<ordered_json> update_instance_tags(AppState& state, std::string_view instance_id,
                                          const json& tags);

} // namespace mirevolt
