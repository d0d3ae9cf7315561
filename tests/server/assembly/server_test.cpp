#include "server/assembly/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/model_provider.h"
#include "capability/capability.h"
#include "database/repository.h"
#include "platform/http/static_files.h"
#include "providers/catalogue.h"
#include "automation/agent_automation.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "server/routes/apps_routes.h"
#include "server/routes/route_table.h"
#include "server/auth/user_store.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

TEST_F(ServerTest, HealthAnswersAndTheDatabaseIsMigratedUnderTheConfigurationFolder) {
  StartDesktop();
  Reply health = Do({.path = "/api/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json.value("status", ""), "ok");
  EXPECT_TRUE(health.json.contains("uptime_seconds"));
  EXPECT_TRUE(std::filesystem::exists(base::JoinPath(ConfigDir(), "rezaza.db")));
  ASSERT_NE(server_->db(), nullptr);
  // Seeded at set-up: the default project exists.
  auto projects = server_->repo()->GetAllProjects();
  ASSERT_TRUE(projects.ok());
  EXPECT_FALSE(projects->empty());
  // The project routes are in the table, behind request authentication.
  EXPECT_EQ(Do({.path = "/api/projects"}).status, 401);
  Reply listed = Do({.path = "/api/projects", .bearer = APIKey()});
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"app\""), std::string::npos) << listed.body;
}

TEST_F(ServerTest, SixthLoginWithinTheWindowIsRefusedWith429) {
  StartDesktop();  // the first-start configuration has user authentication on
  const std::string login = nlohmann::json{{"username", "nobody"}, {"password", "wrong-password"}}.dump();
  for (int i = 0; i < 5; ++i) {
    Reply r = Do({.method = "POST", .path = "/api/auth/login", .body = login});
    EXPECT_EQ(r.status, 401) << i << " " << r.body;
  }
  Reply sixth = Do({.method = "POST", .path = "/api/auth/login", .body = login});
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.json, (nlohmann::json{{"error", "Too many login attempts"},
                                        {"message",
                                         "You have exceeded the maximum number of login attempts. Please try again in "
                                         "15 minutes."}}));
}

TEST_F(ServerTest, InternalAppsNeedALoopbackCallerAndTheSessionsCapability) {
  rezaza::testing::ScopedEnv subdomain("REZAZA_SUBDOMAIN", "dev");
  StartDesktop();
  const std::string good = capability::Token(capability::kAppsScope, "s1");
  const std::string other = capability::Token(capability::kAppsScope, "s2");
  const nlohmann::json no_capability = {{"error", "a session apps capability is required"}};

  struct Case {
    std::string name, session, token;
    int want;
  };
  for (const Case& c : {Case{"no token", "s1", "", 401}, Case{"no session", "", good, 401},
                        Case{"a bad token", "s1", "not-a-token", 401},
                        Case{"token of another session", "s1", other, 401}, Case{"the session's token", "s1", good, 200}}) {
    Call call{.path = "/internal/apps", .bearer = c.token, .headers = {{"X-Rezaza-Session-Id", c.session}}};
    Reply r = Do(call);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(r.json, no_capability) << c.name;
    } else {
      EXPECT_EQ(r.json, (nlohmann::json{{"apps", nlohmann::json::array()}, {"subdomain", "dev"}})) << c.name;
    }
  }

  // A caller on another machine is refused before its token is looked at; so is a request
  // that a local proxy or a tunnel agent relayed, though its connection is a loopback one.
  const nlohmann::json local_only = {{"error", "internal routes are localhost-only"}};
  struct Peer {
    std::string name, ip, forwarded_header, forwarded;
  };
  for (const Peer& p : {Peer{"another machine", "10.1.2.3", "", ""},
                        Peer{"relayed with X-Forwarded-For", "127.0.0.1", "X-Forwarded-For", "10.1.2.3"},
                        Peer{"relayed with Forwarded", "127.0.0.1", "Forwarded", "for=10.1.2.3"}}) {
    http::Request remote;
    remote.method = "GET";
    remote.SetTarget("/internal/apps");
    remote.remote_ip = p.ip;
    remote.remote_addr = p.ip + ":50000";
    remote.headers.Set("X-Rezaza-Session-Id", "s1");
    remote.headers.Set("Authorization", "Bearer " + good);
    if (!p.forwarded_header.empty()) remote.headers.Set(p.forwarded_header, p.forwarded);
    http::Response refused = server_->app()->Test(remote);
    EXPECT_EQ(refused.status, 403) << p.name;
    EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false), local_only) << p.name;
  }
}

