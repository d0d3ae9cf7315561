/*
 * Builds git command lines for worktrees, runs them in the repository folder and turns the outcome
 * into a status, a path or parsed records. Each operation that runs git asks IsGitRepository
 * first, so a wrong folder fails before a worktree command starts. Commands that change something
 * go through runChange, which keeps git's own words in the error, while the list and the
 * main-worktree lookup call git::RunGit themselves because they need its output.
 * GenerateWorktreePath only composes text; CreateWorktree takes whatever path its caller passes.
 */
#include "git/git_worktree.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "git/git_runner.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace rezaza::server::agents {

namespace {

using internal::TrimSpace;

struct CombinedRun {
  std::string output;  // standard output and error together, trimmed
  base::Status status;
};

// The commands that change worktrees report through git's combined output, which their
// errors carry.
CombinedRun runCombined(std::string_view repo, std::vector<std::string> args) {
  auto run = git::RunGit({.dir = std::string(repo), .args = std::move(args), .streams = git::Streams::kCombined});
  // TrimSpace gives a view into run.out, so the text is copied before run goes out of scope.
  return {std::string(TrimSpace(run.out)), std::move(run.status)};
}

base::Error notARepository(std::string_view dir) { return base::Errorf("not a git repository: {}", dir); }

// Runs a worktree command; its failure reads "<what>: <git's output>: <run error>".
base::Status runChange(std::string_view repo, std::vector<std::string> args, std::string_view what) {
  auto run = runCombined(repo, std::move(args));
  if (!run.status.ok()) return base::Wrap(run.status.error(), fmt::format("{}: {}", what, run.output));
  return base::OkStatus();
}

}  // namespace

