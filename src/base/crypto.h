// Hashes, message authentication, authenticated encryption and the secure random source,
// on OpenSSL. Byte strings travel as std::string / std::string_view. All functions are safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// The digests cannot fail short of a broken crypto library (no usable provider); then the
// process ends with a "crypto: ..." line on standard error rather than return a wrong digest.

// The 32-byte SHA-256 digest, and the same as 64 lower-case hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// A digest fed in pieces (SHA-256 or SHA-1), for data too large to hold at once.
// One object per thread.
class Hasher {
 public:
  enum class Algorithm { kSha256, kSha1 };
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  // The digest as lower-case hex; the hasher is spent afterwards.
  std::string FinalHex();

 private:
  void* ctx_;
};

// The 32-byte HMAC-SHA256 of `data` under `key` (any key length), and its hex.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// AES-GCM with a 12-byte nonce and a 16-byte tag. The key length picks the cipher:
// 16, 24 or 32 bytes for AES-128/192/256; any other fails with
// "crypto/aes: invalid key size N". Seal returns ciphertext || tag (as long as the plain
// text plus 16 bytes). Open takes that form back and fails with
// "cipher: message authentication failed" on a wrong key, nonce or associated data, on
// damaged or short input. A nonce of the wrong size fails with
// "crypto/cipher: incorrect nonce length given to GCM".
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

// `n` bytes from the system's secure random source; fails only when the source does.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2n lower-case hex digits.
Result<std::string> RandomHex(size_t n);

// Equality that takes the same time wherever the inputs differ (lengths are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace rezaza::base
