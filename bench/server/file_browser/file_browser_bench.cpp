// rezaza_file_browser_bench [files] [runs] [folder]
//
// Generates (once, under `folder`, default /tmp/rezaza-files-bench-<files>) `files` small Go
// files in files/100 folders, as a git repository ("repo", every file added) and as a plain
// folder ("plain"), and measures, as the median of `runs`:
//   - a warm file search (the list cached) and the bare scan of the list;
//   - a cold search: the list made afresh by `git ls-files`, beside `git ls-files` alone
//     and `rg --files`; and the plain folder's bounded walk;
//   - a symbol lookup of a name found nowhere (every candidate read), beside `rg -F -l` and
//     `grep -rlF` of the same name over the same warm tree.
// Each figure is printed with the CPU time (this process and its children) per call.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/git_runner.h"
#include "server/handlers/file_browser_internal.h"
#include "support/figures.h"

namespace {

namespace fs = std::filesystem;
namespace fb = rezaza::server::handlers::filebrowser;
using rezaza::bench::Measure;
using rezaza::bench::Sh;

void print(const char* what, const rezaza::bench::Figure& f) { rezaza::bench::PrintFigure(what, f, 52); }

// A shell command run for its time only; its status is not checked (rg and grep exit 1
// when nothing matches).
void run(const std::string& cmd) { (void)std::system(cmd.c_str()); }

void generate(const fs::path& root, int files) {
  const fs::path repo = root / "repo", plain = root / "plain";
  if (fs::exists(repo / ".git") && fs::exists(plain)) return;
  fs::remove_all(root);
  for (int i = 0; i < files; ++i) {
    const fs::path dir = repo / fmt::format("pkg{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("handler_{:05}.go", i))
        << "package pkg\n\n// Handler" << i << " answers one request.\nfunc Handler" << i
        << "(w http.ResponseWriter, r *http.Request) {\n\tw.WriteHeader(200)\n}\n";
  }
  Sh(fmt::format("cp -r '{}' '{}'", repo.string(), plain.string()));
  Sh(fmt::format("cd '{}' && git init -q && git add -A", repo.string()));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::path(fmt::format("/tmp/rezaza-files-bench-{}", files));
  generate(root, files);
  const std::string repo = (root / "repo").string(), plain = (root / "plain").string();
  // Warm the file system cache and git's index.
  (void)fb::listProjectFiles(repo);
  run(fmt::format("cat $(find '{}' -name '*.go') > /dev/null 2>&1", repo));
  auto list = fb::listProjectFiles(repo);
  std::size_t bytes = 0;
  for (const auto& f : list->files) bytes += f.size() + 1;
  std::printf("tree: %s, %zu listed files, %.1f MB of path text, %d runs each\n", root.c_str(), list->files.size(),
              bytes / 1e6, runs);

  fb::FileListCache cache;
  (void)cache.Get(repo);
  print("warm search \"handler_0999\" (cached list)", Measure(runs * 20, [&] {
          auto l = cache.Get(repo);
          if (fb::searchFiles(*l, "handler_0999", 20).empty()) std::exit(1);
        }));
  print("warm search \"pkg\" (every path a hit)", Measure(runs * 5, [&] {
          (void)fb::searchFiles(*cache.Get(repo), "pkg", 20);
        }));
  print("cold list: git ls-files through listProjectFiles", Measure(runs, [&] {
          if (fb::listProjectFiles(repo)->files.size() != list->files.size()) std::exit(1);
        }));
  print("  git ls-files alone (runner)", Measure(runs, [&] {
          if (!rezaza::git::RunGit({.dir = repo, .args = {"ls-files"}}).status.ok()) std::exit(1);
        }));
  print("  rg --files", Measure(runs, [&] { run(fmt::format("rg --files '{}' > /dev/null", repo)); }));
  print("cold list: plain folder walk (20,000 bound)", Measure(runs, [&] {
          if (fb::listProjectFiles(plain)->files.size() != fb::kMaxWalkFiles) std::exit(1);
        }));

  const std::string nowhere = "NoSuchSymbolAnywhere";
  print("symbol lookup, name found nowhere (all read)", Measure(runs, [&] {
          if (!fb::findSymbol(repo, *list, nowhere).empty()) std::exit(1);
        }));
  print("  rg -F -l", Measure(runs, [&] { run(fmt::format("rg -F -l {} '{}' > /dev/null", nowhere, repo)); }));
  print("  grep -rlF (sequential)", Measure(std::max(1, runs / 3), [&] {
          run(fmt::format("grep -rlF --exclude-dir=.git {} '{}' > /dev/null", nowhere, repo));
        }));
  print("symbol lookup \"Handler99999\" (one hit, last file)", Measure(runs, [&] {
          (void)fb::findSymbol(repo, *list, "Handler99999");
        }));
  return 0;
}
