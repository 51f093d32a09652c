/*
 * Checks how the dispatcher's fleet commands (dispatch runs, target groups, saved snippets,
 * instance tags) turn JSON arguments into requests to the scripted cloud held in cloud_, and what
 * they hand back. Every test runs on ControllerFixture with the dispatcher in use and the clock
 * frozen at kNow, and most call signed_in first so that a request can go out at all. kRows pins
 * the exact method, target and body for each argument form. The later tests cover refused
 * arguments, E2E fixtures, identifier encoding, and the error texts for HTTP faults, bad JSON and
 * stalled replies. Requests are counted through cloud_->requests(), so each check compares the
 * count before and after a single call.
 */
#include "controller_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {
// Milliseconds since the epoch; signed_in adds 3'600'000 to it, so cached tokens stay valid for
// one hour of frozen time.
constexpr int64_t kNow = 1'800'000'000'000;

class FleetCommands : public ControllerFixture {
protected:
  // The base SetUp runs first. Freezing the clock means every token expiry below is measured
  // against kNow and cannot run out while a test is running.
  void SetUp() override {
    ControllerFixture::SetUp();
    use_dispatcher();
    freeze_clock(kNow);
  }
  // Enrolled, with a usable access token and a usable step-up token: a command that wrongly
  // asked for step-up would send the header, and the stand-in fails the test when it comes.
  void signed_in() {
    enroll();
    cache_token(kNow + 3'600'000);
    cache_step_up(kNow + 3'600'000);
  }
  // The argument table holds text, and json::parse turns it into the object the dispatcher takes;
  // a malformed literal fails in the parse and never reaches the command.
  Answer call(const std::string& name, const char* args) {
    return dispatcher_->call(name, json::parse(args));
  }
  // Counts every request recorded so far; tests compare this value before and after a call instead
  // of assuming it starts at zero.
  size_t sent() const { return cloud_->requests().size(); }
};

// One expected request: the command and its JSON arguments, plus the method, target path and exact
// body text it must produce; an empty body means no body at all, as for GET and DELETE.
struct Row {
  const char* command;
  const char* args;
  const char* method;
  const char* target;
  const char* body;
};

