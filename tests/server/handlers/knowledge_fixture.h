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
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir()));
    RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ConfigDir(), kSecretFileName), std::string(kServerAPIKey), 0600));
    store_ = std::make_unique<UserStore>(ConfigDir(), db_.get());
    store_->SetBcryptCostForTesting(4);
    RZ_ASSERT_OK(store_->Initialize());
    RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", true));
    RZ_ASSERT_OK_AND_ASSIGN(login_token_, store_->GenerateSessionTokenForUser("ann"));
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = std::string(kProject), .Name = "one", .Path = "/tmp/one"}));
    RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "proj-2", .Name = "two", .Path = "/tmp/two"}));
    settings_root_ = (home_.path() / "work").string();
  }

  void TearDown() override {
    servers_.clear();
    principal::SetEnforced(false);
    registry_.reset();
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }

  // The packs the registry is built over; set before Start.
  void SetPacks(std::vector<packs::Pack> p) { packs_ = std::move(p); }

  // Starts a server for `caller`, replacing any earlier one.
  void Start(KnowledgeCaller caller) {
    servers_.clear();
    caller_ = caller;
    principal::SetEnforced(caller != KnowledgeCaller::kAuthOff);
    if (!registry_) {
      registry_ = packs::NewPackRegistry(*repo_, ClaudeDir(), packs_, {.settings_root = settings_root_});
    }
    memories_ = std::make_unique<MemoryHandler>(*repo_);
    review_ = std::make_unique<ReviewHandler>(*repo_);
    skills_ = std::make_unique<SkillsHandler>(*repo_);
    packs_handler_ = std::make_unique<PacksHandler>(*registry_, *repo_);
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    api_mw_ = std::make_unique<AuthMiddleware>(std::string(kServerAPIKey), true);
    auto server = std::make_unique<platform::testing::TestServer>();
    http::Router& r = server->router();
    r.Use(caller == KnowledgeCaller::kAuthOff ? api_mw_->Handler() : session_mw_->Handler());
    http::RouteGroup api = r.Group("/api");
    RegisterMemories(api, *memories_);
    RegisterReview(api, *review_);
    RegisterSkills(api, *skills_);
    RegisterPacks(api, *packs_handler_);
    if (extra_routes_) extra_routes_(api);
    server->Start();
    servers_.push_back(std::move(server));
  }

  Reply Do(std::string method, std::string path, std::string body = "") { return DoAs(caller_, method, path, body); }

  Reply DoAs(KnowledgeCaller caller, const std::string& method, const std::string& path, const std::string& body = "") {
    return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, {caller == KnowledgeCaller::kUser ? testing_api::Credential::Via::kLoginCookie : testing_api::Credential::Via::kAPIKey,
                                 login_token_, std::string(kServerAPIKey)});
  }

  // Creates a memory through the API and returns its id.
  std::string CreateMemory(json body) {
    Reply r = Do("POST", "/api/projects/" + std::string(kProject) + "/memories", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json_body["memory"].value("id", "");
  }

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
