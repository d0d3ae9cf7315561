/*
 * Checks the calendar arithmetic and zone offsets of Time, and its text and integer forms. Tests
 * build a time, often with Utc, then format it, parse it or move it to another zone, and compare
 * instants and offsets separately because equality ignores the zone. Where the local zone matters
 * a test holds a ScopedZone, which changes TZ for the whole process, so such tests must not share
 * a process with others running at the same moment. Stored text is also read back, to show that
 * instant and offset both survive.
 */
#include "base/time_text.h"

#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/time_value.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::base {
namespace {

// POSIX zone rules, so the tests need no tz database.
constexpr const char* kLosAngeles = "PST8PDT,M3.2.0,M11.1.0";
// POSIX gives the time to add to local time to reach UTC, so the sign is the reverse of an ISO
// offset: -5:30 here means +05:30, or 19800 seconds, and the 8 in PST8 means -28800.
constexpr const char* kKolkata = "IST-5:30";

// Sets TZ for the guard's lifetime and makes the C library re-read the zone afterwards too,
// so that no later test sees this one's zone.
class ScopedZone {
 public:
  // Members are initialised before the constructor body runs, so TZ already holds the new value
  // when tzset reads it.
  explicit ScopedZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedZone() {
    // The variable must be put back before tzset runs. Left to itself, env_ would be destroyed
    // only after this body, and tzset would read the guard's own zone again.
    env_.reset();
    tzset();
  }

 private:
  // Optional only so that the destructor can end it early, ahead of tzset.
  std::optional<::rezaza::testing::ScopedEnv> env_;
};

Time Utc(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return Date(y, mo, d, h, mi, s, ns, Location::UTC());
}

// A local time looks its zone up when it is read, and a changed TZ is seen at once, without
// waiting for the once-a-second reread of the zone rules.
TEST(TimeTest, LocalOffsetsFollowTheZoneAtOnce) {
  struct Case {
    const char* tz;
    int offset;  // in January
  };
  // Built once, outside the loop, so the same value is read under each zone; an offset fixed at
  // creation would fail the later cases.
  const Time january = Date(2026, 1, 15, 12, 0, 0, 0, Location::UTC()).Local();
  for (auto [tz, offset] : {Case{kKolkata, 19800}, Case{kLosAngeles, -28800}, Case{"UTC0", 0}, Case{kKolkata, 19800}}) {
    ScopedZone zone(tz);
    EXPECT_EQ(january.offset(), offset) << tz;
    // Integer division drops the half hour: 19800 / 3600 is 5, which gives 17 for 17:30, and
    // -28800 / 3600 is -8, which gives 4.
    EXPECT_EQ(january.Civil().hour, 12 + offset / 3600) << tz;
    EXPECT_EQ(Time::Now().In(Location::Local()).location(), Location::Local()) << tz;
  }
}

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Civil().year, 1);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatStoredTime(zero), "0001-01-01 00:00:00+00:00");
  // The zero Time is year 1 and not the Unix epoch, so 1970 counts as a set time.
  EXPECT_FALSE(Unix(0).IsZero());
}

TEST(TimeTest, DateNormalizesAndCivilReadsBack) {
  // Month 13 becomes January 2024, second 60 carries 31 January into midnight of 1 February, and
  // the 1.5 billion nanoseconds add one second and leave 500'000'000.
  Time t = Date(2023, 13, 31, 23, 59, 60, 1'500'000'000, Location::UTC());  // = 2024-02-01 00:00:01.5
  CivilTime c = t.Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 0);
  EXPECT_EQ(c.second, 1);
  EXPECT_EQ(c.nanosecond, 500'000'000);
  EXPECT_EQ(c.weekday, 4);  // a Thursday
  EXPECT_EQ(Utc(1969, 12, 31, 23, 59, 59).Unix(), -1);
  // Four days before the epoch, so the day count is negative, and a plain C++ remainder of a
  // negative count could give a negative weekday.
  EXPECT_EQ(Utc(1969, 12, 28, 0, 0, 0).Civil().weekday, 0);  // a Sunday
}

