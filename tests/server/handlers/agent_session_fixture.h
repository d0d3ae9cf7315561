// The agent session routes over loopback HTTP through the real route table: a real database
// file in a temporary HOME, the real session manager over it, the real request
// authentication. Three ways in: a signed-in user ("ann"), the API key with user sign-in on,
// and no sign-in at all (user sign-in off: no authentication middleware).
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"

#include "base/files.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "engine/session_digest.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "server/auth/auth_middleware.h"
#include "server/config/config.h"
#include "server/handlers/agent_session_handler.h"
#include "server/principal/principal.h"
#include "server/routes/route_table.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_sessions {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;
using Reply = testing_api::Reply;

inline constexpr std::string_view kServerAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

enum class SessionCaller { kUser, kAPIKey, kSignInOff };

struct StoredSession {
  std::string status = "idle";
  std::optional<std::string> owner;
  std::optional<std::string> project;
  std::string options = "{}";
  std::string model;
  std::string claude_id;
};

class AgentSessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    store_ = std::make_unique<UserStore>(ConfigDir(), db_.get());
    store_->SetBcryptCostForTesting(4);
    RZ_ASSERT_OK(store_->Initialize());
    RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", true));
    RZ_ASSERT_OK(store_->CreateUser("bob", "bob-password", false));
    RZ_ASSERT_OK_AND_ASSIGN(login_token_, store_->GenerateSessionTokenForUser("ann"));
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    fs::create_directories(WorkDir());
  }

  void TearDown() override {
    servers_.clear();
    principal::SetEnforced(false);
    handler_.reset();
    digests_.reset();
    if (sessions_) sessions_->Close();
    sessions_.reset();
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string WorkDir() const { return (home_.path() / "work").string(); }

  // Stores a session row; the manager made by Start loads the unended ones as live.
  std::string AddSession(const StoredSession& s) {
    agents::SQLiteSessionStorage storage(db_->GetDB());
    agents::SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = s.status;
    m.CreatedAt = m.UpdatedAt = base::Time::Now();
    m.OptionsJSON = s.options;
    m.OwnerUserID = s.owner;
    m.ProjectID = s.project;
    m.ModelName = s.model;
    m.ClaudeSessionID = s.claude_id;
    EXPECT_TRUE(storage.SaveSession(m).ok());
    return m.ID;
  }

  // Makes the manager (loading the stored sessions) and the server for `caller`.
  void Start(SessionCaller caller = SessionCaller::kUser, ModelSwitchFn change_model = nullptr, bool with_manager = true) {
    servers_.clear();
    handler_.reset();
    caller_ = caller;
    if (with_manager && !sessions_) {
      sessions_ = agents::NewSessionManager(agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
      if (!cli_path_.empty()) sessions_->SetCLIPathForTesting(cli_path_);
      digests_ = agents::NewSessionDigestService(db_->GetDB(), sessions_->Storage(), [](const auto&, const auto&) {
        return base::Result<agents::DigestAnswer>(base::Error("no generation in tests"));
      });
    }
    principal::SetEnforced(caller != SessionCaller::kSignInOff);
    AgentSessionHandlerOptions options{
        .sessions = with_manager ? sessions_.get() : nullptr,
        .digests = with_manager ? digests_.get() : nullptr,
        .repo = repo_.get(),
        .db = db_.get(),
        .working_dir = [this] { return base::Result<std::string>(WorkDir()); },
        .change_model = std::move(change_model)};
    if (configure_) configure_(options);
    handler_ = std::make_unique<AgentSessionHandler>(std::move(options));
    auto server = std::make_unique<platform::testing::TestServer>();
    http::Router& r = server->router();
    if (caller != SessionCaller::kSignInOff) {
      RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ConfigDir(), server::kSecretFileName),
                                         std::string(kServerAPIKey), 0600));
      session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
      r.Use(session_mw_->Handler());
    }
    routes::RegisterRoutes(r, routes::RouteTable{.agent_sessions = handler_.get()});
    server->Start();
    servers_.push_back(std::move(server));
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    testing_api::Credential who{.via = caller_ == SessionCaller::kUser ? testing_api::Credential::Via::kLoginCookie
                                                                : testing_api::Credential::Via::kAPIKey,
                                .login_token = caller_ == SessionCaller::kUser ? login_token_ : std::string(),
                                .api_key = caller_ == SessionCaller::kAPIKey ? std::string(kServerAPIKey) : std::string()};
    return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, who);
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string login_token_;
  std::unique_ptr<database::Repository> repo_;
  std::string cli_path_;
  // Adds what a test needs to the handler's options, after the manager exists.
  std::function<void(AgentSessionHandlerOptions&)> configure_;
  std::unique_ptr<agents::SessionManager> sessions_;
  std::unique_ptr<agents::SessionDigestService> digests_;
  std::unique_ptr<AgentSessionHandler> handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::vector<std::unique_ptr<platform::testing::TestServer>> servers_;
  SessionCaller caller_ = SessionCaller::kUser;
  platform::httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_sessions
