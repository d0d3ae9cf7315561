#include "base/time_text.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/go_format.h"

namespace rezaza::base {

namespace {

enum class TimeElem {
  kEnd,
  kYear,       // 2006
  kMonth,      // 01
  kDay,        // 02
  kHour,       // 15
  kMinute,     // 04
  kSecond,     // 05
  kFracFixed,  // .000 (digits fixed)
  kFracTrim,   // .999 (trailing zeros dropped; optional when parsing)
  kZoneZ,      // Z07:00
  kZoneColon,  // -07:00
  kZone,       // -0700
};

// One step of a layout: literal text, then an element.
struct LayoutChunk {
  std::string_view prefix;
  TimeElem elem = TimeElem::kEnd;
  std::string_view elem_text;  // the element as written in the layout
  int digits = 0;              // fraction digits
};

bool LayoutHasAt(std::string_view s, std::size_t at, std::string_view what) {
  return s.substr(at, what.size()) == what;
}

bool IsTimeDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The element starting at layout[i], if any, and its length.
std::optional<LayoutChunk> LayoutElementAt(std::string_view layout, std::size_t i) {
  auto make = [&](TimeElem e, std::size_t len, int digits = 0) {
    return LayoutChunk{{}, e, layout.substr(i, len), digits};
  };
  switch (layout[i]) {
    case '0':
      if (LayoutHasAt(layout, i, "01")) return make(TimeElem::kMonth, 2);
      if (LayoutHasAt(layout, i, "02")) return make(TimeElem::kDay, 2);
      if (LayoutHasAt(layout, i, "04")) return make(TimeElem::kMinute, 2);
      if (LayoutHasAt(layout, i, "05")) return make(TimeElem::kSecond, 2);
      break;
    case '1':
      if (LayoutHasAt(layout, i, "15")) return make(TimeElem::kHour, 2);
      break;
    case '2':
      if (LayoutHasAt(layout, i, "2006")) return make(TimeElem::kYear, 4);
      break;
    case 'Z':
      if (LayoutHasAt(layout, i, "Z07:00")) return make(TimeElem::kZoneZ, 6);
      break;
    case '-':
      if (LayoutHasAt(layout, i, "-07:00")) return make(TimeElem::kZoneColon, 6);
      if (LayoutHasAt(layout, i, "-0700")) return make(TimeElem::kZone, 5);
      break;
    case '.':
    case ',':
      if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
        const char d = layout[i + 1];
        std::size_t j = i + 1;
        while (j < layout.size() && layout[j] == d) ++j;
        if (!IsTimeDigitAt(layout, j)) {
          return make(d == '0' ? TimeElem::kFracFixed : TimeElem::kFracTrim, j - i,
                      static_cast<int>(j - i - 1));
        }
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::vector<LayoutChunk> SplitTimeLayout(std::string_view layout) {
  std::vector<LayoutChunk> chunks;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < layout.size()) {
    if (auto chunk = LayoutElementAt(layout, i)) {
      chunk->prefix = layout.substr(start, i - start);
      i += chunk->elem_text.size();
      start = i;
      chunks.push_back(*chunk);
    } else {
      ++i;
    }
  }
  chunks.push_back(LayoutChunk{layout.substr(start), TimeElem::kEnd, {}, 0});
  return chunks;
}

void AppendTimeNumber(std::string& out, std::int64_t v, int width) {
  // Digits into a local buffer: every stored row's time text comes through here.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  std::array<char, 20> digits;
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (static_cast<int>(n) < width) out.append(static_cast<std::size_t>(width) - n, '0');
  while (n > 0) out.push_back(digits[--n]);
}

void AppendTimeFraction(std::string& out, int nsec, int digits, bool trim, char separator) {
  std::array<char, 9> buf;
  for (int i = 8, v = nsec; i >= 0; --i, v /= 10) buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  std::size_t n = static_cast<std::size_t>(digits > 9 ? 9 : digits);
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back(separator);
  out.append(buf.data(), n);
}

void AppendTimeZone(std::string& out, int offset, TimeElem elem) {
  if (offset == 0 && elem == TimeElem::kZoneZ) {
    out.push_back('Z');
    return;
  }
  int zone = offset / 60;  // minutes
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendTimeNumber(out, zone / 60, 2);
  if (elem != TimeElem::kZone) out.push_back(':');
  AppendTimeNumber(out, zone % 60, 2);
}

// Go's time.Parse error texts.
Error TimeParseFailure(std::string_view layout, std::string_view value, std::string_view elem,
                   std::string_view rest) {
  return Error("parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout) +
               ": cannot parse " + QuoteTimeText(rest) + " as " + QuoteTimeText(elem));
}
Error TimeParseProblem(std::string_view value, std::string_view message) {
  return Error("parsing time " + QuoteTimeText(value) + std::string(message));
}

// Go's getnum: one or two digits (exactly two when `fixed`).
bool GetTimeNum(std::string_view& s, bool fixed, int& out) {
  if (!IsTimeDigitAt(s, 0)) return false;
  if (!IsTimeDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Go's skip: matches literal layout text; a blank matches any run of blanks.
bool SkipLayoutLiteral(std::string_view& value, std::string_view prefix) {
  auto cut_blanks = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      cut_blanks(prefix);
      cut_blanks(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// A fraction ".ddd" of `nbytes` bytes (point included) as nanoseconds; digits past the
// ninth are ignored.
bool ParseTimeNanos(std::string_view value, std::size_t nbytes, int& nsec) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (nbytes > 10) nbytes = 10;
  int ns = 0;
  for (std::size_t i = 1; i < nbytes; ++i) {
    if (!IsTimeDigitAt(value, i)) return false;
    ns = ns * 10 + (value[i] - '0');
  }
  for (std::size_t i = nbytes; i < 10; ++i) ns *= 10;
  nsec = ns;
  return true;
}

bool IsLeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// The calendar fields and zone read so far.
struct ParsedFields {
  int year = 0, month = -1, day = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool utc = false;      // "Z"
  int zone_offset = -1;  // -1: none given
  bool has_zone = false;
};

// Reads one element from `value` into `f`. Returns false for text that does not fit; sets
// `range_error` for a number out of range.
bool ParseElem(const LayoutChunk& chunk, TimeElem next, std::string_view& value, ParsedFields& f,
               std::string_view& range_error) {
  switch (chunk.elem) {
    case TimeElem::kYear: {
      if (value.size() < 4) return false;
      std::string_view p = value.substr(0, 4);
      bool neg = false;
      if (p[0] == '-' || p[0] == '+') {
        neg = p[0] == '-';
        p.remove_prefix(1);
      }
      if (p.empty()) return false;
      int y = 0;
      for (char c : p) {
        if (c < '0' || c > '9') return false;
        y = y * 10 + (c - '0');
      }
      f.year = neg ? -y : y;
      value.remove_prefix(4);
      return true;
    }
    case TimeElem::kMonth:
      if (!GetTimeNum(value, true, f.month)) return false;
      if (f.month <= 0 || f.month > 12) range_error = "month";
      return true;
    case TimeElem::kDay:
      if (!GetTimeNum(value, true, f.day)) return false;
      if (f.day > 31) range_error = "day";
      return true;
    case TimeElem::kHour:
      if (!GetTimeNum(value, false, f.hour)) return false;
      if (f.hour >= 24) range_error = "hour";
      return true;
    case TimeElem::kMinute:
      if (!GetTimeNum(value, true, f.minute)) return false;
      if (f.minute >= 60) range_error = "minute";
      return true;
    case TimeElem::kSecond: {
      if (!GetTimeNum(value, true, f.second)) return false;
      if (f.second >= 60) {
        range_error = "second";
        return true;
      }
      // A fraction in the text but none in the layout is read all the same.
      if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsTimeDigitAt(value, 1) &&
          next != TimeElem::kFracFixed && next != TimeElem::kFracTrim) {
        std::size_t n = 2;
        while (IsTimeDigitAt(value, n)) ++n;
        if (!ParseTimeNanos(value, n, f.nsec)) return false;
        value.remove_prefix(n);
      }
      return true;
    }
    case TimeElem::kFracFixed: {
      const std::size_t n = 1 + static_cast<std::size_t>(chunk.digits);
      if (value.size() < n || !ParseTimeNanos(value, n, f.nsec)) return false;
      value.remove_prefix(n);
      return true;
    }
    case TimeElem::kFracTrim: {
      if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsTimeDigitAt(value, 1)) return true;
      std::size_t n = 1;
      while (IsTimeDigitAt(value, n)) ++n;
      if (!ParseTimeNanos(value, n, f.nsec)) return false;
      value.remove_prefix(n);
      return true;
    }
    case TimeElem::kZoneZ:
    case TimeElem::kZoneColon:
    case TimeElem::kZone: {
      if (chunk.elem == TimeElem::kZoneZ && !value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        f.utc = true;
        return true;
      }
      const bool colon = chunk.elem != TimeElem::kZone;
      const std::size_t len = colon ? 6 : 5;
      if (value.size() < len || (colon && value[3] != ':')) return false;
      std::string_view hh = value.substr(1, 2), mm = value.substr(colon ? 4 : 3, 2);
      int hr = 0, mi = 0;
      if (!GetTimeNum(hh, true, hr) || !GetTimeNum(mm, true, mi)) return false;
      if (hr > 24) range_error = "time zone offset hour";
      if (mi > 60) range_error = "time zone offset minute";
      int offset = (hr * 60 + mi) * 60;
      if (value[0] == '-') {
        offset = -offset;
      } else if (value[0] != '+') {
        return false;
      }
      f.zone_offset = offset;
      f.has_zone = true;
      value.remove_prefix(len);
      return true;
    }
    case TimeElem::kEnd:
      return true;
  }
  return true;
}

}  // namespace

std::string FormatTime(const Time& t, std::string_view layout) {
  const CivilTime c = t.Civil();
  std::string out;
  out.reserve(layout.size() + 10);
  for (const LayoutChunk& chunk : SplitTimeLayout(layout)) {
    out += chunk.prefix;
    switch (chunk.elem) {
      case TimeElem::kEnd: break;
      case TimeElem::kYear: AppendTimeNumber(out, c.year, 4); break;
      case TimeElem::kMonth: AppendTimeNumber(out, c.month, 2); break;
      case TimeElem::kDay: AppendTimeNumber(out, c.day, 2); break;
      case TimeElem::kHour: AppendTimeNumber(out, c.hour, 2); break;
      case TimeElem::kMinute: AppendTimeNumber(out, c.minute, 2); break;
      case TimeElem::kSecond: AppendTimeNumber(out, c.second, 2); break;
      case TimeElem::kFracFixed:
      case TimeElem::kFracTrim:
        AppendTimeFraction(out, c.nanosecond, chunk.digits, chunk.elem == TimeElem::kFracTrim, chunk.elem_text[0]);
        break;
      case TimeElem::kZoneZ:
      case TimeElem::kZoneColon:
      case TimeElem::kZone: AppendTimeZone(out, t.offset(), chunk.elem); break;
    }
  }
  return out;
}

Result<Time> ParseTime(std::string_view layout, std::string_view text, Location loc) {
  const std::vector<LayoutChunk> chunks = SplitTimeLayout(layout);
  std::string_view value = text;
  ParsedFields f;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const LayoutChunk& chunk = chunks[i];
    if (!SkipLayoutLiteral(value, chunk.prefix)) return TimeParseFailure(layout, text, chunk.prefix, value);
    if (chunk.elem == TimeElem::kEnd) {
      if (!value.empty()) return TimeParseProblem(text, ": extra text: " + QuoteTimeText(value));
      break;
    }
    const std::string_view hold = value;
    std::string_view range_error;
    const TimeElem next = i + 1 < chunks.size() ? chunks[i + 1].elem : TimeElem::kEnd;
    const bool ok = ParseElem(chunk, next, value, f, range_error);
    if (!range_error.empty()) return TimeParseProblem(text, ": " + std::string(range_error) + " out of range");
    if (!ok) return TimeParseFailure(layout, text, chunk.elem_text, hold);
  }
  if (f.month < 0) f.month = 1;
  if (f.day < 0) f.day = 1;
  if (f.day < 1 || f.day > DaysInMonth(f.month, f.year)) return TimeParseProblem(text, ": day out of range");
  if (f.utc) return Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, Location::UTC());
  if (f.has_zone) {
    Time t = Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, Location::UTC())
                 .Add(std::chrono::seconds(-f.zone_offset));
    // Keep the caller's zone when it had this offset at that instant.
    Time in_loc = t.In(loc);
    if (in_loc.offset() == f.zone_offset) return in_loc;
    return t.In(Location::Fixed(f.zone_offset));
  }
  return Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, loc);
}