TEST(TimeTest, UnixConversionsAndArithmetic) {
  // One millisecond before the epoch is second -1 plus 999'000'000 ns: seconds round down, so the
  // nanosecond part stays non-negative.
  Time t = UnixMilli(-1).UTC();
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'000'000);
  EXPECT_EQ(t.UnixMilli(), -1);
  Time a = Utc(2024, 3, 5, 7, 8, 9, 100);
  Time b = a.Add(std::chrono::milliseconds(1500));
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(1500));
  EXPECT_EQ(a.Sub(b), std::chrono::milliseconds(-1500));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(b.Add(std::chrono::milliseconds(-1500)), a);
  EXPECT_EQ(a.UnixNano(), 1709622489'000'000'100);
  // Far apart times saturate instead of wrapping.
  EXPECT_EQ(Time().Sub(a), Duration::min());
  // About 2023 years lie between the two, more than the roughly 292 years that signed 64-bit
  // nanoseconds can hold.
  EXPECT_EQ(a.Sub(Time()), Duration::max());
  // The same instant in two zones is equal.
  EXPECT_EQ(a, a.In(Location::Fixed(19800)));
}

TEST(TimeTest, LocalZoneFollowsTzIncludingDaylightSaving) {
  ScopedZone tz(kLosAngeles);
  Time winter = Date(2024, 1, 15, 10, 30, 0, 0, Location::Local());
  EXPECT_EQ(winter.offset(), -8 * 3600);
  EXPECT_EQ(winter.UTC().Civil().hour, 18);
  Time before_change = Date(2024, 3, 10, 1, 30, 0, 0, Location::Local());
  // Add moves along elapsed time, not the clock face: 01:30-08:00 is 09:30 UTC, an hour later is
  // 10:30 UTC, and at the new -07:00 that reads 03:30.
  Time after_change = before_change.Add(std::chrono::hours(1));
  EXPECT_EQ(after_change.offset(), -7 * 3600);
  EXPECT_EQ(after_change.Civil().hour, 3);  // 02:30 does not exist that night
  EXPECT_EQ(Time::Now().location(), Location::Local());
}

TEST(TimeTextTest, FormatsRFC3339) {
  Time t = Utc(2024, 3, 5, 7, 8, 9, 120'000'000);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T07:08:09Z");
  // The Nano form cuts trailing zeros, and the point too when the fraction is zero, while
  // FormatRFC3339 leaves the fraction out.
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Utc(2024, 3, 5, 7, 8, 9)), "2024-03-05T07:08:09Z");
  EXPECT_EQ(FormatRFC3339Nano(Utc(2024, 3, 5, 7, 8, 9, 1)), "2024-03-05T07:08:09.000000001Z");
  EXPECT_EQ(FormatRFC3339(t.In(Location::Fixed(19800))), "2024-03-05T12:38:09+05:30");
  EXPECT_EQ(FormatRFC3339(t.In(Location::Fixed(-8 * 3600))), "2024-03-04T23:08:09-08:00");
  // Zeros in a layout's fraction give it a fixed width, so .12 keeps its trailing zeros here.
  EXPECT_EQ(FormatTime(t, "2006/01/02 15:04:05.000000"), "2024/03/05 07:08:09.120000");
}

TEST(TimeTextTest, ParsesRFC3339) {
  struct Case {
    std::string_view in;
    Time want;
    int offset;
  };
  // A tenth fraction digit is accepted but adds nothing. The wanted times are in UTC:
  // 12:38:09+05:30 less 5:30 is 07:08:09.
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", Utc(2024, 3, 5, 7, 8, 9), 0},
      {"2024-03-05T07:08:09.12Z", Utc(2024, 3, 5, 7, 8, 9, 120'000'000), 0},
      {"2024-03-05T07:08:09.123456789Z", Utc(2024, 3, 5, 7, 8, 9, 123'456'789), 0},
      {"2024-03-05T07:08:09.1234567891Z", Utc(2024, 3, 5, 7, 8, 9, 123'456'789), 0},
      {"2024-03-05T12:38:09+05:30", Utc(2024, 3, 5, 7, 8, 9), 19800},
      {"2024-03-04T23:08:09.5-08:00", Utc(2024, 3, 5, 7, 8, 9, 500'000'000), -28800},
      {"2024-03-05T07:08:09+00:00", Utc(2024, 3, 5, 7, 8, 9), 0},
  };
  // A parsed offset equal to the local one yields Location::Local(), so the zone is pinned to keep
  // the run the same on each machine.
  ScopedZone tz("UTC0");
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(Time t, ParseRFC3339(c.in));
    EXPECT_EQ(t, c.want) << c.in;
    EXPECT_EQ(t.offset(), c.offset) << c.in;
  }
}

