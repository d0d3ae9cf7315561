// Specialist sessions through the session engine (the scripted stand-in CLI as the agent): a
// fresh session with the options of its role, the provider's opened key in the CLI's
// environment and in no log line, and a session made from a real handover of a real session,
// owned by the run's owner.
#include "sitegenerator/session_creator.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "automation/handover.h"
#include "base/files.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "sitegenerator/site_test_support.h"

namespace rezaza::sitegenerator {
namespace {

namespace agents = server::agents;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kProviderKey = "sk-site-secret-0123456789";

using testing::ProcessLogger;

class SessionCreatorTest : public testing::SiteTest {
 protected:
  void SetUp() override {
    ASSERT_NE(ProcessLogger(), nullptr);
    SiteTest::SetUp();
    script_ = home_.path() / "script.txt";
    env_ = std::make_unique<rezaza::testing::ScopedEnv>("FAKE_CLAUDE_SCRIPT", script_.string());
    std::ofstream(script_) << R"(expect "initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{}}}
echo
args
send {"type":"result","subtype":"success","duration_ms":5,"duration_api_ms":4,"is_error":false,"num_turns":1,"session_id":"cli-1","total_cost_usd":0.01,"usage":{}}
wait-eof
)";
    manager_ = agents::NewSessionManager(agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    manager_->SetCLIPathForTesting(REZAZA_FAKE_CLAUDE);
    manager_->SetBroadcastMessageCallback([this](const std::string& id, const sdk::claude::types::MessagePtr& m) {
      const auto* sys = dynamic_cast<const sdk::claude::types::SystemMessage*>(m.get());
      if (sys == nullptr) return;
      std::lock_guard lock(seen_mu_);
      if (sys->Subtype == "fake_args") envs_[id] = sys->Data.get()["env"];
      if (sys->Subtype == "echo") prompts_[id] = sys->Data.get()["line"].get<std::string>();
    });
    handovers_ = std::make_unique<agents::Handovers>(
        *manager_, repo_->Handover,
        [this](const std::string& id, const std::string& prompt) { return manager_->SendPrompt(id, prompt); });
    gen_->Shutdown();
    gen_ = NewGenerator(&hub_, manager_.get(), handovers_.get());
    // The owner a run gets: the signed-in user's name.
    RZ_ASSERT_OK(db_->GetDB().Exec("INSERT INTO users (username, id) VALUES ('alice', 'u-alice')"));
  }
  void TearDown() override {
    if (handovers_) handovers_->Close();
    if (manager_) manager_->Close();
    if (gen_) gen_->Shutdown();
    gen_.reset();
    handovers_.reset();
    manager_.reset();
    SiteTest::TearDown();
  }

