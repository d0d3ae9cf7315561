// Durations in Go's text form (time.Duration's String and time.ParseDuration). A duration is
// a std::chrono::nanoseconds, as Go's is an int64 count of nanoseconds.
//   FormatDuration(90s) -> "1m30s";  ParseDuration("1h5m") -> 3900s
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

using Duration = std::chrono::nanoseconds;

// "0s", "1.5s", "1m0s", "1h5m0s", "250ms", "1.5µs", "42ns", "-2s": hours, minutes and
// seconds (with a fraction, trailing zeros dropped) from one second up; below one second a
// single unit of ms, µs or ns with a fraction.
std::string FormatDuration(Duration d);

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "300ms", "-1.5h", "2h45m"; "0" alone
// is zero. Errors, as Go writes them: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`; a value
// beyond the int64 range of nanoseconds is invalid.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace rezaza::base
