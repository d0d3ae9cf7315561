// The providers routes over loopback HTTP through the program's route table: a real database
// file (keys sealed) in a temporary HOME, the real request authentication, a signed-in user
// and an API-key caller, sign-in on and off, and a loopback model registry.
#include "server/handlers/provider_handler.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"
#include "signed_in.h"
#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/auth/auth_middleware.h"
#include "server/config/config.h"
#include "server/principal/principal.h"
#include "server/routes/route_table.h"
#include "server/auth/user_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;
using testing_api::Reply;

constexpr std::string_view kProvidersAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

enum class ProvidersCaller { kUser, kAPIKey };
enum class ProvidersSignIn { kOn, kOff };

class ProviderHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTesting();
    ASSERT_TRUE(logging::Initialize((home_.path() / "logs").string(), /*verbose=*/false).ok());
    RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kProvidersAPIKey, {{"ann", true}}));
    db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo), token_ = s.tokens["ann"];
    registry_.router().Get("/rezaza/models-registry.json", [this](http::Ctx& c) {
      ++registry_hits_;
      return c.Status(404).SendString("gone");
    });
    registry_.Start();
  }

  void TearDown() override {
    server_.reset();
    principal::SetEnforced(false);
    handler_.reset();
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
    logging::ResetForTesting();
  }

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string ScriptPath() const { return (home_.path() / ".claude" / "provider-env.sh").string(); }
  std::string RegistryURL() const { return registry_.url("/rezaza/models-registry.json"); }

  void Start(ProvidersSignIn sign_in = ProvidersSignIn::kOn, bool registry_enabled = true) {
    server_.reset();
    principal::SetEnforced(sign_in == ProvidersSignIn::kOn);
    handler_ = std::make_unique<ProviderHandler>(
        *repo_, providers::RegistryConfig{.URL = RegistryURL(), .CacheDir = ConfigDir(), .Enabled = registry_enabled},
        AgentDefaults{.DefaultModel = "sonnet"});
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    server_ = std::make_unique<platform::testing::TestServer>();
    http::Router& r = server_->router();
    r.Use(session_mw_->Handler());
    routes::RegisterRoutes(r, {.provider = handler_.get(),
                               .auth_options = {.user_auth_enabled = sign_in == ProvidersSignIn::kOn}});
    server_->Start();
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           ProvidersCaller who = ProvidersCaller::kUser) {
    testing_api::Credential cred;
    if (who == ProvidersCaller::kAPIKey) {
      cred = {.via = testing_api::Credential::Via::kAPIKey, .api_key = std::string(kProvidersAPIKey)};
    } else {
      cred = {.via = testing_api::Credential::Via::kLoginCookie, .login_token = token_};
    }
    return testing_api::CallAPI(client_, server_->url(path), method, body, cred);
  }
  Reply Save(const json& body) { return Do("POST", "/api/providers", body.dump()); }
  json Listed(const std::string& id) {
    Reply r = Do("GET", "/api/providers");
    for (const json& p : r.json_body["providers"]) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string token_;
  std::unique_ptr<database::Repository> repo_;
  platform::testing::TestServer registry_;
  std::atomic<int> registry_hits_{0};
  std::unique_ptr<ProviderHandler> handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::unique_ptr<platform::testing::TestServer> server_;
  platform::httpclient::Client client_;
};

TEST_F(ProviderHandlerTest, WritesNeedASignedInUserWhileSignInIsOn) {
  const std::string save = json{{"provider_id", "claude"}}.dump();
  struct Case {
    std::string method, path, body;
    ProvidersSignIn sign_in;
    ProvidersCaller who;
    int want;
  };
  const Case cases[] = {
      {"POST", "/api/providers", save, ProvidersSignIn::kOn, ProvidersCaller::kAPIKey, 403},
      {"POST", "/api/providers/claude/set-default", "", ProvidersSignIn::kOn, ProvidersCaller::kAPIKey, 403},
      {"DELETE", "/api/providers/current", "", ProvidersSignIn::kOn, ProvidersCaller::kAPIKey, 403},
      {"GET", "/api/providers", "", ProvidersSignIn::kOn, ProvidersCaller::kAPIKey, 200},
      {"POST", "/api/providers", save, ProvidersSignIn::kOn, ProvidersCaller::kUser, 200},
      {"POST", "/api/providers", save, ProvidersSignIn::kOff, ProvidersCaller::kAPIKey, 200},
      {"DELETE", "/api/providers/current", "", ProvidersSignIn::kOff, ProvidersCaller::kAPIKey, 200},
  };
  for (const Case& c : cases) {
    Start(c.sign_in);
    Reply r = Do(c.method, c.path, c.body, c.who);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.path << " " << r.body;
    if (c.want == 403) {
      EXPECT_EQ(r.json_body["error"], "Changing providers requires a signed-in user");
    }
  }
}

