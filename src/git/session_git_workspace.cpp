// The small repository probes and the workspace probe that tells a linked worktree from the
// main one.
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_runner.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace rezaza::server::agents {

bool IsGitRepository(std::string_view folder) {
  return !folder.empty() && git::RunGit({.dir = std::string(folder), .args = {"rev-parse", "--git-dir"}}).status.ok();
}

}  // namespace rezaza::server::agents

namespace rezaza::server::agents::internal {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

base::Result<std::vector<std::string>> runWorkspaceRevParse(std::string_view folder, WithBranch branch) {
  std::vector<std::string> args = {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir",
                                   "--git-common-dir"};
  if (branch == WithBranch::kYes) args.insert(args.end(), {"--abbrev-ref", "HEAD"});
  auto run = git::RunGit({.dir = std::string(folder), .args = std::move(args), .timeout = kGitWorkspaceProbeTimeout});
  if (!run.status.ok()) return run.status.error();
  auto lines = SplitLines(TrimSpace(run.out));
  if (lines.size() != (branch == WithBranch::kYes ? 4u : 3u)) return base::Error("unexpected git workspace response");
  return lines;
}

SessionWorkspace workspaceFromLines(const std::vector<std::string>& lines) {
  SessionWorkspace ws;
  ws.WorkingDirectory = lines.at(0);
  // A linked worktree has a git folder of its own beside the repository's common one.
  const auto git_dir = std::filesystem::path(lines.at(1)).lexically_normal();
  const auto common = std::filesystem::path(lines.at(2)).lexically_normal();
  if (git_dir != common) ws.WorktreePath = lines[0];
  return ws;
}

base::Result<SessionWorkspace> inspectWorkspacePaths(std::string_view folder) {
  auto lines = runWorkspaceRevParse(folder, WithBranch::kNo);
  if (!lines) return lines.error();
  return workspaceFromLines(*lines);
}

base::Result<SessionWorkspace> inspectSessionWorkspace(std::string_view folder) {
  if (auto lines = runWorkspaceRevParse(folder, WithBranch::kYes); lines.ok()) {
    SessionWorkspace ws = workspaceFromLines(*lines);
    ws.Branch = (*lines)[3];
    return ws;
  }
  // HEAD does not resolve on a branch without commits: the paths alone, and the branch as
  // git names it.
  auto lines = runWorkspaceRevParse(folder, WithBranch::kNo);
  if (!lines) return lines.error();
  SessionWorkspace ws = workspaceFromLines(*lines);
  ws.Branch = GetGitBranch(ws.WorkingDirectory);
  return ws;
}

}  // namespace rezaza::server::agents::internal
