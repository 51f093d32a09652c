/*
 * Checks three things the shell window is built from: the generated configuration, the update
 * endpoint template and the bridge script the page installs. The configuration values are compared
 * through json, so strings, numbers and flags fit in one table. The bridge script is run under
 * node by a harness from the source tree, which reports what a page would observe as one JSON
 * object. A further test reads the front end's copy from disk and compares it with the embedded
 * text.
 */
#include "base/json.hpp"
#include "base/process.hpp"
#include "shell/bridge_script.hpp"
#include "shell/policy.hpp"
#include "shell/shell_config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include "support/source_tree.hpp"
#include <fstream>
#include <iterator>

using namespace mirevolt;
using namespace mirevolt::shell;

TEST(ShellConfig, TheOneWindowAndIdentity) {
  auto c = build_shell_config();
  // The result must be checked before any field is read; on failure the assertion stops the test
  // and prints the error.
  ASSERT_TRUE(c) << c.error();
  // The values the window and the product must have.
  struct Required {
    const char* what;
    // Both sides are wrapped in json so EXPECT_EQ can compare string, integer and boolean fields
    // in the same loop.
    json actual;
    json expected;
  } required[] = {
      {"product name", c->product_name, "Mirevolt"},
      {"version", c->version, "0.4.3"},
      {"description", c->description, "Agent Control Center for AI coding tools"},
      {"window label", c->window.label, "main"},
      {"window title", c->window.title, "Mirevolt"},
      {"window url", c->window.url, "mirevolt://localhost/index.html"},
      {"width", c->window.width, 820},
      {"height", c->window.height, 600},
      {"minimum width", c->window.min_width, 600},
      {"minimum height", c->window.min_height, 400},
      {"decorations", c->window.decorations, false},
      {"file drop", c->window.file_drop, true},
      {"devtools", c->window.devtools, false},
      {"content security policy", c->csp, content_security_policy()},
  };
  for (const auto& r : required)
    EXPECT_EQ(r.actual, r.expected) << r.what;
}

TEST(ShellConfig, UpdateEndpointTemplate) {
  // Every placeholder in the template is replaced, and a template without placeholders comes back
  // unchanged.
  EXPECT_EQ(update_endpoint_url("https://u.example/{{target}}/{{arch}}/{{current_version}}",
                                "linux", "x86_64", "0.4.3"),
            "https://u.example/linux/x86_64/0.4.3");
  EXPECT_EQ(update_endpoint_url("https://u.example/static", "linux", "x86_64", "0.4.3"),
            "https://u.example/static");
}

// The script runs in node against a fake page and message port; the harness reports what the
// page would see.
TEST(BridgeScript, BehavesAsThePageExpects) {
  mirevolt::testing::TempDir dir;
  // The script is written to a file so node can load it by path next to the harness.
  auto script = dir / "bridge.js";
  std::ofstream(script) << bridge_script();
  ProcessOptions options;
  options.argv = {"node", mirevolt::testing::source_dir() + "/tests/shell/bridge_harness.mjs",
                  script.string()};
  // The timeout stops a hung node from blocking the test suite.
  options.timeout = std::chrono::seconds(30);
  auto run = run_process(options);
  ASSERT_TRUE(run.success()) << run.spawn_error << run.err;
  // The harness prints its findings as a single JSON object on standard output.
  json seen = json::parse(run.out);

  EXPECT_EQ(seen["framedInstalls"], false) << "a frame must not get the bridge";
  EXPECT_EQ(seen["installedOnce"], true);
  EXPECT_EQ(seen["invokePosted"],
            json::parse(R"({"id":1,"kind":"invoke","cmd":"get_config","args":{}})"));
  EXPECT_EQ(seen["invokeValue"], 7);
  EXPECT_EQ(seen["invokeError"], "why");
  // The first event carries its payload as given and the second carries terminal output as base64
  // text. Nothing after unlisten is recorded, so the list has exactly two entries.
  EXPECT_EQ(seen["events"], json::array({"x", "w6kbWzBt"}))
      << "terminal output comes beside the batch as base64 text; after unlisten no event arrives";
  EXPECT_EQ(seen["badEventName"],
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
  // Window commands reach the shell prefixed with "shell:", in the order the page triggered them.
  EXPECT_EQ(seen["dragCommands"],
            json::array({"shell:window.start_dragging", "shell:window.toggle_maximize"}));
  EXPECT_EQ(seen["inputReports"],
            json::array({"shell:window.key_seen", "shell:window.pointer_seen"}))
      << "trusted keys and presses are reported to the shell, made-up ones are not";
}

// What the window installs is the front end's file, byte for byte.
TEST(BridgeScript, IsTheShippedFile) {
  // The file is read in binary mode so line endings are compared byte for byte.
  std::ifstream in(mirevolt::testing::source_dir() + "/frontend" +
                       std::string(kBridgeInstallerPath),
                   std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty read means the path did not resolve; stopping here keeps that from being reported as
  // a content mismatch.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(bridge_script(), file);
}