TEST_F(ProviderHandlerTest, RefusesBadSaves) {
  Start();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{provider", 400, "Invalid request body"},
      {"a wrong kind", R"({"provider_id": 7})", 400, "Invalid request body"},
      {"a NUL in the key", R"({"provider_id": "kimi", "api_key": "sk\u0000x"})", 400, "Invalid request body"},
      {"a NUL in the URL", R"({"provider_id": "custom", "api_key": "k", "custom_url": "https://h\u0000"})", 400,
       "Invalid request body"},
      {"a NUL in the model", R"({"provider_id": "claude", "model_name": "opus\u0000"})", 400, "Invalid request body"},
      {"no id", R"({"api_key": "k"})", 400, "Provider ID is required"},
      {"custom without its URL", R"({"provider_id": "custom", "api_key": "k"})", 400,
       "Custom URL is required for custom provider"},
      {"an unknown id", R"({"provider_id": "nope", "api_key": "k"})", 500, "Provider not found: provider not found: nope"},
      {"no key for kimi", R"({"provider_id": "kimi"})", 400, "API key is required"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/api/providers", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json_body["error"], c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(ScriptPath()));
  RZ_ASSERT_OK_AND_ASSIGN(auto kimi, repo_->Provider.GetProvider("kimi"));
  EXPECT_FALSE(kimi.IsConfigured);
}

TEST_F(ProviderHandlerTest, SavesSealedKeysShowsOnlyMasksAndWritesTheScriptFromTheOpenedKey) {
  Start();
  // Codex is stored, and then its script cannot be written (no base URL).
  Reply codex = Save({{"provider_id", "codex"}, {"api_key", "sk-codex-123456"}});
  EXPECT_EQ(codex.status, 500);
  EXPECT_EQ(codex.json_body["error"], "Failed to generate environment script: no base URL configured for provider");
  RZ_ASSERT_OK_AND_ASSIGN(auto stored_codex, repo_->Provider.GetProviderAPIKey("codex"));
  EXPECT_EQ(stored_codex.value_or(""), "sk-codex-123456");

  // Claude needs no key.
  Reply claude = Save({{"provider_id", "claude"}, {"model_name", "opus"}});
  ASSERT_EQ(claude.status, 200) << claude.body;
  EXPECT_EQ(claude.json_body["config"], (json{{"provider_id", "claude"}, {"custom_url", ""}, {"model_name", "opus"}}));
  RZ_ASSERT_OK_AND_ASSIGN(std::string claude_script, base::ReadFile(ScriptPath()));
  EXPECT_NE(claude_script.find("export ANTHROPIC_MODEL='opus'\n"), std::string::npos);
  EXPECT_FALSE(Listed("claude").contains("has_api_key"));

  // A 0644 script left there, a key saved, then a save with an empty key keeps it.
  RZ_ASSERT_OK(base::WriteFileAtomic(ScriptPath(), "old", 0644));
  Reply first = Save({{"provider_id", "kimi"}, {"api_key", "sk-ant-0123456789"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body["config"]["api_key_masked"], "sk-...789");
  Reply again = Save({{"provider_id", "kimi"}, {"api_key", ""}, {"model_name", "kimi-k3"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json_body["config"]["api_key_masked"], "sk-...789");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, repo_->Provider.GetProvider("kimi"));
  ASSERT_TRUE(row.APIKey.has_value());
  EXPECT_TRUE(row.APIKey->starts_with("enc:"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string script, base::ReadFile(ScriptPath()));
  EXPECT_NE(script.find("export ANTHROPIC_AUTH_TOKEN='sk-ant-0123456789'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("echo \"  ANTHROPIC_AUTH_TOKEN=***\"'6789'\n"), std::string::npos) << script;
  struct stat st {};
  ASSERT_EQ(::stat(ScriptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Reply list = Do("GET", "/api/providers");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("0123456789"), std::string::npos);
  EXPECT_EQ(list.body.find("enc:"), std::string::npos);
  const json kimi = Listed("kimi");
  EXPECT_EQ(kimi["api_key_masked"], "sk-...789");
  EXPECT_EQ(kimi["has_api_key"], true);
  EXPECT_EQ(kimi["configured_model"], "kimi-k3");
  EXPECT_EQ(kimi["models"][0], "kimi-k3");
  EXPECT_EQ(list.json_body["agent_defaults"], (json{{"default_model", "sonnet"}}));
  EXPECT_EQ(list.json_body["current"], nullptr);
  EXPECT_EQ(list.json_body["count"], list.json_body["providers"].size());
}

TEST_F(ProviderHandlerTest, SetDefaultAndDeleteCurrent) {
  Start();
  EXPECT_EQ(Do("POST", "/api/providers/nope/set-default").json_body["error"], "Provider not found");
  Reply unconfigured = Do("POST", "/api/providers/glm/set-default");
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(unconfigured.json_body["error"], "Provider must be configured before setting as default");

  ASSERT_EQ(Save({{"provider_id", "glm"}, {"api_key", "short"}}).status, 200);
  Reply made = Do("POST", "/api/providers/glm/set-default");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json_body["message"], "Provider set as default successfully");
  const json current = Do("GET", "/api/providers").json_body["current"];
  EXPECT_EQ(current, (json{{"provider_id", "glm"}, {"has_api_key", true}, {"api_key_masked", "***"},
                           {"custom_url", ""}, {"model_name", ""}}));
  RZ_ASSERT_OK_AND_ASSIGN(auto key, repo_->Provider.GetProviderAPIKey("glm"));
  EXPECT_EQ(key.value_or(""), "short");  // the sealed key saved back still opens

  Reply deleted = Do("DELETE", "/api/providers/current");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json_body["message"], "Provider configuration deleted successfully");
  EXPECT_FALSE(fs::exists(ScriptPath()));
  EXPECT_EQ(Do("GET", "/api/providers").json_body["current"], nullptr);
  EXPECT_EQ(Listed("glm")["is_configured"], false);
}

TEST_F(ProviderHandlerTest, ListsNoRowsAsNull) {
  RZ_ASSERT_OK(db_->GetDB().Exec("UPDATE providers SET enabled = 0, is_current = 1"));
  Start();
  Reply r = Do("GET", "/api/providers");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body["providers"], nullptr);
  EXPECT_EQ(r.json_body["count"], 0);
  EXPECT_EQ(r.json_body["current"], nullptr);
}

TEST_F(ProviderHandlerTest, SyncReportsTheDisabledRegistryAndAFallbackAsAWarning) {
  Start(ProvidersSignIn::kOn, /*registry_enabled=*/false);
  Reply off = Do("POST", "/api/providers/sync-models");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json_body["error"], "Model registry sync is disabled");
  EXPECT_EQ(off.json_body["message"], "Remote model sync is not enabled in server configuration");
  EXPECT_EQ(registry_hits_.load(), 0);

  // A stale but readable cache, and a registry answering 404.
  const std::string cache = base::JoinPath(ConfigDir(), "models-registry.json");
  RZ_ASSERT_OK(base::WriteFileAtomic(cache, R"({"providers": [{"id": "kimi", "name": "Kimi", "models": ["kimi-k3"]}]})",
                                     0644));
  fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::hours(2));
  Start(ProvidersSignIn::kOn, /*registry_enabled=*/true);
  Reply r = Do("POST", "/api/providers/sync-models", "", ProvidersCaller::kAPIKey);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(registry_hits_.load(), 1);
  EXPECT_EQ(r.json_body["success"], false);
  EXPECT_EQ(r.json_body["source"], "cache");
  EXPECT_EQ(r.json_body["providers_count"], 1);
  EXPECT_EQ(r.json_body["models_updated"], 1);
  EXPECT_EQ(r.json_body["warning"], "remote fetch failed: registry returned status 404 from " + RegistryURL());
  EXPECT_TRUE(r.json_body["timestamp"].is_string());
}

}  // namespace
}  // namespace rezaza::server::handlers