TEST(TimeTextTest, RFC3339ErrorsReadAsGoWritesThem) {
  struct Case {
    std::string_view in, want;
  };
  // Text that does not match the layout is quoted from the point where matching stopped, with the
  // layout element expected there; a value out of range or text left over is reported without the
  // layout. The month needs two digits, so a lone 3 fails there and is quoted with all that
  // follows it.
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2024-03-05", R"(parsing time "2024-03-05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024/03/05T07:08:09Z", R"(parsing time "2024/03/05T07:08:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/03/05T07:08:09Z" as "-")"},
      {"2024-3-05T07:08:09Z", R"(parsing time "2024-3-05T07:08:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-05T07:08:09Z" as "01")"},
      {"2024-03-05T07:08:09", R"(parsing time "2024-03-05T07:08:09" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-13-05T07:08:09Z", R"(parsing time "2024-13-05T07:08:09Z": month out of range)"},
      {"2024-02-30T07:08:09Z", R"(parsing time "2024-02-30T07:08:09Z": day out of range)"},
      {"2024-03-05T24:08:09Z", R"(parsing time "2024-03-05T24:08:09Z": hour out of range)"},
      {"2024-03-05T07:08:09Zjunk", R"(parsing time "2024-03-05T07:08:09Zjunk": extra text: "junk")"},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, ParseRFC3339(c.in));
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(TimeTextTest, WritesStoredTimeInTheValuesOwnZone) {
  Time t = Utc(2024, 3, 5, 7, 8, 9, 120'000'000);
  EXPECT_EQ(FormatStoredTime(t), "2024-03-05 07:08:09.12+00:00");
  EXPECT_EQ(FormatStoredTime(Utc(2024, 3, 5, 7, 8, 9)), "2024-03-05 07:08:09+00:00");
  EXPECT_EQ(FormatStoredTime(t.In(Location::Fixed(-7 * 3600))), "2024-03-05 00:08:09.12-07:00");
}

