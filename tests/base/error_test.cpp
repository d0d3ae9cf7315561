/*
 * Checks how errors gather context on their way up. Small helpers return a Result or Status and
 * pass failures on through the RZ_TRY macros, and the tests then read the joined message and
 * search the chain of causes by kind or by detail type.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/try.h"
#include "testing/status_matchers.h"

namespace rezaza::base {
namespace {

struct ExitDetail {
  int code;
};

// Zero is refused along with negatives, which CheckBoth(1, 0) relies on below.
Result<int> ParsePositive(int v) {
  if (v <= 0) return Error::OfKind("RangeError", fmt::format("not positive: {}", v));
  return v;
}

Result<int> Doubled(int v) {
  // A failure leaves the function here with the context put in front, so the doubling only sees a
  // positive value.
  int x = RZ_TRY_WRAP(ParsePositive(v), "failed to double");
  return x * 2;
}

Status CheckBoth(int a, int b) {
  RZ_TRY(ParsePositive(a));
  RZ_TRY(ParsePositive(b));
  return OkStatus();
}

TEST(ErrorTest, WrapGivesContextColonCauseAndKeepsChain) {
  Error inner = Error::OfKind("CLINotFoundError", "claude not found");
  Error outer = Wrap(Wrap(inner, "failed to start"), "failed to connect");
  EXPECT_EQ(outer.message(), "failed to connect: failed to start: claude not found");
  // The wrapper has no kind of its own, so HasKind must walk down to the inner error.
  EXPECT_TRUE(outer.kind().empty());
  EXPECT_TRUE(HasKind(outer, "CLINotFoundError"));
  EXPECT_FALSE(HasKind(outer, "ProcessError"));
  ASSERT_NE(FindKind(outer, "CLINotFoundError"), nullptr);
  EXPECT_EQ(FindKind(outer, "CLINotFoundError")->message(), "claude not found");
}

TEST(ErrorTest, DetailIsFoundThroughTheChain) {
  Error e = Wrap(Error::OfKind("ProcessError", "exit 3").WithDetail(ExitDetail{3}), "run");
  const ExitDetail* d = FindDetail<ExitDetail>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 3);
  // Lookup goes by the exact stored type: an ExitDetail holding an int does not answer for int.
  EXPECT_EQ(FindDetail<int>(e), nullptr);
}

TEST(ErrorTest, TryPropagatesAndWraps) {
  RZ_ASSERT_OK_AND_ASSIGN(int v, Doubled(4));
  EXPECT_EQ(v, 8);
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err, Doubled(-1));
  EXPECT_EQ(err.message(), "failed to double: not positive: -1");
  EXPECT_TRUE(HasKind(err, "RangeError"));

  RZ_EXPECT_OK(CheckBoth(1, 2));
  RZ_ASSERT_ERROR_AND_ASSIGN(Error err2, CheckBoth(1, 0));
  EXPECT_EQ(err2.message(), "not positive: 0");
}

TEST(ErrorTest, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("x: {}", Error("boom")), "x: boom");
  EXPECT_EQ(Errorf("bad {} {}", 1, "two").message(), "bad 1 two");
}

}  // namespace
}  // namespace rezaza::base
