#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "gpu/known_hosts.h"
#include "gpu/manager.h"
#include "gpu/ssh_key.h"
#include "gpu_control_plane_standin.h"
#include "gpu_test_util.h"
#include "pod_test.h"
#include "platform/pty/pty.h"
#include "sshd_pod.h"
#include "testing/status_matchers.h"
#include "testing/pty_reader.h"
#include "testing/temp_dir.h"

namespace rezaza::gpu {
namespace {

using fixtures::GpuControlPlaneStandIn;
using fixtures::SshdPod;
using gpu::testing::ModeOf;
using gpu::testing::RunProgram;
using ::testing::HasSubstr;
using rezaza::testing::PtyReader;
using ::testing::StartsWith;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempHome;

using RemoteTest = PodTest;

TEST_F(RemoteTest, RunCaptureCutsAtTheLimitAndReportsFailures) {
  struct Case {
    std::string command;
    std::string want_output;
    std::string want_error;  // "" for none
  };
  const std::string marker(kTruncatedMarker);
  for (const Case& c : {
           Case{"head -c 100001 /dev/zero | tr '\\0' x", std::string(100000, 'x') + marker, ""},
           Case{"head -c 100000 /dev/zero | tr '\\0' x", std::string(100000, 'x'), ""},
           Case{"echo out; sleep 0.2; echo err >&2", "out\nerr\n", ""},
           Case{"true", "", ""},
           Case{"echo partial; exit 1", "partial\n", "command failed: exit status 1\nOutput: partial\n"},
           Case{"kill -TERM $$", "", "command failed: signal: terminated\nOutput: "},
       }) {
    CaptureResult r = manager_->RunCapture(c.command);
    EXPECT_EQ(r.output, c.want_output) << c.command;
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.want_error) << c.command;
  }
}

TEST_F(RemoteTest, RunCaptureOfAGibibyteStaysInFlatMemory) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  CaptureResult r = manager_->RunCapture("head -c 1073741824 /dev/zero");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  RZ_EXPECT_OK(r.status);
  EXPECT_EQ(r.output.size(), kMaxCaptureBytes + kTruncatedMarker.size());
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory added";
}

TEST_F(RemoteTest, APodThatDropsTheConnectionMidCommand) {
  // The command's parent is the pod's per-connection sshd: killing it cuts the connection.
  CaptureResult r = manager_->RunCapture("echo partial; sleep 0.2; kill -9 $PPID; sleep 5");
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(r.status.error().message(), StartsWith("command failed: "));
  EXPECT_THAT(r.status.error().message(), HasSubstr("\nOutput: partial\n"));
  EXPECT_EQ(r.output, "partial\n");
}

TEST_F(RemoteTest, HostKeysAreTrustedOnFirstUseInOpenSSHsFormat) {
  // Lines this code cannot read are skipped and kept.
  CaptureResult r = manager_->RunCapture("echo first");
  RZ_ASSERT_OK(r.status);
  EXPECT_EQ(r.output, "first\n");
  const std::string name = "[127.0.0.1]:" + std::to_string(pod_->port());
  RZ_ASSERT_OK_AND_ASSIGN(std::string recorded, base::ReadFile(KnownHosts()));
  EXPECT_EQ(recorded, name + " " + pod_->host_key() + "\n");
  EXPECT_EQ(ModeOf(KnownHosts()), 0600);

  // OpenSSH's own client accepts the entry (strict checking, so it adds nothing), and
  // OpenSSH's hashing of the file leaves it readable here.
  RZ_ASSERT_OK_AND_ASSIGN(
      auto ssh, RunProgram("ssh", {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                   "-o", "UserKnownHostsFile=" + KnownHosts(), "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-i", manager_->SSHKeyPath(), "-p", std::to_string(pod_->port()),
                                   "root@127.0.0.1", "echo via-ssh"}));
  EXPECT_EQ(ssh.stdout_text, "via-ssh\n");
  RZ_ASSERT_OK_AND_ASSIGN(auto hashed, RunProgram("ssh-keygen", {"-H", "-f", KnownHosts()}));
  ASSERT_TRUE(hashed.status.success()) << hashed.stdout_text;
  RZ_ASSERT_OK(manager_->RunCapture("true").status);
  // Lines this code cannot read are skipped and kept.
  const std::string garbage = "# a comment\nnot an entry\n@cert-authority * ssh-ed25519 AAAA\n|1|bad|hash ssh-ed25519 AAAA\n";
  RZ_ASSERT_OK_AND_ASSIGN(recorded, base::ReadFile(KnownHosts()));
  ASSERT_TRUE(base::WriteFileAtomic(KnownHosts(), garbage + recorded, 0600).ok());
  RZ_ASSERT_OK(manager_->RunCapture("true").status);

  // Another pod (another host key) on the same address is refused, naming the file.
  const int port = pod_->port();
  pod_.reset();
  RZ_ASSERT_OK_AND_ASSIGN(auto impostor, SshdPod::Start(port));
  RZ_ASSERT_OK(impostor->Authorize(line_));
  r = manager_->RunCapture("echo should-not-run");
  EXPECT_EQ(r.status ? "" : r.status.error().message(),
            "failed to connect to 127.0.0.1:" + std::to_string(port) + ": host key for " + name +
                " does not match the one recorded in " + KnownHosts());
  EXPECT_EQ(r.output, "");

  // A pod at a new port is accepted and recorded.
  RZ_ASSERT_OK_AND_ASSIGN(auto fresh, SshdPod::Start());
  RZ_ASSERT_OK(fresh->Authorize(line_));
  PointAt(*fresh);
  RZ_ASSERT_OK(manager_->RunCapture("true").status);
  RZ_ASSERT_OK_AND_ASSIGN(recorded, base::ReadFile(KnownHosts()));
  EXPECT_THAT(recorded, HasSubstr("[127.0.0.1]:" + std::to_string(fresh->port()) + " " + fresh->host_key() + "\n"));

  // Terminating the session drops its address from the file and nothing else.
  RZ_ASSERT_OK(manager_->Kill());
  RZ_ASSERT_OK_AND_ASSIGN(std::string after_kill, base::ReadFile(KnownHosts()));
  EXPECT_THAT(after_kill, Not(HasSubstr("[127.0.0.1]:" + std::to_string(fresh->port()))));
  EXPECT_THAT(after_kill, HasSubstr("# a comment\nnot an entry\n"));
  EXPECT_THAT(after_kill, HasSubstr("|1|"));  // the hashed entry of the first address stays
}

