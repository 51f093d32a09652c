/*
 * Holds the page's security rules: the content security policy, with the origins the page may
 * connect to; which navigations stay in the window, go to the browser or are refused; the fixed
 * list of shell commands the page may call; which URLs the opener hands on; and how a suggested
 * download name becomes a plain file name. Scheme checks all go through scheme_of, which yields an
 * empty scheme unless the text before the first colon starts with a letter and holds only letters,
 * digits, '+', '-' or '.'.
 */
#include "shell/policy.hpp"

#include "embed/content_policy.hpp"
#include "shell/endpoints.hpp"

#include <algorithm>
#include <cctype>

namespace mirevolt::shell {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The scheme of a URL, lower-cased; empty when there is none.
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string out;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    // Example: "C:\dir" yields "c", while "1x:" or "a b:" yields empty.
    if (!ok || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) return {};
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A header field name of a mailto URL, percent-decoded and lower-cased.
std::string field_name(std::string_view field) {
  std::string_view name = field.substr(0, field.find('='));
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only '%' followed by two hex digits is decoded, so "%zz" stays as written and "Su%62ject"
    // becomes "subject".
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 &&
        hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string mailto_without_extra_fields(std::string_view url) {
  // The fragment is dropped first, so nothing after '#' can pass as a query field.
  url = url.substr(0, url.find('#'));
  size_t query = url.find('?');
  std::string out(url.substr(0, query));
  if (query == std::string_view::npos) return out;
  char sep = '?';
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view field = rest.substr(0, amp);
    std::string name = field_name(field);
    // Kept fields keep their original encoding; any other field is removed, so
    // "mailto:a@b?to=c&Subject=x" becomes "mailto:a@b?Subject=x".
    if (name == "subject" || name == "body" || name == "cc" || name == "bcc") {
      out += sep;
      out += field;
      sep = '&';
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

} // namespace

std::string content_security_policy() {
  std::string own = std::string(kScheme) + ":";
  // own is the app scheme with its colon, so the page may also connect to anything under that
  // scheme.
  std::string connect = "'self' " + own + " " + std::string(kCloudApiOrigin) + " https://*." +
                        std::string(kCloudDomain);
  // The update origin is added only when it is not empty.
  if (!kUpdateOrigin.empty()) connect += " " + std::string(kUpdateOrigin);
  connect += " http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* wss:";
  return mirevolt::content_security_policy(own, connect);
}

bool is_our_url(std::string_view uri) {
  std::string origin(kOrigin);
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  // The next character must be '/' or nothing, so a URL that merely extends the origin's host is
  // not ours.
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

Navigation navigation_verdict(std::string_view uri) {
  if (is_our_url(uri)) return Navigation::Allow;
  // Downloads of generated files (session export) navigate to a blob of our origin.
  if (uri.substr(0, 5) == "blob:" && is_our_url(uri.substr(5))) return Navigation::Allow;
  std::string scheme = scheme_of(uri);
  // Web addresses outside our origin go to the browser; every other scheme, or no scheme at all,
  // is refused.
  if (scheme == "http" || scheme == "https") return Navigation::OpenExternally;
  return Navigation::Refuse;
}

const std::vector<std::string_view>& allowed_shell_commands() {
  static const std::vector<std::string_view> commands = {
      "window.minimize",       "window.maximize",
      "window.unmaximize",     "window.is_maximized",
      "window.hide",           "window.show",
      "window.set_focus",      "window.close",
      "window.start_dragging", "window.toggle_maximize",
      "window.drawn",          "window.pointer_seen",
      "window.key_seen",       "dialog.open",
      "opener.open_url",       "app.version",
      "updater.check",         "updater.download_and_install",
      "process.restart",       "clipboard.read_text"};
  return commands;
}

bool is_allowed_shell_command(std::string_view command) {
  const auto& all = allowed_shell_commands();
  return std::find(all.begin(), all.end(), command) != all.end();
}

bool opener_allows(std::string_view url) {
  return opener_url(url).has_value();
}

std::optional<std::string> opener_url(std::string_view url) {
  std::string scheme = scheme_of(url);
  if (scheme == "mailto" || scheme == "tel") {
    // A bare "mailto:" or "tel:" is refused; a tel URL is otherwise passed on unchanged.
    if (url.size() <= scheme.size() + 1) return std::nullopt;
    if (scheme == "mailto") return mailto_without_extra_fields(url);
    return std::string(url);
  }
  if (scheme == "http" || scheme == "https") {
    // A host must follow: "https://" alone or "https:foo" is not a web address.
    std::string prefix = scheme + "://";
    // The scheme and "://" are compared without regard to case.
    if (starts_with_nocase(url, prefix) && url.size() > prefix.size()) return std::string(url);
  }
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view suggested) {
  // Only the text after the last slash or backslash is kept, so "../../x" becomes "x".
  auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
  std::string out;
  for (char c : suggested) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control characters, DEL and characters not allowed in Windows file names become '_'.
    if (u < 0x20 || u == 0x7f || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      out.push_back('_');
    else
      out.push_back(c);
  }
  // Example: ". .hidden " loses its leading dots and spaces here and its trailing space below,
  // leaving "hidden".
  while (!out.empty() && (out.front() == '.' || out.front() == ' '))
    out.erase(out.begin());
  while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // The limit counts bytes, not characters.
  if (out.size() > 200) out.resize(200);
  if (out.empty()) out = "download";
  return out;
}

} // namespace mirevolt::shell
