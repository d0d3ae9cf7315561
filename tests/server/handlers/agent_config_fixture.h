// The agent configuration routes (project permissions, hooks, project MCP servers) over
// loopback HTTP: a real server with the program's real request authentication, a real
// database file in a temporary HOME, a temporary project folder and an injected working
// directory. Two ways in: a signed-in user, and a caller with only the API key (user
// authentication on, so the privileged writes are refused).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"
#include "signed_in.h"

#include "base/files.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "server/auth/auth_middleware.h"
#include "server/config/config.h"
#include "server/handlers/config_handler.h"
#include "server/handlers/hooks_handler.h"
#include "server/handlers/mcp_config_handler.h"
#include "server/auth/login_cookie.h"
#include "server/principal/principal.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_config {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace httpclient = platform::httpclient;
using json = nlohmann::json;

inline constexpr std::string_view kServerAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kAllowedOrigin = "http://localhost:5173";

enum class ConfigCaller { kUser, kAPIKey };

using Reply = testing_api::Reply;

inline std::string FileText(const fs::path& p) {
  auto text = base::ReadFile(p.string());
  return text.ok() ? *text : std::string("<missing>");
}

inline unsigned FileMode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class AgentConfigServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void TearDown() override;

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  // The server's working directory, as the handler is told it.
  std::string WorkDir() const { return (home_.path() / "work").string(); }
  std::string ProjectDir() const { return (home_.path() / "project").string(); }

  // Stores an unended session whose options name `working_dir` and makes the session
  // manager that loads it as live. Returns its id.
  std::string AddLiveSession(const std::string& working_dir);

  // Starts a server for `caller`, replacing any earlier one.
  void Start(ConfigCaller caller = ConfigCaller::kUser);

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, {caller_ == ConfigCaller::kUser ? testing_api::Credential::Via::kLoginCookie : testing_api::Credential::Via::kAPIKey,
                                 login_token_, std::string(kServerAPIKey)}, headers);
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string login_token_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<agents::SessionManager> sessions_;
  std::unique_ptr<ConfigHandler> config_;
  std::unique_ptr<HooksHandler> hooks_;
  std::unique_ptr<MCPConfigHandler> mcp_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::vector<std::unique_ptr<platform::testing::TestServer>> servers_;
  ConfigCaller caller_ = ConfigCaller::kUser;
  httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_config
