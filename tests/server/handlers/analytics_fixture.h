// The analytics and command-history routes over loopback HTTP: a real server with the
// program's request authentication (user authentication on) in front of RegisterAnalytics
// and RegisterCommandHistory, a real database file and transcripts in a temporary HOME,
// the real session manager when a test wants agent sessions, and a hub that records what
// the routes broadcast. Two ways in: a signed-in user (login cookie) and the API key alone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"
#include "signed_in.h"

#include "base/files.h"
#include "base/json.h"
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
#include "server/handlers/analytics_handler.h"
#include "server/auth/login_cookie.h"
#include "server/principal/principal.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "websocket/hub.h"

namespace rezaza::server::handlers::testing_analytics {

namespace http = platform::http;
namespace httpclient = platform::httpclient;
using json = nlohmann::json;

inline constexpr std::string_view kServerAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

enum class AnalyticsCaller { kUser, kAPIKey };

using Reply = testing_api::Reply;

// Keeps every event the routes put on the hub.
class RecordingHub final : public websocket::AnalyticsHub {
 public:
  void BroadcastData(std::string_view event, const base::json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), json::parse(base::json::Dump(payload)));
  }
  std::vector<std::pair<std::string, json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

class AnalyticsServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void TearDown() override;

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }

  // A transcript of `bytes` bytes under the agent configuration directory.
  void WriteTranscript(const std::string& rel, std::string content);

  // A stored agent session, and the real session manager over the store.
  void StoreSession(std::string status, std::int64_t message_count, double cost);
  void UseSessionManager() { sessions_ = agents::NewSessionManager(agents::Config{}, db_->GetDB(), repo_.get()); }

  // Starts the server; `options` are completed with the fixture's parts.
  void Start(AnalyticsOptions options = {});

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           AnalyticsCaller caller = AnalyticsCaller::kUser) {
    return testing_api::CallAPI(client_, server_->url(path), method, body, {caller == AnalyticsCaller::kUser ? testing_api::Credential::Via::kLoginCookie : testing_api::Credential::Via::kAPIKey,
                                 login_token_, std::string(kServerAPIKey)});
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string login_token_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<agents::SessionManager> sessions_;
  RecordingHub hub_;
  std::unique_ptr<AnalyticsHandler> handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::unique_ptr<platform::testing::TestServer> server_;
  httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_analytics
