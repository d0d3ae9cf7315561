// A site generated through the site routes with the real Claude Code CLI as its three agents,
// against the Messages API stand-in: the start answers at once, the project completes, its
// download is a zip of the page the implementer's build wrote, and its preview serves it.
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "automation/fake_automation_clock.h"
#include "base/run_capture.h"
#include "messages_api_standin.h"
#include "server/handlers/site_api_fixture.h"

namespace rezaza::server::handlers::testing_site {
namespace {

using ::testing::HasSubstr;

class SiteRealCliTest : public SiteAPITest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
    SiteAPITest::SetUp();
    // The specialists' status looks take a short real while; no time limit is reached.
    clock_->real_step = 100ms;
    gen_->SetPhases(sg::NewGenerationPhases(clock_));
  }
  std::string CLIPath() const override { return REZAZA_REAL_CLAUDE; }

  fixtures::MessagesApiStandIn api_;
  fixtures::ScopedOfflineCliEnv offline_{api_.base_url()};
  std::shared_ptr<agents::testing::FakeAutomationClock> clock_ = std::make_shared<agents::testing::FakeAutomationClock>();
};

TEST_F(SiteRealCliTest, AStartedSiteCompletesAndDownloads) {
  Reply started = Do("POST", "/api/site/generate", R"({"description":"A site for a small bakery"})");
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.json_body["status"], "planning");
  const std::string id = started.json_body["id"];

  // The project reads "completed" once the specialists are done, a moment before its final
  // files are written: the run's end is when the site is there.
  ASSERT_TRUE(sg::testing::Eventually([&] { return gen_->backgroundRuns().Active() == 0; }, 300s));
  Reply detail = Get("/api/site/projects/" + id);
  ASSERT_EQ(detail.json_body.value("status", ""), "completed") << detail.body.substr(0, 2000);
  EXPECT_EQ(detail.json_body["error_message"], "");
  ASSERT_EQ(detail.json_body["steps"].size(), 3u);
  EXPECT_EQ(detail.json_body["steps"][1]["name"], "Designing Theme");
  EXPECT_EQ(detail.json_body["steps"][2]["output"]["generated_path"], ".output/public");
  EXPECT_TRUE(detail.json_body["steps"][2]["elapsed_time"].is_number_float());
  // Every session of the run belongs to the user who started it.
  for (const auto& step : detail.json_body["steps"]) {
    RZ_ASSERT_OK_AND_ASSIGN(auto session, manager_->GetSessionRecord(step["session_id"].get<std::string>()));
    EXPECT_EQ(session.OwnerUserID, "ann") << step["specialist_type"];
  }

  Reply zip = Get("/api/site/projects/" + id + "/download");
  ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 500);
  EXPECT_EQ(zip.headers.Get("Content-Disposition"), "attachment; filename=" + id + ".zip");
  const std::string file = (home_.path() / "site.zip").string();
  RZ_ASSERT_OK(base::WriteFileAtomic(file, zip.body, 0600));
  RZ_ASSERT_OK_AND_ASSIGN(auto read, base::RunCapture(base::Background(),
                                                      {.path = "python3",
                                                       .args = {"-c",
                                                                "import sys,zipfile\n"
                                                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                                                "print(' '.join(z.namelist()))\n"
                                                                "sys.stdout.write(z.read('index.html').decode())",
                                                                file},
                                                       .stdout_mode = base::Stdio::kPipe,
                                                       .stderr_mode = base::Stdio::kPipe}));
  ASSERT_TRUE(read.status.success()) << read.stderr_text;
  EXPECT_THAT(read.stdout_text, HasSubstr("index.html"));
  EXPECT_THAT(read.stdout_text, HasSubstr("artifacts.json"));
  EXPECT_THAT(read.stdout_text, HasSubstr("<h1>Stand-in Bakery</h1>"));

  Reply preview = Get("/api/site/projects/" + id + "/preview");
  ASSERT_EQ(preview.status, 200);
  EXPECT_THAT(preview.body, HasSubstr("<h1>Stand-in Bakery</h1>"));
  EXPECT_EQ(preview.headers.Get("Content-Security-Policy"), kSitePreviewPolicy);
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_site
