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
#include "signed_in.h"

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
  void SetUp() override;

  void TearDown() override;

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string ProjectDir() const { return (home_.path() / "project").string(); }

  // Stores an idle session of `owner` begun at `created`; returns its id. Call before Start.
  std::string StoreSession(const std::string& owner, base::Time created);

  // Builds the handlers and serves them through the route table.
  void Start();

  Reply Do(Who who, const std::string& method, const std::string& path, const std::string& body = "");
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
  Reply plain(const std::string& method, const std::string& path);
};

}  // namespace rezaza::server::handlers::testing_system
