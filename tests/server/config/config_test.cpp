#include "server/config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "server/file_helpers.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing_helpers::ModeOf;

class ConfigTest : public ::testing::Test {
 protected:
  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  testing::TempHome home_;
  ConfigManager manager_{(home_.path() / ".claude").string()};
};

TEST_F(ConfigTest, FirstStartWritesTheDefaultFile) {
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(Config config, manager_.LoadOrCreateConfig());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Created default rezaza configuration\n"));
  EXPECT_EQ(manager_.GetConfigPath(), ClaudeDir() + "/rezaza/config.json");
  EXPECT_EQ(ModeOf(ClaudeDir() + "/rezaza"), 0700u);
  EXPECT_EQ(ModeOf(manager_.GetConfigPath()), 0600u);
  EXPECT_EQ(config.Server.Port, 3333);
  EXPECT_TRUE(config.TLS.Enabled);

  RZ_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(manager_.GetConfigPath()));
  const std::string secret = ClaudeDir() + "/rezaza/.secret";
  const std::string want = R"({
  "tls": {
    "enabled": true
  },
  "auth": {
    "enabled": true,
    "api_key_path": ")" + secret + R"(",
    "user_auth_enabled": true,
    "require_login": false,
    "session_timeout_hours": 24
  },
  "server": {
    "port": 3333,
    "host": "127.0.0.1",
    "quiet": false,
    "verbose": false
  },
  "cors": {
    "allowed_origins": [
      "http://localhost:3333",
      "http://127.0.0.1:3333",
      "https://localhost:3333",
      "https://127.0.0.1:3333"
    ]
  },
  "agent": {
    "model": "sonnet",
    "max_concurrent_sessions": 10,
    "session_retention_days": 30,
    "cleanup_enabled": true,
    "cleanup_interval_hours": 24,
    "worktree": {
      "enabled": true,
      "base_directory": ".worktrees",
      "max_worktrees_per_project": 10,
      "auto_cleanup_on_end": true,
      "cleanup_orphaned_hours": 24
    }
  },
  "terminal": {
    "enabled": true,
    "default_shell": "/bin/zsh",
    "max_concurrent_terminals": 5,
    "idle_timeout_minutes": 30,
    "max_output_buffer_kb": 1024
  },
  "tunnel": {
    "enabled": false,
    "provider": "ngrok"
  }
})";
  EXPECT_EQ(text, want);

  // A second start reads the file without rewriting it.
  ASSERT_EQ(::chmod(manager_.GetConfigPath().c_str(), 0640), 0);
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(Config again, manager_.LoadOrCreateConfig());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again.Agent.Model, "sonnet");
  EXPECT_EQ(again.CORS.AllowedOrigins.size(), 4u);
  EXPECT_EQ(ModeOf(manager_.GetConfigPath()), 0640u);
}

TEST_F(ConfigTest, MissingKeysKeepEmptyValues) {
  testing::TempDir unused;
  std::filesystem::create_directories(ClaudeDir() + "/rezaza");
  ASSERT_TRUE(base::WriteFileAtomic(manager_.GetConfigPath(), R"({"server":{"port":4000},"extra":1})", 0600).ok());
  RZ_ASSERT_OK_AND_ASSIGN(Config c, manager_.LoadOrCreateConfig());
  EXPECT_EQ(c.Server.Port, 4000);
  EXPECT_FALSE(c.TLS.Enabled);
  EXPECT_FALSE(c.Auth.Enabled);
  EXPECT_TRUE(c.CORS.AllowedOrigins.empty());
  EXPECT_EQ(c.Agent.Model, "");
  EXPECT_EQ(c.Tunnel.Provider, "ngrok");

  // A rewrite keeps the file's mode, drops unknown keys and writes nil lists as null.
  ASSERT_EQ(::chmod(manager_.GetConfigPath().c_str(), 0644), 0);
  RZ_ASSERT_OK(manager_.EnableUserAuth(false));
  EXPECT_EQ(ModeOf(manager_.GetConfigPath()), 0644u);
  RZ_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(manager_.GetConfigPath()));
  auto j = nlohmann::json::parse(text);
  EXPECT_FALSE(j.contains("extra"));
  EXPECT_TRUE(j["cors"]["allowed_origins"].is_null());
  EXPECT_EQ(j["auth"]["user_auth_enabled"], true);
  EXPECT_EQ(j["server"]["port"], 4000);
}