  agents::Session Record(const std::string& id) {
    auto r = manager_->GetSessionRecord(id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : agents::Session{};
  }

  std::filesystem::path script_;
  std::unique_ptr<rezaza::testing::ScopedEnv> env_;
  std::unique_ptr<agents::SessionManager> manager_;
  std::unique_ptr<agents::Handovers> handovers_;
  std::mutex seen_mu_;  // Guards envs_ and prompts_.
  std::map<std::string, nlohmann::json> envs_;
  std::map<std::string, std::string> prompts_;
};

TEST_F(SessionCreatorTest, AFreshSessionCarriesItsRoleAndTheOpenedKey) {
  database::ProviderConfig provider;
  provider.ProviderID = "claude";
  provider.Name = "Claude";
  provider.APIKey = std::string(kProviderKey);
  provider.CustomURL = "http://127.0.0.1:9/custom";
  RZ_ASSERT_OK(repo_->Provider.SaveProvider(provider));
  RZ_ASSERT_OK_AND_ASSIGN(auto p, gen_->CreateProjectWithOptions("a bakery", "claude", "sonnet", "", {}, ""));

  SessionCreator creator(*gen_, "alice");
  RZ_ASSERT_OK_AND_ASSIGN(auto id, creator.CreateSpecialistSession(p.ID, "designer"));
  auto s = Record(id);
  const auto& o = s.Options;
  EXPECT_THAT(o.SystemPrompt.value_or(""),
              ::testing::StartsWith("You are the Design Specialist in a multi-agent Nuxt UI site generation system."));
  EXPECT_EQ(o.AgentName, "Site designer");
  EXPECT_EQ(o.WorkingDirectory, (SitesDir() / p.ID / "design").string());
  EXPECT_EQ(o.Provider, "claude");
  EXPECT_EQ(o.Model, "sonnet");
  EXPECT_EQ(o.BaseURL, "http://127.0.0.1:9/custom");
  EXPECT_EQ(o.APIKey, std::string(kProviderKey)) << "the stored key is sealed; the session gets it opened";
  EXPECT_EQ(o.ProjectID, p.ID);
  EXPECT_EQ(o.DangerouslySkipPermissions, true);
  EXPECT_EQ(o.AllowDangerouslySkipPermissions, true);
  EXPECT_EQ(s.OwnerUserID, "alice");

  // A caller's prompt replaces the built-in one; a role the plans cannot hold is refused.
  RZ_ASSERT_OK_AND_ASSIGN(auto other, creator.CreateSpecialistSession(p.ID, "implementer", "Build it."));
  EXPECT_EQ(Record(other).Options.SystemPrompt, "Build it.");
  EXPECT_EQ(Record(other).Options.WorkingDirectory, (SitesDir() / p.ID / "implementation").string());
  EXPECT_EQ(creator.CreateSpecialistSession(p.ID, "optimizer").error().message(), "unknown specialist type: optimizer");

  // The key reaches the CLI's environment ...
  RZ_ASSERT_OK(manager_->SendPrompt(id, "hello"));
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(seen_mu_);
    return envs_.contains(id);
  }));
  {
    std::lock_guard lock(seen_mu_);
    EXPECT_THAT(envs_[id], Contains("ANTHROPIC_API_KEY=" + std::string(kProviderKey)));
  }
  // ... and no log line: only its length is written.
  RZ_ASSERT_OK_AND_ASSIGN(auto log, base::ReadFile(ProcessLogger()->GetLogFilePath()));
  EXPECT_THAT(log, HasSubstr("Setting API key for provider claude (length: 25)"));
  EXPECT_THAT(log, Not(HasSubstr(kProviderKey)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(ConfigDir() / "logs")) {
    if (!e.is_regular_file()) continue;
    RZ_ASSERT_OK_AND_ASSIGN(auto text, base::ReadFile(e.path().string()));
    EXPECT_THAT(text, Not(HasSubstr(kProviderKey))) << e.path();
  }
}

TEST_F(SessionCreatorTest, AHandoverSessionIsOwnedByTheRunsOwnerAndStartsAtOnce) {
  RZ_ASSERT_OK_AND_ASSIGN(auto p, gen_->CreateProjectWithOptions("a bakery", "", "sonnet", "", {}, ""));
  SessionCreator creator(*gen_, "alice");
  RZ_ASSERT_OK_AND_ASSIGN(auto source, creator.CreateSpecialistSession(p.ID, "designer"));
  agents::HandoverOptions options{.IncludeMessages = true,
                                  .IncludeContext = true,
                                  .IncludeWorkingDir = true,
                                  .MessageLimit = 100,
                                  .HandoverNote = "designer done",
                                  .ExpirationMinutes = 60,
                                  .PreserveYOLOMode = true,
                                  .PreserveAlwaysAllowRules = true};
  RZ_ASSERT_OK_AND_ASSIGN(auto created, handovers_->CreateHandover(source, options));

  RZ_ASSERT_OK_AND_ASSIGN(auto id, creator.CreateSessionWithHandover(p.ID, created.HandoverToken, "implementer",
                                                                      std::nullopt, "build the site"));
  EXPECT_NE(id, source);
  auto s = Record(id);
  EXPECT_EQ(s.OwnerUserID, "alice");
  EXPECT_EQ(s.Options.AgentName, "Site implementer");
  EXPECT_EQ(s.Options.WorkingDirectory, (SitesDir() / p.ID / "implementation").string());
  EXPECT_EQ(s.Options.ProjectID, p.ID);
  EXPECT_EQ(s.Options.DangerouslySkipPermissions, true);
  EXPECT_FALSE(s.Options.APIKey.has_value());
  // The first prompt goes out at once.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(seen_mu_);
    return prompts_.contains(id);
  }));
  {
    std::lock_guard lock(seen_mu_);
    EXPECT_THAT(prompts_[id], HasSubstr("build the site"));
  }
  // The token is spent.
  EXPECT_THAT(creator.CreateSessionWithHandover(p.ID, created.HandoverToken, "implementer", std::nullopt, "x")
                  .error()
                  .message(),
              HasSubstr("failed to apply handover"));
}

}  // namespace
}  // namespace rezaza::sitegenerator
