// The site routes over loopback HTTP through the program's route table, behind the server's
// security headers (page policy in report-only mode) and its request authentication with two
// signed-in users ("ann", "bob") and the API key. The generator runs over a real database
// file in a temporary HOME, with a session manager (whose agent CLI is the scripted stand-in
// unless a test names another) and the handover service, and phases the test scripts: a run
// can be held until the test lets it go (or its context ends), or fail at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_call.h"
#include "signed_in.h"

#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "automation/handover.h"
#include "database/repository.h"
#include "engine/session_manager.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/auth/auth_middleware.h"
#include "server/auth/user_store.h"
#include "server/config/config.h"
#include "server/handlers/site_handler.h"
#include "server/principal/principal.h"
#include "server/routes/route_table.h"
#include "server/securityheaders/security_headers.h"
#include "sitegenerator/session_creator.h"
#include "sitegenerator/site_generator.h"
#include "sitegenerator/site_test_support.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_site {

namespace fs = std::filesystem;
namespace sg = sitegenerator;
using json = nlohmann::json;
using Reply = testing_api::Reply;
using namespace std::chrono_literals;

inline constexpr std::string_view kSiteAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

enum class Who { kAnn, kBob, kAPIKey };

class SiteAPITest : public ::testing::Test {
 public:
  std::vector<std::string> Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(sg::testing::ProcessLogger(), nullptr);
    RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir().string(), kSiteAPIKey, {{"ann"}, {"bob"}}));
    db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo);
    for (auto& [name, token] : s.tokens) tokens_[name] = std::move(token);

    // Sessions exist without their CLI running; a CLI that is started finds nothing to do.
    fs::create_directories(home_.path() / "scripts");
    std::ofstream(home_.path() / "scripts" / "cli.txt") << "wait-eof\n";
    script_env_ = std::make_unique<rezaza::testing::ScopedEnv>("FAKE_CLAUDE_SCRIPT",
                                                               (home_.path() / "scripts" / "cli.txt").string());
    manager_ = agents::NewSessionManager(agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    manager_->SetCLIPathForTesting(CLIPath());
    handovers_ = std::make_unique<agents::Handovers>(
        *manager_, repo_->Handover,
        [this](const std::string& id, const std::string& prompt) { return manager_->SendPrompt(id, prompt); });

    gen_ = sg::NewSiteGenerator(sg::SiteGeneratorOptions{.db = db_.get(),
                                                         .repo = repo_.get(),
                                                         .sessions = manager_.get(),
                                                         .handovers = handovers_.get(),
                                                         .artifact_store_path = ArtifactDir().string(),
                                                         .log_dir = (ConfigDir() / "logs").string()});
    HoldRuns();
    handler_ = NewSiteHandler(*gen_);

    principal::SetEnforced(true);
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    platform::http::Router& r = server_.router();
    r.Use(SecurityHeadersMiddleware(
        false, std::make_shared<ContentSecurityPolicy>(CspMode::kReportOnly, "default-src 'self'", "")));
    r.Use(session_mw_->Handler());
    routes::RegisterRoutes(r, {.site = handler_.get()});
    server_.Start();
  }

  void TearDown() override {
    Release();
    if (gen_) gen_->Shutdown();
    handler_.reset();
    gen_.reset();
    if (handovers_) handovers_->Close();
    if (manager_) manager_->Close();
    handovers_.reset();
    manager_.reset();
    principal::SetEnforced(false);
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  // The agent CLI of the sessions: the scripted stand-in unless a test says otherwise.
  virtual std::string CLIPath() const { return REZAZA_FAKE_CLAUDE; }
  fs::path ConfigDir() const { return home_.path() / ".claude" / "rezaza"; }
  fs::path ArtifactDir() const { return ConfigDir() / "site-artifacts"; }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "", Who who = Who::kAnn) {
    testing_api::Credential cred{.via = who == Who::kAPIKey ? testing_api::Credential::Via::kAPIKey
                                                            : testing_api::Credential::Via::kLoginCookie,
                                 .login_token = who == Who::kBob ? tokens_["bob"] : tokens_["ann"],
                                 .api_key = std::string(kSiteAPIKey)};
    return testing_api::CallAPI(client_, server_.url(path), method, body, cred);
  }
  Reply Get(const std::string& path, Who who = Who::kAnn) { return Do("GET", path, "", who); }

  // Runs are held in their first phase until Release (or until their context ends); each
  // records its project, and its creator's owner.
  void HoldRuns() {
    gen_->SetPhases(sg::GenerationPhases{
        .orchestration = [this](sg::SiteGenerator&, sg::SessionCreator& sessions) {
          auto p = std::make_unique<sg::testing::ScriptedOrchestration>();
          const std::optional<std::string> owner = sessions.Owner();
          p->body = [this, owner, &sessions](const base::ContextPtr& ctx,
                                             const std::string& id) -> base::Result<sg::ExecutionPlan> {
            {
              std::lock_guard lock(mu_);
              entered_.push_back(id);
              owners_[id] = owner;
            }
            if (sessions_per_run_ > 0) {
              for (int i = 0; i < sessions_per_run_; ++i) {
                auto made = sessions.CreateSpecialistSession(id, "designer");
                EXPECT_TRUE(made.ok()) << made.error().message();
              }
            }
            // The context's end wakes the wait as Release does.
            const auto woken = ctx->OnDone([this] { Poke(); });
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_ || ctx->Done(); });
            lock.unlock();
            ctx->RemoveCallback(woken);
            if (ctx->Done()) return base::Error("held run cancelled");
            return base::Error("no plan");
          };
          return std::unique_ptr<sg::OrchestrationPhase>(std::move(p));
        },
        .sequence = [](sg::SiteGenerator&, sg::SessionCreator&, std::chrono::seconds) {
          auto p = std::make_unique<sg::testing::ScriptedSequence>();
          p->body = [](const base::ContextPtr&, const std::string&) { return base::OkStatus(); };
          return std::unique_ptr<sg::SpecialistSequence>(std::move(p));
        }});
  }
  // Lets every held run go on (it then fails with "no plan").
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Wakes held runs to look at their contexts.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::optional<std::string> RunOwner(const std::string& id) {
    std::lock_guard lock(mu_);
    return owners_[id];
  }

  // A project written through the generator (so its workspace exists), owned by `owner`.
  database::SiteProject Project(std::string status = "planning", std::optional<std::string> owner = "ann") {
    auto p = gen_->CreateProjectWithOptions("a bakery site", "claude", "sonnet", "", {}, "", owner);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    if (status != "planning") {
      EXPECT_TRUE(gen_->UpdateProjectStatus(p->ID, status, "").ok());
    }
    auto stored = gen_->GetProject(p->ID);
    return stored.ok() ? *stored : *p;
  }
  // A step written through the repository.
  database::SiteStep Step(const std::string& project_id, std::int64_t number, std::string type,
                          std::string status = "completed") {
    auto step = gen_->CreateStep(project_id, type, number);
    EXPECT_TRUE(step.ok());
    step->Status = std::move(status);
    EXPECT_TRUE(gen_->UpdateStep(*step).ok());
    return *step;
  }
  void WriteSiteFile(const std::string& id, const std::string& name, const std::string& data) {
    fs::create_directories(ArtifactDir() / id);
    std::ofstream(ArtifactDir() / id / name, std::ios::binary) << data;
  }
  // Waits until no background run of the generator is left.
  bool RunsEnd() {
    return sg::testing::Eventually([&] { return gen_->backgroundRuns().Active() == 0; });
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<rezaza::testing::ScopedEnv> script_env_;
  std::unique_ptr<agents::SessionManager> manager_;
  std::unique_ptr<agents::Handovers> handovers_;
  std::unique_ptr<sg::SiteGenerator> gen_;
  std::unique_ptr<SiteHandler> handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  platform::testing::TestServer server_;
  platform::httpclient::Client client_;

  int sessions_per_run_ = 0;  // sessions each held run makes before it waits
  std::mutex mu_;             // Guards everything below.
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> entered_;
  std::map<std::string, std::optional<std::string>> owners_;
};

}  // namespace rezaza::server::handlers::testing_site
