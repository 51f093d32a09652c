#pragma once
// Logged-in browsers: the SHA-256 of each session token with its expiry. The token itself is
// never kept, and lookups compare digests in constant time.
#include "remote/clock.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

class SessionStore {
public:
  explicit SessionStore(RemoteClock clock) : clock_(std::move(clock)) {}

  // A new 32-character base64url token of 24 random bytes valid for `lifetime_secs`; drops
  // expired sessions first. None when the random source fails.
  std::optional<std::string> create(uint64_t lifetime_secs);
  // The token names a session whose expiry is still ahead.
  bool valid(std::string_view token);
  // The live session's key (its digest in hex, never the token), or none.
  std::optional<std::string> key_of(std::string_view token);
  // The session with this key exists and has not expired.
  bool live(std::string_view key);
  // Ends the session with this key: its cookie is refused from then on.
  void revoke(std::string_view key);
  void clear();
  size_t size();

private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest;
    RemoteInstant expiry;
  };
  RemoteClock clock_;
  std::mutex m_;
  std::vector<Entry> entries_;
};

// A Cookie header (the request's first) carries a "mirevolt_session" token of a live session.
bool remote_session_valid(std::string_view cookie_header, SessionStore& sessions);
// The key of the live session that the Cookie header names, or none.
std::optional<std::string> remote_session_key(std::string_view cookie_header,
                                              SessionStore& sessions);

inline constexpr std::string_view kSessionCookieName = "mirevolt_session";

} // namespace mirevolt
