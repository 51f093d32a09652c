#pragma once
// The remote password: stored only as a bcrypt hash, checked in constant time.
#include "base/result.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// bcrypt "$2b$", cost 10, 16 bytes from the OS random source; the error text on failure.
Result<std::string> remote_password_hash(std::string_view password);

// Fails with why a password may not be stored: empty, over 72 bytes (bcrypt would ignore the
// rest) or holding a NUL (bcrypt would stop there).
Status check_remote_password(std::string_view password);

// The 60-character modular form: "$2a$", "$2b$" or "$2y$", cost 04-31, then 53 characters of
// bcrypt's alphabet. Anything else is never handed to crypt, which also knows DES and MD5.
bool is_bcrypt_hash(std::string_view stored);

// True only for a well-formed hash that the password matches. Runs bcrypt (slow).
bool remote_password_matches(std::string_view password, std::string_view stored);

// Number of bcrypt checks run so far (tests count them).
extern std::atomic<uint64_t> g_bcrypt_checks;

} // namespace mirevolt