namespace {

// The layouts every frame and stored row take ("2006-01-02T15:04:05.999999999Z07:00" and
// its kin) written directly: the layout is not split each time, and a local time looks its
// zone's offset up once.
void AppendDateTime(std::string& out, const Time& t, char between, bool fraction, TimeElem zone) {
  const int offset = t.offset();
  const CivilTime c = t.In(Location::Fixed(offset)).Civil();
  AppendTimeNumber(out, c.year, 4);
  out.push_back('-');
  AppendTimeNumber(out, c.month, 2);
  out.push_back('-');
  AppendTimeNumber(out, c.day, 2);
  out.push_back(between);
  AppendTimeNumber(out, c.hour, 2);
  out.push_back(':');
  AppendTimeNumber(out, c.minute, 2);
  out.push_back(':');
  AppendTimeNumber(out, c.second, 2);
  if (fraction) AppendTimeFraction(out, c.nanosecond, 9, true, '.');
  AppendTimeZone(out, offset, zone);
}

std::string FormatDateTime(const Time& t, char between, bool fraction, TimeElem zone) {
  std::string out;
  out.reserve(35);
  AppendDateTime(out, t, between, fraction, zone);
  return out;
}

}  // namespace

void AppendRFC3339(std::string& out, const Time& t) { AppendDateTime(out, t, 'T', false, TimeElem::kZoneZ); }

