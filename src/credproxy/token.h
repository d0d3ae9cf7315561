// The capability tokens of the loopback credential proxy. An agent launch gets one in place
// of the provider key: a fixed prefix, the session id, "." and an HMAC-SHA256 (lower-case
// hex) under a key made once per process over a fixed label, the API family and the session
// id. A token is thus bound to one session and one family, and worthless after a restart.
//
// Threads: every function is safe from any thread; the key is made once, under a one-time
// initialiser, by whichever call comes first.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::credproxy {

// An upstream API family.
enum class Kind {
  kAnthropic,  // the Messages API, spoken by the Claude Code CLI
  kOpenAI,     // the OpenAI API, spoken by the Codex CLI
};

// "anthropic" or "openai".
std::string_view KindName(Kind kind);

// The 12 characters every token starts with.
inline constexpr std::string_view kTokenPrefix = "rzz-prxy-v1.";
// The length of a token minted for a canonical 36-character session id.
inline constexpr std::size_t kMintedTokenLength = kTokenPrefix.size() + 36 + 1 + 64;

// The token's MAC: 64 lower-case hex digits. The first call makes the process's capability
// key (32 bytes from the secure random source); when that source fails the process ends
// with "credproxy: cannot generate capability key: <error>", as nothing may be signed or
// checked with a partial key.
std::string Mac(std::string_view session_id, Kind kind);

// kTokenPrefix + `session_id` + "." + Mac(session_id, kind).
std::string MintToken(std::string_view session_id, Kind kind);

struct VerifiedToken {
  std::string session_id;  // empty unless ok
  bool ok = false;
};

// Checks a token for `kind`: at least 12 characters and the prefix, then a session id
// (before the last ".") and a MAC (after it), neither empty, the MAC equal to Mac of the id
// and the kind in length and bytes, compared in constant time. The id's form is not checked
// here (the resolver parses it).
VerifiedToken VerifyToken(std::string_view token, Kind kind);

}  // namespace rezaza::credproxy
