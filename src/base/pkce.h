// PKCE (RFC 7636, method S256) and the OAuth state value, shared by every OAuth client of the
// program: the sign-in with outside identity providers and the connector's MCP
// authorization.
//
// Threads: every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

struct PKCE {
  std::string verifier;   // 43 characters of unpadded base64url (32 random bytes)
  std::string challenge;  // S256Challenge(verifier)
};

// A fresh verifier from the secure random source and its challenge. Fails only when the
// random source does, with its error.
Result<PKCE> NewPKCE();
// Unpadded base64url of the SHA-256 digest of the verifier's bytes (43 characters).
std::string S256Challenge(std::string_view verifier);
// 32 secure random bytes as 64 lower-case hex digits. Fails only when the random source does.
Result<std::string> NewState();

}  // namespace rezaza::base
