#include "shell/bridge_script.hpp"
#include "shell/policy.hpp"
#include "shell/shell_config.hpp"

#include <gtest/gtest.h>

using namespace mirevolt::shell;

TEST(ShellConfig, TheOneWindowAndIdentity) {
  std::string error;
  auto c = build_shell_config(&error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->product_name, "Mirevolt");
  EXPECT_EQ(c->version, "0.4.3");
  EXPECT_EQ(c->description, "Agent Control Center for AI coding tools");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Mirevolt");
  EXPECT_EQ(c->window.url, "mirevolt://localhost/index.html");
  EXPECT_EQ(c->window.width, 820);
  EXPECT_EQ(c->window.height, 600);
  EXPECT_EQ(c->window.min_width, 600);
  EXPECT_EQ(c->window.min_height, 400);
  EXPECT_FALSE(c->window.decorations);
  EXPECT_TRUE(c->window.file_drop);
  EXPECT_FALSE(c->window.devtools);
  EXPECT_EQ(c->csp, content_security_policy());
}

TEST(ShellConfig, UpdateEndpointTemplate) {
  EXPECT_EQ(update_endpoint_url("https://u.example/{{target}}/{{arch}}/{{current_version}}",
                                "linux", "x86_64", "0.4.3"),
            "https://u.example/linux/x86_64/0.4.3");
  EXPECT_EQ(update_endpoint_url("https://u.example/static", "linux", "x86_64", "0.4.3"),
            "https://u.example/static");
}

TEST(BridgeScript, InstallsTheGlobalObjectOnce) {
  std::string_view s = bridge_script();
  EXPECT_NE(s.find("'__MIREVOLT__'"), std::string_view::npos);
  EXPECT_NE(s.find("data-mirevolt-drag-region"), std::string_view::npos);
  EXPECT_NE(s.find("messageHandlers.mirevolt"), std::string_view::npos);
  EXPECT_NE(s.find("if (window.__MIREVOLT__ || window.top !== window) return;"),
            std::string_view::npos);
}
