#include "base/time_value.h"

#include <time.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

namespace rezaza::base {

namespace {

constexpr std::int64_t kTimeNsPerSecond = 1'000'000'000;
constexpr std::int64_t kTimeSecondsPerDay = 86'400;

std::int64_t TimeFloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = TimeFloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = TimeFloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// The zone rules are read again (tzset, which looks at the zone file each time) at most once
// per kZoneRereadInterval, and at once when the TZ variable changed; between reads
// localtime_r uses the rules already read. Guarded by zone_mu.
constexpr std::int64_t kZoneRereadIntervalNs = 1'000'000'000;
std::mutex zone_mu;
bool zone_read = false;
bool zone_tz_set = false;
std::string zone_tz;
std::int64_t zone_read_at_ns = 0;

void ReadZoneIfDue() {
  const char* tz = std::getenv("TZ");
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * kTimeNsPerSecond + now.tv_nsec;
  std::lock_guard lock(zone_mu);
  const bool same_tz = (tz != nullptr) == zone_tz_set && (tz == nullptr || zone_tz == tz);
  if (zone_read && same_tz && now_ns - zone_read_at_ns < kZoneRereadIntervalNs) return;
  tzset();
  zone_read = true;
  zone_tz_set = tz != nullptr;
  zone_tz = tz != nullptr ? tz : "";
  zone_read_at_ns = now_ns;
}

// The local zone's offset at a Unix second.
int LocalOffsetAt(std::int64_t unix_sec) {
  ReadZoneIfDue();
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

int ZoneOffsetIn(Location loc, std::int64_t unix_sec) {
  switch (loc.kind()) {
    case Location::Kind::kUtc: return 0;
    case Location::Kind::kFixed: return loc.fixed_offset();
    case Location::Kind::kLocal: return LocalOffsetAt(unix_sec);
  }
  return 0;
}

// The offset a Time keeps: a local time looks its offset up only when it is read
// (offset(), Civil()), so that taking the time costs no zone lookup.
int StoredOffset(Location loc) { return loc.kind() == Location::Kind::kFixed ? loc.fixed_offset() : 0; }

// Go's norm: moves whole multiples of `base` from lo into hi so that 0 <= lo < base.
void NormalizeCarry(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  std::int64_t carry = TimeFloorDiv(lo, base);
  hi += carry;
  lo -= carry * base;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ::rezaza::base::Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::In(Location loc) const {
  Time t = *this;
  t.loc_ = loc;
  t.offset_ = StoredOffset(loc);
  return t;
}

int Time::offset() const {
  return loc_.kind() == Location::Kind::kLocal ? LocalOffsetAt(sec_) : offset_;
}

std::int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

std::int64_t Time::UnixNano() const {
  const __int128 n = static_cast<__int128>(sec_) * kTimeNsPerSecond + nsec_;
  if (n > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (n < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(n);
}

CivilTime Time::Civil() const {
  CivilTime c;
  const std::int64_t local = sec_ + offset();
  const std::int64_t days = TimeFloorDiv(local, kTimeSecondsPerDay);
  const std::int64_t secs = local - days * kTimeSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

Time Time::Add(Duration d) const {
  std::int64_t sec = sec_ + d.count() / kTimeNsPerSecond;
  std::int64_t nsec = nsec_ + d.count() % kTimeNsPerSecond;
  NormalizeCarry(sec, nsec, kTimeNsPerSecond);
  Time t = *this;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  const __int128 d = (static_cast<__int128>(sec_) - other.sec_) * kTimeNsPerSecond + (nsec_ - other.nsec_);
  if (d > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(static_cast<std::int64_t>(d));
}

Time Unix(std::int64_t sec, std::int64_t nsec) {
  NormalizeCarry(sec, nsec, kTimeNsPerSecond);
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t.In(Location::Local());
}

Time UnixMilli(std::int64_t msec) {
  return Unix(TimeFloorDiv(msec, 1000), (msec - TimeFloorDiv(msec, 1000) * 1000) * 1'000'000);
}

Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
          Location loc) {
  std::int64_t y = year, m = month - 1, d = day, h = hour, mi = minute, s = second, ns = nanosecond;
  NormalizeCarry(y, m, 12);
  NormalizeCarry(s, ns, kTimeNsPerSecond);
  NormalizeCarry(mi, s, 60);
  NormalizeCarry(h, mi, 60);
  NormalizeCarry(d, h, 24);
  const std::int64_t days = DaysFromCivil(y, static_cast<int>(m + 1), 1) + d - 1;
  std::int64_t unix = days * kTimeSecondsPerDay + h * 3600 + mi * 60 + s;
  // The offset of the wall time: first guess with the wall time read as UTC, then check
  // the guess against the instant it gives (they differ only near a clock change).
  int offset = ZoneOffsetIn(loc, unix);
  if (offset != 0) {
    const int second_guess = ZoneOffsetIn(loc, unix - offset);
    if (second_guess != offset) offset = second_guess;
  }
  Time t;
  t.sec_ = unix - offset;
  t.nsec_ = static_cast<std::int32_t>(ns);
  t.loc_ = loc;
  t.offset_ = StoredOffset(loc);
  return t;
}

Duration Since(const Time& t) { return Time::Now().Sub(t); }

}  // namespace rezaza::base