// Every command, each argument form that shapes its request.
const Row kRows[] = {
    {"list_dispatch_runs", "{}", "GET", "/api/dispatch", ""},
    {"create_dispatch_run", R"({"mode":"prompt","promptText":"p","targets":null})", "POST",
     "/api/dispatch",
     R"({"command":null,"mode":"prompt","promptText":"p","targets":null,"workingDir":null})"},
    {"create_dispatch_run",
     R"({"mode":"command","command":"ls -a","targets":[{"instanceId":"i1","instanceName":"n"}],"workingDir":"/w","promptText":null})",
     "POST", "/api/dispatch",
     R"({"command":"ls -a","mode":"command","promptText":null,"targets":[{"instanceId":"i1","instanceName":"n"}],"workingDir":"/w"})"},
    {"get_dispatch_run", R"({"runId":"run-9"})", "GET", "/api/dispatch/run-9", ""},
    {"update_dispatch_run_status", R"({"runId":"r1","status":"running"})", "PATCH",
     "/api/dispatch/r1",
     R"({"failedCount":null,"status":"running","succeededCount":null,"timeoutCount":null})"},
    {"update_dispatch_run_status",
     R"({"runId":"r1","status":"completed","succeededCount":2,"failedCount":1,"timeoutCount":-2147483648})",
     "PATCH", "/api/dispatch/r1",
     R"({"failedCount":1,"status":"completed","succeededCount":2,"timeoutCount":-2147483648})"},
    {"update_dispatch_target_run", R"({"runId":"r1","targetId":"t1","status":"running"})", "POST",
     "/api/dispatch/r1/targets",
     R"({"createdSessionId":null,"durationMs":null,"error":null,"exitCode":null,"outputPreview":null,"status":"running","targetId":"t1"})"},
    {"update_dispatch_target_run",
     R"({"runId":"r1","targetId":"t1","status":"failed","exitCode":-1,"outputPreview":"hi\n","durationMs":2147483647,"error":"e","createdSessionId":"term-1"})",
     "POST", "/api/dispatch/r1/targets",
     R"({"createdSessionId":"term-1","durationMs":2147483647,"error":"e","exitCode":-1,"outputPreview":"hi\n","status":"failed","targetId":"t1"})"},
    {"list_target_groups", "{}", "GET", "/api/groups", ""},
    {"create_target_group", R"({"name":"g","selector":{}})", "POST", "/api/groups",
     R"({"name":"g","selector":{}})"},
    {"create_target_group", R"({"name":"g","selector":null})", "POST", "/api/groups",
     R"({"name":"g","selector":null})"},
    {"create_target_group", R"({"name":"g","selector":{"onlineOnly":true,"os":"linux"}})", "POST",
     "/api/groups", R"({"name":"g","selector":{"onlineOnly":true,"os":"linux"}})"},
    {"delete_target_group", R"({"groupId":"g1"})", "DELETE", "/api/groups/g1", ""},
    {"list_saved_snippets", "{}", "GET", "/api/snippets", ""},
    {"create_saved_snippet", R"({"name":"n","command":"c"})", "POST", "/api/snippets",
     R"({"command":"c","name":"n","workingDir":null})"},
    {"create_saved_snippet", R"({"name":"n","command":"c","workingDir":"/tmp"})", "POST",
     "/api/snippets", R"({"command":"c","name":"n","workingDir":"/tmp"})"},
    {"delete_saved_snippet", R"({"snippetId":"s1"})", "DELETE", "/api/snippets/s1", ""},
    {"get_instance_tags", R"({"instanceId":"i1"})", "GET", "/api/tags/i1", ""},
    {"update_instance_tags", R"({"instanceId":"i1","tags":[]})", "PUT", "/api/tags/i1",
     R"({"tags":[]})"},
    {"update_instance_tags", R"({"instanceId":"i1","tags":["prod","prod"]})", "PUT", "/api/tags/i1",
     R"({"tags":["prod","prod"]})"},
    {"update_instance_tags", R"({"instanceId":"i1","tags":null})", "PUT", "/api/tags/i1",
     R"({"tags":null})"},
};

} // namespace

// Runs every kRows entry in turn after one sign-in. Each expected body lists its keys
// alphabetically and spells out every optional field, so an argument left out is sent as null: the
// first create_dispatch_run row passes no command or workingDir and expects both as null. The
// 32-bit integer edges pass through unchanged, for example timeoutCount -2147483648 and durationMs
// 2147483647.
TEST_F(FleetCommands, EachCommandSendsOneRequestWithoutStepUp) {
  signed_in();
  for (const Row& row : kRows) {
    size_t before = sent();
    call(row.command, row.args);
    auto all = cloud_->requests();
    // ASSERT rather than EXPECT: with a wrong count, back() below would inspect an unrelated
    // request.
    ASSERT_EQ(all.size(), before + 1) << row.command << " " << row.args;
    const RecordedRequest& r = all.back();
    EXPECT_EQ(r.method, row.method) << row.command;
    EXPECT_EQ(r.target, row.target) << row.command;
    EXPECT_EQ(r.body, row.body) << row.command << " " << row.args;
    // signed_in cached a step-up token that a command could attach as this header; none of these
    // commands may attach it.
    EXPECT_EQ(r.header_count("X-Mirevolt-Step-Up"), 0u) << row.command;
  }
}

