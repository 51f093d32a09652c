/*
 * Builds the fleet commands for dispatch runs, target groups, saved snippets and instance tags.
 * Every one runs spawned, passes the shared state to its fleet function and has no remote entry.
 * Each handler copies its arguments into a draft or update struct, reading required ones through
 * string or required and the rest through opt_string or opt_i32.
 */
#include "app/dispatcher.hpp"
#include "cloud/controller/fleet.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList fleet_commands() {
  using enum RunMode;
  return {
      {"list_dispatch_runs", Spawned,
       [](Call& c) { return answer(list_dispatch_runs(c.state())); }},
      {"create_dispatch_run", Spawned,
       [](Call& c) {
         // Draft fields take the caller's camelCase argument names; mode is required, and command,
         // promptText and workingDir are read as optional.
         DispatchRunDraft draft;
         draft.mode = c.string("mode");
         draft.command = c.opt_string("command");
         draft.promptText = c.opt_string("promptText");
         // targets is taken as raw JSON through required and is not shaped here.
         draft.targets = c.required("targets");
         draft.workingDir = c.opt_string("workingDir");
         return answer(create_dispatch_run(c.state(), draft));
       }},
      {"get_dispatch_run", Spawned,
       [](Call& c) { return answer(get_dispatch_run(c.state(), c.string("runId"))); }},
      {"update_dispatch_run_status", Spawned,
       [](Call& c) {
         // The run id is read first and passed beside the update rather than inside it.
         std::string run_id = c.string("runId");
         DispatchRunStatus update;
         update.status = c.string("status");
         // Each count is read on its own with opt_i32.
         update.succeededCount = c.opt_i32("succeededCount");
         update.failedCount = c.opt_i32("failedCount");
         update.timeoutCount = c.opt_i32("timeoutCount");
         return answer(update_dispatch_run_status(c.state(), run_id, update));
       }},
      {"update_dispatch_target_run", Spawned,
       [](Call& c) {
         std::string run_id = c.string("runId");
         DispatchTargetResult update;
         // targetId and status are required; the remaining result fields are read as optional.
         update.targetId = c.string("targetId");
         update.status = c.string("status");
         update.exitCode = c.opt_i32("exitCode");
         update.outputPreview = c.opt_string("outputPreview");
         update.durationMs = c.opt_i32("durationMs");
         update.error = c.opt_string("error");
         update.createdSessionId = c.opt_string("createdSessionId");
         return answer(update_dispatch_target_run(c.state(), run_id, update));
       }},
      {"list_target_groups", Spawned,
       [](Call& c) { return answer(list_target_groups(c.state())); }},
      {"create_target_group", Spawned,
       [](Call& c) {
         TargetGroupDraft draft;
         draft.name = c.string("name");
         // selector is taken as raw JSON, like the dispatch targets.
         draft.selector = c.required("selector");
         return answer(create_target_group(c.state(), draft));
       }},
      {"delete_target_group", Spawned,
       [](Call& c) { return answer(delete_target_group(c.state(), c.string("groupId"))); }},
      {"list_saved_snippets", Spawned,
       [](Call& c) { return answer(list_saved_snippets(c.state())); }},
      {"create_saved_snippet", Spawned,
       [](Call& c) {
         SavedSnippetDraft draft;
         draft.name = c.string("name");
         draft.command = c.string("command");
         // Only workingDir is optional; name and command are required strings.
         draft.workingDir = c.opt_string("workingDir");
         return answer(create_saved_snippet(c.state(), draft));
       }},
      {"delete_saved_snippet", Spawned,
       [](Call& c) { return answer(delete_saved_snippet(c.state(), c.string("snippetId"))); }},
      {"get_instance_tags", Spawned,
       [](Call& c) { return answer(get_instance_tags(c.state(), c.string("instanceId"))); }},
      {"update_instance_tags", Spawned,
       [](Call& c) {
         std::string instance_id = c.string("instanceId");
         // tags is bound by reference to what required returns and handed on without reshaping.
         const json& tags = c.required("tags");
         return answer(update_instance_tags(c.state(), instance_id, tags));
       }},
  };
}

} // namespace mirevolt
