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
  void SetUp() override;

  void TearDown() override;

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string WorkDir() const { return (home_.path() / "work").string(); }

  // Stores a session row; the manager made by Start loads the unended ones as live.
  std::string AddSession(const StoredSession& s);

  // Makes the manager (loading the stored sessions) and the server for `caller`.
  void Start(SessionCaller caller = SessionCaller::kUser, ModelSwitchFn change_model = nullptr, bool with_manager = true);

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "");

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
