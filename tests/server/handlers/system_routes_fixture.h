// The terminal, health and rtk routes over loopback HTTP through the program's route table,
// behind its real request authentication (user sign-in on), over a real database file in a
// temporary HOME. Two people ("ann", "bob") with login tokens, the server's API key, and
// stored agent sessions of each that the session manager brings back as live.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"

#include "analytics/process_detector.h"
#include "base/files.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "server/auth/auth_middleware.h"
#include "server/config/config.h"
#include "server/handlers/health_handler.h"
#include "server/handlers/rtk_handler.h"
#include "server/handlers/terminal_handler.h"
#include "server/principal/principal.h"
#include "server/routes/route_table.h"
#include "server/terminal/pty_manager.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_system {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;
using Reply = testing_api::Reply;

inline constexpr std::string_view kServerAPIKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::string_view kProject = "proj-1";

// Who sends a request.
enum class Who { kAnn, kBob, kAPIKey, kNobody };

// What the server is built with; change before Start.
struct SystemSetup {
  bool terminals = true;
  bool agent_layer = true;
  HealthOptions health;  // the fixture fills the port and directory when left empty
  std::chrono::milliseconds gain_timeout = kRTKGainTimeout;
};

class SystemRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ConfigDir(), kSecretFileName), std::string(kServerAPIKey), 0600));
    store_ = std::make_unique<UserStore>(ConfigDir(), db_.get());
    store_->SetBcryptCostForTesting(4);
    RZ_ASSERT_OK(store_->Initialize());
    RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", true));
    RZ_ASSERT_OK(store_->CreateUser("bob", "bob-password", false));
    RZ_ASSERT_OK_AND_ASSIGN(ann_token_, store_->GenerateSessionTokenForUser("ann"));
    RZ_ASSERT_OK_AND_ASSIGN(bob_token_, store_->GenerateSessionTokenForUser("bob"));
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    fs::create_directories(ProjectDir());
    RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = std::string(kProject), .Name = "one", .Path = ProjectDir()}));
    ann_session_ = StoreSession("ann", base::Time::Now());
    bob_session_ = StoreSession("bob", base::Time::Now());
  }

  void TearDown() override {
    servers_.clear();
    principal::SetEnforced(false);
    terminals_.reset();
    rtk_.reset();
    health_.reset();
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    sessions_.reset();
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string ProjectDir() const { return (home_.path() / "project").string(); }

  // Stores an idle session of `owner` begun at `created`; returns its id. Call before Start.
  std::string StoreSession(const std::string& owner, base::Time created) {
    agents::SQLiteSessionStorage storage(db_->GetDB());
    agents::SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = "idle";
    m.CreatedAt = m.UpdatedAt = created;
    m.OptionsJSON = json{{"working_directory", ProjectDir()}}.dump();
    m.Provider = "claude";
    m.OwnerUserID = owner;
    EXPECT_TRUE(storage.SaveSession(m).ok());
    return m.ID;
  }

  // Builds the handlers and serves them through the route table.
  void Start() {
    servers_.clear();
    principal::SetEnforced(true);
    if (setup_.agent_layer && !sessions_) sessions_ = agents::NewSessionManager(agents::Config{}, db_->GetDB(), repo_.get());
    if (setup_.terminals && !manager_) {
      manager_ = std::make_unique<terminal::PTYManager>(terminal::Config{
          .Enabled = true,
          .DefaultShell = "/bin/sh",
          .MaxConcurrentTerminals = 8,
          .AllowedShells = {"/bin/bash", "/bin/zsh", "/bin/sh"},
      });
    }
    terminals_ = std::make_unique<TerminalHandler>(TerminalDeps{
        .manager = manager_.get(), .repo = repo_.get(), .sessions = sessions_ ? sessions_->Storage() : nullptr});
    HealthOptions health = setup_.health;
    if (health.claude_dir.empty()) health.claude_dir = (home_.path() / ".claude").string();
    health_ = std::make_unique<HealthHandler>(std::move(health));
    rtk_ = std::make_unique<RTKHandler>(
        RTKOptions{.sessions = sessions_.get(), .repo = repo_.get(), .gain_timeout = setup_.gain_timeout});
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    auto server = std::make_unique<platform::testing::TestServer>();
    server->router().Use(session_mw_->Handler());
    routes::RegisterRoutes(server->router(),
                           routes::RouteTable{.health = health_.get(), .rtk = rtk_.get(), .terminal = terminals_.get()});
    server->Start();
    servers_.push_back(std::move(server));
  }

  Reply Do(Who who, const std::string& method, const std::string& path, const std::string& body = "") {
    if (who == Who::kNobody) return plain(method, path);
    testing_api::Credential cred{.via = who == Who::kAPIKey ? testing_api::Credential::Via::kAPIKey
                                                            : testing_api::Credential::Via::kLoginCookie,
                                 .login_token = who == Who::kBob ? bob_token_ : ann_token_,
                                 .api_key = std::string(kServerAPIKey)};
    return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, cred);
  }
  Reply Get(const std::string& path, Who who = Who::kAnn) { return Do(who, "GET", path); }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string ann_token_, bob_token_;
  std::unique_ptr<database::Repository> repo_;
  std::string ann_session_, bob_session_;
  SystemSetup setup_;
  std::unique_ptr<agents::SessionManager> sessions_;
  std::unique_ptr<terminal::PTYManager> manager_;
  std::unique_ptr<TerminalHandler> terminals_;
  std::unique_ptr<HealthHandler> health_;
  std::unique_ptr<RTKHandler> rtk_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::vector<std::unique_ptr<platform::testing::TestServer>> servers_;
  platform::httpclient::Client client_;

 private:
  // A request without any credential.
  Reply plain(const std::string& method, const std::string& path) {
    platform::httpclient::Request req{.method = method, .url = servers_.back()->url(path)};
    req.timeout = std::chrono::seconds(30);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    Reply out;
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.json_body = json::parse(res->body, nullptr, false);
    return out;
  }
};

}  // namespace rezaza::server::handlers::testing_system