// The cloud's JSON is returned as given: keys z, id, a keep their order here, while the request
// bodies above are sorted.
TEST_F(FleetCommands, AnswersComeBackUnchanged) {
  signed_in();
  cloud_->script("GET", "/api/dispatch", Reply::json(200, R"([{"z":1,"id":"r","a":[null]}])"));
  Answer a = call("list_dispatch_runs", "{}");
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_EQ(dump_json(a.value), R"([{"z":1,"id":"r","a":[null]}])");

  // The stand-in's store: a created run is read back with the updates applied.
  Answer created = call("create_dispatch_run",
                        R"({"mode":"command","command":"true","targets":[{"instanceId":"i1"}]})");
  ASSERT_TRUE(created.is_ok()) << created.error;
  // The run id and target id are taken from the cloud's own answer, so the two updates below
  // address what it actually stored.
  std::string run = created.value["id"].get<std::string>();
  std::string target = created.value["targets"][0]["id"].get<std::string>();
  ASSERT_TRUE(
      dispatcher_
          ->call("update_dispatch_target_run",
                 {{"runId", run}, {"targetId", target}, {"status", "success"}, {"exitCode", 0}})
          .is_ok());
  ASSERT_TRUE(dispatcher_
                  ->call("update_dispatch_run_status",
                         {{"runId", run}, {"status", "completed"}, {"succeededCount", 1}})
                  .is_ok());
  // The read-back shows that both the target POST and the run PATCH were applied: the status, the
  // count and the target's fields all reflect them.
  Answer detail = dispatcher_->call("get_dispatch_run", {{"runId", run}});
  ASSERT_TRUE(detail.is_ok()) << detail.error;
  EXPECT_EQ(detail.value["status"], "completed");
  EXPECT_EQ(detail.value["succeededCount"], 1);
  EXPECT_EQ(detail.value["targets"][0]["status"], "success");
  EXPECT_EQ(detail.value["targets"][0]["exitCode"], 0);
}

// Each case leaves out or mistypes one argument and names that key. The error must quote both the
// key and the command in backticks, and no case may send a request.
TEST_F(FleetCommands, ArgumentErrorsSendNothing) {
  signed_in();
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Absence is not the same as null. kRows sends targets, selector and tags as null successfully,
  // yet leaving them out is refused here, and snippetId is refused even as null. durationMs
  // 2147483648 and failedCount -2147483649 are each one step past the 32-bit values kRows accepts,
  // and exitCode 1.5 is refused because it is not an integer.
  const Case cases[] = {
      {"create_dispatch_run", R"({"mode":"command","command":"x"})", "targets"},
      {"create_dispatch_run", R"({"command":"x","targets":[]})", "mode"},
      {"create_dispatch_run", R"({"mode":"command","command":5,"targets":[]})", "command"},
      {"update_dispatch_target_run", R"({"runId":"r","targetId":"t","status":"x","exitCode":1.5})",
       "exitCode"},
      {"update_dispatch_target_run",
       R"({"runId":"r","targetId":"t","status":"x","durationMs":2147483648})", "durationMs"},
      {"update_dispatch_run_status", R"({"runId":"r","status":"x","failedCount":-2147483649})",
       "failedCount"},
      {"update_dispatch_run_status", R"({"runId":"r"})", "status"},
      {"update_dispatch_target_run", R"({"runId":"r","status":"x"})", "targetId"},
      {"get_dispatch_run", "{}", "runId"},
      {"create_target_group", R"({"name":"g"})", "selector"},
      {"create_saved_snippet", R"({"name":"n"})", "command"},
      {"create_saved_snippet", R"({"name":"n","command":"c","workingDir":3})", "workingDir"},
      {"delete_target_group", "{}", "groupId"},
      {"delete_saved_snippet", R"({"snippetId":null})", "snippetId"},
      {"get_instance_tags", "{}", "instanceId"},
      {"update_instance_tags", R"({"instanceId":"i"})", "tags"},
  };
  size_t before = sent();
  for (const Case& c : cases) {
    Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.is_ok()) << c.command << " " << c.args;
    EXPECT_NE(a.error.find(std::string("`") + c.key + "`"), std::string::npos) << a.error;
    EXPECT_NE(a.error.find(std::string("`") + c.command + "`"), std::string::npos) << a.error;
  }
  // One count check after the loop covers all sixteen cases together.
  EXPECT_EQ(sent(), before);
}