TEST_F(ServerTest, InternalAppsIsNoRouteWithoutASubdomain) {
  rezaza::testing::ScopedEnv subdomain("REZAZA_SUBDOMAIN", std::nullopt);
  StartDesktop();
  Reply r = Do({.path = "/internal/apps", .bearer = capability::Token(capability::kAppsScope, "s1"),
                .headers = {{"X-Rezaza-Session-Id", "s1"}}});
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");  // the UI shell
}

TEST_F(ServerTest, StaticUIAndItsSinglePageFallback) {
  WriteOpenConfig();
  // A small UI tree: the shell and one hashed build file.
  const std::string shell = "<!doctype html><title>shell</title>";
  const std::map<std::string, std::string> files = {
      {"frontend/.output/public/index.html", shell},
      {"frontend/.output/public/404.html", shell},
      {"frontend/.output/public/_nuxt/app.js", "console.log(1)"},
  };
  http::FileSource source{
      .lookup = [files](std::string_view p) -> std::optional<std::string_view> {
        auto it = files.find(std::string(p));
        if (it == files.end()) return std::nullopt;
        return std::string_view(it->second);
      },
      .is_dir = [files](std::string_view p) {
        const std::string prefix = std::string(p) + "/";
        for (const auto& [name, _] : files) {
          if (name.starts_with(prefix)) return true;
        }
        return false;
      }};
  StartDesktop({.ui_files = source});

  struct Case {
    std::string path;
    int status;
    std::string body, cache;
  };
  for (const Case& c : {Case{"/settings/profile", 200, shell, ""}, Case{"/", 200, shell, ""},
                        Case{"/_nuxt/app.js", 200, "console.log(1)", "public, max-age=86400"},
                        Case{"/_nuxt/missing.js", 200, shell, "public, max-age=86400"},
                        Case{"/api/no-such-route", 404, "", ""}}) {
    Reply r = Do({.path = c.path});
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.path;
  }
  EXPECT_EQ(Do({.path = "/settings/profile"}).headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ServerTest, ServeRefusesWithoutDesktopModeAndOffLoopback) {
  WriteOpenConfig();
  // Outside desktop mode set-up writes the working folder's .mcp.json.
  rezaza::testing::TempDir work;
  rezaza::testing::ScopedChdir in_work(work.path());
  auto plain = NewServerWithOptions(ClaudeDir(), 0, /*quiet=*/true, false);
  RZ_ASSERT_OK(plain->Setup());
  auto loopback = http::Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(loopback.ok());
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error not_desktop, plain->Serve(std::move(*loopback)));
  EXPECT_EQ(not_desktop.message(), "Serve is only available in desktop mode");
  RZ_EXPECT_OK(plain->Shutdown());
  plain.reset();
  database::ResetInstanceForTesting();

  SetUpDesktop();
  auto any = http::Listener::Bind("0.0.0.0:0");
  ASSERT_TRUE(any.ok());
  const std::string where = any->addr();
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error off_loopback, server_->Serve(std::move(*any)));
  EXPECT_EQ(off_loopback.message(), "desktop listener must be a loopback TCP listener, got " + where);
}

