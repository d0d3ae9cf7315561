// After an installation: the relaunch helper outlives the installing process, starts the new
// version once that process has ended, and brings the old version back when the new one dies
// before its first health probe passed. The installing process is this test program started
// again, as the desktop application ends after an update.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "buildinfo/version.h"
#include "platform/http/listener.h"
#include "platform/httpclient/client.h"
#include "testing/eventually.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "updater/release_fixture.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

extern char** environ;

namespace rezaza::updater {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;

constexpr char kInstallChildVar[] = "REZAZA_UPDATER_INSTALL_CHILD";
constexpr auto kRelaunchWait = std::chrono::seconds(30);

// What the installing process is told, one value a file.
void WriteValue(const fs::path& dir, const std::string& name, const std::string& value) {
  std::ofstream(dir / name) << value;
}

template <class F>
bool WaitFor(F done, std::chrono::seconds limit = kRelaunchWait) {
  return rezaza::testing::Eventually(std::move(done), limit);
}

// The installing process: runs only when a test below starts this program for it.
TEST(InstallChild, ChecksInstallsAndEnds) {
  const char* dir_text = std::getenv(kInstallChildVar);
  if (dir_text == nullptr) GTEST_SKIP() << "the installing process of the relaunch tests";
  const fs::path dir = dir_text;
  const std::string bundle = ReadAll(dir / "bundle");
  Updater u(UpdaterSettings{
      .manifest_url = ReadAll(dir / "manifest_url"),
      .current_version = "2.3.1",
      .verifier = std::make_shared<PlatformVerifier>(),
      .app_bundle = [bundle] { return base::Result<std::string>(bundle); },
      .signing_key = ReadAll(dir / "key"),
      .app_id = std::string(buildinfo::kAppID),
      .os = std::string(platformOS()),
      .arch = std::string(platformArch()),
      .relaunch = scheduleRelaunch,
  });
  auto checked = u.Check(base::Background());
  base::Status installed = checked.error ? u.Install(base::Background(), {}) : checked.error;
  WriteValue(dir, "result", installed ? "installed" : installed.error().message());
}

class RelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    apps_ = root_ / "apps";
    child_dir_ = root_ / "child";
    fs::create_directories(child_dir_);
    fs::create_directories(root_ / "home");
    key_ = testing::MakeSigningKey(root_, "release");
    // The old version leaves a mark when it is started again.
    const fs::path old_program = dir_.Write("old-rezaza", fmt::format("#!/bin/sh\necho \"$$\" > '{}'\n", OldMark().string()));
    testing::WriteBundle(apps_ / "Rezaza", "2.3.1", old_program);
  }

  void TearDown() override {
    // Whatever still runs from the test's folders (a failed test) is ended.
    for (pid_t pid : testing::ProgramsRunningBelow(root_)) ::kill(pid, SIGKILL);
  }

  fs::path bundle() const { return apps_ / "Rezaza"; }
  fs::path OldMark() const { return root_ / "old-started"; }

  // Publishes a release around `program`, runs the installing process to its end and
  // returns what it reported.
  std::string InstallInAnotherProcess(const fs::path& program, const std::vector<std::string>& extra_env) {
    testing::Publish(server_, testing::MakeRelease(root_ / "release", "2.4.0", key_, program), "2.4.0");
    WriteValue(child_dir_, "manifest_url", server_.url("/latest.json"));
    WriteValue(child_dir_, "bundle", bundle().string());
    WriteValue(child_dir_, "key", key_.fingerprint);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("REZAZA_")) env.emplace_back(*e);
    }
    env.push_back(fmt::format("{}={}", kInstallChildVar, child_dir_.string()));
    env.push_back("HOME=" + (root_ / "home").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The helper and what it starts inherit these streams: none of them may hold the test's.
    auto child = base::Spawn({.path = fs::read_symlink("/proc/self/exe").string(),
                              .args = {"--gtest_filter=InstallChild.ChecksInstallsAndEnds"},
                              .env = env});
    if (!child) return "spawn: " + child.error().message();
    auto status = child->WaitFor(std::chrono::seconds(60));
    if (!status) return "wait: " + status.error().message();
    if (!status->success()) return "the installing process ended with " + status->ToString();
    return ReadAll(child_dir_ / "result");
  }

  rezaza::testing::TempDir dir_;
  fs::path root_, apps_, child_dir_;
  testing::SigningKey key_;
  testing::ReleaseServer server_;
};

TEST_F(RelaunchTest, TheNewVersionStartsAfterTheInstallerEndedAndDropsTheOldOne) {
  int port = 0;
  {
    // A free port for the new version, let go again before it starts.
    auto probe = platform::http::Listener::Bind("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    port = probe->port();
  }
  const std::string result = InstallInAnotherProcess(
      rezaza::testing::BuildDir() / "rezaza",
      {"REZAZA_DESKTOP_PORT=" + std::to_string(port), "REZAZA_SKIP_SHELL_ENV=1", "REZAZA_DISABLE_UPDATES=1",
       "REZAZA_AGENT_MODEL_REGISTRY_URL=http://127.0.0.1:1/models-registry.json"});
  ASSERT_EQ(result, "installed");

  // The installing process has ended; the helper it left starts the new version, whose
  // first health probe removes the old bundle.
  platform::httpclient::Client client;
  const std::string health = fmt::format("http://127.0.0.1:{}/api/health", port);
  EXPECT_TRUE(WaitFor([&] {
    auto res = client.Do(base::Background(), {.url = health, .timeout = std::chrono::seconds(2)});
    return res.ok() && res->status == 200;
  })) << "the new version never answered";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(apps_ / "Rezaza.previous"); }));
  const std::vector<pid_t> running = testing::ProgramsRunningBelow(bundle());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", running[0])), bundle() / "bin" / "rezaza");
  EXPECT_EQ(ReadAll(bundle() / "bin" / "rezaza"), ReadAll(rezaza::testing::BuildDir() / "rezaza"));

  ASSERT_EQ(::kill(running[0], SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return testing::ProgramsRunningBelow(bundle()).empty(); }));
  // The new version ended after it had proved itself: nothing is moved back.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(fs::exists(OldMark()));
  EXPECT_EQ(fs::directory_iterator(apps_)->path().filename(), "Rezaza");
}

TEST_F(RelaunchTest, ANewVersionThatDiesAtOnceIsRolledBackAndTheOldOneStarted) {
  const fs::path broken = dir_.Write("broken-rezaza", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(InstallInAnotherProcess(broken, {}), "installed");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(OldMark()); })) << "the old version was not started again";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(apps_ / "Rezaza.failed"); }));
  EXPECT_EQ(ReadAll(bundle() / "bin" / "rezaza").find("exit 1"), std::string::npos);
  EXPECT_NE(ReadAll(bundle() / "bundle.json").find("\"2.3.1\""), std::string::npos);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Rezaza"});
}

}  // namespace
}  // namespace rezaza::updater
