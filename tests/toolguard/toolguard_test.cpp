#include "toolguard/toolguard.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::toolguard {
namespace {

using base::json::Value;

TEST(ClassifyTest, Table) {
  struct Case {
    std::string_view name;
    bool confirm;
    std::string_view category, effect, key;
  };
  for (const Case& c : {
           Case{"gpu_launch", true, "spend", "gpu_start", "tool:gpu_launch"},
           Case{"GPU_LAUNCH", false, "", "", ""},
           Case{"gpu_stop", false, "", "gpu_release", "tool:gpu_stop"},
           Case{"gpu_push", true, "upload", "", "tool:gpu_push"},
           Case{"vorn_create_pod", true, "spend", "gpu_start", "action:create_pod"},
           Case{"connector__Create_Pod", true, "spend", "gpu_start", "action:create_pod"},
           Case{"a__b__terminate_pod", true, "destructive", "gpu_release", "action:terminate_pod"},
           Case{"x__stop_pod", false, "", "gpu_release", "action:stop_pod"},
           Case{"x__send-invoice", true, "send_message", "", "verb:send"},
           Case{"x__sendinvoice", false, "", "", ""},
           Case{"vorn_repo__list_then_delete", true, "destructive", "", "verb:delete"},
           Case{"vorn__-_write", true, "external_write", "", "verb:write"},
           Case{"read_file", false, "", "", ""},
           Case{"deploy", false, "", "", ""},  // not proxied: no verb lookup
       }) {
    const Classification got = Classify(c.name);
    EXPECT_EQ(got.tool, c.name);
    EXPECT_EQ(got.confirm, c.confirm) << c.name;
    EXPECT_EQ(got.category, c.category) << c.name;
    EXPECT_EQ(got.effect, c.effect) << c.name;
    EXPECT_EQ(got.rule_key, c.key) << c.name;
  }
}

TEST(RulesTest, FortyRowsToolsFirstInByteOrder) {
  const auto rules = Rules();
  ASSERT_EQ(rules.size(), 40u);
  EXPECT_EQ(rules[0], (RuleInfo{"tool", "deploy_app", true, "deploy", ""}));
  EXPECT_EQ(rules[9].kind, "tool");
  EXPECT_EQ(rules[10].kind, "action");
  EXPECT_EQ(rules[10].match, "create_endpoint");
  EXPECT_EQ(rules[23].kind, "verb");
  for (std::size_t i = 1; i < rules.size(); ++i)
    if (rules[i].kind == rules[i - 1].kind) {
      EXPECT_LT(rules[i - 1].match, rules[i].match);
    }
  Value row = rules[7];  // gpu_stop: no category
  EXPECT_EQ(base::json::Dump(row), R"({"kind":"tool","match":"gpu_stop","confirm":false,"effect":"gpu_release"})");
}

TEST(SummarizeArgsTest, RedactsSortsCutsAndCounts) {
  EXPECT_EQ(SummarizeArgs(Value()), "(no arguments)");
  EXPECT_EQ(SummarizeArgs(Value::object()), "(no arguments)");

  Value args = Value::object();
  args["tier"] = "pro";
  args["GitHub_Token"] = "ghp_secret";
  args["count"] = 2;
  args["note"] = "two\nlines";
  args["long"] = std::string(170, 'x');
  args["cfg"] = Value::object({{"a", "<b>"}});
  EXPECT_EQ(SummarizeArgs(args),
            "• GitHub_Token: [redacted]\n"
            "• cfg: {\"a\":\"\\u003cb\\u003e\"}\n"
            "• count: 2\n"
            "• long: " + std::string(160, 'x') + "…\n"
            "• note: two lines\n"
            "• tier: pro");

  Value many = Value::object();
  for (char c = 'a'; c < 'a' + 14; ++c) many[std::string(1, c)] = "v";
  const std::string summary = SummarizeArgs(many);
  EXPECT_TRUE(summary.ends_with("• l: v\n… and 2 more argument(s)")) << summary;
  EXPECT_EQ(summary.find("• m:"), std::string::npos);
}

TEST(SummarizeArgsTest, StopsPastFifteenHundredBytesAndCutsAtCodePoints) {
  Value args = Value::object();
  for (char c = 'a'; c < 'a' + 12; ++c) args[std::string(1, c)] = std::string(200, 'z');
  const std::string summary = SummarizeArgs(args);
  EXPECT_TRUE(summary.ends_with("…\n…")) << summary;
  EXPECT_LT(summary.size(), 1800u);

  Value wide = Value::object();
  std::string euros;
  for (int i = 0; i < 161; ++i) euros += "€";
  wide["w"] = euros;
  std::string want = "• w: ";
  for (int i = 0; i < 160; ++i) want += "€";
  EXPECT_EQ(SummarizeArgs(wide), want + "…");
}

TEST(EstimateCostTest, Table) {
  struct Case {
    std::string_view tool;
    Value args;
    std::string_view want;
  };
  for (const Case& c : {
           Case{"gpu_launch", Value::object({{"tier", "BEAST"}}), "~$3.49/hr (H100 80GB) while running, plus storage"},
           Case{"gpu_launch", Value::object({{"tier", 3}}), "$0.39–$3.49/hr depending on the tier, plus storage"},
           Case{"gpu_launch", Value(), "$0.39–$3.49/hr depending on the tier, plus storage"},
           Case{"gpu_create_volume", Value::object({{"size_gb", 50}}), "~$3.50/month (50 GB at ~$0.07/GB/month)"},
           Case{"gpu_create_volume", Value::object({{"size_gb", 12.5}}), "~$0.88/month (12 GB at ~$0.07/GB/month)"},
           Case{"gpu_create_volume", Value::object({{"size_gb", "50"}}), "~$0.07/GB/month"},
           Case{"gpu_resize", Value(), "larger storage is billed per GB for as long as it exists"},
           Case{"gpu_resume", Value(), "GPU billing restarts at the pod's hourly rate"},
           Case{"vorn_start_pod", Value(), "billed per hour by the provider for the chosen GPU while it runs"},
           Case{"x__update_endpoint", Value(), "may add charges with the provider"},
           Case{"x__pay-invoice", Value(), "may add charges with the provider"},
           Case{"deploy_app", Value(), ""},
           Case{"read_file", Value(), ""},
       }) {
    EXPECT_EQ(EstimateCost(c.tool, c.args), c.want) << c.tool << " " << base::json::Dump(c.args);
  }
}

TEST(QuestionTest, TextAndAskInput) {
  const Value args = Value::object({{"tier", "pro"}});
  const std::string q = Question("gpu_launch", args);
  EXPECT_EQ(q,
            "The agent wants to run gpu_launch, which spends money. Allow it?\n\n• tier: pro\n\n"
            "Estimated cost: ~$1.64/hr (A100 80GB) while running, plus storage");
  EXPECT_EQ(Question("x__unknown", Value()),
            "The agent wants to run x__unknown, which is a high-impact action. Allow it?\n\n(no arguments)");

  const Value input = AskInput("gpu_launch", args);
  ASSERT_EQ(input["questions"].size(), 1u);
  const Value& one = input["questions"][0];
  EXPECT_EQ(one["question"], q);
  EXPECT_EQ(one["header"], "Approval");
  EXPECT_EQ(one["multiSelect"], false);
  EXPECT_EQ(base::json::Dump(one["options"]),
            R"([{"label":"Approve","description":"Run gpu_launch now"},)"
            R"({"label":"Deny","description":"Block this call; the agent is told you declined"}])");
}

TEST(CapsFromEnvTest, DefaultsAndValues) {
  struct Case {
    std::optional<std::string> pods, launches;
    Caps want;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, {1, 10}},
           Case{"0", "-3", {0, -3}},
           Case{"many", "", {1, 10}},
           Case{"+4", "7x", {4, 10}},
           Case{" 2", "99999999999999999999", {1, 10}},
       }) {
    testing::ScopedEnv pods(std::string(kPodsPerSessionEnv), c.pods);
    testing::ScopedEnv launches(std::string(kLaunchesPerDayEnv), c.launches);
    EXPECT_EQ(CapsFromEnv(), c.want) << c.pods.value_or("<unset>") << " " << c.launches.value_or("<unset>");
  }
  Value j = Caps{1, 10};
  EXPECT_EQ(base::json::Dump(j), R"({"max_gpu_pods_per_session":1,"max_gpu_launches_per_day":10})");
}