// Outside desktop mode set-up registers the tool server in the working folder's .mcp.json
// and brings an old registration up to date; the desktop application writes no such file.
TEST_F(ServerTest, SetupWritesTheWorkingFoldersToolServerFileOnlyOutsideDesktopMode) {
  WriteOpenConfig();
  rezaza::testing::TempDir work;
  const std::string file = (work.path() / ".mcp.json").string();
  RZ_ASSERT_OK(base::WriteFileAtomic(file, R"({"mcpServers": {"rezaza-tools": {"command": "sh", "args": ["-c", "x"]}}})", 0644));
  {
    rezaza::testing::ScopedChdir in_work(work.path());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto plain = NewServerWithOptions(ClaudeDir(), 0, /*quiet=*/false, false);
    auto setup = plain->Setup();
    auto shutdown = plain->Shutdown();
    std::fflush(stdout);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    RZ_ASSERT_OK(setup);
    RZ_EXPECT_OK(shutdown);
    EXPECT_THAT(err, ::testing::HasSubstr("📋 MCP config ready: " + file + "\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("✅ Updated .mcp.json to use standalone 'rezaza mcp-server' command\n"));
    const nlohmann::json written = nlohmann::json::parse(base::ReadFile(file).value_or("{}"));
    EXPECT_EQ(written["mcpServers"]["rezaza-tools"]["command"], base::ExecutablePath().value_or(""));
    EXPECT_EQ(written["mcpServers"]["rezaza-tools"]["args"], nlohmann::json::array({"mcp-server"}));
  }
  database::ResetInstanceForTesting();
  logging::ResetForTesting();

  rezaza::testing::TempDir desktop_work;
  rezaza::testing::ScopedChdir in_desktop_work(desktop_work.path());
  SetUpDesktop();
  EXPECT_FALSE(std::filesystem::exists(desktop_work.path() / ".mcp.json"));
}

TEST_F(ServerTest, QuietModePrintsNothingOfItsOwn) {
  // A first, talkative start creates the files (its lines are not the quiet run's).
  SetUpDesktop({}, {}, /*quiet=*/false);
  RZ_ASSERT_OK(server_->Shutdown());
  server_.reset();
  database::ResetInstanceForTesting();
  logging::ResetForTesting();

  ::testing::internal::CaptureStdout();
  auto quiet = NewServerWithOptions(ClaudeDir(), 0, /*quiet=*/true, false);
  quiet->EnableDesktopMode({});
  auto setup = quiet->Setup();
  auto shutdown = quiet->Shutdown();
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  RZ_EXPECT_OK(setup);
  RZ_EXPECT_OK(shutdown);
  EXPECT_EQ(out, "");

  // The talkative server says what it does on shutdown.
  ::testing::internal::CaptureStdout();
  database::ResetInstanceForTesting();
  logging::ResetForTesting();
  auto talkative = NewServerWithOptions(ClaudeDir(), 0, /*quiet=*/false, false);
  talkative->EnableDesktopMode({});
  RZ_EXPECT_OK(talkative->Setup());
  RZ_EXPECT_OK(talkative->Shutdown());
  std::fflush(stdout);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("🛑 Shutting down server..."), std::string::npos);
}

TEST_F(ServerTest, ShutdownLetsARequestInFlightFinishWithTheDatabaseOpen) {
  WriteOpenConfig();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  StartDesktop({}, [&](http::Router& app) {
    app.Post("/slow", [&, released](http::Ctx& c) -> base::Status {
      entered.set_value();
      released.wait();
      // Written after shutdown began: the database must still be open.
      database::UserSetting s{.Key = "written_during_shutdown", .Value = "yes"};
      if (auto st = server_->repo()->SetUserSetting(s); !st) return c.Status(500).SendString(st.error().message());
      return c.SendString("stored");
    });
  });

  auto in_flight = std::async(std::launch::async, [&] { return Do({.method = "POST", .path = "/slow", .body = "{}"}); });
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(); });

  // New requests are refused while the old one still runs.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = Try({.path = "/api/health"}).status == 0;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  release.set_value();
  Reply r = in_flight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "stored");
  RZ_EXPECT_OK(shutdown.get());
  serving_.Join();
  RZ_EXPECT_OK(served_);

  // The write reached the file.
  RZ_ASSERT_OK_AND_ASSIGN(auto db, database::Open(ConfigDir()));
  auto row = db->GetDB().QueryRow("SELECT value FROM user_settings WHERE key = 'written_during_shutdown'");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), "yes");
  RZ_EXPECT_OK(db->Close());
}

