// What set-up does for the model providers, seen from outside the assembled server: the one
// registry sync against a loopback registry named by the configuration, and the analytics
// routes naming a command's provider from the catalogue's URLs.
#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "platform/server_fixture.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

constexpr std::string_view kSetupRegistryPath = "/rezaza/models-registry.json";

// The stored models text of `id`, empty when the row cannot be read.
std::string setupStoredModels(Server& server, const std::string& id) {
  auto row = server.repo()->Provider.GetProvider(id);
  return row.ok() ? row->Models.value_or("") : "";
}

TEST_F(ServerTest, SetUpSyncsTheConfiguredRegistryOnceInTheBackground) {
  platform::testing::TestServer registry;
  std::atomic<int> hits{0};
  const std::string doc =
      nlohmann::json{{"providers",
                      {{{"id", "kimi"},
                        {"name", "Kimi"},
                        {"default_model", "kimi-k3"},
                        {"models", {"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-next"}}}}}}
          .dump();
  registry.router().Get(std::string(kSetupRegistryPath), [&](http::Ctx& c) {
    ++hits;
    return c.Status(200).Send(doc, "application/json");
  });
  registry.Start();
  rezaza::testing::ScopedEnv url("REZAZA_AGENT_MODEL_REGISTRY_URL", registry.url(std::string(kSetupRegistryPath)));
  WriteOpenConfig();
  StartDesktop();

  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return setupStoredModels(*server_, "kimi").find("kimi-next") != std::string::npos;
  })) << setupStoredModels(*server_, "kimi");
  EXPECT_EQ(hits.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(base::JoinPath(ConfigDir(), "models-registry.json")));
  std::string log;
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    log = base::ReadFile(logging::GetLogFilePath()).value_or("");
    return log.find("Model registry sync complete (source: remote, providers: 1, updated: 1)") != std::string::npos;
  })) << log;
}

TEST_F(ServerTest, AnalyticsNamesACommandsProviderFromTheCatalogueURL) {
  WriteOpenConfig();
  StartDesktop();
  const std::string command = nlohmann::json{{"session_id", "s1"},
                                             {"command", "ls"},
                                             {"model_provider", "https://api.deepseek.com/anthropic"},
                                             {"model_name", "deepseek-chat"}}
                                  .dump();
  Reply recorded = Do({.method = "POST", .path = "/api/commands/shell", .body = command});
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  Reply history = Do({.path = "/api/history/shell"});
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(history.json["count"], 1) << history.body;
  EXPECT_EQ(history.json["commands"][0]["model_provider"], "deepseek");
}

}  // namespace
}  // namespace rezaza::server::testing_assembly