TEST_F(ConfigTest, LoadFailures) {
  std::filesystem::create_directories(ClaudeDir() + "/rezaza");
  ASSERT_TRUE(base::WriteFileAtomic(manager_.GetConfigPath(), "{not json", 0600).ok());
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, manager_.LoadOrCreateConfig());
  EXPECT_THAT(err.message(), HasSubstr("failed to parse config file: invalid character"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string kept, base::ReadFile(manager_.GetConfigPath()));
  EXPECT_EQ(kept, "{not json");  // never repaired or replaced

  ASSERT_TRUE(base::WriteFileAtomic(manager_.GetConfigPath(), R"({"server":{"port":"x"}})", 0600).ok());
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager_.LoadOrCreateConfig());
  EXPECT_THAT(err.message(), HasSubstr("failed to parse config file: json: cannot unmarshal string"));

  std::filesystem::remove(manager_.GetConfigPath());
  std::filesystem::create_directory(manager_.GetConfigPath());
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager_.LoadOrCreateConfig());
  EXPECT_THAT(err.message(), HasSubstr("failed to read config file: read "));

  ConfigManager blocked((home_.path() / "file").string());
  ASSERT_TRUE(base::WriteFileAtomic((home_.path() / "file").string(), "x", 0600).ok());
  RZ_ASSERT_ERROR_AND_ASSIGN(err, blocked.LoadOrCreateConfig());
  EXPECT_THAT(err.message(), HasSubstr("failed to create rezaza directory: mkdir "));
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* var;
    const char* value;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"REZAZA_SERVER_PORT", "4444", [](const Config& c) { EXPECT_EQ(c.Server.Port, 4444); }},
      {"REZAZA_SERVER_PORT", "+4445", [](const Config& c) { EXPECT_EQ(c.Server.Port, 4445); }},
      {"REZAZA_SERVER_PORT", "80a", [](const Config& c) { EXPECT_EQ(c.Server.Port, 3333); }},
      {"REZAZA_SERVER_PORT", " 80", [](const Config& c) { EXPECT_EQ(c.Server.Port, 3333); }},
      {"REZAZA_SERVER_PORT", "", [](const Config& c) { EXPECT_EQ(c.Server.Port, 3333); }},
      {"REZAZA_SERVER_HOST", " 0.0.0.0", [](const Config& c) { EXPECT_EQ(c.Server.Host, " 0.0.0.0"); }},
      {"REZAZA_AUTH_ENABLED", "  YeS ", [](const Config& c) { EXPECT_TRUE(c.Auth.Enabled); }},
      {"REZAZA_AUTH_ENABLED", "enabled", [](const Config& c) { EXPECT_FALSE(c.Auth.Enabled); }},
      {"REZAZA_AUTH_USER_AUTH_ENABLED", "0", [](const Config& c) { EXPECT_FALSE(c.Auth.UserAuthEnabled); }},
      {"REZAZA_AUTH_REQUIRE_LOGIN", "On", [](const Config& c) { EXPECT_TRUE(c.Auth.RequireLogin); }},
      {"REZAZA_AUTH_SESSION_TIMEOUT_HOURS", "-2", [](const Config& c) { EXPECT_EQ(c.Auth.SessionTimeout, -2); }},
      {"REZAZA_AUTH_SESSION_TIMEOUT_HOURS", "1.5", [](const Config& c) { EXPECT_EQ(c.Auth.SessionTimeout, 24); }},
      {"REZAZA_AUTH_OAUTH_ENABLED", "true",
       [](const Config& c) {
         ASSERT_TRUE(c.Auth.OAuth.has_value());
         EXPECT_TRUE(c.Auth.OAuth->Enabled);
         EXPECT_TRUE(c.Auth.OAuth->Providers.empty());
       }},
      {"REZAZA_AUTH_ACCESS_CONTROL_DENY_MESSAGE", "go away",
       [](const Config& c) {
         ASSERT_TRUE(c.Auth.AccessControl.has_value());
         EXPECT_FALSE(c.Auth.AccessControl->Enabled);
         EXPECT_EQ(c.Auth.AccessControl->DenyMessage, "go away");
       }},
      {"REZAZA_AUTH_ACCESS_CONTROL_ALLOWED_USERS", " alice, bob,,carol ",
       [](const Config& c) {
         EXPECT_THAT(c.Auth.AccessControl->AllowedUsers, ElementsAre("alice", " bob", "", "carol"));
       }},
      {"REZAZA_AUTH_ACCESS_CONTROL_ALLOWED_DOMAINS", "a.com",
       [](const Config& c) { EXPECT_THAT(c.Auth.AccessControl->AllowedDomains, ElementsAre("a.com")); }},
      {"REZAZA_AUTH_ACCESS_CONTROL_ENABLED", "1", [](const Config& c) { EXPECT_TRUE(c.Auth.AccessControl->Enabled); }},
      {"REZAZA_AUTH_ACCESS_CONTROL_ALLOW_FIRST_USER", "yes",
       [](const Config& c) { EXPECT_TRUE(c.Auth.AccessControl->AllowFirstUser); }},
      {"REZAZA_AUTH_ADMIN_USERS", "   ", [](const Config& c) { EXPECT_THAT(c.Auth.AdminUsers, ElementsAre("")); }},
      {"REZAZA_TUNNEL_ENABLED", "TRUE", [](const Config& c) { EXPECT_TRUE(c.Tunnel.Enabled); }},
      {"REZAZA_TUNNEL_DOMAIN", "x.ngrok.app", [](const Config& c) { EXPECT_EQ(c.Tunnel.Domain, "x.ngrok.app"); }},
      {"NGROK_AUTHTOKEN", "plain", [](const Config& c) { EXPECT_EQ(c.Tunnel.AuthToken, "plain"); }},
      {"REZAZA_AGENT_DEFAULT_PROVIDER", "openai", [](const Config& c) { EXPECT_EQ(c.Agent.DefaultProvider, "openai"); }},
      {"REZAZA_AGENT_DEFAULT_MODEL", "gpt", [](const Config& c) { EXPECT_EQ(c.Agent.DefaultModel, "gpt"); }},
      {"REZAZA_AGENT_PERMISSION_MODE", "plan", [](const Config& c) { EXPECT_EQ(c.Agent.PermissionMode, "plan"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    testing::ScopedEnv env(tc.var, tc.value);
    Config c = DefaultConfig("/x/.secret");
    RZ_ASSERT_OK(manager_.LoadConfigFromEnvironment(c));
    tc.check(c);
  }
}

TEST_F(ConfigTest, TunnelTokenPrefersOwnVariableAndIsNeverSaved) {
  testing::ScopedEnv own("REZAZA_NGROK_AUTHTOKEN", "mine");
  testing::ScopedEnv other("NGROK_AUTHTOKEN", "theirs");
  testing::ScopedEnv login("REZAZA_AUTH_REQUIRE_LOGIN", "true");
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(Config c, manager_.LoadOrCreateConfig());
  RZ_ASSERT_OK(manager_.LoadConfigFromEnvironment(c));
  EXPECT_EQ(c.Tunnel.AuthToken, "mine");
  EXPECT_TRUE(c.Auth.RequireLogin);
  RZ_ASSERT_OK(manager_.SaveConfig(c));
  RZ_ASSERT_OK(manager_.EnableUserAuth(false));
  ::testing::internal::GetCapturedStdout();
  RZ_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(manager_.GetConfigPath()));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("mine")));
  EXPECT_THAT(text, HasSubstr(R"("require_login": false)"));
}