TEST_F(ServerTest, DesktopModeOverridesLiveInMemoryOnly) {
  WriteConfig([](Config& c) {
    c.TLS.Enabled = true;
    c.Server.Host = "0.0.0.0";
    c.Tunnel.Enabled = true;
    c.Tunnel.Domain = "tunnel.example";
  });
  auto before = base::ReadFile(base::JoinPath(ConfigDir(), kConfigFileName));
  ASSERT_TRUE(before.ok());
  StartDesktop();
  EXPECT_EQ(Do({.path = "/api/health"}).status, 200);  // plain HTTP on loopback
  EXPECT_FALSE(server_->config().TLS.Enabled);
  EXPECT_FALSE(server_->tls_config().value_or(TLSConfig{.Enabled = true}).Enabled);
  EXPECT_EQ(server_->config().Server.Host, "127.0.0.1");
  EXPECT_FALSE(server_->config().Tunnel.Enabled);
  const auto& origins = server_->config().CORS.AllowedOrigins;
  EXPECT_EQ(std::count(origins.begin(), origins.end(), "https://tunnel.example"), 1);
  EXPECT_EQ(base::ReadFile(base::JoinPath(ConfigDir(), kConfigFileName)).value_or(""), *before);
}

TEST_F(ServerTest, AFailedDatabaseStepEndsSetupAfterLoggingAndConfiguration) {
  WriteOpenConfig();
  // A folder where the database file should be: the store cannot open it.
  std::filesystem::create_directories(base::JoinPath(ConfigDir(), "rezaza.db"));
  server_ = NewServerWithOptions(ClaudeDir(), 0, /*quiet=*/true, false);
  server_->EnableDesktopMode({});
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, server_->Setup());
  EXPECT_TRUE(err.message().starts_with("failed to initialize database: ")) << err.message();
  EXPECT_NE(logging::Get(), nullptr);
  EXPECT_EQ(server_->port(), kDefaultPort);  // the configuration was loaded
  EXPECT_EQ(server_->db(), nullptr);
  RZ_EXPECT_OK(server_->Shutdown());
}

TEST_F(ServerTest, AShutdownThatOutlastsFiveSecondsStillSucceeds) {
  WriteOpenConfig();
  std::promise<void> entered;
  std::atomic<bool> stop{false};
  StartDesktop({}, [&](http::Router& app) {
    app.Get("/stuck", [&](http::Ctx& c) -> base::Status {
      entered.set_value();
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return c.SendString("late");
    });
  }, /*quiet=*/false);
  auto in_flight = std::async(std::launch::async, [&] { return Try({.path = "/stuck"}); });
  entered.get_future().wait();

  ::testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  auto st = server_->Shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  RZ_EXPECT_OK(st);
  EXPECT_GE(took, kShutdownTimeout);
  EXPECT_LT(took, kShutdownTimeout + std::chrono::seconds(1));
  EXPECT_NE(out.find("HTTP server shutdown timed out"), std::string::npos) << out;
  stop = true;
  (void)in_flight.get();
}

