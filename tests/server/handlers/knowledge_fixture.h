// The knowledge routes over loopback HTTP: a real server with the real request
// authentication of the program in front of the memories, review, skills and packs routes,
// over a real database file in a temporary HOME, reached with the project's HTTP client.
// Three ways in: a signed-in user (user authentication on, login cookie), the API key only
// (user authentication on, Bearer key), and user authentication off (API-key mode).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"
#include "signed_in.h"

#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "packs/registry.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/auth/auth_middleware.h"
#include "server/config/config.h"
#include "server/handlers/memory_handler.h"
#include "server/handlers/packs_handler.h"
#include "server/handlers/review_handler.h"
#include "server/handlers/skills_handler.h"
#include "server/auth/login_cookie.h"
#include "server/principal/principal.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_knowledge {

namespace http = platform::http;
namespace httpclient = platform::httpclient;
using json = nlohmann::json;

inline constexpr std::string_view kServerAPIKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline constexpr std::string_view kProject = "proj-1";

enum class KnowledgeCaller {
  kUser,      // user authentication on, signed in as "ann"
  kAPIKey,    // user authentication on, only the API key
  kAuthOff,   // user authentication off: the API-key middleware, the key sent
};

inline std::string CallerName(KnowledgeCaller c) {
  switch (c) {
    case KnowledgeCaller::kUser: return "signed-in user";
    case KnowledgeCaller::kAPIKey: return "API key only";
    case KnowledgeCaller::kAuthOff: return "sign-in off";
  }
  return "?";
}

using Reply = testing_api::Reply;

class KnowledgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void TearDown() override;

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }

  // The packs the registry is built over; set before Start.
  void SetPacks(std::vector<packs::Pack> p) { packs_ = std::move(p); }

  // Starts a server for `caller`, replacing any earlier one.
  void Start(KnowledgeCaller caller);

  Reply Do(std::string method, std::string path, std::string body = "") { return DoAs(caller_, method, path, body); }

  Reply DoAs(KnowledgeCaller caller, const std::string& method, const std::string& path, const std::string& body = "") {
    return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, {caller == KnowledgeCaller::kUser ? testing_api::Credential::Via::kLoginCookie : testing_api::Credential::Via::kAPIKey,
                                 login_token_, std::string(kServerAPIKey)});
  }

  // Creates a memory through the API and returns its id.
  std::string CreateMemory(json body);

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string login_token_;
  std::unique_ptr<database::Repository> repo_;
  std::vector<packs::Pack> packs_;
  std::string settings_root_;
  std::unique_ptr<packs::PackRegistry> registry_;
  std::unique_ptr<MemoryHandler> memories_;
  std::unique_ptr<ReviewHandler> review_;
  std::unique_ptr<SkillsHandler> skills_;
  std::unique_ptr<PacksHandler> packs_handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::unique_ptr<AuthMiddleware> api_mw_;
  // Further route groups a test puts behind the same authentication.
  std::function<void(http::RouteGroup&)> extra_routes_;
  std::vector<std::unique_ptr<platform::testing::TestServer>> servers_;
  KnowledgeCaller caller_ = KnowledgeCaller::kUser;
  httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_knowledge
