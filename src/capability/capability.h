// Capability tokens: proof that a caller was handed a right for one scope and one subject
// (a session id) by this very process. The key lives only in memory, so tokens are never
// stored and become worthless when the process ends. The scope in use is "apps".
#pragma once

#include <string>
#include <string_view>

namespace rezaza::capability {

inline constexpr std::string_view kAppsScope = "apps";

// The token of `scope` and `subject`: 64 lower-case hex digits of HMAC-SHA256 under the
// process key. The same arguments give the same token for the whole run. The first call
// makes the key; when the secure random source fails, the process ends with
// "capability: cannot generate key: <cause>". Safe from any thread.
std::string Token(std::string_view scope, std::string_view subject);

// True only when `token` is exactly `Token(scope, subject)`, compared in constant time;
// false when any argument is empty. Upper-case hex does not match. Safe from any thread.
bool Verify(std::string_view scope, std::string_view subject, std::string_view token);

}  // namespace rezaza::capability
