/*
 * Checks a session's working folder through direct system calls and reads its current branch from
 * a git run.
 */
#include "git/session_git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/os_error.h"
#include "git/git_runner.h"

namespace rezaza::server::agents {

namespace {

// Blank input returns early, so `last` always finds a character: " \tmain\n" gives first 2, last
// 5, length 4.
std::string trimGitOutput(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

struct GitRun {
  std::string output;  // stdout and stderr together, trimmed
  base::Status status;
};

GitRun runGit(std::string_view dir, std::vector<std::string> args) {
  auto run = git::RunGit({.dir = std::string(dir), .args = std::move(args), .streams = git::Streams::kCombined});
  return {trimGitOutput(run.out), std::move(run.status)};
}

}  // namespace

base::Status ValidateWorkingDirectory(std::string_view path) {
  if (path.empty()) return base::Error("working directory path cannot be empty");
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Saved before the formatting below can overwrite errno.
    const int err = errno;
    // ENOTDIR means a parent in the path is no folder, as in "file.txt/sub".
    if (err == ENOENT || err == ENOTDIR) return base::Errorf("directory does not exist: {}", p);
    return base::Wrap(base::PathError("stat", p, err), fmt::format("cannot access directory {}", p));
  }
  // stat follows links, so a link to a folder passes.
  if (!S_ISDIR(st.st_mode)) return base::Errorf("path is not a directory: {}", p);
  if (::access(p.c_str(), R_OK) != 0) return base::Errorf("directory is not readable: {}", p);
  return base::OkStatus();
}

std::string GetGitBranch(std::string_view folder) {
  if (folder.empty()) return "";
  auto run = runGit(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  // On failure the combined output may hold git's error text, which must not pass for a branch
  // name.
  if (!run.status.ok()) return "";
  // A detached HEAD yields the literal "HEAD".
  return run.output;
}

}  // namespace rezaza::server::agents
