// rezaza_git_status_bench [files] [runs] [folder]
//
// Generates (once, in `folder`, default /tmp/rezaza-git-bench-<files>) a repository of
// `files` tracked files and measures, as the median of `runs`:
//   - plain `git status --porcelain -b` and the workspace probe, run through the runner;
//   - a cold GetGitStatus (the folder invalidated before each call);
//   - a warm GetGitStatus (served from the cache) of the clean tree;
//   - 20 concurrent callers of a cold folder, counting git status runs.
// gh is kept off PATH so that the figures are git's alone. Each figure is printed with the
// CPU time (this process and its children) per call beside the wall-clock time.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "git/git_runner.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace {

namespace fs = std::filesystem;
using rezaza::server::agents::FetchGitStatus;
using rezaza::server::agents::GetGitStatus;
using rezaza::server::agents::InvalidateGitStatus;

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Figure {
  double median_ms = 0, min_ms = 0, max_ms = 0, cpu_ms = 0;
};

Figure measure(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  const double cpu0 = cpuSeconds();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu = (cpuSeconds() - cpu0) * 1000 / runs;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back(), cpu};
}

void print(const char* what, const Figure& f) {
  std::printf("%-44s median %9.3f ms  (min %9.3f, max %9.3f)  cpu %9.3f ms/call\n", what, f.median_ms, f.min_ms,
              f.max_ms, f.cpu_ms);
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void generate(const fs::path& repo, int files) {
  if (fs::exists(repo / ".git")) return;
  fs::create_directories(repo);
  // 100 files a folder, 10 folders a level.
  for (int i = 0; i < files; ++i) {
    const fs::path dir = repo / fmt::format("d{}", i / 1000) / fmt::format("e{}", (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("file{}.txt", i)) << "line " << i << "\n";
  }
  sh(fmt::format("cd '{}' && git init -q && git add -A && git -c user.email=b@b -c user.name=b commit -qm init",
                 repo.string()));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const fs::path repo = argc > 3 ? fs::path(argv[3]) : fs::path(fmt::format("/tmp/rezaza-git-bench-{}", files));
  ::setenv("PATH", "/usr/bin:/bin", 1);  // no gh
  if (rezaza::git::HaveGH()) std::fprintf(stderr, "warning: gh is on /usr/bin; the cold figure includes its lookup\n");
  generate(repo, files);
  const std::string folder = repo.string();
  // Warm git's own index and the file system cache first.
  (void)rezaza::git::RunGit({.dir = folder, .args = {"status", "--porcelain", "-b"}});
  std::printf("repository: %s, %d tracked files, %d runs each\n", folder.c_str(), files, runs);

  print("plain git status --porcelain -b", measure(runs, [&] {
          auto r = rezaza::git::RunGit({.dir = folder, .args = {"status", "--porcelain", "-b"}});
          if (!r.status.ok()) std::exit(1);
        }));
  print("workspace probe (rev-parse)", measure(runs, [&] {
          if (!rezaza::server::agents::internal::inspectWorkspacePaths(folder).ok()) std::exit(1);
        }));
  print("cold GetGitStatus", measure(runs, [&] {
          InvalidateGitStatus(folder);
          if (!GetGitStatus(folder).ok()) std::exit(1);
        }));
  (void)GetGitStatus(folder);
  print("warm GetGitStatus (clean tree)", measure(runs * 1000, [&] {
          if (!GetGitStatus(folder).ok()) std::exit(1);
        }));

  // 20 callers at once on a cold folder: the computation runs once.
  std::atomic<int> computed = 0;
  rezaza::server::agents::internal::SetGitStatusComputeForTesting([&](std::string_view f) {
    ++computed;
    return rezaza::server::agents::internal::computeGitStatus(f);
  });
  print("20 concurrent callers, cold (per round)", measure(runs, [&] {
          InvalidateGitStatus(folder);
          std::vector<std::jthread> callers;
          for (int i = 0; i < 20; ++i) callers.emplace_back([&] { (void)GetGitStatus(folder); });
        }));
  std::printf("status computations for %d rounds of 20 callers: %d\n", runs, computed.load());
  return 0;
}