TEST_F(RemoteTest, SessionsWithoutUsableSSHDetailsFailBeforeAnyConnection) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;
  };
  const std::string not_yet = "GPU session pod-3 does not have SSH connection details yet (pod may still be starting)";
  const std::string invalid = "GPU session pod-3 has invalid SSH connection details";
  for (const Case& c : {
           Case{"", 0, not_yet},
           Case{"", pod_->port(), not_yet},
           Case{"127.0.0.1", 0, not_yet},
           Case{"-oProxyCommand=x", 22, invalid},
           Case{"127.0.0.1 -p 1", pod_->port(), invalid},
           Case{"host;reboot", 22, invalid},
           Case{"127.0.0.1", 70000, invalid},
           Case{"127.0.0.1", -22, invalid},
       }) {
    cp_.SetSessions({GpuControlPlaneStandIn::Session(3, "creating", "pod-3", c.host, c.port)});
    CaptureResult r = manager_->RunCapture("echo no");
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.want) << c.host;
    auto run = manager_->Run("echo no");
    EXPECT_EQ(run ? "" : run.error().message(), c.want) << c.host;
    auto shell = manager_->Shell();
    EXPECT_EQ(shell ? "" : shell.error().message(), c.want) << c.host;
  }
  EXPECT_THAT(pod_->Log(), Not(HasSubstr("Connection from"))) << pod_->Log();
  cp_.SetSessions({});
  CaptureResult r = manager_->RunCapture("echo no");
  EXPECT_EQ(r.status ? "" : r.status.error().message(), "no active GPU session found");
}

TEST_F(RemoteTest, KeyProblemsAreNamed) {
  const std::string key = manager_->SSHKeyPath();
  const std::string addr = "127.0.0.1:" + std::to_string(pod_->port());
  // A key the pod does not know.
  std::filesystem::remove(key);
  std::filesystem::remove(key + ".pub");
  RZ_ASSERT_OK_AND_ASSIGN(auto other, EnsureSSHKey(key));
  CaptureResult r = manager_->RunCapture("true");
  EXPECT_THAT(r.status ? "" : r.status.error().message(), StartsWith("failed to connect to " + addr + ": ssh: unable to authenticate"));
  // A key with a pass phrase.
  std::filesystem::remove(key);
  RZ_ASSERT_OK_AND_ASSIGN(auto made, RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "secret", "-f", key}));
  ASSERT_TRUE(made.status.success());
  r = manager_->RunCapture("true");
  EXPECT_EQ(r.status ? "" : r.status.error().message(), "failed to parse SSH key: ssh: this private key is passphrase protected");
  // No key, and a folder in its place.
  std::filesystem::remove(key);
  r = manager_->RunCapture("true");
  EXPECT_EQ(r.status ? "" : r.status.error().message(),
            "failed to read SSH key " + key + ": open " + key + ": no such file or directory");
  std::filesystem::create_directory(key);
  r = manager_->RunCapture("true");
  EXPECT_EQ(r.status ? "" : r.status.error().message(), "failed to read SSH key " + key + ": read " + key + ": is a directory");
}

