#pragma once
// What the window may load, navigate to, call and open: fixed tables, no GTK.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::shell {

inline constexpr std::string_view kScheme = "mirevolt";
inline constexpr std::string_view kOrigin = "mirevolt://localhost";
inline constexpr std::string_view kStartUrl = "mirevolt://localhost/index.html";

// The content security policy sent with every page of the embedded front end.
std::string content_security_policy();

// True for our scheme on host "localhost" (with a path, or nothing after the host).
bool is_our_url(std::string_view uri);

enum class Navigation { Allow, OpenExternally, Refuse };
// Our pages and our blobs load; http/https go to the system browser; the rest is refused.
Navigation navigation_verdict(std::string_view uri);

// Shell commands the front end may call through the bridge.
const std::vector<std::string_view>& allowed_shell_commands();
bool is_allowed_shell_command(std::string_view command);

// The opener's scope: http, https, mailto and tel URLs only.
bool opener_allows(std::string_view url);
// The URL to hand to the system's opener, none when it is out of scope. A mailto URL keeps
// only its address and the subject, body, cc and bcc fields: others, such as attach, could make
// a mail client send a local file.
std::optional<std::string> opener_url(std::string_view url);

// A file name safe to save under: no directories, no control characters, not hidden.
std::string sanitize_file_name(std::string_view suggested);

} // namespace mirevolt::shell
