// A real browser against the running program: headless chromium (driven by the pinned
// puppeteer-core) loads the served UI shell and opens the agent socket from the page; the
// browser applies the content-security policy, keeps the sign-in cookie and sends the Origin.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "e2e/e2e_fixture.h"

namespace rezaza::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrowserTest : public E2eTest {};

TEST_F(BrowserTest, TheUiShellSignsInByCookieAndRunsAPromptOverTheAgentSocket) {
  auto chromium = base::LookPath("chromium");
  ASSERT_TRUE(chromium.ok()) << "chromium is not installed (scripts/deps.txt)";
  ASSERT_TRUE(fs::exists(fs::path(REZAZA_PUPPETEER_DIR) / "puppeteer-core"))
      << "puppeteer-core is not installed; run tests/e2e/browser/install-puppeteer";
  auto node = base::LookPath("node");
  ASSERT_TRUE(node.ok());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string repo = (work_.path() / "repo").string();
  ASSERT_TRUE(MakeGitRepo(repo));

  // Appended in place: g++ 12 at -O1 warns wrongly (array-bounds) on joined temporaries.
  std::vector<std::string> env = {"HOME=", "PATH=/usr/bin:/bin", "CHROMIUM=", "PUPPETEER_DIR="};
  env[0] += home_.str();
  env[2] += *chromium;
  env[3] += REZAZA_PUPPETEER_DIR;
  auto run = base::Spawn({.path = *node,
                          .args = {REZAZA_E2E_BROWSER_SCRIPT, server_->http_url(""), api_.base_url(), repo},
                          .dir = work_.str(),
                          .env = env,
                          .stdout_mode = base::Stdio::kPipe,
                          .stderr_mode = base::Stdio::kStdout,
                          .group = base::ProcessGroup::kNew});
  ASSERT_TRUE(run.ok()) << run.error().message();
  base::UniqueFd out = run->TakeStdout();
  auto text = base::ReadFd(out.get(), "browser output");
  auto status = run->WaitFor(150s);
  ASSERT_TRUE(status.ok()) << "the browser run did not end";
  const std::string printed = text.ok() ? *text : text.error().message();
  EXPECT_TRUE(status->success()) << printed << "\nthe program printed:\n" << server_->Output();
  EXPECT_EQ(printed.find("FAIL"), std::string::npos) << printed;
  // The cross-origin page was turned away by the program's origin check, not by chance.
  auto log = base::ReadFile((home_.path() / ".claude" / "rezaza" / "logs" / "rezaza.log").string());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("rejected connection from disallowed origin: " + api_.base_url()), std::string::npos) << *log;
  EXPECT_NE(printed.find("ok a prompt sent from the page is answered"), std::string::npos) << printed;
}

}  // namespace
}  // namespace rezaza::e2e
