// UUIDs: random (version 4) and time-ordered (version 7) ones, and the parsing of UUID text.
// New ids draw their random bytes from a buffer of each thread's own, refilled by one
// getrandom call per kUUIDsPerRefill ids (the kernel's random source, as a direct call per
// id would be, without its system call per id); a forked child never reuses its parent's
// buffer.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

// A new random (version 4, variant RFC 4122) UUID in its 36-character lower-case form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Safe from any thread.
std::string NewUUID();

// A new time-ordered (version 7, variant RFC 4122) UUID in the same text form: the first 48
// bits are the Unix time in milliseconds, the other 74 are random, so ids made later sort
// later (to the millisecond) and rows keyed by them land next to each other in an index.
// Safe from any thread.
std::string NewUUIDv7();

// How many ids one refill of a thread's random buffer serves.
inline constexpr int kUUIDsPerRefill = 256;

// Parses the usual textual forms: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same wrapped
// in braces or prefixed with "urn:uuid:", and 32 bare hex digits; hex digits of either
// case. Returns the canonical 36-character lower-case form. Errors:
// "invalid UUID length: N", "invalid urn prefix: \"...\"", "invalid UUID format".
Result<std::string> ParseUUID(std::string_view text);

// True when ParseUUID accepts `text`.
bool IsValidUUID(std::string_view text);

}  // namespace rezaza::base