// Every route of the table that needs a signed-in user, with its action text. A route with
// guards in front of its handler must be listed here or among the limiter-only routes
// below, so a new guarded route cannot join the table unnoticed.
struct GuardedRoute {
  std::string method, path, pattern, action;
};
const std::vector<GuardedRoute> kGuardedRoutes = {
    {"POST", "/api/auth/users", "/api/auth/users", "Managing users"},
    {"GET", "/api/auth/users", "/api/auth/users", "Managing users"},
    {"PATCH", "/api/auth/users/bob", "/api/auth/users/:username", "Managing users"},
    {"DELETE", "/api/auth/users/bob", "/api/auth/users/:username", "Managing users"},
    {"PUT", "/api/settings/default_provider", "/api/settings/:key", "Changing this setting"},
    {"DELETE", "/api/settings/MCP_Servers", "/api/settings/:key", "Changing this setting"},
    {"PUT", "/api/agent/sandbox", "/api/agent/sandbox", "Changing sandbox settings"},
    {"POST", "/api/agent/sessions/6f9619ff-8b86-4d11-b42d-00c04fc964ff/workspace-trust",
     "/api/agent/sessions/:id/workspace-trust", "Trusting a folder"},
    {"DELETE", "/api/agent/sessions/6f9619ff-8b86-4d11-b42d-00c04fc964ff/workspace-trust",
     "/api/agent/sessions/:id/workspace-trust", "Revoking folder trust"},
    {"POST", "/api/agent/handover/accept", "/api/agent/handover/accept", "Accepting a handover"},
    {"POST", "/api/apps", "/api/apps", "Publishing apps"},
    {"DELETE", "/api/apps/site", "/api/apps/:name", "Publishing apps"},
    {"POST", "/api/review/memories/1/approve", "/api/review/memories/:id/approve",
     "Reviewing agent-written memories and skills"},
    {"POST", "/api/review/memories/1/reject", "/api/review/memories/:id/reject",
     "Reviewing agent-written memories and skills"},
    {"POST", "/api/review/skills/1/approve", "/api/review/skills/:id/approve",
     "Reviewing agent-written memories and skills"},
    {"POST", "/api/review/skills/1/reject", "/api/review/skills/:id/reject",
     "Reviewing agent-written memories and skills"},
    {"POST", "/api/packs/p/install", "/api/packs/:name/install", "Installing or removing a pack"},
    {"DELETE", "/api/packs/p", "/api/packs/:name", "Installing or removing a pack"},
    {"POST", "/api/reset/clear", "/api/reset/clear", "Deleting all conversations"},
    {"DELETE", "/api/history", "/api/history", "Deleting all history"},
    {"GET", "/api/config/api-key", "/api/config/api-key", "Fetching the API key"},
    {"POST", "/api/agent/runtimes/claude/login", "/api/agent/runtimes/:runtime/login", "Signing an agent CLI in"},
    {"GET", "/api/agent/runtimes/claude/login", "/api/agent/runtimes/:runtime/login", "Signing an agent CLI in"},
    {"POST", "/api/agent/runtimes/claude/login/cancel", "/api/agent/runtimes/:runtime/login/cancel",
     "Signing an agent CLI in"},
    {"POST", "/api/agent/runtimes/claude/login/code", "/api/agent/runtimes/:runtime/login/code",
     "Signing an agent CLI in"},
    {"POST", "/api/config/permissions", "/api/config/permissions", "Changing project permissions"},
    {"DELETE", "/api/config/permissions", "/api/config/permissions", "Changing project permissions"},
    {"PUT", "/api/config/permissions", "/api/config/permissions", "Changing project permissions"},
    {"POST", "/api/hooks", "/api/hooks", "Changing hooks"},
    {"DELETE", "/api/hooks", "/api/hooks", "Changing hooks"},
    {"POST", "/api/projects/p1/mcp-config/servers", "/api/projects/:id/mcp-config/servers", "Changing MCP servers"},
    {"DELETE", "/api/projects/p1/mcp-config/servers/x", "/api/projects/:id/mcp-config/servers/:name",
     "Changing MCP servers"},
    {"POST", "/api/projects/p1/just/run", "/api/projects/:id/just/run", "Running a just recipe"},
    {"PATCH", "/api/agent/sessions/00000000-0000-4000-8000-000000000001/options", "/api/agent/sessions/:id/options",
     "Changing session options"},
    {"POST", "/api/agent/sessions/00000000-0000-4000-8000-000000000001/connectors/vorn/enable",
     "/api/agent/sessions/:id/connectors/:slug/enable", "Changing a session's connectors"},
    {"POST", "/api/agent/sessions/00000000-0000-4000-8000-000000000001/connectors/vorn/disable",
     "/api/agent/sessions/:id/connectors/:slug/disable", "Changing a session's connectors"},
    {"POST", "/api/agent/sessions/s1/terminal/start", "/api/agent/sessions/:id/terminal/start", "Opening a terminal"},
    {"POST", "/api/projects", "/api/projects", "Changing projects"},
    {"PUT", "/api/projects/p1", "/api/projects/:id", "Changing projects"},
    {"DELETE", "/api/projects/p1", "/api/projects/:id", "Changing projects"},
    {"PUT", "/api/projects/p1/default-skills", "/api/projects/:id/default-skills", "Changing projects"},
    // Only a forced removal is guarded: it discards what the worktree did not commit.
    {"DELETE", "/api/worktrees/w1?force=true", "/api/worktrees/:id", "Discarding a worktree's changes"},
    {"POST", "/api/git/clone", "/api/git/clone", "Cloning a repository"},
    {"POST", "/api/projects/p1/default-skills/toggle", "/api/projects/:id/default-skills/toggle", "Changing projects"},
    {"DELETE", "/api/skills/s", "/api/skills/:name", "Deleting a skill"},
    {"POST", "/api/packs/p/enable-project", "/api/packs/:name/enable-project", "Changing a project's packs"},
    {"POST", "/api/packs/p/disable-project", "/api/packs/:name/disable-project", "Changing a project's packs"},
    {"POST", "/api/providers", "/api/providers", "Changing providers"},
    {"POST", "/api/providers/claude/set-default", "/api/providers/:id/set-default", "Changing providers"},
    {"DELETE", "/api/providers/current", "/api/providers/current", "Changing providers"},
    {"POST", "/api/connectors/vorn/oauth/start", "/api/connectors/vorn/oauth/start", "Changing the vorn connector"},
    {"DELETE", "/api/connectors/vorn/connections/1", "/api/connectors/vorn/connections/:id",
     "Changing the vorn connector"},
    {"PUT", "/api/connectors/vorn/sessions/00000000-0000-4000-8000-000000000001",
     "/api/connectors/vorn/sessions/:sessionId", "Changing the vorn connector"},
    {"POST", "/api/connectors/openai/connect", "/api/connectors/:slug/connect", "Changing connectors"},
    {"DELETE", "/api/connectors/openai/disconnect", "/api/connectors/:slug/disconnect", "Changing connectors"},
    {"PUT", "/api/tunnel/settings", "/api/tunnel/settings", "Changing remote access"},
    {"POST", "/api/tunnel/start", "/api/tunnel/start", "Changing remote access"},
    {"POST", "/api/tunnel/stop", "/api/tunnel/stop", "Changing remote access"},
    {"DELETE", "/api/tunnel/token", "/api/tunnel/token", "Changing remote access"},
    {"POST", "/api/site/generate", "/api/site/generate", "Generating a site"},
    {"POST", "/api/site/projects/lp_6f9619ff-8b86-4d11-b42d-00c04fc964ff/retry", "/api/site/projects/:id/retry",
     "Generating a site"},
    {"POST", "/api/site/projects/lp_6f9619ff-8b86-4d11-b42d-00c04fc964ff/cancel", "/api/site/projects/:id/cancel",
     "Changing site projects"},
    {"DELETE", "/api/site/projects/lp_6f9619ff-8b86-4d11-b42d-00c04fc964ff", "/api/site/projects/:id",
     "Changing site projects"},
};
// Routes whose only guard is a rate limiter or the pre-authentication apps guards.
const std::set<std::pair<std::string, std::string>> kOtherGuardedRoutes = {
    {"POST", "/api/auth/setup"},         {"POST", "/api/auth/login"},
    {"POST", "/api/auth/change-password"}, {"POST", "/api/auth/mfa/verify"}, {"GET", "/internal/apps"},
    {"POST", "/internal/apps"},          {"DELETE", "/internal/apps/:name"},
};

