/*
 * Builds the shell's configuration from build-time constants and the embedded front end, and fills
 * update endpoint templates. An update endpoint and key are added only when an endpoint base is
 * compiled in. The config is returned only if the embedded index.html exists and is not empty.
 */
#include "shell/shell_config.hpp"

#include "embed/embedded_files.hpp"
#include "shell/endpoints.hpp"
#include "shell/policy.hpp"

namespace mirevolt::shell {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // scanned again and cannot loop.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

} // namespace

Result<ShellConfig> build_shell_config() {
  ShellConfig c;
  c.version = MIREVOLT_VERSION;
  c.window.url = std::string(kStartUrl);
  c.csp = content_security_policy();
  if (!kUpdateEndpointBase.empty()) {
    c.updater.endpoints.push_back(std::string(kUpdateEndpointBase) +
                                  "/{{target}}/{{arch}}/{{current_version}}");
    c.updater.pubkey = std::string(kUpdatePublicKey);
  }
  auto page = find_embedded_file("/index.html");
  // This check comes after the fields are filled; if it fails, the caller gets only the reason,
  // never a partial config.
  if (!page || page->bytes.empty()) return failure("the embedded front end has no index.html");
  return c;
}

std::string update_endpoint_url(std::string_view tmpl, std::string_view target,
                                std::string_view arch, std::string_view version) {
  std::string out(tmpl);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  replace_all(out, "{{current_version}}", version);
  return out;
}

} // namespace mirevolt::shell
