// bcrypt password hashes (libxcrypt): "$2b$" hashes at cost 12 for new passwords; "$2a$"
// and "$2y$" hashes made elsewhere verify too. Each call takes a noticeable fraction of a
// second at cost 12: never call these under a lock that requests wait on.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::server {

inline constexpr int kBcryptCost = 12;
// bcrypt reads no further than this; a longer password is refused rather than cut short.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// A new hash with a fresh salt. Errors: "bcrypt: password length exceeds 72 bytes",
// "bcrypt: password contains a NUL byte" (the library reads C strings, so the rest would
// be ignored), "bcrypt: hashing failed".
base::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// True when `password` matches `hash`; false for an empty or malformed hash. The computed
// hash is compared with the stored one in constant time.
bool ComparePassword(std::string_view hash, std::string_view password);

}  // namespace rezaza::server
