#pragma once
// The login page, the login form's reader and the session cookie.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevolt {

inline constexpr std::string_view kLockedOutMessage =
    R"(<div class="err">Too many attempts. Wait 60 seconds.</div>)";
inline constexpr std::string_view kWrongPasswordMessage =
    R"(<div class="err">Wrong password</div>)";
// Answered with 503 when the login lane is full: no password was checked, nothing was counted.
inline constexpr std::string_view kSignInBusyText =
    "Too many sign-in attempts in progress; try again in a moment";
inline constexpr std::string_view kSignInBusyMessage =
    R"(<div class="err">Too many sign-in attempts in progress; try again in a moment</div>)";

// The compiled-in login page with its marker replaced by `message` (empty: removed).
std::string login_page(std::string_view message = {});

// The form's `password`, or the answer for a request that is no valid login form.
struct LoginFormRead {
  std::optional<std::string> password;
  unsigned status = 0; // 415 or 422 when no password
  std::string error;
};
LoginFormRead read_login_form(std::optional<std::string_view> content_type, std::string_view body);

// "mirevolt_session={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}" [+ "; Secure"].
std::string session_cookie(std::string_view token, uint64_t max_age, bool secure);

} // namespace mirevolt
