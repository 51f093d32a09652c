/*
 * Keeps login sessions as SHA-256 digests with expiries in a vector guarded by one mutex. create
 * hands out a random token and stores only its digest. key_of maps a presented token to the
 * session's key, the digest in lowercase hex, which live and revoke take and which callers use to
 * identify a session's owner. remote_session_key picks the session cookie out of a Cookie header.
 */
#include "remote/session_store.hpp"

#include "base/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace mirevolt {
namespace {

std::array<unsigned char, 32> digest_of(std::string_view token) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Two lowercase hex digits per byte, 64 characters in all.
std::string hex_of(const std::array<unsigned char, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

} // namespace

std::optional<std::string> SessionStore::create(uint64_t lifetime_secs) {
  unsigned char raw[24];
  // 24 random bytes encode to 32 base64url characters; the raw bytes are wiped once encoded.
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string token = base64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  // create is the only place that drops expired entries; key_of and live just skip them.
  std::erase_if(entries_, [&](const Entry& e) { return e.expiry <= now; });
  entries_.push_back({digest_of(token), saturating_add(now, lifetime_secs)});
  return token;
}

bool SessionStore::valid(std::string_view token) {
  return key_of(token).has_value();
}

std::optional<std::string> SessionStore::key_of(std::string_view token) {
  Digest d = digest_of(token);
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  bool found = false;
  // Every entry is compared, so the time taken does not depend on which one matches.
  for (const Entry& e : entries_)
    found |= CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0 && now < e.expiry;
  // The key is derived from the presented token's digest, in the same form live and revoke compare
  // against.
  if (!found) return std::nullopt;
  return hex_of(d);
}

bool SessionStore::live(std::string_view key) {
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  for (const Entry& e : entries_)
    if (now < e.expiry && hex_of(e.digest) == key) return true;
  return false;
}

void SessionStore::revoke(std::string_view key) {
  std::lock_guard g(m_);
  // Removes the entry whether or not it has expired.
  std::erase_if(entries_, [&](const Entry& e) { return hex_of(e.digest) == key; });
}

void SessionStore::clear() {
  std::lock_guard g(m_);
  entries_.clear();
}

size_t SessionStore::size() {
  std::lock_guard g(m_);
  return entries_.size();
}

bool remote_session_valid(std::string_view cookie_header, SessionStore& sessions) {
  return remote_session_key(cookie_header, sessions).has_value();
}

std::optional<std::string> remote_session_key(std::string_view cookie_header,
                                              SessionStore& sessions) {
  // Any byte outside 0x20 to 0x7e, tab included, rejects the whole header.
  if (!visible_ascii(cookie_header)) return std::nullopt;
  const std::string prefix = std::string(kSessionCookieName) + "=";
  // Walks the ";"-separated pairs in order and returns the first pair named for the session cookie
  // whose token is live; in "mirevolt_session=old; mirevolt_session=new" the later one is tried
  // when the earlier is not live.
  while (true) {
    auto semi = cookie_header.find(';');
    std::string_view part = trim(cookie_header.substr(0, semi));
    if (part.starts_with(prefix))
      if (auto key = sessions.key_of(part.substr(prefix.size()))) return key;
    if (semi == std::string_view::npos) return std::nullopt;
    cookie_header.remove_prefix(semi + 1);
  }
}

} // namespace mirevolt
