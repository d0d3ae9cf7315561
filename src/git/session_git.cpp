#include "git/session_git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/os_error.h"
#include "git/git_runner.h"

namespace rezaza::server::agents {

namespace {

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

// Worktree commands report through git's combined output, which goes into their errors.
GitRun runGit(std::string_view dir, std::vector<std::string> args) {
  auto run = git::RunGit({.dir = std::string(dir), .args = std::move(args), .streams = git::Streams::kCombined});
  return {trimGitOutput(run.out), std::move(run.status)};
}

bool isGitRepository(std::string_view folder) {
  auto run = runGit(folder, {"rev-parse", "--git-dir"});
  return run.status.ok();
}

}  // namespace

base::Status ValidateWorkingDirectory(std::string_view path) {
  if (path.empty()) return base::Error("working directory path cannot be empty");
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return base::Errorf("directory does not exist: {}", p);
    return base::Wrap(base::PathError("stat", p, err), fmt::format("cannot access directory {}", p));
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("path is not a directory: {}", p);
  if (::access(p.c_str(), R_OK) != 0) return base::Errorf("directory is not readable: {}", p);
  return base::OkStatus();
}

std::string GetGitBranch(std::string_view folder) {
  if (folder.empty()) return "";
  auto run = runGit(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!run.status.ok()) return "";
  return run.output;
}

std::string GenerateWorktreePath(std::string_view repo, std::string_view short_id, std::string_view branch) {
  std::string safe;
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const char c = branch[i];
    if (c == '.' && i + 1 < branch.size() && branch[i + 1] == '.') {
      safe += '-';
      ++i;
      continue;
    }
    switch (c) {
      case '/': case '\\': case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case ']':
        safe += '-';
        break;
      default:
        safe += c;
    }
  }
  return base::JoinPath(base::JoinPath(repo, ".worktrees"), fmt::format("{}-{}", short_id, safe));
}

base::Status CreateWorktree(std::string_view repo, std::string_view folder, std::string_view branch, BranchMode mode) {
  if (!isGitRepository(repo)) return base::Errorf("not a git repository: {}", repo);
  if (branch.empty()) return base::Error("branch name is required");
  // The name comes from the session's options: one that git would read as an option, or
  // no revision at all, is never handed to it.
  if (!ValidateGitRev(branch).ok()) return base::Errorf("invalid branch name {}", base::Quote(branch));
  const std::string parent = std::filesystem::path(std::string(folder)).parent_path().string();
  if (auto made = base::MkdirAll(parent, 0755); !made) {
    return base::Wrap(made.error(), "failed to create worktree parent directory");
  }
  std::vector<std::string> args = {"worktree", "add"};
  if (mode == BranchMode::kNewBranch) {
    args.insert(args.end(), {"-b", std::string(branch), "--", std::string(folder)});
  } else {
    args.insert(args.end(), {"--", std::string(folder), std::string(branch)});
  }
  auto run = runGit(repo, std::move(args));
  if (!run.status.ok()) {
    return base::Wrap(run.status.error(), fmt::format("failed to create worktree: {}", run.output));
  }
  return base::OkStatus();
}

base::Status RemoveWorktree(std::string_view repo, std::string_view folder, RemoveMode mode) {
  if (!isGitRepository(repo)) return base::Errorf("not a git repository: {}", repo);
  std::vector<std::string> args = {"worktree", "remove"};
  if (mode == RemoveMode::kForce) args.emplace_back("--force");
  args.emplace_back(folder);
  auto run = runGit(repo, std::move(args));
  if (!run.status.ok()) {
    return base::Wrap(run.status.error(), fmt::format("failed to remove worktree: {}", run.output));
  }
  return base::OkStatus();
}

base::Result<std::string> GetMainWorktreePath(std::string_view folder) {
  if (!isGitRepository(folder)) return base::Errorf("not a git repository: {}", folder);
  auto common = runGit(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common.status.ok()) return base::Wrap(common.status.error(), "failed to get common git dir");
  std::filesystem::path dir = common.output;
  if (dir.filename() == ".git") return dir.parent_path().string();
  // A bare common directory: the main worktree is where git says its top level is.
  auto top = runGit(dir.string(), {"rev-parse", "--show-toplevel"});
  if (!top.status.ok()) return base::Wrap(top.status.error(), "failed to get toplevel");
  if (top.output.empty()) return base::Errorf("could not determine main worktree path from common dir: {}", dir.string());
  return top.output;
}

}  // namespace rezaza::server::agents
