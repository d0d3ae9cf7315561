// Accounts over a real database file in a temporary HOME: a UserStore (cheap bcrypt cost,
// a clock the test can move), and for the HTTP tests a real loopback server with the
// user-session middleware, the sign-in routes and a few stand-in routes, reached with the
// project's HTTP client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/time_text.h"
#include "base/time_value.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_middleware.h"
#include "server/auth/auth_routes.h"
#include "server/config/config.h"
#include "server/auth/login_cookie.h"
#include "server/principal/principal.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::testing_auth {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

inline constexpr int kFastBcryptCost = 4;  // the library's minimum; cost 12 is tested once
inline constexpr std::string_view kAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A clock that starts at the real time and moves only when told.
class TestClock {
 public:
  base::Time Now() const { return base::Time::Now().Add(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ = offset_.load() + d; }

 private:
  std::atomic<std::chrono::nanoseconds> offset_{std::chrono::nanoseconds(0)};
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir()));
    store_ = MakeStore();
  }
  void TearDown() override {
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }

  // A fresh store over the same file, loaded: what a restart sees.
  std::unique_ptr<UserStore> MakeStore() {
    auto s = std::make_unique<UserStore>(ConfigDir(), db_.get());
    s->SetBcryptCostForTesting(kFastBcryptCost);
    s->SetClockForTesting([this] { return clock_.Now(); });
    auto st = s->Initialize();
    EXPECT_TRUE(st.ok()) << st.error().message();
    return s;
  }

  std::int64_t Count(const std::string& sql) {
    auto row = db_->GetDB().QueryRow(sql);
    EXPECT_TRUE(row.ok()) << sql;
    if (!row) return -1;
    auto n = row->Get<std::int64_t>(0);
    return n ? *n : -1;
  }
  std::int64_t SessionRows(const std::string& user) {
    return Count("SELECT COUNT(*) FROM user_sessions WHERE username = '" + user + "'");
  }

  void WriteAPIKey() {
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(ConfigDir(), kSecretFileName), std::string(kAPIKey), 0600).ok());
  }

  rezaza::testing::TempHome home_;
  TestClock clock_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
};

// One answer with its JSON body decoded (null when the body is not JSON).
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  nlohmann::json json;

  // The value of cookie `name` set by the answer, nullopt when none is set.
  std::optional<std::string> SetCookie(std::string_view name) const {
    for (std::string_view line : headers.Values("Set-Cookie")) {
      const std::string prefix = std::string(name) + "=";
      if (line.substr(0, prefix.size()) == prefix) {
        std::string_view rest = line.substr(prefix.size());
        return std::string(rest.substr(0, rest.find(';')));
      }
    }
    return std::nullopt;
  }
  std::string SetCookieLine(std::string_view name) const {
    for (std::string_view line : headers.Values("Set-Cookie")) {
      if (line.substr(0, name.size() + 1) == std::string(name) + "=") return std::string(line);
    }
    return {};
  }
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::string cookie;  // a login token sent as the "session_token" cookie
  std::string bearer;  // sent as "Authorization: Bearer ..."
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The server of the sign-in tests: user-session middleware, RegisterAuth, and stand-ins.
class AuthServerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config_ = DefaultConfig(base::JoinPath(ConfigDir(), kSecretFileName));
    config_.TLS.Enabled = false;
    config_.Auth.UserAuthEnabled = true;
    principal::SetEnforced(true);
  }
  void TearDown() override {
    server_.reset();
    principal::SetEnforced(false);
    handler_.reset();
    repo_.reset();
    StoreTest::TearDown();
  }

  // Builds and starts the server with `config_` as it stands.
  void Start() {
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    handler_ = std::make_unique<AuthHandler>(AuthHandlerDeps{.user_store = store_.get(),
                                                             .db = db_.get(),
                                                             .repo = repo_.get(),
                                                             .config = &config_,
                                                             .claude_dir = ClaudeDir(),
                                                             .mfa = mfa_.get(),
                                                             .oauth_states = oauth_states_.get()});
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, config_.Auth.RequireLogin);
    server_ = std::make_unique<platform::testing::TestServer>(
        http::ServerOptions{.proxy = {"X-Forwarded-For", {"127.0.0.1", "::1"}}});
    http::Router& r = server_->router();
    r.Use(session_mw_->Handler());
    http::RouteGroup api = r.Group("/api");
    RegisterAuth(api, *handler_,
                 {.user_auth_enabled = config_.Auth.UserAuthEnabled,
                  .oauth_enabled = config_.Auth.OAuth && config_.Auth.OAuth->Enabled});
    // Stand-ins for a privileged route and for whoever the middleware let through.
    api.Get("/privileged", principal::RequireUser("Testing"), [](http::Ctx& c) { return c.SendString("done"); });
    r.All("*", [](http::Ctx& c) {
      principal::Principal p = principal::From(c);
      return c.JSON(nlohmann::json{{"kind", principal::KindName(p.kind)}, {"username", p.username}});
    });
    server_->Start();
  }

  Reply Do(const Call& call) {
    httpclient::Request req{.method = call.method, .url = server_->url(call.path)};
    req.redirects = httpclient::Redirects::kNone;
    req.timeout = std::chrono::seconds(30);
    if (!call.body.empty()) {
      req.body = call.body;
      req.headers.Set("Content-Type", "application/json");
    }
    if (!call.cookie.empty()) req.headers.Set("Cookie", std::string(kLoginCookieName) + "=" + call.cookie);
    if (!call.bearer.empty()) req.headers.Set("Authorization", "Bearer " + call.bearer);
    for (const auto& [k, v] : call.headers) req.headers.Set(k, v);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    Reply out;
    if (!res) return out;
    out.status = res->status;
    out.headers = res->headers;
    out.body = res->body;
    out.json = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    return out;
  }

  Reply Setup(const std::string& user, const std::string& password) {
    return Do({.method = "POST", .path = "/api/auth/setup",
               .body = nlohmann::json{{"username", user}, {"password", password}}.dump()});
  }
  Reply Login(const std::string& user, const std::string& password) {
    return Do({.method = "POST", .path = "/api/auth/login",
               .body = nlohmann::json{{"username", user}, {"password", password}}.dump()});
  }
  // Signs in and returns the cookie's token ("" on failure).
  std::string SignIn(const std::string& user, const std::string& password) {
    Reply r = Login(user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.SetCookie(kLoginCookieName).value_or("");
  }

  Config config_;
  // Set before Start to serve the second factor and OAuth sign-in.
  std::unique_ptr<MFAManager> mfa_;
  std::unique_ptr<OAuthStateManager> oauth_states_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<AuthHandler> handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::unique_ptr<platform::testing::TestServer> server_;
  httpclient::Client client_;
};

}  // namespace rezaza::server::testing_auth
