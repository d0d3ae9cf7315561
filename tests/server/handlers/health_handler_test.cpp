// The health, version and system information routes.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "system_routes_fixture.h"

#include "base/error.h"
#include "engine/session_records.h"

namespace rezaza::server::handlers::testing_system {
namespace {

using namespace std::chrono_literals;

// A clock that the test moves.
struct ManualClock {
  base::Time now = base::Unix(1'700'000'000);
  std::function<base::Time()> Fn() {
    return [this] { return now; };
  }
};

TEST_F(SystemRoutesTest, UptimeCountsWholeSecondsSinceTheStart) {
  ManualClock clock;
  const base::Time start = clock.now;
  setup_.health.clock = clock.Fn();
  Start();
  struct Case {
    base::Duration after;
    int want;
  };
  for (const Case& c : {Case{0ms, 0}, Case{999ms, 0}, Case{1900ms, 1}, Case{2900ms, 2}, Case{3600s, 3600}}) {
    clock.now = start.Add(c.after);
    Reply r = Get("/api/health");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body.value("status", ""), "ok");
    EXPECT_EQ(r.json_body.value("uptime_seconds", -1), c.want) << c.after.count();
    EXPECT_EQ(r.json_body.value("started_at", ""), "2023-11-14T22:13:20Z");
  }
}

TEST_F(SystemRoutesTest, HealthAndVersionNeedNoCredentialsSystemInformationDoes) {
  Start();
  EXPECT_EQ(Get("/api/health", Who::kNobody).status, 200);
  Reply version = Get("/api/version", Who::kNobody);
  ASSERT_EQ(version.status, 200);
  EXPECT_EQ(version.json_body.value("version", ""), "2.3.1");
  EXPECT_EQ(version.json_body.value("name", ""), "rezaza");
  EXPECT_TRUE(version.json_body.contains("time"));
  EXPECT_EQ(Get("/api/system-info", Who::kNobody).status, 401);
  EXPECT_EQ(Get("/api/system-info", Who::kAPIKey).status, 200);
}

TEST_F(SystemRoutesTest, SystemInformationWithoutAnAgentLayerOrDetector) {
  setup_.health.port = 4321;
  setup_.health.config = {.TLSEnabled = true, .AuthEnabled = true};
  setup_.health.verbose = true;
  Start();
  Reply r = Get("/api/system-info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["server"], json({{"port", 4321}, {"tls", true}, {"auth", true}, {"quiet", false},
                                         {"verbose", true}, {"claude_dir", (home_.path() / ".claude").string()}}));
  EXPECT_EQ(r.json_body["agent"], json({{"enabled", false}, {"model", ""}, {"max_sessions", 0},
                                        {"session_retention", 0}, {"cleanup_enabled", false}, {"cleanup_interval", 0}}));
  EXPECT_EQ(r.json_body["provider"], json({{"default_provider", "anthropic"}, {"available_models", json::array()}}));
  EXPECT_EQ(r.json_body["process"], json({{"claude_processes", 0}, {"total_sessions", 0}}));
  EXPECT_EQ(r.json_body["system"]["memory"], json({{"Alloc", 0}, {"TotalAlloc", 0}, {"Sys", 0}, {"NumGC", 0}}));
  EXPECT_FALSE(r.json_body["system"].value("cwd", "").empty());
  EXPECT_EQ(r.json_body["version"], json({{"version", "2.3.1"}, {"name", "rezaza"}}));
  EXPECT_TRUE(r.json_body.contains("timestamp"));
}

TEST_F(SystemRoutesTest, SystemInformationReportsTheAgentSettingsAndTheProcessCount) {
  const agents::Config agent{.Model = "claude-sonnet", .MaxConcurrentSessions = 5, .SessionRetentionDays = 30,
                             .CleanupEnabled = true, .CleanupIntervalHours = 24};
  struct Case {
    std::string name;
    analytics::ListingRunner runner;
    int want;
  };
  const std::string two =
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "me 101 2.0 1.0 1 1 pts/1 Sl+ 10:00 0:05 node /usr/lib/node_modules/claude/cli.js --cwd=/srv/a\n"
      "me 102 2.0 1.0 1 1 pts/1 Sl+ 10:00 0:05 node /usr/lib/node_modules/claude/cli.js\n"
      "me 103 0.0 0.0 1 1 pts/1 S 10:00 0:00 vim notes.txt\n";
  for (const Case& c : {Case{"two CLIs", [two] { return base::Result<std::string>(two); }, 2},
                        Case{"ps fails", [] { return base::Result<std::string>(base::Error("ps: not found")); }, 0}}) {
    analytics::ProcessDetector detector(c.runner);
    setup_.health.process_detector = &detector;
    setup_.health.agent_config = &agent;
    setup_.health.agent_front = true;
    Start();
    Reply r = Get("/api/system-info");
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.json_body["process"], json({{"claude_processes", c.want}, {"total_sessions", c.want}})) << c.name;
    EXPECT_EQ(r.json_body["agent"], json({{"enabled", true}, {"model", "claude-sonnet"}, {"max_sessions", 5},
                                          {"session_retention", 30}, {"cleanup_enabled", true}, {"cleanup_interval", 24}}))
        << c.name;
    servers_.clear();
  }
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_system
