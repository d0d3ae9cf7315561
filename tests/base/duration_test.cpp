/*
 * Holds FormatDuration and ParseDuration to the duration text that Go's time package uses.
 * Separate tables drive the two functions, checking formatted values, accepted spellings and the
 * full text of refusals, and a last round trip feeds formatted output back into the parser. Values
 * reach both ends of the signed 64-bit nanosecond range, where a sign or overflow slip would show
 * first.
 */
#include "base/duration.h"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace rezaza::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  // Below one second a single unit carries the value with trailing zeros dropped, so 1100ns
  // becomes 1.1µs. From one second up the text is split into h, m and s, and lower units stay even
  // when zero: 3900s is 1h5m0s. The last row cannot be negated in 64 bits, so its digits must come
  // from an unsigned magnitude.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1), "1ms"},
      {milliseconds(250), "250ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(5), "5s"},
      {seconds(60), "1m0s"},
      {seconds(61), "1m1s"},
      {minutes(5), "5m0s"},
      {minutes(10), "10m0s"},
      {seconds(3900), "1h5m0s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {hours(100), "100h0m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1500), "-1.5\u00b5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(DurationTest, ParsesGoDurations) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  // One leading sign covers the whole text, so -2m3.4s is -123.4s, and units may come in any
  // order: 10.5s4m is 250.5s. Only zero may go without a unit. The exact value of
  // 0.3333333333333333333h lies just under 1200000000000ns, so plain truncation would miss the
  // expected 20 minutes by one nanosecond.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(Duration d, ParseDuration(c.in));
    EXPECT_EQ(d, c.want) << c.in;
  }
}

TEST(DurationTest, RefusesWhatGoRefuses) {
  struct Case {
    std::string_view in, want;
  };
  // A unit runs up to the next digit or dot, which is why the space in "1.5 s" belongs to the
  // reported unit. 3000000h is 1.08e19ns, past the maximum of about 9.22e18. The expected texts
  // are raw strings, so \x85 there is four visible characters, while in the input it is one byte.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5s3", R"(time: missing unit in duration "5s3")"},
      {"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_ERROR_AND_ASSIGN(Error err, ParseDuration(c.in));
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(DurationTest, FormatThenParseIsIdentity) {
  // The values cover a fraction, a negative and a wide gap between units: 49 hours plus 3ns has to
  // survive as 49h0m0.000000003s.
  for (Duration d : {Duration(1), Duration(1'234'567), Duration(-987'654'321'000), Duration(hours(49) + nanoseconds(3))}) {
    RZ_ASSERT_OK_AND_ASSIGN(Duration back, ParseDuration(FormatDuration(d)));
    EXPECT_EQ(back, d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace rezaza::base
