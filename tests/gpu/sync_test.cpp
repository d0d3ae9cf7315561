// The file sync with a pod: real `rsync` and `tar` at both ends, the pod a real sshd on
// loopback whose project folder is a temporary folder of this machine.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "gpu/manager.h"
#include "gpu/tools.h"
#include "pod_test.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::gpu {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;
using namespace std::chrono_literals;

enum class Way { kRsync, kTar };
std::string WayName(Way w) { return w == Way::kRsync ? "rsync" : "tar"; }

// Every file and link below `root` (folders themselves not listed), relative, sorted.
std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

std::string ErrorText(const base::Status& st) { return st ? "" : st.error().message(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The working folder of the process for the guard's life.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Processes whose command line names `marker`.
std::vector<pid_t> ProcessesNaming(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (other programs run on the
    // machine too): one that is gone names nothing.
    auto cmdline = base::ReadFile((e.path() / "cmdline").string());
    if (!cmdline) continue;
    if (std::stoi(name) != ::getpid() && cmdline->find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Every process below `root` (its children, theirs, ...).
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto read = base::ReadFile((e.path() / "stat").string());
    if (!read) continue;  // ended since the listing
    const std::string& stat = *read;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent_of.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [child, parent] : parent_of) {
      if (parent == p) {
        out.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return out;
}

// A folder of programs to stand for $PATH: links to the real ones and scripts of a test's own.
class ToolFolder {
 public:
  explicit ToolFolder(std::initializer_list<std::string_view> programs) {
    for (std::string_view p : programs) {
      auto real = base::LookPath(p);
      EXPECT_TRUE(real.ok()) << p;
      if (real.ok()) fs::create_symlink(*real, dir_.path() / std::string(p));
    }
  }
  void Script(const std::string& name, const std::string& body) {
    auto path = dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
};

class SyncTest : public PodTest {
 protected:
  void SetUp() override {
    PodTest::SetUp();
    fs::create_directories(pod_dir_);
  }
  // The folder `rel` of the working area with these files (each holding its own name).
  std::string Tree(const std::string& rel, const std::vector<std::string>& files) {
    for (const std::string& f : files) work_.Write(rel + "/" + f, f);
    fs::create_directories(work_.path() / rel);
    return (work_.path() / rel).string();
  }
  void ClearPod() {
    fs::remove_all(pod_dir_);
    fs::create_directories(pod_dir_);
  }
  // $PATH without `rsync`, for the `tar` way.
  std::unique_ptr<ScopedEnv> HideRsync() { return std::make_unique<ScopedEnv>("PATH", tools_.str()); }
  std::unique_ptr<ScopedEnv> Select(Way way) { return way == Way::kTar ? HideRsync() : nullptr; }

  TempDir work_;      // the local side
  TempDir pod_root_;  // the pod's side
  std::string pod_dir_ = (pod_root_.path() / "project").string() + "/";
  ScopedEnv pod_dir_env_{"REZAZA_GPU_POD_DIR", pod_dir_};
  ToolFolder tools_{"tar", "gzip"};
};

const std::vector<std::string> kTreeWithExcludes = {
    "keep.py",          "sub/keep.txt",      ".git/config",  "node_modules/m/index.js", "__pycache__/m.cpython-311.pyc",
    "a.pyc",            "sub/b.pyc",         ".venv/bin/py", "venv/lib/x",              ".mypy_cache/c.json",
    ".pytest_cache/v/x", "sub/.git/HEAD"};

TEST_F(SyncTest, PushesTheFolderContentsAndNoneOfTheExcludedEntries) {
  // Given without a trailing "/": the contents land in the pod folder, not a folder "src".
  const std::string src = Tree("src", kTreeWithExcludes);
  for (Way way : {Way::kRsync, Way::kTar}) {
    for (bool captured : {true, false}) {
      ClearPod();
      auto path = Select(way);
      base::Status st = captured ? manager_->PushCapture(src).status : manager_->Push(src);
      EXPECT_EQ(ErrorText(st), "") << WayName(way) << " captured=" << captured;
      EXPECT_EQ(FilesUnder(pod_dir_), (std::set<std::string>{"keep.py", "sub/keep.txt"}))
          << WayName(way) << " captured=" << captured;
    }
  }
}

TEST_F(SyncTest, TarSummariesListTwentyEntriesAtMost) {
  auto path = HideRsync();
  const std::string three = Tree("three", {"a", "b", "sub/c"});
  CaptureResult r = manager_->PushCapture(three);
  RZ_ASSERT_OK(r.status);
  std::vector<std::string> lines = Lines(r.output);
  ASSERT_FALSE(lines.empty());
  // Folder entries ("./", "./sub/") are listed but not counted.
  EXPECT_EQ(lines[0], fmt::format("Pushed 3 files from {}/ to 127.0.0.1:{}", three, pod_dir_));
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ElementsAre("./", "./a", "./b", "./sub/", "./sub/c"));

  std::vector<std::string> files;
  for (int i = 0; i < 21; ++i) files.push_back(fmt::format("f{:02}", i));
  const std::string many = Tree("many", files);
  r = manager_->PushCapture(many);
  RZ_ASSERT_OK(r.status);
  EXPECT_EQ(r.output, fmt::format("Pushed 21 files from {}/ to 127.0.0.1:{}", many, pod_dir_));

  // A pod folder given without "/", made when missing.
  const std::string other = (pod_root_.path() / "other/deeper").string();
  r = manager_->PushCapture(three, other);
  RZ_ASSERT_OK(r.status);
  EXPECT_THAT(r.output, StartsWith(fmt::format("Pushed 3 files from {}/ to 127.0.0.1:{}/\n", three, other)));
  EXPECT_EQ(FilesUnder(other), (std::set<std::string>{"a", "b", "sub/c"}));
}

TEST_F(SyncTest, RsyncSummaryCarriesTheOutputCutAt5000Bytes) {
  const std::string three = Tree("three", {"a", "b", "sub/c"});
  CaptureResult r = manager_->PushCapture(three);
  RZ_ASSERT_OK(r.status);
  EXPECT_THAT(r.output, StartsWith(fmt::format("Pushed 3 files from {}/ to 127.0.0.1:{} (rsync)\nsending incremental "
                                               "file list\n",
                                               three, pod_dir_)));
  EXPECT_THAT(r.output, HasSubstr("\nsent "));
  EXPECT_THAT(r.output, HasSubstr("\ntotal size is "));

  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) files.push_back(fmt::format("a-rather-long-file-name-to-fill-the-listing-{:03}", i));
  const std::string many = Tree("many", files);
  ClearPod();
  r = manager_->PushCapture(many);
  RZ_ASSERT_OK(r.status);
  EXPECT_THAT(r.output, StartsWith(fmt::format("Pushed 300 files from {}/ to 127.0.0.1:{} (rsync)\n", many, pod_dir_)));
  EXPECT_EQ(r.output.size(), kRsyncSummaryBytes + kSyncTruncatedMarker.size());
  EXPECT_TRUE(r.output.ends_with(kSyncTruncatedMarker));
  EXPECT_EQ(FilesUnder(pod_dir_).size(), 300u);
}

TEST_F(SyncTest, PullCaptureGoesByTarEvenWithRsyncPresent) {
  pod_root_.Write("project/top.txt", "top");
  pod_root_.Write("project/data/out.bin", "out");
  const fs::path dest = work_.path() / "dest";
  fs::create_directories(dest);
  ScopedChdir cd(dest);
  {
    // An `rsync` that fails whatever it is asked: the pull never runs it.
    ToolFolder with_rsync{"tar", "gzip"};
    with_rsync.Script("rsync", "exit 99");
    ScopedEnv path("PATH", with_rsync.str());
    CaptureResult r = manager_->PullCapture("");
    RZ_ASSERT_OK(r.status);
    std::vector<std::string> lines = Lines(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], fmt::format("Pulled 2 files from 127.0.0.1:{} to {}", pod_dir_, dest.string()));
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
                ElementsAre("./", "./data/", "./data/out.bin", "./top.txt"));
  }
  EXPECT_EQ(FilesUnder(dest), (std::set<std::string>{"data/out.bin", "top.txt"}));

  // Shown, by either way, into the working folder; a pod folder given without "/".
  for (Way way : {Way::kRsync, Way::kTar}) {
    fs::remove_all(dest / "data");
    auto path = Select(way);
    EXPECT_EQ(ErrorText(manager_->Pull((pod_root_.path() / "project/data").string())), "") << WayName(way);
    EXPECT_EQ(FilesUnder(dest), (std::set<std::string>{"out.bin", "top.txt"})) << WayName(way);
    fs::remove(dest / "out.bin");
  }
}

TEST_F(SyncTest, PullOfAMissingPodFolderNamesTheRemoteTarsMessage) {
  const fs::path dest = work_.path() / "dest";
  fs::create_directories(dest);
  ScopedChdir cd(dest);
  const std::string missing = (pod_root_.path() / "missing").string();
  CaptureResult r = manager_->PullCapture(missing);
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(r.output, HasSubstr("tar: " + missing + "/: Cannot open: No such file or directory\n"));
  EXPECT_EQ(r.status.error().message(), "remote tar failed: exit status 2\n" + r.output);
  // Nothing is left in the working folder, the unpacking folder included.
  EXPECT_EQ(FilesUnder(dest), std::set<std::string>{});
  EXPECT_EQ(fs::directory_iterator(dest), fs::directory_iterator());
}

TEST_F(SyncTest, ALocalPathThatLooksLikeAnOptionRunsNothing) {
  const fs::path cwd = work_.path() / "cwd";
  fs::create_directories(cwd);
  ScopedChdir cd(cwd);
  for (Way way : {Way::kRsync, Way::kTar}) {
    auto path = Select(way);
    CaptureResult r = manager_->PushCapture("--rsh=touch x");
    EXPECT_FALSE(r.status.ok()) << WayName(way) << ": " << r.output;
    EXPECT_EQ(FilesUnder(work_.path()), std::set<std::string>{}) << WayName(way);
    EXPECT_EQ(FilesUnder(pod_root_.path()), std::set<std::string>{}) << WayName(way);
  }
}

TEST_F(SyncTest, RsyncReadsTheKeyAndKnownHostsUnderAHomeWithBlanksAndPercents) {
  const fs::path odd = home_.path() / "a home 'with' %d \"odd\" names";
  fs::create_directories(odd);
  ScopedEnv home("HOME", odd.string());
  auto m = Make();
  ASSERT_TRUE(m);
  RZ_ASSERT_OK_AND_ASSIGN(std::string line, EnsureSSHKey(m->SSHKeyPath()));
  RZ_ASSERT_OK(pod_->Authorize(line));
  const std::string src = Tree("src", {"a"});
  CaptureResult r = m->PushCapture(src);
  ASSERT_EQ(ErrorText(r.status), "") << r.output;
  EXPECT_EQ(FilesUnder(pod_dir_), std::set<std::string>{"a"});
  // `ssh` recorded the pod in the sidecar's own file.
  RZ_ASSERT_OK_AND_ASSIGN(std::string hosts, base::ReadFile(KnownHostsPathFor(m->SSHKeyPath())));
  EXPECT_FALSE(hosts.empty());
}

TEST_F(SyncTest, AFrozenPodEndsThePushWithinTheKeepAliveAndLeavesNoProcess) {
  // Enough incompressible data that the push is still under way when the pod freezes.
  std::mt19937_64 random(7);
  std::string block(1 << 20, '\0');
  for (int f = 0; f < 4; ++f) {
    fs::create_directories(work_.path() / "big");
    std::ofstream file(work_.path() / "big" / fmt::format("blob{}", f), std::ios::binary);
    for (int mib = 0; mib < 48; ++mib) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
      }
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string src = (work_.path() / "big").string();
  manager_->SetKeepAlive({.interval = 1s, .count_max = 2});
  for (Way way : {Way::kTar, Way::kRsync}) {
    ClearPod();
    auto path = Select(way);
    auto push = std::async(std::launch::async, [&] { return manager_->PushCapture(src); });
    // Frozen once the first bytes have landed on the pod.
    const auto started = std::chrono::steady_clock::now();
    while (FilesUnder(pod_dir_).empty() && std::chrono::steady_clock::now() - started < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(FilesUnder(pod_dir_).empty()) << WayName(way);
    std::vector<pid_t> frozen = Descendants(pod_->pid());
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
    const auto froze = std::chrono::steady_clock::now();
    ASSERT_EQ(push.wait_for(30s), std::future_status::ready) << WayName(way);
    const auto took = std::chrono::steady_clock::now() - froze;
    CaptureResult r = push.get();
    for (pid_t p : frozen) ::kill(p, SIGKILL);
    EXPECT_FALSE(r.status.ok()) << WayName(way) << ": the push ended before the pod froze";
    // Three keep-alive intervals, with room for a loaded machine; far below any other bound.
    EXPECT_LT(took, 10s) << WayName(way);
    if (way == Way::kTar && !r.status.ok()) {
      EXPECT_EQ(r.status.error().message(), "Timeout, server 127.0.0.1 not responding.");
    }
    // No `tar`, `gzip`, `rsync` or `ssh` of ours is left.
    EXPECT_EQ(ProcessesNaming(src), std::vector<pid_t>{}) << WayName(way);
    EXPECT_EQ(ProcessesNaming(home_.path().string()), std::vector<pid_t>{}) << WayName(way);
  }
}

TEST_F(SyncTest, AnsweredKeepAlivesKeepASilentCommandRunning) {
  manager_->SetKeepAlive({.interval = 1s, .count_max = 1});
  CaptureResult r = manager_->RunCapture("sleep 4; echo done");
  RZ_EXPECT_OK(r.status);
  EXPECT_EQ(r.output, "done\n");
}

// The agent tools over the pod: answers and their error texts with the tools' output.
TEST_F(SyncTest, PushPullAndRunToolsAnswerWithTheSummaries) {
  const fs::path cwd = work_.path() / "cwd";
  work_.Write("cwd/model.py", "print(1)");
  ScopedChdir cd(cwd);
  auto call = [&](std::string_view name, std::string_view args) {
    auto parsed = base::json::Parse(args);
    EXPECT_TRUE(parsed.ok());
    ToolResult r = HandleToolCall(*manager_, name, *parsed);
    return std::make_pair(r.content.at(0).Text, r.is_error);
  };
  // Without arguments: the working folder to the pod's project folder.
  auto [pushed, push_failed] = call("gpu_push", "{}");
  EXPECT_FALSE(push_failed) << pushed;
  EXPECT_THAT(pushed, HasSubstr(fmt::format(R"("message": "Pushed 1 files from {}/ to 127.0.0.1:{} (rsync)\nsending)",
                                            cwd.string(), pod_dir_)));
  EXPECT_EQ(FilesUnder(pod_dir_), std::set<std::string>{"model.py"});

  auto [missing, missing_failed] = call("gpu_push", R"({"local_path":"no-such-folder"})");
  EXPECT_TRUE(missing_failed);
  EXPECT_THAT(missing, StartsWith(R"({"error":"Push failed: rsync push failed: exit status 23\n\nOutput:\n)"));

  pod_root_.Write("project/result.txt", "42");
  auto [pulled, pull_failed] = call("gpu_pull", "{}");
  EXPECT_FALSE(pull_failed) << pulled;
  EXPECT_THAT(pulled, HasSubstr(fmt::format("Pulled 2 files from 127.0.0.1:{} to {}", pod_dir_, cwd.string())));
  EXPECT_TRUE(fs::exists(cwd / "result.txt"));

  auto [ran, run_failed] = call("gpu_run", R"({"command":"echo partial; exit 3"})");
  EXPECT_TRUE(run_failed);
  EXPECT_EQ(ran, R"({"error":"Command failed: command failed: exit status 3\nOutput: partial\n\n\nOutput:\npartial\n"})");
}

// A pod whose `tar` answers every pull with an archive the test wrote.
class HostilePodTest : public SyncTest {
 protected:
  fixtures::SshdPod::Options PodOptions() override {
    pod_tools_.Script("tar", "exec gzip -c < '" + archive_ + "'");
    return {.path_first = pod_tools_.str()};
  }
  // A ustar archive of these entries.
  struct Entry {
    std::string name;
    char type;  // '0' file, '1' hard link, '2' symbolic link, '5' folder
    std::string data_or_target;
  };
  void Serve(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
      std::string h(512, '\0');
      auto put = [&h](std::size_t at, std::size_t width, const std::string& v) {
        std::memcpy(h.data() + at, v.data(), std::min(width, v.size()));
      };
      const std::size_t size = e.type == '0' ? e.data_or_target.size() : 0;
      put(0, 100, e.name);
      put(100, 8, "0000644");
      put(108, 8, "0000000");
      put(116, 8, "0000000");
      put(124, 12, fmt::format("{:011o}", size));
      put(136, 12, "00000000000");
      put(148, 8, "        ");
      h[156] = e.type;
      if (e.type == '1' || e.type == '2') put(157, 100, e.data_or_target);
      put(257, 6, std::string("ustar\0", 6));
      put(263, 2, "00");
      unsigned sum = 0;
      for (unsigned char c : h) sum += c;
      put(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
      out += h;
      if (size > 0) out += e.data_or_target + std::string((512 - size % 512) % 512, '\0');
    }
    out += std::string(1024, '\0');
    std::ofstream(archive_, std::ios::binary) << out;
  }

  TempDir outside_;
  ToolFolder pod_tools_{};
  TempDir archive_dir_;
  std::string archive_ = archive_dir_.str() + "/archive.tar";
};

TEST_F(HostilePodTest, APulledArchiveWritesNothingOutsideTheWorkingFolder) {
  const fs::path dest = work_.path() / "dest";
  fs::create_directories(dest);
  ScopedChdir cd(dest);
  const std::string out = outside_.str();
  outside_.Write("target", "untouched");
  const std::set<std::string> outside_before = FilesUnder(out);

  Serve({{"ok.txt", '0', "fine"},
         {"../up.txt", '0', "x"},
         {out + "/absolute.txt", '0', "x"},
         {"link", '2', out},
         {"link/through.txt", '0', "x"},
         {"hard", '1', out + "/target"},
         {"hard2", '1', "../target"}});
  CaptureResult first = manager_->PullCapture("");
  EXPECT_EQ(FilesUnder(out), outside_before);
  EXPECT_EQ(FilesUnder(work_.path()).count("up.txt"), 0u);
  EXPECT_TRUE(fs::exists(dest / "ok.txt")) << first.output;
  // The link itself came; nothing went through it.
  EXPECT_TRUE(fs::is_symlink(dest / "link")) << first.output;

  // A later archive writes through the link the first one left.
  Serve({{"link/later.txt", '0', "x"}, {"ok2.txt", '0', "fine"}});
  CaptureResult second = manager_->PullCapture("");
  EXPECT_EQ(ErrorText(second.status), "") << second.output;
  EXPECT_EQ(FilesUnder(out), outside_before);
  RZ_ASSERT_OK_AND_ASSIGN(std::string target, base::ReadFile(out + "/target"));
  EXPECT_EQ(target, "untouched");
  EXPECT_TRUE(fs::exists(dest / "ok2.txt"));
  // The folder of the archive took the link's place, as `tar` gives a folder its place.
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_TRUE(fs::exists(dest / "link/later.txt"));
}

}  // namespace
}  // namespace rezaza::gpu