TEST_F(ServerTest, EveryRouteThatNeedsASignedInUserRefusesWithoutOne) {
  rezaza::testing::ScopedEnv subdomain("REZAZA_SUBDOMAIN", "dev");
  StartDesktop();
  ASSERT_TRUE(principal::Enforced());

  // The table above covers the assembled table.
  std::set<std::pair<std::string, std::string>> listed = kOtherGuardedRoutes;
  for (const GuardedRoute& g : kGuardedRoutes) listed.insert({g.method, g.pattern});
  for (const http::Layer& layer : server_->app()->layers()) {
    if (layer.middleware || layer.chain.size() < 2) continue;
    EXPECT_TRUE(listed.contains({layer.method, layer.pattern})) << layer.method << " " << layer.pattern;
  }

  // The API key gets past request authentication, but it is no signed-in person.
  const std::string key = APIKey();
  for (const GuardedRoute& g : kGuardedRoutes) {
    Reply r = Do({.method = g.method, .path = g.path, .bearer = key, .body = "{}"});
    EXPECT_EQ(r.status, 403) << g.method << " " << g.path << " " << r.body;
    EXPECT_EQ(r.json.value("code", ""), "user_required") << g.path;
    EXPECT_EQ(r.json.value("error", ""), g.action + " requires a signed-in user") << g.path;
  }
  EXPECT_EQ(Do({.path = "/api/apps", .bearer = key}).json["apps"], nlohmann::json::array());
  EXPECT_EQ(server_->repo()->GetUserSetting("default_provider").ok(), false);

  // Keys of no security bearing pass with the key alone; a signed-in user passes the guards.
  EXPECT_EQ(Do({.method = "PUT", .path = "/api/settings/theme", .bearer = key, .body = "{}"}).status, 200);
  RZ_ASSERT_OK(server_->user_store()->CreateUser("alice", "correct-horse", /*is_admin=*/true));
  RZ_ASSERT_OK_AND_ASSIGN(std::string token, server_->user_store()->GenerateSessionTokenForUser("alice"));
  EXPECT_EQ(Do({.method = "POST", .path = "/api/apps", .bearer = token, .body = R"({"name":"site","port":4321})"}).status,
            200);
  EXPECT_EQ(Do({.method = "DELETE", .path = "/api/settings/MCP_Servers", .bearer = token}).status, 200);
}