std::string FormatRFC3339(const Time& t) { return FormatDateTime(t, 'T', false, TimeElem::kZoneZ); }
std::string FormatRFC3339Nano(const Time& t) { return FormatDateTime(t, 'T', true, TimeElem::kZoneZ); }

Result<Time> ParseRFC3339(std::string_view text) { return ParseTime(kRFC3339, text, Location::Local()); }

std::string FormatStoredTime(const Time& t) { return FormatDateTime(t, ' ', true, TimeElem::kZoneColon); }

Time ParseStoredTime(std::string_view text) {
  static constexpr std::string_view kForms[] = {
      "2006-01-02 15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02 15:04:05.999999999",
      "2006-01-02T15:04:05.999999999",
      "2006-01-02 15:04:05",
      "2006-01-02T15:04:05",
      "2006-01-02 15:04",
      "2006-01-02T15:04",
      "2006-01-02",
  };
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  for (std::string_view form : kForms) {
    Result<Time> t = ParseTime(form, text, Location::UTC());
    if (t.ok()) return *t;
  }
  return Time();
}

Time StoredTimeFromInteger(std::int64_t v) {
  // Thirteen digits are too many for a plausible time in seconds.
  if (v > 1'000'000'000'000 || v < -1'000'000'000'000) return UnixMilli(v).UTC();
  return Unix(v).UTC();
}

}  // namespace rezaza::base
