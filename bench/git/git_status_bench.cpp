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
#include "support/figures.h"

namespace {

namespace fs = std::filesystem;
using rezaza::server::agents::FetchGitStatus;
using rezaza::server::agents::GetGitStatus;
using rezaza::server::agents::InvalidateGitStatus;
using rezaza::bench::Measure;
using rezaza::bench::PrintFigure;
using rezaza::bench::Sh;

void generate(const fs::path& repo, int files) {
  if (fs::exists(repo / ".git")) return;
  fs::create_directories(repo);
  // 100 files a folder, 10 folders a level.
  for (int i = 0; i < files; ++i) {
    const fs::path dir = repo / fmt::format("d{}", i / 1000) / fmt::format("e{}", (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("file{}.txt", i)) << "line " << i << "\n";
  }
  Sh(fmt::format("cd '{}' && git init -q && git add -A && git -c user.email=b@b -c user.name=b commit -qm init",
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

  PrintFigure("plain git status --porcelain -b", Measure(runs, [&] {
          auto r = rezaza::git::RunGit({.dir = folder, .args = {"status", "--porcelain", "-b"}});
          if (!r.status.ok()) std::exit(1);
        }));
  PrintFigure("workspace probe (rev-parse)", Measure(runs, [&] {
          if (!rezaza::server::agents::internal::inspectWorkspacePaths(folder).ok()) std::exit(1);
        }));
  PrintFigure("cold GetGitStatus", Measure(runs, [&] {
          InvalidateGitStatus(folder);
          if (!GetGitStatus(folder).ok()) std::exit(1);
        }));
  (void)GetGitStatus(folder);
  PrintFigure("warm GetGitStatus (clean tree)", Measure(runs * 1000, [&] {
          if (!GetGitStatus(folder).ok()) std::exit(1);
        }));

  // 20 callers at once on a cold folder: the computation runs once.
  std::atomic<int> computed = 0;
  rezaza::server::agents::internal::SetGitStatusComputeForTesting([&](std::string_view f) {
    ++computed;
    return rezaza::server::agents::internal::computeGitStatus(f);
  });
  PrintFigure("20 concurrent callers, cold (per round)", Measure(runs, [&] {
          InvalidateGitStatus(folder);
          std::vector<std::jthread> callers;
          for (int i = 0; i < 20; ++i) callers.emplace_back([&] { (void)GetGitStatus(folder); });
        }));
  std::printf("status computations for %d rounds of 20 callers: %d\n", runs, computed.load());
  return 0;
}
