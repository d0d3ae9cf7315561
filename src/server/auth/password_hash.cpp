#include "server/auth/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/crypto.h"

namespace rezaza::server {

namespace {

constexpr char kBcryptPrefix[] = "$2b$";
constexpr std::size_t kSaltBufferSize = CRYPT_GENSALT_OUTPUT_SIZE;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return base::Error("bcrypt: password length exceeds 72 bytes");
  }
  if (hasNul(password)) return base::Error("bcrypt: password contains a NUL byte");
  char salt[kSaltBufferSize];
  // A null random buffer lets the library draw the salt from the system's secure source.
  if (crypt_gensalt_rn(kBcryptPrefix, static_cast<unsigned long>(cost), nullptr, 0, salt,
                       sizeof salt) == nullptr) {
    return base::Error("bcrypt: hashing failed");
  }
  // struct crypt_data is about 32 KB: on the heap, zeroed as crypt_r requires.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), salt, data.get());
  if (out == nullptr || out[0] == '*') return base::Error("bcrypt: hashing failed");
  return std::string(out);
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || hash[0] != '$' || hasNul(hash) || hasNul(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const std::string setting(hash);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  return base::ConstantTimeEqual(out, hash);
}

}  // namespace rezaza::server
