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
#include "signed_in.h"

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
  std::unique_ptr<UserInterface> GetUser(std::string_view username) override;

 private:
  UserStore& store_;
};

class SettingsAPITest : public ::testing::Test {
 protected:
  void SetUp() override;

  void TearDown() override;

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string LogDir() const { return (home_.path() / "logs").string(); }
  std::string Log() const { return base::ReadFile(base::JoinPath(LogDir(), logging::kLogFileName)).value_or(""); }

  // Stores a session whose options name `working_dir` (none when empty), owned by `owner`;
  // it is live once Start makes the session manager unless `status` is "ended".
  std::string AddSession(const std::string& working_dir, std::optional<std::string> owner = std::nullopt,
                         std::string status = "idle");

  // Starts the server with everything the table binds, replacing an earlier one.
  void Start(SignIn sign_in = SignIn::kOn);

  // Attaches a browser to the hub and reads its greeting.
  void AttachBrowser();
  // The next hub message the browser receives, without its timestamp.
  json NextEvent();

  Reply Do(SettingsCaller who, const std::string& method, const std::string& path, const std::string& body = "");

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
