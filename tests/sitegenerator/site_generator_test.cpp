// Site projects, their records and events, and a generation's start, refusal, cancellation
// and deletion, with scripted phases.
#include "sitegenerator/site_generator.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "sitegenerator/site_test_support.h"

namespace rezaza::sitegenerator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;

class SiteGeneratorTest : public testing::SiteTest {};

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(SiteGeneratorTest, CreateMakesTheIdWorkspaceRowsAndEvent) {
  auto project = NewProject({"modern", "warm"});
  EXPECT_TRUE(RE2::FullMatch(project.ID, "lp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))
      << project.ID;
  const auto root = SitesDir() / project.ID;
  EXPECT_EQ(project.WorkspacePath, root.string());
  EXPECT_EQ(project.Status, "planning");
  EXPECT_EQ(project.StylePreferences, R"(["modern","warm"])");
  for (const char* dir : {"", "template", "design", "implementation", "optimized"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / dir)) << dir;
    EXPECT_EQ(ModeOf(root / dir), 0755u) << dir;
  }
  EXPECT_EQ(ModeOf(root / "metadata.json"), 0644u);

  // metadata.json: sorted keys, two-space indentation, local RFC 3339 to the second.
  RZ_ASSERT_OK_AND_ASSIGN(auto text, base::ReadFile((root / "metadata.json").string()));
  auto meta = nlohmann::json::parse(text);
  const std::string created = meta["created_at"];
  RZ_ASSERT_OK_AND_ASSIGN(auto when, base::ParseRFC3339(created));
  EXPECT_EQ(created, base::FormatRFC3339(when.Local()));
  EXPECT_EQ(text, "{\n  \"created_at\": \"" + created + "\",\n  \"project_id\": \"" + project.ID +
                      "\",\n  \"workspace_version\": \"1.0\"\n}");
  EXPECT_EQ(text, WorkspaceMetadataText(project.ID, when));

  // The general project row.
  RZ_ASSERT_OK_AND_ASSIGN(auto row, repo_->Project.GetProject(project.ID));
  EXPECT_EQ(row.Name, "Site: " + project.ID);
  EXPECT_EQ(row.Path, ArtifactDir().string() + "/" + project.ID);
  EXPECT_EQ(row.Description, "a bakery site");
  EXPECT_TRUE(row.IsActive);

  ASSERT_TRUE(WaitForEvent("site_started"));
  auto data = Events("site_started")[0]["data"];
  EXPECT_EQ(data["project_id"], project.ID);
  EXPECT_EQ(data["id"], project.ID);
  EXPECT_TRUE(data["timestamp"].is_number_integer());
  EXPECT_EQ(data["style"], "modern, warm");
  EXPECT_EQ(data["category"], "business");
  EXPECT_EQ(data["model"], "sonnet");
  EXPECT_EQ(data["workspace"], root.string());
}

TEST_F(SiteGeneratorTest, DescriptionsAndStyles) {
  // Only an empty description is refused; spaces are a description.
  EXPECT_THAT(gen_->CreateProjectWithOptions("", "", "", "", {}, "").error().message(),
              "user description cannot be empty");
  RZ_ASSERT_OK_AND_ASSIGN(auto blank, gen_->CreateProjectWithOptions("   ", "", "", "", {}, ""));
  EXPECT_EQ(blank.StylePreferences, "");
  ASSERT_TRUE(WaitForEvent("site_started"));
  EXPECT_EQ(Events("site_started")[0]["data"]["style"], "");

  // A description of 1 MB is stored whole, never written whole into a log line.
  const std::string big(1 << 20, 'x');
  RZ_ASSERT_OK_AND_ASSIGN(auto p, gen_->CreateProjectWithOptions(big, "", "", "", {}, ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, gen_->GetProject(p.ID));
  EXPECT_EQ(stored.UserDescription.size(), big.size());
  RZ_ASSERT_OK_AND_ASSIGN(auto log, base::ReadFile((ConfigDir() / "logs" / "landingpage" / (p.ID + ".log")).string()));
  EXPECT_THAT(log, HasSubstr("(1048576 bytes)"));
  EXPECT_LT(log.size(), 4096u);
}

TEST_F(SiteGeneratorTest, ListClampsItsPage) {
  for (int i = 0; i < 3; ++i) NewProject();
  struct Case {
    int limit, offset;
    std::size_t want;
  };
  for (auto [limit, offset, want] : {Case{0, 0, 3}, Case{1000, 0, 3}, Case{2, -5, 2}, Case{2, 2, 1}}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto list, gen_->ListProjects(limit, offset));
    EXPECT_EQ(list.size(), want) << limit << " " << offset;
  }
  // With more rows than a page: 0 gives 50 and 1000 gives 500.
  for (int i = 0; i < 505; ++i) {
    database::SiteProject p;
    p.ID = "lp_" + base::NewUUID();
    p.UserDescription = "d";
    p.Status = "planning";
    p.CreatedAt = p.UpdatedAt = base::Time::Now();
    RZ_ASSERT_OK(repo_->SiteProject.CreateSiteProject(&p));
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto fifty, gen_->ListProjects(0, -5));
  EXPECT_EQ(fifty.size(), 50u);
  RZ_ASSERT_OK_AND_ASSIGN(auto most, gen_->ListProjects(1000, 0));
  EXPECT_EQ(most.size(), 500u);
}

TEST_F(SiteGeneratorTest, IdsThatAreNotSiteIdsAreRefused) {
  for (std::string_view id : {"", "lp_", "lp_../../etc", "../lp_x", "lp_0A1B2C3D-0000-4000-8000-000000000000",
                              "xx_6f1c8e1e-3b7a-4d0e-9c55-2d8f0e7b1a11"}) {
    EXPECT_EQ(gen_->GetProject(id).error().message(), "invalid project ID") << id;
    EXPECT_EQ(gen_->workspaceManager().GetWorkspace(id).error().message(), "invalid project ID") << id;
    EXPECT_FALSE(gen_->StartGeneration(base::Background(), std::string(id), "d").ok()) << id;
  }
  const std::string missing = "lp_" + base::NewUUID();
  EXPECT_EQ(gen_->GetProject(missing).error().message(), "site project not found");
  EXPECT_EQ(gen_->workspaceManager().GetWorkspace(missing).error().message(),
            "workspace does not exist for project " + missing);
}

TEST_F(SiteGeneratorTest, StatusUpdatesKeepTheMessageAndStampCompletion) {
  auto p = NewProject();
  RZ_ASSERT_OK(gen_->UpdateProjectStatus(p.ID, "failed", "boom"));
  RZ_ASSERT_OK(gen_->UpdateProjectStatus(p.ID, "retrying", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "retrying");
  EXPECT_EQ(row.ErrorMessage, "boom");
  EXPECT_FALSE(row.CompletedAt.has_value());
  RZ_ASSERT_OK(gen_->UpdateProjectStatus(p.ID, "completed", ""));
  RZ_ASSERT_OK_AND_ASSIGN(row, gen_->GetProject(p.ID));
  EXPECT_TRUE(row.CompletedAt.has_value());
  ASSERT_TRUE(WaitForEvent("status_changed", 3));
  auto e = Events("status_changed")[1];
  EXPECT_EQ(e["project_id"], p.ID);
  EXPECT_EQ(e["event"]["status"], "retrying");
  EXPECT_EQ(e["event"]["error_message"], "");
  EXPECT_TRUE(e["timestamp"].is_number_integer());

  CompletedStep(p.ID, "orchestrator", 1, "");
  CompletedStep(p.ID, "designer", 2, "", "failed");
  CompletedStep(p.ID, "implementer", 3, "", "running");
  RZ_ASSERT_OK_AND_ASSIGN(auto progress, gen_->GetProjectProgress(p.ID));
  EXPECT_EQ(progress["total_steps"], 3);
  EXPECT_EQ(progress["completed_steps"], 1);
  EXPECT_EQ(progress["failed_steps"], 1);
  EXPECT_EQ(progress["pending_steps"], 1);
  EXPECT_EQ(gen_->GetOrchestrationPlan(p.ID).error().message(), "no orchestration plan found for project");
}

TEST_F(SiteGeneratorTest, CancelOutsideARun) {
  auto done = NewProject();
  RZ_ASSERT_OK(gen_->UpdateProjectStatus(done.ID, "completed", ""));
  EXPECT_EQ(gen_->CancelGeneration(done.ID).error().message(), "project is not running (status: completed)");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(done.ID));
  EXPECT_EQ(row.Status, "completed");

  auto planning = NewProject();
  RZ_ASSERT_OK(gen_->CancelGeneration(planning.ID));
  RZ_ASSERT_OK_AND_ASSIGN(row, gen_->GetProject(planning.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Cancelled by user");
  ASSERT_TRUE(WaitForEvent("site_cancelled"));
  auto data = Events("site_cancelled")[0]["data"];
  EXPECT_EQ(data["project_id"], planning.ID);
  EXPECT_EQ(data["message"], "Generation cancelled by user");
  EXPECT_EQ(data["sessions_interrupted"], 0);
}

// A generation held in its first phase until its context ends.
class HeldRunTest : public SiteGeneratorTest {
 protected:
  void StartHeld(const std::string& id) {
    gen_->SetPhases(Phases(
        [this](const base::ContextPtr& ctx, const std::string&) -> base::Result<ExecutionPlan> {
          entered_ = true;
          ctx->Wait();
          return base::Error("orchestrator session ended");
        },
        [](const base::ContextPtr&, const std::string&) { return base::OkStatus(); }));
    run_ = std::async(std::launch::async, [this, id] { return gen_->StartGeneration(base::Background(), id, "d"); });
    ASSERT_TRUE(Eventually([&] { return entered_.load(); }));
  }
  std::atomic<bool> entered_{false};
  std::future<base::Status> run_;
};

TEST_F(HeldRunTest, ASecondStartIsRefusedAndCancelEndsTheRun) {
  auto p = NewProject();
  StartHeld(p.ID);
  EXPECT_TRUE(gen_->IsGenerating(p.ID));
  EXPECT_EQ(gen_->StartGeneration(base::Background(), p.ID, "d").error().message(),
            "generation already running for project " + p.ID);
  RZ_ASSERT_OK(gen_->CancelGeneration(p.ID));
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run_.get().error().message(), "generation cancelled");
  EXPECT_FALSE(gen_->IsGenerating(p.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Generation cancelled by user");
}

TEST_F(HeldRunTest, DeletingAProjectCancelsItsRun) {
  auto p = NewProject();
  StartHeld(p.ID);
  RZ_ASSERT_OK(gen_->DeleteProject(p.ID));
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run_.get().error().message(), "generation cancelled");
  EXPECT_EQ(gen_->GetProject(p.ID).error().message(), "site project not found");
  ASSERT_TRUE(WaitForEvent("project_deleted"));
  EXPECT_EQ(Events("project_deleted")[0]["event"]["project_id"], p.ID);
}

TEST_F(HeldRunTest, ShutdownCancelsTheRun) {
  auto p = NewProject();
  StartHeld(p.ID);
  gen_->Shutdown();
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run_.get().error().message(), "generation cancelled");
}

TEST_F(SiteGeneratorTest, PhaseFailuresLeaveTheProjectFailed) {
  struct Case {
    std::string orchestrate_error, execute_error, want_error, want_message;
  };
  for (const auto& c : {Case{"no plan", "", "orchestration failed: no plan", "Orchestration failed: no plan"},
                        Case{"", "designer broke", "execution failed: designer broke",
                             "Execution failed: designer broke"}}) {
    auto p = NewProject();
    gen_->SetPhases(Phases(
        [&](const base::ContextPtr& ctx, const std::string& id) -> base::Result<ExecutionPlan> {
          if (!c.orchestrate_error.empty()) return base::Error(c.orchestrate_error);
          return EmptyPlan(ctx, id);
        },
        [&](const base::ContextPtr&, const std::string&) -> base::Status {
          if (!c.execute_error.empty()) return base::Error(c.execute_error);
          return base::OkStatus();
        }));
    EXPECT_EQ(gen_->StartGeneration(base::Background(), p.ID, "d").error().message(), c.want_error);
    RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
    EXPECT_EQ(row.Status, "failed");
    EXPECT_EQ(row.ErrorMessage, c.want_message);
  }
}

TEST_F(SiteGeneratorTest, WithoutAHubEverythingWorksAndNothingIsSent) {
  auto quiet = NewGenerator(nullptr);
  RZ_ASSERT_OK_AND_ASSIGN(auto p, quiet->CreateProjectWithOptions("d", "", "", "", {"x"}, ""));
  RZ_ASSERT_OK(quiet->UpdateProjectStatus(p.ID, "running", ""));
  RZ_ASSERT_OK(quiet->CancelGeneration(p.ID));
  RZ_ASSERT_OK(quiet->DeleteProject(p.ID));
  quiet->Shutdown();
  // A marker through the hub arrives; nothing of the quiet generator came before it.
  hub_.Broadcast(R"({"type":"marker"})");
  ASSERT_TRUE(WaitForEvent("marker"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(SiteGeneratorTest, AStoppedOrFullHubDropsEventsWithoutWaiting) {
  websocket::Hub idle;  // no loop: nothing drains its queue
  auto busy = NewGenerator(&idle);
  RZ_ASSERT_OK_AND_ASSIGN(auto p, busy->CreateProjectWithOptions("d", "", "", "", {}, ""));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2 * static_cast<int>(websocket::kHubQueueSize); ++i) {
    RZ_ASSERT_OK(busy->UpdateProjectStatus(p.ID, "running", ""));
  }
  RZ_ASSERT_OK(idle.Shutdown());
  RZ_ASSERT_OK(busy->UpdateProjectStatus(p.ID, "planning", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  busy->Shutdown();
}

}  // namespace
}  // namespace rezaza::sitegenerator
