// Random version-4 UUIDs (libuuid) and the parsing of UUID text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

// A new random (version 4, variant RFC 4122) UUID in its 36-character lower-case form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Safe from any thread.
std::string NewUUID();

// Parses the usual textual forms: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same wrapped
// in braces or prefixed with "urn:uuid:", and 32 bare hex digits; hex digits of either
// case. Returns the canonical 36-character lower-case form. Errors:
// "invalid UUID length: N", "invalid urn prefix: \"...\"", "invalid UUID format".
Result<std::string> ParseUUID(std::string_view text);

// True when ParseUUID accepts `text`.
bool IsValidUUID(std::string_view text);

}  // namespace rezaza::base
