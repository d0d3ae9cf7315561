// A wall-clock instant with the zone it is expressed in, after Go's time.Time.
//
// A Time is seconds and nanoseconds since the Unix epoch plus a zone: UTC, the local zone
// (the TZ environment variable, or /etc/localtime) or a fixed offset. The zone only changes
// how the instant is written and read as calendar fields; comparisons look at the instant.
// The default value is Go's zero time, 0001-01-01 00:00:00 UTC (IsZero()).
// Values are plain data and safe to share. Taking a time (Now(), Local()) looks up no zone:
// a local time finds its offset when it is read (offset(), Civil(), formatting), from zone
// rules read again at most once a second, and at once when the TZ variable changed.
#pragma once

#include <compare>
#include <cstdint>

#include "base/duration.h"

namespace rezaza::base {

// Where a Time is expressed.
class Location {
 public:
  enum class Kind : std::uint8_t { kUtc, kLocal, kFixed };

  static Location UTC() { return Location(Kind::kUtc, 0); }
  static Location Local() { return Location(Kind::kLocal, 0); }
  // A fixed offset east of UTC, in seconds ("+05:30" is 19800). Offset 0 is UTC.
  static Location Fixed(int offset_seconds) {
    return offset_seconds == 0 ? UTC() : Location(Kind::kFixed, offset_seconds);
  }

  Kind kind() const { return kind_; }
  // The offset of a fixed location (0 for UTC and Local).
  int fixed_offset() const { return offset_; }
  bool operator==(const Location&) const = default;

 private:
  Location(Kind kind, int offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  int offset_;
};

// Calendar fields of a Time in its own zone.
struct CivilTime {
  int year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
};

class Time {
 public:
  Time() = default;  // the zero time

  // The current time in the local zone.
  static Time Now();

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  // The same instant expressed elsewhere.
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  Time In(Location loc) const;

  Location location() const { return loc_; }
  // Seconds east of UTC of this instant in its zone.
  int offset() const;

  std::int64_t Unix() const { return sec_; }
  // Milliseconds and nanoseconds since the epoch; UnixNano saturates outside 1678..2262.
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }

  CivilTime Civil() const;

  // The instant `d` later (earlier when negative), in the same zone.
  Time Add(Duration d) const;
  // this - other, saturated to the range of Duration.
  Duration Sub(const Time& other) const;

  bool Equal(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }
  bool Before(const Time& other) const { return *this < other; }
  bool After(const Time& other) const { return *this > other; }
  // Comparisons look at the instant only, whatever the zones.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  friend Time Unix(std::int64_t sec, std::int64_t nsec);
  friend Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                   Location loc);

  // Unix seconds of 0001-01-01 00:00:00 UTC.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t sec_ = kZeroUnixSeconds;
  std::int32_t nsec_ = 0;  // 0..999'999'999
  std::int32_t offset_ = 0;
  Location loc_ = Location::UTC();
};

// The local time of the given Unix seconds and nanoseconds (nsec may be outside [0, 1e9)).
Time Unix(std::int64_t sec, std::int64_t nsec = 0);
// The local time of the given Unix milliseconds.
Time UnixMilli(std::int64_t msec);
// The time of the calendar fields in `loc`. Fields out of range are normalized as Go's
// time.Date does (month 13 is January of the next year, second 60 the next minute). In the
// local zone a time skipped or repeated by a clock change gets one of its possible offsets.
Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
          Location loc);

// Now().Sub(t).
Duration Since(const Time& t);

}  // namespace rezaza::base