TEST_F(RemoteTest, EightConcurrentFirstCallsLeaveOnePairThatLogsIn) {
  const std::string key = home_.path().string() + "/other/.ssh/rezaza_gpu_ed25519";
  std::vector<base::Process> makers;
  for (int i = 0; i < 8; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(auto p, base::Spawn({.path = REZAZA_GPU_REMOTE_DRIVER,
                                                 .args = {"ensure-key", key},
                                                 .stdout_mode = base::Stdio::kPipe,
                                                 .stderr_mode = base::Stdio::kStdout}));
    makers.push_back(std::move(p));
  }
  std::set<std::string> lines;
  for (auto& p : makers) {
    RZ_ASSERT_OK_AND_ASSIGN(std::string out, base::ReadFd(p.stdout_fd(), "driver"));
    RZ_ASSERT_OK_AND_ASSIGN(auto st, p.Wait());
    EXPECT_TRUE(st.success()) << out;
    lines.insert(out);
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = lines.begin()->substr(0, lines.begin()->size() - 1);
  RZ_ASSERT_OK_AND_ASSIGN(auto derived, RunProgram("ssh-keygen", {"-y", "-f", key}));
  EXPECT_EQ(derived.stdout_text, line + "\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_.path() / "other/.ssh")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rezaza_gpu_ed25519", "rezaza_gpu_ed25519.pub"}));

  // That pair logs in.
  RZ_ASSERT_OK(pod_->Authorize(line));
  ScopedEnv other_home("HOME", (home_.path() / "other").string());
  auto m = Make();
  ASSERT_TRUE(m);
  CaptureResult r = m->RunCapture("echo in");
  RZ_EXPECT_OK(r.status);
  EXPECT_EQ(r.output, "in\n");
}

TEST_F(RemoteTest, RunKeepsStdoutAndStderrApart) {
  RZ_ASSERT_OK_AND_ASSIGN(
      auto p, base::Spawn({.path = REZAZA_GPU_REMOTE_DRIVER,
                           .args = {"run", "echo to-out; echo to-err >&2; echo more-out; exit 4"},
                           .stdout_mode = base::Stdio::kPipe,
                           .stderr_mode = base::Stdio::kPipe}));
  std::string err_text;
  std::jthread err_reader([&] { err_text = base::ReadFd(p.stderr_fd(), "stderr").value_or(""); });
  RZ_ASSERT_OK_AND_ASSIGN(std::string out_text, base::ReadFd(p.stdout_fd(), "stdout"));
  err_reader.join();
  RZ_ASSERT_OK_AND_ASSIGN(auto st, p.Wait());
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(out_text, "to-out\nmore-out\n");
  EXPECT_EQ(err_text, "to-err\ndriver: exit status 4\n");
}

TEST_F(RemoteTest, ShellWithStdinFromAFileRequestsNoTerminal) {
  rezaza::testing::TempDir dir;
  auto script = dir.Write("input", "tty || echo no-terminal\necho done\n");
  RZ_ASSERT_OK_AND_ASSIGN(
      auto r, RunProgram("/bin/sh", {"-c", std::string("exec \"$0\" shell < \"$1\""), REZAZA_GPU_REMOTE_DRIVER,
                                     script.string()}));
  EXPECT_THAT(r.stdout_text, HasSubstr("not a tty\nno-terminal\ndone\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("RESULT: ok\nMODE: no-tty\n"));
}

TEST_F(RemoteTest, ShellOnATerminalFollowsItsSizeAndRestoresItsMode) {
  RZ_ASSERT_OK_AND_ASSIGN(auto pty, platform::pty::Pty::Start({.path = REZAZA_GPU_REMOTE_DRIVER,
                                                               .args = {"shell"},
                                                               .size = platform::pty::WinSize{.rows = 30, .cols = 100}}));
  {
    PtyReader out(*pty);
    ASSERT_NE(out.WaitFor("# "), std::string::npos) << out.Text();  // the pod's prompt
    RZ_ASSERT_OK(pty->Write("echo $TERM; stty size\r"));
    std::size_t at = out.WaitFor("xterm-256color\r\n30 100\r\n");
    ASSERT_NE(at, std::string::npos) << out.Text();
    RZ_ASSERT_OK(pty->Resize({.rows = 40, .cols = 120}));
    // The window change travels as a signal, then a request; ask until the pod sees it.
    std::size_t seen = std::string::npos;
    for (int i = 0; i < 20 && seen == std::string::npos; ++i) {
      RZ_ASSERT_OK(pty->Write("stty size\r"));
      seen = out.WaitFor("40 120\r\n", at, std::chrono::milliseconds(500));
      if (seen == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(seen, std::string::npos) << out.Text();
    RZ_ASSERT_OK(pty->Write("exit 3\r"));
    EXPECT_NE(out.WaitFor("RESULT: exit status 3\r\nMODE: restored\r\n", seen), std::string::npos) << out.Text();
    RZ_ASSERT_OK_AND_ASSIGN(auto st, pty->Wait());
    EXPECT_EQ(st.code, 0);
  }
}

}  // namespace
}  // namespace rezaza::gpu