constexpr std::string_view kS1 = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view kS2 = "22222222-2222-2222-2222-222222222222";

TEST(LimiterTest, PerSessionCapUntilRelease) {
  Limiter limiter({1, 10});
  RZ_ASSERT_OK(limiter.Reserve(kS1));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, limiter.Reserve(kS1));
  EXPECT_EQ(err.message(),
            "GPU cap reached: this session already started 1 running GPU pod(s) (limit 1). Stop or terminate it "
            "first, or ask the user to raise REZAZA_GPU_MAX_PODS_PER_SESSION on the Rezaza server");
  RZ_ASSERT_OK(limiter.Reserve(kS2));  // another session has its own pod
  limiter.Release(kS1);
  EXPECT_EQ(limiter.Running(kS1), 0);
  RZ_ASSERT_OK(limiter.Reserve(kS1));
  EXPECT_EQ(limiter.Today(), 3);
  limiter.Release(kS2);
  limiter.Release(kS2);  // nothing left to release
  EXPECT_EQ(limiter.Running(kS2), 0);
}

TEST(LimiterTest, DayCapForEverySessionAndRollsOver) {
  base::Time now = base::Date(2026, 3, 1, 12, 0, 0, 0, base::Location::Local());
  Limiter limiter({0, 10}, [&] { return now; });
  for (int i = 0; i < 10; ++i) RZ_ASSERT_OK(limiter.Reserve(i % 2 ? kS1 : kS2));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, limiter.Reserve("33333333-3333-3333-3333-333333333333"));
  EXPECT_EQ(err.message(),
            "GPU cap reached: 10 GPU launches today (limit 10). Ask the user to raise "
            "REZAZA_GPU_MAX_LAUNCHES_PER_DAY on the Rezaza server");
  limiter.Unreserve(kS1);
  RZ_ASSERT_OK(limiter.Reserve(kS1));
  now = now.Add(std::chrono::hours(12));
  RZ_ASSERT_OK(limiter.Reserve(kS1));
  EXPECT_EQ(limiter.Today(), 1);
  EXPECT_EQ(limiter.Running(kS1), 6);  // running pods outlive the day
}

}  // namespace
}  // namespace rezaza::toolguard