TEST_F(ConfigTest, OAuthSecretsFromEnvironmentAndValidation) {
  Config c = DefaultConfig("/x/.secret");
  c.Auth.OAuth = OAuthSettings{.Enabled = true};
  c.Auth.OAuth->Providers["github"] = OAuthProvider{.Enabled = true,
                                                    .ClientID = "id",
                                                    .ClientSecret = "from-file",
                                                    .RedirectURI = "https://localhost/cb",
                                                    .AuthURL = "https://a",
                                                    .TokenURL = "https://t",
                                                    .UserInfoURL = "https://u"};
  c.Auth.OAuth->Providers["google"] = OAuthProvider{.Enabled = true, .ClientID = "g"};
  c.Auth.OAuth->Providers["off"] = OAuthProvider{.Enabled = false};
  {
    testing::ScopedEnv secret("REZAZA_OAUTH_GITHUB_CLIENT_SECRET", "  s3cret \n");
    ::testing::internal::CaptureStdout();
    RZ_ASSERT_OK(manager_.LoadOAuthSecretsFromEnv(c));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Loaded OAuth secret for github from REZAZA_OAUTH_GITHUB_CLIENT_SECRET (6 chars)"));
    EXPECT_THAT(out, HasSubstr("OAuth provider google: client_secret not found in config.json or "
                               "REZAZA_OAUTH_GOOGLE_CLIENT_SECRET env var"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cret")));
  }
  EXPECT_EQ(c.Auth.OAuth->Providers["github"].ClientSecret, "s3cret");

  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, manager_.ValidateConfig(c));
  EXPECT_EQ(err.message(), "OAuth provider google: redirect_uri is required");
  c.Auth.OAuth->Providers["google"] = c.Auth.OAuth->Providers["github"];
  c.Auth.OAuth->Providers["google"].ClientSecret.clear();
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager_.ValidateConfig(c));
  EXPECT_EQ(err.message(),
            "OAuth provider google: client_secret not found in config or REZAZA_OAUTH_GOOGLE_CLIENT_SECRET env var");
  testing::ScopedEnv secret("REZAZA_OAUTH_GOOGLE_CLIENT_SECRET", "x");
  RZ_EXPECT_OK(manager_.ValidateConfig(c));
}