TEST_F(ServerTest, TheTerminalSocketTakesOnlyACompleteLoginWhileUserAuthenticationIsOn) {
  StartDesktop();  // the first-start configuration: terminals and user authentication on
  RZ_ASSERT_OK(server_->user_store()->CreateUser("alice", "correct-horse", /*is_admin=*/true));
  RZ_ASSERT_OK_AND_ASSIGN(std::string login, server_->user_store()->GenerateSessionTokenForUser("alice"));
  // The socket attaches only to a stored session the caller may use.
  constexpr std::string_view kStoredSession = "6f9619ff-8b86-4d11-b42d-00c04fc964f1";
  agents::SessionMetadata stored{.ID = std::string(kStoredSession), .Status = std::string(agents::kSessionStatusIdle)};
  stored.OwnerUserID = "alice";
  RZ_ASSERT_OK(server_->session_manager()->Storage()->SaveSession(stored));
  auto dial = [&](const std::string& token) {
    platform::websocket::DialOptions o;
    o.headers.Set("Origin", "http://" + address_);
    return platform::websocket::Dial(
        fmt::format("ws://{}/api/agent/sessions/{}/terminal/ws?token={}", address_, kStoredSession, token), o);
  };
  for (const std::string& refused : {std::string(), APIKey(), std::string(64, 'a')}) {
    auto conn = dial(refused);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "websocket: bad handshake (status 401)");
  }
  auto conn = dial(login);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto ready = (*conn)->Read();
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(nlohmann::json::parse(ready->data).value("type", ""), "terminal.ready");
  (*conn)->Close();
}

