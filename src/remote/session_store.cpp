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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

} // namespace

std::optional<std::string> SessionStore::create(uint64_t lifetime_secs) {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string token = base64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  std::erase_if(entries_, [&](const Entry& e) { return e.expiry <= now; });
  entries_.push_back({digest_of(token), saturating_add(now, lifetime_secs)});
  return token;
}

bool SessionStore::valid(std::string_view token) {
  Digest d = digest_of(token);
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  bool found = false;
  // Every entry is compared, so the time taken does not depend on which one matches.
  for (const Entry& e : entries_)
    found |= CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0 && now < e.expiry;
  return found;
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
  if (!visible_ascii(cookie_header)) return false;
  const std::string prefix = std::string(kSessionCookieName) + "=";
  while (true) {
    auto semi = cookie_header.find(';');
    std::string_view part = trim(cookie_header.substr(0, semi));
    if (part.starts_with(prefix) && sessions.valid(part.substr(prefix.size()))) return true;
    if (semi == std::string_view::npos) return false;
    cookie_header.remove_prefix(semi + 1);
  }
}

} // namespace mirevolt