// The stored and RFC 3339 forms are written without the general layout writer: both must
// give the same text for every year width, fraction and offset.
TEST(TimeTextTest, DirectFormsAreTheirLayoutsText) {
  ScopedZone la(kLosAngeles);
  const Time base = Utc(2024, 3, 5, 7, 8, 9);
  // Picked for the edges: years that need zero padding or five digits, offsets with minutes on
  // both sides of UTC, the hour that occurs twice on 3 November and the first moment after the gap
  // on 10 March.
  const Time cases[] = {
      Time(),
      Utc(1, 1, 1, 0, 0, 0, 1),
      Utc(999, 12, 31, 23, 59, 59, 999'999'999),
      Utc(10000, 2, 29, 12, 0, 0, 500'000'000),
      base.In(Location::Fixed(-(3 * 3600 + 30 * 60))),
      base.In(Location::Fixed(5 * 3600 + 45 * 60)),
      Date(2024, 11, 3, 1, 30, 0, 120'000, Location::Local()),
      Date(2024, 3, 10, 3, 0, 0, 0, Location::Local()),
      Time::Now(),
  };
  for (const Time& t : cases) {
    EXPECT_EQ(FormatStoredTime(t), FormatTime(t, kStoredTimeLayout));
    EXPECT_EQ(FormatRFC3339(t), FormatTime(t, kRFC3339));
    EXPECT_EQ(FormatRFC3339Nano(t), FormatTime(t, kRFC3339Nano));
  }
}

TEST(TimeTextTest, ReadsEveryStoredForm) {
  struct Case {
    std::string_view in;
    Time want;
    int offset;
  };
  const Time zero;
  // Text without an offset is read as UTC. An offset is subtracted to get the instant:
  // 07:08:09.123+05:30 is 01:38:09.123 UTC. Digits alone are not taken as a Unix time in this
  // form.
  const Case cases[] = {
      {"2024-03-05 07:08:09.123+05:30", Utc(2024, 3, 5, 1, 38, 9, 123'000'000), 19800},
      {"2024-03-05T07:08:09.123+05:30", Utc(2024, 3, 5, 1, 38, 9, 123'000'000), 19800},
      {"2024-03-05 07:08:09-07:00", Utc(2024, 3, 5, 14, 8, 9), -25200},
      {"2024-03-05 07:08:09+00:00", Utc(2024, 3, 5, 7, 8, 9), 0},
      {"2024-03-05 07:08:09.5", Utc(2024, 3, 5, 7, 8, 9, 500'000'000), 0},
      {"2024-03-05T07:08:09.123456789", Utc(2024, 3, 5, 7, 8, 9, 123'456'789), 0},
      {"2024-03-05 07:08:09", Utc(2024, 3, 5, 7, 8, 9), 0},
      {"2024-03-05T07:08:09", Utc(2024, 3, 5, 7, 8, 9), 0},
      {"2024-03-05T07:08:09Z", Utc(2024, 3, 5, 7, 8, 9), 0},
      {"2024-03-05 07:08:09.5Z", Utc(2024, 3, 5, 7, 8, 9, 500'000'000), 0},
      {"2024-03-05 07:08", Utc(2024, 3, 5, 7, 8, 0), 0},
      {"2024-03-05T07:08", Utc(2024, 3, 5, 7, 8, 0), 0},
      {"2024-03-05", Utc(2024, 3, 5, 0, 0, 0), 0},
      {"2024-03-05Z", Utc(2024, 3, 5, 0, 0, 0), 0},
      // Only one "Z" is dropped; text that fits no form is the zero time.
      {"2024-03-05 07:08:09ZZ", zero, 0},
      {"2024-03-05 07:08:09+05:30Z", Utc(2024, 3, 5, 1, 38, 9), 19800},
      {"2024-02-30", zero, 0},
      {"2024-03-05 25:00:00", zero, 0},
      {"1709622489", zero, 0},
      {"garbage", zero, 0},
      {"", zero, 0},
  };
  for (const Case& c : cases) {
    Time t = ParseStoredTime(c.in);
    EXPECT_EQ(t, c.want) << c.in;
    EXPECT_EQ(t.IsZero(), c.want.IsZero()) << c.in;
    EXPECT_EQ(t.offset(), c.offset) << c.in;
  }
}

TEST(TimeTextTest, StoredIntegersAreSecondsOrMilliseconds) {
  struct Case {
    std::int64_t in;
    Time want;
  };
  // Magnitudes above 10^12 count as milliseconds, whatever the sign. -1709622489123 ms rounds down
  // to second -1709622490 with 877 ms on top, hence .877 and not .123.
  const Case cases[] = {
      {0, Utc(1970, 1, 1, 0, 0, 0)},
      {1709622489, Utc(2024, 3, 5, 7, 8, 9)},
      {1709622489123, Utc(2024, 3, 5, 7, 8, 9, 123'000'000)},
      {1'000'000'000'000, Unix(1'000'000'000'000).UTC()},  // exactly 10^12: still seconds
      {1'000'000'000'001, Utc(2001, 9, 9, 1, 46, 40, 1'000'000)},
      {-1709622489123, Utc(1915, 10, 29, 16, 51, 50, 877'000'000)},
  };
  // A local zone other than UTC gives the offset check its point: a result in local time would
  // show 19800, not 0.
  ScopedZone tz(kKolkata);
  for (const Case& c : cases) {
    Time t = StoredTimeFromInteger(c.in);
    EXPECT_EQ(t, c.want) << c.in;
    EXPECT_EQ(t.offset(), 0) << c.in;
  }
}

TEST(TimeTextTest, StoredTimeRoundTripsInNonUtcZones) {
  for (const char* zone : {kLosAngeles, kKolkata}) {
    ScopedZone tz(zone);
    // January and July lie on either side of the change to daylight saving in Los Angeles, so both
    // -08:00 and -07:00 make the trip.
    for (Time t : {Time::Now(), Date(2024, 1, 15, 10, 30, 0, 123'456'789, Location::Local()),
                   Date(2024, 7, 4, 23, 59, 59, 0, Location::Local())}) {
      const std::string text = FormatStoredTime(t);
      Time back = ParseStoredTime(text);
      EXPECT_EQ(back, t) << zone << " " << text;
      EXPECT_EQ(back.offset(), t.offset()) << zone << " " << text;
      EXPECT_EQ(FormatStoredTime(back), text) << zone;
      // The Nano form is needed, because FormatRFC3339 would lose the fraction and the instants
      // would differ.
      RZ_ASSERT_OK_AND_ASSIGN(Time rfc, ParseRFC3339(FormatRFC3339Nano(t)));
      EXPECT_EQ(rfc, t) << zone;
      EXPECT_EQ(rfc.location(), Location::Local()) << zone;  // the local offset is recognised
    }
  }
  ScopedZone la(kLosAngeles);
  EXPECT_EQ(FormatStoredTime(Date(2024, 1, 15, 10, 30, 0, 123'456'789, Location::Local())),
            "2024-01-15 10:30:00.123456789-08:00");
  EXPECT_EQ(FormatStoredTime(Date(2024, 7, 4, 23, 59, 59, 0, Location::Local())), "2024-07-04 23:59:59-07:00");
  // Nested inside la. Locals are destroyed in reverse order, so this guard gives way to Los
  // Angeles before la puts back the zone from before it.
  ScopedZone in(kKolkata);
  EXPECT_EQ(FormatRFC3339(Utc(2024, 3, 5, 7, 8, 9).Local()), "2024-03-05T12:38:09+05:30");
}

}  // namespace
}  // namespace rezaza::base