namespace internal {

// Turns a branch name into a single path component: "feature/a..b" becomes "feature-a-b". The
// mapping cannot be reversed, since "a/b" and "a:b" both give "a-b".
std::string sanitizeBranchName(std::string_view branch) {
  std::string out;
  out.reserve(branch.size());
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const char c = branch[i];
    // The length test comes before the look ahead, so a dot at the very end is not paired and is
    // copied by the default case.
    if (c == '.' && i + 1 < branch.size() && branch[i + 1] == '.') {
      out += '-';
      ++i;  // the pair is one match: a third dot starts afresh
      continue;
    }
    switch (c) {
      case '/': case '\\': case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case ']':
        out += '-';
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reads line by line with at most one record open: a "worktree " line opens it, attribute lines
// fill it, and a blank line or the end of the text closes it. Attributes that match no branch
// below are ignored.
std::vector<WorktreeInfo> parseWorktreeListOutput(std::string_view output) {
  std::vector<WorktreeInfo> out;
  std::optional<WorktreeInfo> open;
  std::size_t start = 0;
  // "<=" gives text that ends in a newline one last empty line, which closes the record; empty
  // output takes one pass and yields no records.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = TrimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("worktree ")) {
      open = WorktreeInfo{.Path = std::string(line.substr(9))};  // a record left open is dropped
      continue;
    }
    if (line.empty()) {
      if (open) out.push_back(std::move(*open));
      // A moved-from optional still holds a value. Without the reset, the push after the loop
      // would add the emptied record again.
      open.reset();
      continue;
    }
    // An attribute before the first "worktree " line, or after a blank one, has no record to go
    // to.
    if (!open) continue;
    if (line.starts_with("HEAD ")) {
      open->HEAD = std::string(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view branch = line.substr(7);
      // "refs/heads/feature/x" is stored as "feature/x"; a ref outside refs/heads/ keeps its full
      // name.
      if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
      open->Branch = std::string(branch);
    } else if (line == "bare") {
      open->IsBare = true;
      open->IsMain = true;
    } else if (line == "locked" || line.starts_with("locked ")) {
      open->Locked = true;
    } else if (line == "prunable" || line.starts_with("prunable ")) {
      open->Prunable = true;
    } else if (line.starts_with("detached")) {
      open->Branch = "(detached)";
    }
  }
  // Output that stops right after an attribute, with no newline or blank line, still delivers its
  // last record.
  if (open) out.push_back(std::move(*open));
  // Git lists the main worktree first. A bare first entry was already marked while its lines were
  // read.
  if (!out.empty() && !out.front().IsBare) out.front().IsMain = true;
  return out;
}

}  // namespace internal

// For repo "/r", name "app" and branch "fix/a" the result is "/r/.worktrees/app-fix-a". Only the
// branch is sanitised; the name goes in as given.
std::string GenerateWorktreePath(std::string_view repo, std::string_view name, std::string_view branch) {
  return base::JoinPath(base::JoinPath(repo, ".worktrees"),
                        fmt::format("{}-{}", name, internal::sanitizeBranchName(branch)));
}

base::Status CreateWorktree(std::string_view repo, std::string_view path, std::string_view branch, BranchMode mode,
                            std::string_view base) {
  if (!IsGitRepository(repo)) return notARepository(repo);
  // Must stay ahead of branch.front() below, which is undefined on an empty view.
  if (branch.empty()) return base::Error("branch name is required");
  // Both reach git as names only: one that begins with "-" would be read as an option.
  // Any other name is git's to judge, and its refusal comes back in the error.
  if (branch.front() == '-') return ValidateGitRev(branch);
  // Refused in both modes, although the existing-branch command never passes the base on.
  if (!base.empty() && base.front() == '-') return ValidateGitRev(base);
  // A plain name such as "wt" has an empty parent path, so there is no folder to make.
  const std::string parent = std::filesystem::path(std::string(path)).parent_path().string();
  if (!parent.empty()) {
    if (auto made = base::MkdirAll(parent, 0755); !made) {
      return base::Wrap(made.error(), "failed to create worktree parent directory");
    }
  }
  std::vector<std::string> args = {"worktree", "add"};
  if (mode == BranchMode::kNewBranch) {
    // The branch is the value of "-b" and so stands before "--"; after it git reads the path and
    // then the optional start point. With no base, git starts the branch at the current HEAD.
    args.insert(args.end(), {"-b", std::string(branch), "--", std::string(path)});
    if (!base.empty()) args.emplace_back(base);
  } else {
    args.insert(args.end(), {"--", std::string(path), std::string(branch)});
  }
  return runChange(repo, std::move(args), "failed to create worktree");
}

base::Status RemoveWorktree(std::string_view repo, std::string_view path, RemoveMode mode) {
  if (!IsGitRepository(repo)) return notARepository(repo);
  std::vector<std::string> args = {"worktree", "remove"};
  if (mode == RemoveMode::kForce) args.emplace_back("--force");
  args.emplace_back("--");
  args.emplace_back(path);
  // A refused removal returns here, so the cached statuses are dropped only once the worktree is
  // really gone.
  if (auto st = runChange(repo, std::move(args), "failed to remove worktree"); !st) return st;
  // The worktree's own status would otherwise be served for its folder until it ages out,
  // and the repository's still counts the worktree.
  InvalidateGitStatus(path);
  InvalidateGitStatus(repo);
  return base::OkStatus();
}

base::Result<std::vector<WorktreeInfo>> ListWorktrees(std::string_view repo) {
  if (!IsGitRepository(repo)) return notARepository(repo);
  // The porcelain form is the one meant for programs, and it is what the parser's line prefixes
  // match.
  auto run = git::RunGit({.dir = std::string(repo), .args = {"worktree", "list", "--porcelain"}});
  if (!run.status.ok()) return base::Wrap(run.status.error(), "failed to list worktrees");
  return internal::parseWorktreeListOutput(run.out);
}

base::Status PruneWorktrees(std::string_view repo) {
  if (!IsGitRepository(repo)) return notARepository(repo);
  return runChange(repo, {"worktree", "prune"}, "failed to prune worktrees");
}

// An empty reason leaves the option out, and the list then shows a plain "locked" line, which the
// parser accepts as well as "locked <reason>".
base::Status LockWorktree(std::string_view repo, std::string_view path, std::string_view reason) {
  if (!IsGitRepository(repo)) return notARepository(repo);
  std::vector<std::string> args = {"worktree", "lock"};
  // One argument, so a reason that looks like an option is still only the reason.
  if (!reason.empty()) args.push_back(fmt::format("--reason={}", reason));
  args.insert(args.end(), {"--", std::string(path)});
  return runChange(repo, std::move(args), "failed to lock worktree");
}

base::Status UnlockWorktree(std::string_view repo, std::string_view path) {
  if (!IsGitRepository(repo)) return notARepository(repo);
  return runChange(repo, {"worktree", "unlock", "--", std::string(path)}, "failed to unlock worktree");
}

// The common folder is shared by the main worktree and its linked ones, so the answer is the same
// from either: "/r/.git" gives "/r".
base::Result<std::string> GetMainWorktreePath(std::string_view folder) {
  if (!IsGitRepository(folder)) return notARepository(folder);
  // Without the absolute form git may answer just ".git", whose parent path is empty.
  auto common = git::RunGit({.dir = std::string(folder), .args = {"rev-parse", "--path-format=absolute", "--git-common-dir"}});
  if (!common.status.ok()) return base::Wrap(common.status.error(), "failed to get common git dir");
  const std::filesystem::path dir = std::string(TrimSpace(common.out));
  if (dir.filename() == ".git") return dir.parent_path().string();
  // A common folder of another name (a bare repository): its top level, if git names one.
  auto top = git::RunGit({.dir = dir.string(), .args = {"rev-parse", "--show-toplevel"}});
  if (!top.status.ok()) return base::Wrap(top.status.error(), "failed to get toplevel");
  std::string top_level(TrimSpace(top.out));
  // A run that succeeds but prints nothing is an error too, so callers never get an empty path as
  // a result.
  if (top_level.empty()) return base::Errorf("could not determine main worktree path from common dir: {}", dir.string());
  return top_level;
}

}  // namespace rezaza::server::agents
