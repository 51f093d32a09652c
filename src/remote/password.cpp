/*
 * Validates, hashes and verifies the remote password with bcrypt through the reentrant `crypt_rn`.
 * OpenSSL supplies the salt, wipes the plaintext copies and the crypt scratch state, and does the
 * constant-time comparison. A stored value reaches crypt only after `is_bcrypt_hash` accepts its
 * shape.
 */
#include "remote/password.hpp"

#include <crypt.h>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace mirevolt {

std::atomic<uint64_t> g_bcrypt_checks{0};

namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `ERR_get_error` returns 0 when OpenSSL has queued no error, hence the fallback text.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "random source unavailable";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

} // namespace

Status check_remote_password(std::string_view password) {
  if (password.empty()) return failure("Password cannot be empty");
  if (password.size() > kMaxPasswordBytes) return failure("Password must be at most 72 bytes");
  if (password.find('\0') != std::string_view::npos)
    return failure("Password must not contain a NUL character");
  return {};
}

Result<std::string> remote_password_hash(std::string_view password) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return failure("Rand error: " + openssl_error());
  // The 16 random bytes become the salt in the "$2b$" setting string that `crypt_gensalt_rn`
  // writes, together with cost 10.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                        sizeof setting))
    return failure("Hash error: " + os_error_text(errno));
  // `crypt_data` is large, so it lives on the heap. The password is copied into a `std::string` to
  // get a NUL-terminated buffer, which is wiped right after hashing.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // A result starting with '*' is crypt's failure token, not a hash.
  if (!out || out[0] == '*') return failure("Hash error: " + os_error_text(errno));
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool is_bcrypt_hash(std::string_view s) {
  if (s.size() != 60 || s[0] != '$' || s[1] != '2' || s[3] != '$' || s[6] != '$') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : s.substr(7))
    if (kBcryptAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

bool remote_password_matches(std::string_view password, std::string_view stored) {
  // Both checks run before the counter, so `g_bcrypt_checks` counts only real bcrypt runs. A
  // password that could not have been stored never matches.
  if (!is_bcrypt_hash(stored) || !check_remote_password(password)) return false;
  ++g_bcrypt_checks;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  std::string setting(stored);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // The length test comes first because `CRYPTO_memcmp` compares a fixed number of bytes. Its
  // running time does not depend on where the first difference lies.
  bool ok = out && std::strlen(out) == stored.size() &&
            CRYPTO_memcmp(out, stored.data(), stored.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

} // namespace mirevolt
