/*
 * Makes the random values of an OAuth sign-in and keeps none, so the caller must hold them until
 * the reply.
 */
#include "base/pkce.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/try.h"

namespace rezaza::base {

namespace {
// 32 bytes are 256 bits, at 6 bits a character 43 characters: the shortest verifier RFC 7636
// allows.
constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kStateBytes = 32;
}  // namespace

Result<PKCE> NewPKCE() {
  std::string bytes = RZ_TRY(RandomBytes(kVerifierBytes));
  PKCE out;
  out.verifier = Base64Encode(bytes, Base64::kRawUrl);
  // Hashes the encoded text, not the raw bytes, because the server recomputes it from the verifier
  // string.
  out.challenge = S256Challenge(out.verifier);
  return out;
}

std::string S256Challenge(std::string_view verifier) { return Base64Encode(Sha256(verifier), Base64::kRawUrl); }

Result<std::string> NewState() { return RandomHex(kStateBytes); }

}  // namespace rezaza::base
