// The settings routes (user settings, sandbox preferences, workspace trust, the user
// profile) over loopback HTTP through the program's route table: a real database file in a
// temporary HOME, the real request authentication, a real session manager over the stored
// sessions, and the UI hub with a browser attached. Three callers: the signed-in user "ann",
// the signed-in user "bob", and a caller with only the API key. Sign-in on or off is chosen
// per server.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"

#include "base/files.h"
#include "base/task.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "server/auth/auth_middleware.h"
#include "server/config/config.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/sandbox_handler.h"
#include "server/handlers/settings_handler.h"
#include "server/handlers/user_profile_handler.h"
#include "server/principal/principal.h"
#include "server/routes/route_table.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "websocket/hub.h"

namespace rezaza::server::handlers::testing_settings {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;
using testing_api::Reply;

inline constexpr std::string_view kServerAPIKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

enum class SettingsCaller { kAnn, kBob, kAPIKey };
enum class SignIn { kOn, kOff };

// The user store, seen by the profile handler as the server's adapter sees it.
class StoreAdapter final : public UserStoreInterface {
 public:
  explicit StoreAdapter(UserStore& store) : store_(store) {}
  std::unique_ptr<UserInterface> GetUser(std::string_view username) override {
    if (!store_.UserExists(username)) return nullptr;
    struct Live final : UserInterface {
      Live(UserStore& s, std::string n) : store(s), name(std::move(n)) {}
      void SetAvatarID(std::optional<std::int64_t> id) override { (void)store.SetAvatarID(name, id); }
      UserStore& store;
      std::string name;
    };
    return std::make_unique<Live>(store_, std::string(username));
  }

 private:
  UserStore& store_;
};

class SettingsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTesting();
    ASSERT_TRUE(logging::Initialize(LogDir(), /*verbose=*/false).ok());
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ConfigDir(), server::kSecretFileName), std::string(kServerAPIKey), 0600));
    store_ = std::make_unique<UserStore>(ConfigDir(), db_.get());
    store_->SetBcryptCostForTesting(4);
    RZ_ASSERT_OK(store_->Initialize());
    RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", true));
    RZ_ASSERT_OK(store_->CreateUser("bob", "bob-password", false));
    RZ_ASSERT_OK_AND_ASSIGN(ann_token_, store_->GenerateSessionTokenForUser("ann"));
    RZ_ASSERT_OK_AND_ASSIGN(bob_token_, store_->GenerateSessionTokenForUser("bob"));
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    hub_ = std::make_shared<websocket::Hub>();
    hub_loop_ = base::Task([hub = hub_] { hub->Run(); });
  }

  void TearDown() override {
    if (browser_) browser_->Close();
    server_.reset();
    (void)hub_->Shutdown();
    hub_loop_ = base::Task();
    principal::SetEnforced(false);
    sessions_.reset();
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
    logging::ResetForTesting();
  }

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string LogDir() const { return (home_.path() / "logs").string(); }
  std::string Log() const { return base::ReadFile(base::JoinPath(LogDir(), logging::kLogFileName)).value_or(""); }

  // Stores a session whose options name `working_dir` (none when empty), owned by `owner`;
  // it is live once Start makes the session manager unless `status` is "ended".
  std::string AddSession(const std::string& working_dir, std::optional<std::string> owner = std::nullopt,
                         std::string status = "idle") {
    agents::SQLiteSessionStorage storage(db_->GetDB());
    agents::SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = status;
    m.CreatedAt = m.UpdatedAt = base::Time::Now();
    m.OptionsJSON = working_dir.empty() ? "{}" : json{{"working_directory", working_dir}}.dump();
    m.Provider = "claude";
    m.OwnerUserID = std::move(owner);
    EXPECT_TRUE(storage.SaveSession(m).ok());
    return m.ID;
  }

  // Starts the server with everything the table binds, replacing an earlier one.
  void Start(SignIn sign_in = SignIn::kOn) {
    if (browser_) browser_->Close();
    browser_.reset();
    server_.reset();
    principal::SetEnforced(sign_in == SignIn::kOn);
    if (!sessions_) sessions_ = agents::NewSessionManager(agents::Config{}, db_->GetDB(), repo_.get());
    settings_ = std::make_unique<SettingsHandler>(*repo_, hub_.get());
    sandbox_ = std::make_unique<SandboxHandler>(repo_.get());
    agent_sessions_ = std::make_unique<AgentSessionHandler>(
        AgentSessionHandlerOptions{.sessions = sessions_.get(), .repo = repo_.get(), .db = db_.get()});
    adapter_ = std::make_unique<StoreAdapter>(*store_);
    profile_ = std::make_unique<UserProfileHandler>(*repo_, adapter_.get());
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    server_ = std::make_unique<platform::testing::TestServer>();
    http::Router& r = server_->router();
    r.Use(session_mw_->Handler());
    routes::RegisterRoutes(r, {.settings = settings_.get(),
                               .sandbox = sandbox_.get(),
                               .agent_sessions = agent_sessions_.get(),
                               .auth_options = {.user_auth_enabled = sign_in == SignIn::kOn},
                               .user_profile = profile_.get(),
                               .hub = hub_.get()});
    server_->Start();
  }

  // Attaches a browser to the hub and reads its greeting.
  void AttachBrowser() {
    platform::websocket::DialOptions o;
    o.headers.Set("Authorization", "Bearer " + std::string(kServerAPIKey));
    o.conn.read_timeout = std::chrono::seconds(10);
    const int before = hub_->ClientCount();
    auto ws = platform::websocket::Dial(server_->ws_url("/ws"), o);
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    browser_ = *ws;
    auto greeting = browser_->Read();
    ASSERT_TRUE(greeting.ok());
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return hub_->ClientCount() == before + 1; }));
  }
  // The next hub message the browser receives, without its timestamp.
  json NextEvent() {
    auto msg = browser_->Read();
    EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().message());
    if (!msg.ok()) return nullptr;
    json j = json::parse(msg->data);
    EXPECT_TRUE(j.contains("timestamp")) << j.dump();
    j.erase("timestamp");
    return j;
  }

  Reply Do(SettingsCaller who, const std::string& method, const std::string& path, const std::string& body = "") {
    testing_api::Credential cred;
    if (who == SettingsCaller::kAPIKey) {
      cred = {.via = testing_api::Credential::Via::kAPIKey, .api_key = std::string(kServerAPIKey)};
    } else {
      cred = {.via = testing_api::Credential::Via::kLoginCookie, .login_token = who == SettingsCaller::kAnn ? ann_token_ : bob_token_};
    }
    return testing_api::CallAPI(client_, server_->url(path), method, body, cred);
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string ann_token_, bob_token_;
  std::unique_ptr<database::Repository> repo_;
  std::shared_ptr<websocket::Hub> hub_;
  base::Task hub_loop_;
  std::unique_ptr<agents::SessionManager> sessions_;
  std::unique_ptr<SettingsHandler> settings_;
  std::unique_ptr<SandboxHandler> sandbox_;
  std::unique_ptr<AgentSessionHandler> agent_sessions_;
  std::unique_ptr<StoreAdapter> adapter_;
  std::unique_ptr<UserProfileHandler> profile_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::unique_ptr<platform::testing::TestServer> server_;
  std::shared_ptr<platform::websocket::Conn> browser_;
  platform::httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_settings