TEST_F(ConfigTest, ApiKeyFile) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, manager_.GetAPIKey());
  EXPECT_THAT(err.message(), HasSubstr("failed to read API key: open "));
  std::filesystem::create_directories(ClaudeDir() + "/rezaza");

  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(std::string key, manager_.EnsureAPIKey());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Generated new API key for authentication"));
  EXPECT_THAT(out, HasSubstr("API key saved to: " + manager_.GetSecretPath()));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ModeOf(manager_.GetSecretPath()), 0600u);
  RZ_ASSERT_OK_AND_ASSIGN(std::string stored, base::ReadFile(manager_.GetSecretPath()));
  EXPECT_EQ(stored, key);  // no line end

  RZ_ASSERT_OK_AND_ASSIGN(std::string again, manager_.EnsureAPIKey());
  EXPECT_EQ(again, key);

  // One reading everywhere: a line end an editor added is not part of the key.
  ASSERT_TRUE(base::WriteFileAtomic(manager_.GetSecretPath(), key + "\n", 0600).ok());
  RZ_ASSERT_OK_AND_ASSIGN(std::string trimmed, manager_.GetAPIKey());
  EXPECT_EQ(trimmed, key);
  RZ_ASSERT_OK_AND_ASSIGN(trimmed, manager_.EnsureAPIKey());
  EXPECT_EQ(trimmed, key);
  RZ_ASSERT_OK_AND_ASSIGN(trimmed, ReadAPIKeyFile(manager_.GetSecretPath()));
  EXPECT_EQ(trimmed, key);

  // An empty (or blank) file gets a new key.
  ASSERT_TRUE(base::WriteFileAtomic(manager_.GetSecretPath(), " \n", 0600).ok());
  RZ_ASSERT_OK_AND_ASSIGN(std::string empty, manager_.GetAPIKey());
  EXPECT_EQ(empty, "");
  ::testing::internal::CaptureStdout();
  RZ_ASSERT_OK_AND_ASSIGN(std::string fresh, manager_.EnsureAPIKey());
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(fresh, key);
  EXPECT_EQ(fresh.size(), 64u);
}

TEST(ParseBoolTest, TrueWords) {
  for (std::string_view yes : {"true", "1", "yes", "on", " TRUE\t", "On"}) EXPECT_TRUE(internal::parseBool(yes)) << yes;
  for (std::string_view no : {"", "false", "0", "enabled", "y", "t r u e"}) EXPECT_FALSE(internal::parseBool(no)) << no;
}

}  // namespace
}  // namespace rezaza::server