// With MIREVOLT_E2E set, set_e2e_fixture loads canned answers. The dispatcher is not enrolled yet,
// so any read that succeeds here must have been answered from the fixture.
TEST_F(FleetCommands, FixturesAnswerTheReadsWithoutAController) {
  ScopedEnv mode("MIREVOLT_E2E", "1");
  ASSERT_TRUE(
      dispatcher_
          ->call("set_e2e_fixture", {{"fixture",
                                      {{"dispatchRuns", json::array({{{"id", "f-run"}}})},
                                       {"dispatchRunDetail", {{"id", "f-detail"}}},
                                       {"savedSnippets", json::array({{{"id", "f-snip"}}})}}}})
          .is_ok());
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // runId is not checked against the fixture: even "..", which is refused as an identifier
  // elsewhere, returns the same detail without a request.
  for (const Case& c : {Case{"list_dispatch_runs", "{}", R"([{"id":"f-run"}])"},
                        Case{"get_dispatch_run", R"({"runId":"anything"})", R"({"id":"f-detail"})"},
                        Case{"get_dispatch_run", R"({"runId":".."})", R"({"id":"f-detail"})"},
                        Case{"list_saved_snippets", "{}", R"([{"id":"f-snip"}])"}}) {
    Answer a = call(c.command, c.args);
    ASSERT_TRUE(a.is_ok()) << c.command << ": " << a.error;
    EXPECT_EQ(dump_json(a.value), c.answer);
  }
  EXPECT_EQ(sent(), 0u);
  // Not enrolled: the reads without a fixture member fail on the missing key, sending nothing.
  EXPECT_EQ(call("list_target_groups", "{}").error, kNoControllerKey);
  EXPECT_EQ(call("get_instance_tags", R"({"instanceId":"i"})").error, kNoControllerKey);
  EXPECT_EQ(sent(), 0u);

  // Enrolled: a missing member and the tags read go to the cloud, fixture or not.
  signed_in();
  // One request each proves that the earlier unenrolled calls sent nothing and that these enrolled
  // calls sent exactly once.
  EXPECT_TRUE(call("list_target_groups", "{}").is_ok());
  EXPECT_TRUE(call("get_instance_tags", R"({"instanceId":"i"})").is_ok());
  EXPECT_EQ(cloud_->requests_to("/api/groups").size(), 1u);
  EXPECT_EQ(cloud_->requests_to("/api/tags/i").size(), 1u);
}

// Each identifier becomes exactly one percent-encoded path segment. A slash becomes %2F, and a
// literal %2F has its percent sign encoded again to %252F, so the server cannot decode it into a
// separator. Three dots pass unchanged, while the empty string, "." and ".." are refused with no
// request.
TEST_F(FleetCommands, IdentifiersFillOneSegment) {
  signed_in();
  struct Case {
    const char* command;
    const char* key;
    const char* extra; // further members of the arguments
    const char* prefix;
    const char* suffix;
  };
  const Case cases[] = {
      {"get_dispatch_run", "runId", "", "/api/dispatch/", ""},
      {"update_dispatch_run_status", "runId", R"(,"status":"running")", "/api/dispatch/", ""},
      {"update_dispatch_target_run", "runId", R"(,"status":"running","targetId":"t")",
       "/api/dispatch/", "/targets"},
      {"delete_target_group", "groupId", "", "/api/groups/", ""},
      {"delete_saved_snippet", "snippetId", "", "/api/snippets/", ""},
      {"get_instance_tags", "instanceId", "", "/api/tags/", ""},
      {"update_instance_tags", "instanceId", R"(,"tags":[])", "/api/tags/", ""},
  };
  const std::pair<const char*, const char*> encoded[] = {
      {"a/b", "a%2Fb"}, {"a%2Fb", "a%252Fb"}, {"a b?#", "a%20b%3F%23"}, {"...", "..."}};
  for (const Case& c : cases) {
    for (auto [id, segment] : encoded) {
      // The arguments are built as text so the identifier key comes first and extra supplies the
      // command's other required members; json(id).dump() adds the quotes and escapes.
      std::string args = std::string("{\"") + c.key + "\":" + json(id).dump() + c.extra + "}";
      size_t before = sent();
      call(c.command, args.c_str());
      auto all = cloud_->requests();
      ASSERT_EQ(all.size(), before + 1) << c.command << " " << id;
      EXPECT_EQ(all.back().target, std::string(c.prefix) + segment + c.suffix);
    }
    for (const char* refused : {"", ".", ".."}) {
      std::string args = std::string("{\"") + c.key + "\":" + json(refused).dump() + c.extra + "}";
      size_t before = sent();
      Answer a = call(c.command, args.c_str());
      EXPECT_FALSE(a.is_ok()) << c.command << " '" << refused << "'";
      EXPECT_EQ(sent(), before) << c.command << " '" << refused << "'";
    }
  }
}