TEST_F(ServerTest, TheAgentsControlEndpointsAndTheSocketsHandoverMessagesAreServed) {
  StartDesktop();
  ASSERT_NE(server_->agent_automation(), nullptr);
  const std::string control = server_->agent_automation()->ControlURL();
  ASSERT_TRUE(control.starts_with("http://127.0.0.1:")) << control;
  // The control server answers on loopback, and only with the session's credentials.
  httpclient::Request req{.method = "POST", .url = control + std::string(agents::kToolGuardPath)};
  req.body = R"({"tool": "Bash", "args": {}})";
  req.headers.Set("Content-Type", "application/json");
  auto res = client_.Do(base::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"error", "invalid session credentials"}}));
  // The REST handover routes run over the same handover service (an unknown token is 404,
  // not the 503 of a server without one).
  RZ_ASSERT_OK(server_->user_store()->CreateUser("alice", "correct-horse", /*is_admin=*/true));
  RZ_ASSERT_OK_AND_ASSIGN(std::string login, server_->user_store()->GenerateSessionTokenForUser("alice"));
  Reply accepted = Do({.method = "POST", .path = "/api/agent/handover/accept", .bearer = login,
                       .body = R"({"handover_token": "unknown-token"})"});
  EXPECT_EQ(accepted.status, 404) << accepted.body;

  // The agent socket has a handler for create_handover: an unknown session is refused by
  // the handover service, not by the router.
  platform::websocket::DialOptions o;
  o.headers.Set("Origin", "http://" + address_);
  o.headers.Set("Authorization", "Bearer " + APIKey());
  o.conn.read_timeout = std::chrono::seconds(10);
  auto ws = platform::websocket::Dial(fmt::format("ws://{}/agent/ws", address_), o);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto read = [&] {
    auto msg = (*ws)->Read();
    EXPECT_TRUE(msg.ok()) << msg.error().message();
    return msg.ok() ? nlohmann::json::parse(msg->data, nullptr, false) : nlohmann::json();
  };
  ASSERT_TRUE((*ws)->WriteText(nlohmann::json{{"type", "auth"}, {"token", APIKey()}}.dump()).ok());
  ASSERT_EQ(read().value("type", ""), "auth_success");
  ASSERT_TRUE((*ws)->WriteText(nlohmann::json{{"type", "create_handover"},
                                              {"session_id", "6f9619ff-8b86-4d11-b42d-00c04fc964ff"}}
                                   .dump())
                  .ok());
  const nlohmann::json answer = read();
  EXPECT_EQ(answer.value("type", ""), "error") << answer.dump();
  EXPECT_TRUE(answer.value("message", "").starts_with("Failed to create handover: ")) << answer.dump();
  (*ws)->Close();
}

}  // namespace
}  // namespace rezaza::server::testing_assembly

namespace rezaza::server {
namespace {

TEST(AnalyticsProvidersTest, TheBuiltInListNamesCatalogueProvidersByTheirURLs) {
  const analytics::ModelProviderLookup lookup(AnalyticsProviderEntries());
  for (const providers::Provider& p : providers::GetAvailableProviders()) {
    if (p.BaseURL.empty()) continue;
    EXPECT_EQ(lookup.GetProviderName(p.BaseURL), p.ID) << p.BaseURL;
  }
  EXPECT_EQ(lookup.GetProviderName("https://api.deepseek.com/anthropic"), "deepseek");
  EXPECT_EQ(lookup.GetProviderNameFromModelInfo("", "glm-4.6"), "glm");
}

}  // namespace
}  // namespace rezaza::server
