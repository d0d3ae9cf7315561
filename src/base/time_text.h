// Time texts in Go's layout notation: RFC 3339 (as on the wire and in JSON) and the stored
// form of times in the database.
//
//   FormatRFC3339Nano(t)   -> "2024-03-05T07:08:09.12Z", "2024-03-05T12:38:09+05:30"
//   FormatStoredTime(t)    -> "2024-03-05 07:08:09.12+00:00"
//   ParseStoredTime(text)  -> the time, or the zero time for text that fits no stored form
//
// Layouts are Go's reference time "2006-01-02 15:04:05.999999999-07:00". The supported
// elements are 2006 (year), 01 (month), 02 (day), 15 (hour), 04 (minute), 05 (second),
// .000... / .999... (fraction with that many digits; 9s drop trailing zeros, and when parsing
// the fraction is optional and may be longer), Z07:00 ("Z" for offset zero), -07:00 and
// -0700 (offset); every other character is literal text. When parsing, a fraction may
// follow the seconds even if the layout has none, and a blank matches any run of blanks.
// All functions are pure (Local zone rules aside) and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::base {

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// The stored form: the value's own zone, offset always written, fraction trimmed.
inline constexpr std::string_view kStoredTimeLayout = "2006-01-02 15:04:05.999999999-07:00";

// `t` written by `layout`, in t's own zone.
std::string FormatTime(const Time& t, std::string_view layout);

// Parses `value` by `layout`. A text without an offset is read in `loc`; a text with one
// keeps that offset (as UTC when it is zero, or as `loc` itself when `loc` has the same
// offset at that instant). Errors follow Go's texts, e.g.
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2024-13-01T00:00:00Z": month out of range
Result<Time> ParseTime(std::string_view layout, std::string_view value,
                       Location loc = Location::UTC());

// RFC 3339 to the second, and with the fraction (up to nine digits, trailing zeros and the
// point dropped); "Z" for UTC, otherwise the offset.
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);
// FormatRFC3339's text appended to `out`.
void AppendRFC3339(std::string& out, const Time& t);
// Reads RFC 3339 with or without a fraction. A result whose offset equals the local zone's
// is expressed in the local zone, as Go's time.Parse does.
Result<Time> ParseRFC3339(std::string_view text);

// The stored text of a time: "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM" in t's own zone.
std::string FormatStoredTime(const Time& t);
// Reads a stored TIMESTAMP/DATETIME/DATE text: one trailing "Z" dropped, then the first of
// these forms that fits (blank or "T" between date and time): with fraction and offset,
// with fraction, to the second, to the minute, the date alone. A form without offset is
// UTC; text that fits none is the zero time.
Time ParseStoredTime(std::string_view text);
// A stored integer time: Unix seconds, or Unix milliseconds when |v| > 10^12; in UTC.
Time StoredTimeFromInteger(std::int64_t v);

}  // namespace rezaza::base