// Error texts start with the method and the concrete path, not the route pattern, followed by the
// status and its reason phrase. For 401 and the three known 403 codes the body is replaced by a
// fixed message; for 500 the body's error field is shown, and for 503 the raw body.
TEST_F(FleetCommands, FaultsOnEveryVerb) {
  signed_in();
  struct Verb {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
    const char* route; // the stand-in's pattern that answers the path
  };
  const Verb verbs[] = {
      {"list_dispatch_runs", "{}", "GET", "/api/dispatch", "/api/dispatch"},
      {"create_target_group", R"({"name":"g","selector":{}})", "POST", "/api/groups",
       "/api/groups"},
      {"update_dispatch_run_status", R"({"runId":"r1","status":"running"})", "PATCH",
       "/api/dispatch/r1", "/api/dispatch/{}"},
      {"delete_saved_snippet", R"({"snippetId":"s1"})", "DELETE", "/api/snippets/s1",
       "/api/snippets/{}"},
      {"update_instance_tags", R"({"instanceId":"i1","tags":["a"]})", "PUT", "/api/tags/i1",
       "/api/tags/{}"},
  };
  struct Fault {
    int status;
    const char* body;
    // Holds the status reason phrase, the closing parenthesis and the text, so a test joins it
    // directly onto head + " failed (".
    const char* message; // after "{method} {path} failed ({status}): "
  };
  const Fault faults[] = {
      {401, R"({"error":"x"})", "401 Unauthorized): Sign in again to continue"},
      {403, R"({"error":"fresh_auth_required"})",
       "403 Forbidden): Recent reauthentication is required for this action"},
      {403, R"({"error":"trusted_controller_required"})",
       "403 Forbidden): This action requires a trusted controller"},
      {403, R"({"error":"forbidden"})",
       "403 Forbidden): You do not have enough permission in this organization"},
      {500, R"({"error":"boom"})", "500 Internal Server Error): boom"},
      {503, "down", "503 Service Unavailable): down"},
  };
  for (const Verb& v : verbs) {
    std::string head = std::string(v.method) + " " + v.path;
    for (const Fault& f : faults) {
      // Scripting on the route pattern lets one reply serve the concrete path: /api/dispatch/{}
      // answers /api/dispatch/r1.
      cloud_->script(v.method, v.route, Reply::json(f.status, f.body));
      EXPECT_EQ(call(v.command, v.args).error, head + " failed (" + f.message);
    }
    // A 200 reply whose body is empty or truncated JSON is reported as an invalid response instead
    // of success; only the prefix is compared, because the parser's own detail follows it.
    for (const char* bad : {"", "{", "[1,"}) {
      cloud_->script(v.method, v.route, Reply::json(200, bad));
      std::string error = call(v.command, v.args).error;
      EXPECT_EQ(error.rfind("Invalid JSON response for " + head + ": ", 0), 0u) << error;
    }
  }
  short_limits();
  // After short_limits, a reply that never comes must end in an error within 5 s, and that error
  // has no status part, only " failed: ".
  for (const Verb& v : verbs) {
    Reply stall;
    stall.action = Reply::Action::NoAnswer;
    cloud_->script(v.method, v.route, stall);
    auto started = std::chrono::steady_clock::now();
    std::string error = call(v.command, v.args).error;
    EXPECT_EQ(error.rfind(std::string(v.method) + " " + v.path + " failed: ", 0), 0u) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}
