/*
 * Runs Gain against a shell script named rtk that a test writes into a temporary folder placed
 * first on PATH, so the test picks its output and exit status and can read back the arguments it
 * was given. The tests cover decoding and option order, the text and detail of failures, and a
 * tool that is absent or outlives its deadline. The last test needs no script: it changes
 * environment variables and checks the path that TrackingDBPath derives from them.
 */
#include "sdk/claude/middleware/rtk/gain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::middleware::rtk {
namespace {

constexpr std::string_view kReport = R"({"summary":{"total_commands":3,"total_input":1000,"total_output":400,
  "total_saved":600,"avg_savings_pct":60.5,"total_time_ms":90,"avg_time_ms":30},
  "daily":[{"date":"2026-12-15","commands":3,"input_tokens":1000,"output_tokens":400,"saved_tokens":600,
  "savings_pct":60.5,"total_time_ms":90,"avg_time_ms":30}],"extra":true})";

// A fake rtk on a PATH of its own: it writes its arguments, one a line, to args.txt and then
// runs `body`.
class GainTest : public ::testing::Test {
 protected:
  void Fake(const std::string& body) {
    // printf repeats its format for each argument, so "/p q" stays on one line. The single >
    // truncates args.txt, so it shows the latest run alone.
    auto path = dir_.Write("bin/rtk", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / "args.txt").string() +
                                          "'\n" + body + "\n");
    // A PATH lookup accepts only executable files, so the script needs the execute bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string Args() { return base::ReadFile((dir_.path() / "args.txt").string()).value_or(""); }

  testing::TempDir dir_;
  // Must stay below dir_: members are built in declaration order and this initializer reads
  // dir_.path().
  testing::ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(GainTest, DecodesTheReportAndPassesTheOptions) {
  dir_.Write("report.json", std::string(kReport));
  Fake("cat '" + (dir_.path() / "report.json").string() + "'");
  RZ_ASSERT_OK_AND_ASSIGN(GainExport report,
                          Gain(base::Background(), {WithDaily(), WithAll(), nullptr, WithProject("/p q")}));
  // --daily is absent although WithDaily was given, because --all takes its place. The null option
  // is skipped.
  EXPECT_EQ(Args(), "gain\n--format\njson\n--all\n--project\n/p q\n");
  EXPECT_EQ(report.Summary.TotalSaved, 600);
  EXPECT_EQ(report.Summary.AvgSavingsPct, 60.5);
  ASSERT_EQ(report.Daily.size(), 1u);
  EXPECT_EQ(report.Daily[0].Date, "2026-12-15");
  EXPECT_EQ(report.Daily[0].SavedTokens, 600);
  EXPECT_TRUE(report.Weekly.empty());

  nlohmann::ordered_json j = report;
  EXPECT_FALSE(j.contains("weekly"));
  EXPECT_EQ(j["daily"][0].begin().key(), "date");

  RZ_ASSERT_OK(Gain(base::Background(), {WithMonthly(), WithDaily(), WithWeekly()}));
  // Given as monthly, daily, weekly, the flags come out in the fixed order daily, weekly, monthly.
  EXPECT_EQ(Args(), "gain\n--format\njson\n--daily\n--weekly\n--monthly\n");
}

TEST_F(GainTest, ReportsFailures) {
  struct Case {
    std::string body, want;
  };
  // With stderr text the status goes in parentheses and the trimmed text follows; without it the
  // status follows the colon. Blank output counts as empty even on exit 0.
  const Case cases[] = {
      {"echo '  bad flag ' >&2; exit 2", "rtk gain failed (exit status 2): bad flag"},
      {"exit 3", "rtk gain failed: exit status 3"},
      {"echo '   '", "rtk gain failed: empty output"},
      {"echo '{\"summary\":{\"total_commands\":\"x\"}}'; echo warn >&2",
       "rtk gain failed (decode rtk gain json: json: cannot unmarshal string into Go struct field "
       "GainSummary.summary.total_commands of type int64): warn"},
  };
  for (const auto& c : cases) {
    Fake(c.body);
    RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, Gain(base::Background()));
    EXPECT_EQ(err.message(), c.want) << c.body;
    const GainError* detail = FindGainError(base::Wrap(err, "handler"));
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Args, (std::vector<std::string>{"rtk", "gain", "--format", "json"}));
    EXPECT_FALSE(IsBinaryNotFound(err));
  }
}

TEST_F(GainTest, MissingToolAndCancelledRun) {
  // Fake has not run yet, so bin/rtk does not exist. This relies on /usr/bin and /bin holding no
  // rtk either.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error missing, Gain(base::Background()));
  EXPECT_EQ(missing.message(), "rtk: binary not found on PATH");
  EXPECT_TRUE(IsBinaryNotFound(base::Wrap(missing, "gain")));
  EXPECT_FALSE(IsInstalled());

  // exec replaces the shell, so the started process is itself the sleep and ending it leaves no
  // child behind.
  Fake("exec sleep 30");
  EXPECT_TRUE(IsInstalled());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, Gain(ctx));
  EXPECT_EQ(err.message(), "rtk gain failed: context deadline exceeded");
}

TEST(TrackingDBPathTest, FollowsTheDataFolder) {
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "/data/x");
    EXPECT_EQ(TrackingDBPath().value_or(""), "/data/x/rtk/history.db");
  }
  testing::ScopedEnv home("HOME", "/home/u");
  // Unset, empty and relative values are all passed over in favour of HOME.
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("relative")}) {
    testing::ScopedEnv env("XDG_DATA_HOME", xdg);
    EXPECT_EQ(TrackingDBPath().value_or(""), "/home/u/.local/share/rtk/history.db");
  }
  testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", "");
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, TrackingDBPath());
  EXPECT_EQ(err.message(), "rtk: resolve home: $HOME is not defined");
}

}  // namespace
}  // namespace rezaza::sdk::claude::middleware::rtk
