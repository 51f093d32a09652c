/*
 * Builds the login page from a compiled-in template, reads a URL-encoded login form into its
 * single `password` field, and formats the session cookie. `read_login_form` first checks the
 * content type, then splits the body with `form_pairs`, which percent-decodes each key and value
 * through `form_decode`. Its result carries either the password or a 415 or 422 status with the
 * text to answer. None of these functions keep state between calls.
 */
#include "remote/login.hpp"

#include "base/paths.hpp"
#include "remote/form_query.hpp"

#include <algorithm>

namespace mirevolt {
namespace {

// Must match the placeholder in `kLoginPage` exactly, because `login_page` finds it with `find`
// and replaces that occurrence.
constexpr std::string_view kMarker = "<!--ERROR-->";

constexpr std::string_view kLoginPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mirevolt - Login</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #1e1e2e; color: #cdd6f4; font-family: system-ui, sans-serif; }
.box { width: 320px; background: #313244; border: 1px solid #45475a; border-radius: 12px; padding: 32px; box-sizing: border-box; }
.title { font-size: 18px; font-weight: 600; margin-bottom: 4px; }
.subtitle { font-size: 12px; color: #6c7086; margin-bottom: 20px; }
input { width: 100%; height: 40px; box-sizing: border-box; margin-bottom: 12px; padding: 0 12px; border-radius: 6px; border: 1px solid #45475a; background: #1e1e2e; color: #cdd6f4; }
button { width: 100%; height: 40px; border: 0; border-radius: 6px; background: #D97757; color: #fff; font-weight: bold; cursor: pointer; }
.err { font-size: 12px; color: #f38ba8; margin-top: 8px; }
</style>
</head>
<body>
<form class="box" method="POST" action="/login">
<div class="title">Mirevolt</div>
<div class="subtitle">Enter password to access remote session</div>
<input type="password" name="password" placeholder="Password" autofocus required>
<button type="submit">Login</button>
<!--ERROR-->
</form>
</body>
</html>
)";

// Gives the value of one hex digit in either case, or -1 so that callers can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Form decoding: "+" is a space, "%XY" a byte; a malformed escape stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // An escape needs two more characters (`i + 2 < size`), so a trailing "%4" or "%" is copied
  // literally. "%zz" also keeps its '%', because a failed digit falls through to the plain copy.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

} // namespace

// Splits on '&' before decoding, so an encoded "%26" stays inside its value. Empty pieces, such as
// the middle of "a=1&&b=2", are skipped, and a piece without '=' gets an empty value. Example:
// "password=a%2Bb+c" gives ("password", "a+b c").
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       form_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1)));
  }
  return pairs;
}

std::string login_page(std::string_view message) {
  std::string page(kLoginPage);
  page.replace(page.find(kMarker), kMarker.size(), message);
  return page;
}

LoginFormRead read_login_form(std::optional<std::string_view> content_type, std::string_view body) {
  // Only the media type before any ';' counts, lowercased and with trailing spaces trimmed.
  // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" passes, while a leading space or a missing
  // header gives 415.
  std::string essence = content_type ? lower(content_type->substr(0, content_type->find(';'))) : "";
  while (!essence.empty() && essence.back() == ' ')
    essence.pop_back();
  if (essence != "application/x-www-form-urlencoded")
    return {std::nullopt, 415,
            "Form requests must have `Content-Type: application/x-www-form-urlencoded`"};
  std::optional<std::string> password;
  for (auto& [key, value] : form_pairs(body)) {
    // Other fields are ignored. A second `password` is refused even if both values are equal, and
    // the UTF-8 check runs on the decoded value, since `%XY` escapes can produce any byte.
    if (key != "password") continue;
    if (password)
      return {std::nullopt, 422, "Failed to deserialize form body: duplicate field `password`"};
    password = std::move(value);
    if (!is_valid_utf8(*password))
      return {std::nullopt, 422, "Failed to deserialize form body: invalid UTF-8 in `password`"};
  }
  if (!password)
    return {std::nullopt, 422, "Failed to deserialize form body: missing field `password`"};
  return {std::move(password), 0, {}};
}

std::string session_cookie(std::string_view token, uint64_t max_age, bool secure) {
  std::string cookie = "mirevolt_session=" + std::string(token) +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
  if (secure) cookie += "; Secure";
  return cookie;
}

} // namespace mirevolt
